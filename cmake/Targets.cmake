# Helpers that keep the folder CMakeLists short.

# quarn_library(<folder-target> SOURCES ... DEPS ...)
# Declares the library of one source folder; headers are included as "<folder>/x.h".
# With QUARN_PCH, every library and every test executable reuses
# one precompiled header of the common standard, Asio (and GoogleTest)
# headers, parsed once per build instead of once per source file.
option(QUARN_PCH "Precompile the common headers" ON)
set(_quarn_pch OFF)
if(QUARN_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  set(_quarn_pch ON)
  add_library(quarn_pch_anchor STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cpp)
  target_include_directories(quarn_pch_anchor PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(quarn_pch_anchor PRIVATE FMT_SHARED)
  target_precompile_headers(quarn_pch_anchor PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/engine_pch.h)
endif()

# With QUARN_UNITY, the sources of a library or test executable are compiled
# in batches of QUARN_UNITY_BATCH, each batch one translation unit: the
# inline and template code the sources share (Asio's coroutine machinery
# above all) is then generated once per batch instead of once per source.
option(QUARN_UNITY "Compile each target's sources in batches (unity build)" ON)
set(QUARN_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

# The sources that cannot share a batch with others (cmake/UnityExclusions.cmake)
# are compiled on their own.
include(${CMAKE_CURRENT_LIST_DIR}/UnityExclusions.cmake)

function(_quarn_unity name)
  if(QUARN_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUARN_UNITY_BATCH})
    get_target_property(_sources ${name} SOURCES)
    foreach(_s IN LISTS _sources)
      get_filename_component(_abs ${_s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_abs})
      if(_rel IN_LIST QUARN_UNITY_EXCLUDED)
        set_source_files_properties(${_s} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # A batched source is an included file to GCC, whose types may then
      # not use the source's anonymous namespace without this warning.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

function(quarn_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY QUARN_ENGINE_LIBS ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(_quarn_pch)
    target_precompile_headers(${name} REUSE_FROM quarn_pch_anchor)
  endif()
  _quarn_unity(${name})
endfunction()

# The test programs' own sources (the harness: fixtures, peers, assertions)
# skip UndefinedBehaviorSanitizer's null and alignment checks, which put a
# check and a record on nearly every memory access of unoptimised code: they
# cost a third of the time to compile a test source and two thirds of its
# object. The engine's libraries, which the tests exercise, keep every check,
# and the harness keeps AddressSanitizer and the rest of UBSan.
set(QUARN_TEST_SANITIZE_OPTIONS)
if(QUARN_SANITIZE)
  set(QUARN_TEST_SANITIZE_OPTIONS -fno-sanitize=alignment,null)
endif()

function(_quarn_test_pch_anchor)
  if(_quarn_pch AND NOT TARGET quarn_test_pch_anchor)
    add_executable(quarn_test_pch_anchor ${PROJECT_SOURCE_DIR}/cmake/pch/test_anchor.cpp)
    target_compile_options(quarn_test_pch_anchor PRIVATE ${QUARN_TEST_SANITIZE_OPTIONS})
    target_include_directories(quarn_test_pch_anchor PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(quarn_test_pch_anchor PRIVATE FMT_SHARED)
    target_link_libraries(quarn_test_pch_anchor PRIVATE quarn_common GTest::gtest GTest::gmock)
    target_precompile_headers(quarn_test_pch_anchor PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test_pch.h)
  endif()
endfunction()

# quarn_test(<name> SOURCES ... DEPS ... [LABELS ...] [PER_CASE])
# One GoogleTest suite, run by CTest as test <name>. By default CTest runs the
# suite's cases in one process (one process start instead of one per case,
# which dominates the run time under the sanitizers); PER_CASE makes every
# case its own CTest test and process, for suites whose cases change
# process-wide state or that are long enough to want spreading over the cores.
#
# With QUARN_TEST_FOLDER_PROGRAMS, the suites of one folder are compiled into
# one program, quarn_tests_<folder>, in unity batches across the suites: the
# coroutine, Asio and GoogleTest code every test source instantiates is then
# generated once per batch instead of once per suite, and linked once per
# folder. Each suite runs the program with --quarn_sources, which runs the
# cases defined in its own sources (tests/support/test_main.cpp). <name> is
# then a stand-in target that is never built: compile definitions, link
# libraries and dependencies given to it go to the folder's program (so a
# definition must only name what the suite's own sources read, a peer's path
# say, never switch shared code), and
# quarn_test_command gives the command that runs the suite. PER_CASE suites,
# and suites that link the engine statically (QUARN_ENGINE_STATIC_USERS), stay
# programs of their own, as do suites that compile an engine source of their
# own.
#
# A program whose cases passed except some skipped ones ends with a line
# (tests/support/skip_report.cpp) that makes ctest report it as skipped.
option(QUARN_TEST_FOLDER_PROGRAMS "Compile the test suites of a folder into one program" ON)
set(QUARN_TEST_SKIPPED_REGEX "quarn-tests: [0-9]+ skipped")

function(_quarn_test_support)
  if(NOT TARGET quarn_skip_report)
    add_library(quarn_skip_report OBJECT ${PROJECT_SOURCE_DIR}/tests/support/skip_report.cpp
                ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
    target_compile_options(quarn_skip_report PRIVATE ${QUARN_TEST_SANITIZE_OPTIONS})
    target_link_libraries(quarn_skip_report PRIVATE GTest::gtest)
  endif()
endfunction()

# A test program of `sources` linking `deps`.
function(_quarn_test_program name sources deps)
  _quarn_test_support()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${QUARN_TEST_SANITIZE_OPTIONS})
  _quarn_unity(${name})
  quarn_engine_deps(${name} _deps ${deps})
  target_link_libraries(${name} PRIVATE ${_deps} quarn_skip_report GTest::gtest GTest::gmock)
  if(_quarn_pch)
    _quarn_test_pch_anchor()
    target_precompile_headers(${name} REUSE_FROM quarn_test_pch_anchor)
  endif()
endfunction()

function(_quarn_register_test name labels)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "${QUARN_TEST_SKIPPED_REGEX}")
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

function(quarn_test name)
  cmake_parse_arguments(A "PER_CASE" "" "SOURCES;DEPS;LABELS" ${ARGN})
  set(_member OFF)
  if(QUARN_TEST_FOLDER_PROGRAMS AND NOT A_PER_CASE)
    _quarn_needs_static(_static "${A_DEPS}")
    # A suite that compiles an engine source its own way keeps its program:
    # in the folder's, that variant would replace the engine's for all.
    set(_own_variant OFF)
    foreach(_s IN LISTS A_SOURCES)
      get_filename_component(_a ${_s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      if(NOT _a MATCHES "^${PROJECT_SOURCE_DIR}/tests/")
        set(_own_variant ON)
      endif()
    endforeach()
    if(NOT _static AND NOT _own_variant)
      set(_member ON)
    endif()
  endif()
  if(NOT _member)
    _quarn_test_program(${name} "${A_SOURCES}" "${A_DEPS}")
    set_target_properties(${name} PROPERTIES QUARN_TEST_COMMAND "${name}")
    if(A_PER_CASE)
      set(_props PROPERTIES SKIP_REGULAR_EXPRESSION "${QUARN_TEST_SKIPPED_REGEX}")
      if(A_LABELS)
        list(APPEND _props LABELS "${A_LABELS}")
      endif()
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${_props})
    else()
      _quarn_register_test(${name} "${A_LABELS}" ${name} --gtest_brief=1)
    endif()
    return()
  endif()
  file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _folder "${_folder}")
  string(REPLACE "-" "_" _folder "${_folder}")
  set(_program quarn_tests_${_folder})
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_member.cpp)
  set(_abs)
  set(_rel)
  foreach(_s IN LISTS A_SOURCES)
    get_filename_component(_a ${_s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND _abs ${_a})
    file(RELATIVE_PATH _r ${CMAKE_CURRENT_SOURCE_DIR} ${_a})
    list(APPEND _rel ${_r})
  endforeach()
  list(JOIN _rel "," _list)
  set(_command ${_program} --quarn_sources=${_list})
  set_target_properties(${name} PROPERTIES QUARN_TEST_SOURCES "${_abs}" QUARN_TEST_DEPS "${A_DEPS}"
                                           QUARN_TEST_COMMAND "${_command}")
  _quarn_register_test(${name} "${A_LABELS}" ${_command} --gtest_brief=1)
  get_property(_members DIRECTORY PROPERTY QUARN_TEST_MEMBERS)
  if(NOT _members)
    # Runs once the folder's CMakeLists is done (the value baked in now).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _quarn_test_folder_program [[${_program}]])")
  endif()
  set_property(DIRECTORY APPEND PROPERTY QUARN_TEST_MEMBERS ${name})
endfunction()

# quarn_test_command(<var> <suite>): the command that runs the suite <suite>,
# for tests that run it with other arguments.
function(quarn_test_command out name)
  get_target_property(_command ${name} QUARN_TEST_COMMAND)
  set(${out} ${_command} PARENT_SCOPE)
endfunction()

# Builds the program of the folder's suites, once the folder's CMakeLists
# has given its stand-ins everything.
function(_quarn_test_folder_program program)
  get_property(_members DIRECTORY PROPERTY QUARN_TEST_MEMBERS)
  set(_sources)
  set(_deps)
  set(_defs)
  set(_options)
  set(_includes)
  set(_after)
  foreach(_m IN LISTS _members)
    get_target_property(_v ${_m} QUARN_TEST_SOURCES)
    list(APPEND _sources ${_v})
    get_target_property(_v ${_m} QUARN_TEST_DEPS)
    if(_v)
      list(APPEND _deps ${_v})
    endif()
    foreach(_p LINK_LIBRARIES COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES MANUALLY_ADDED_DEPENDENCIES)
      get_target_property(_v ${_m} ${_p})
      if(NOT _v)
        continue()
      endif()
      if(_p STREQUAL "LINK_LIBRARIES")
        list(APPEND _deps ${_v})
      elseif(_p STREQUAL "COMPILE_DEFINITIONS")
        list(APPEND _defs ${_v})
      elseif(_p STREQUAL "COMPILE_OPTIONS")
        list(APPEND _options ${_v})
      elseif(_p STREQUAL "INCLUDE_DIRECTORIES")
        list(APPEND _includes ${_v})
      else()
        list(APPEND _after ${_v})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _sources)
  list(REMOVE_DUPLICATES _deps)
  list(REMOVE_DUPLICATES _defs)
  # Two suites giving one macro two values cannot share a program.
  set(_names)
  foreach(_d IN LISTS _defs)
    string(REGEX REPLACE "=.*" "" _n "${_d}")
    if(_n IN_LIST _names)
      message(FATAL_ERROR "${program}: two suites define ${_n} differently; give the macro distinct names")
    endif()
    list(APPEND _names ${_n})
  endforeach()
  _quarn_test_program(${program} "${_sources}" "${_deps}")
  if(_defs)
    target_compile_definitions(${program} PRIVATE ${_defs})
  endif()
  if(_options)
    list(REMOVE_DUPLICATES _options)
    target_compile_options(${program} PRIVATE ${_options})
  endif()
  if(_includes)
    list(REMOVE_DUPLICATES _includes)
    target_include_directories(${program} PRIVATE ${_includes})
  endif()
  if(_after)
    list(REMOVE_DUPLICATES _after)
    add_dependencies(${program} ${_after})
  endif()
endfunction()

# A Go test peer built offline from Debian's packaged sources (Go 1.19,
# golang-github-lucas-clemente-quic-go-dev): `target` builds `output` from
# the one `source` file. Without Go nothing is built, and the tests that
# start the peer fail naming the packages. The peers share one build cache,
# so the QUIC library they have in common is compiled once per tree.
function(quarn_go_program target output source)
  find_program(QUARN_GO go)
  if(NOT QUARN_GO)
    return()
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
            GOCACHE=${CMAKE_BINARY_DIR}/gocache
            ${QUARN_GO} build -o ${output} ${source}
    DEPENDS ${source}
    COMMENT "Building the Go test peer ${target}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()



# ---- The shared engine of the test tree ---------------------------------------
#
# With QUARN_SHARED_ENGINE (the sanitized test tree), every engine library is
# also linked, whole, into one shared library, libquarn_engine.so, and the
# test and fuzz-smoke programs link that instead of their own static copies:
# one copy of the engine on disk instead of one per program. The programs
# themselves stay static. A test program's own objects come first in symbol
# lookup, so a test that compiles its own variant of an engine unit, or a
# fake of the Cronet C API, still replaces the library's.
#
# BoringSSL and ngtcp2 are built with hidden symbols: inside the shared
# engine they serve the engine alone. A test that calls them itself (or links
# a test server built on them) would hold a second copy, so such a test
# links the engine statically as before.
option(QUARN_SHARED_ENGINE "Link the test programs against one shared engine library" OFF)

set(QUARN_ENGINE_STATIC_IMPORTS quarn_reality_auth quarn_bssl_ssl quarn_bssl_crypto
    quarn_ngtcp2_crypto quarn_ngtcp2_core quarn_blake3)
# A program that brings its own trust bundle (quarn_test_roots_bundle) links
# statically too: its bundle object then takes the place of the engine's.
set(QUARN_ENGINE_STATIC_USERS quarn_bssl_headers quarn_ngtcp2 quarn_reality_test_server
    quarn_vless_enc_test_server quarn_test_roots_bundle)

# Every item of the link interfaces below `libs` that is not one of ours:
# the system libraries the engine needs.
function(_quarn_external_deps out)
  set(_todo ${ARGN})
  set(_seen)
  set(_ext)
  while(_todo)
    list(POP_FRONT _todo _t)
    string(REGEX REPLACE "^[$]<LINK_ONLY:(.*)>$" "\\1" _t "${_t}")
    if(_t STREQUAL "" OR _t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    if(_t MATCHES "^quarn_")
      if(TARGET ${_t})
        get_target_property(_type ${_t} TYPE)
        get_target_property(_deps ${_t} INTERFACE_LINK_LIBRARIES)
        if(_deps)
          list(APPEND _todo ${_deps})
        endif()
        if(NOT _type STREQUAL "INTERFACE_LIBRARY")
          get_target_property(_imported ${_t} IMPORTED)
          if(NOT _imported)
            get_target_property(_ldeps ${_t} LINK_LIBRARIES)
            if(_ldeps)
              list(APPEND _todo ${_ldeps})
            endif()
          endif()
        endif()
      endif()
    elseif(NOT _t MATCHES "^[$]<")
      list(APPEND _ext ${_t})
    endif()
  endwhile()
  set(${out} ${_ext} PARENT_SCOPE)
endfunction()

# Defines quarn_engine (the shared library) and quarn_engine_usage (what a
# program compiled against it needs besides). Called once every library
# folder is added.
function(quarn_shared_engine)
  if(NOT QUARN_SHARED_ENGINE)
    return()
  endif()
  get_property(_libs GLOBAL PROPERTY QUARN_ENGINE_LIBS)
  set(_whole ${_libs} ${QUARN_ENGINE_STATIC_IMPORTS})
  _quarn_external_deps(_ext ${_whole})
  add_library(quarn_engine SHARED ${PROJECT_SOURCE_DIR}/cmake/engine_anchor.cpp)
  set(_files)
  foreach(_l IN LISTS _whole)
    list(APPEND _files $<TARGET_FILE:${_l}>)
    add_dependencies(quarn_engine ${_l})
  endforeach()
  target_link_options(quarn_engine PRIVATE -Wl,--whole-archive ${_files} -Wl,--no-whole-archive)
  # The archives are link inputs given as options: without this the library
  # would not be linked again when one of them changes.
  set_property(TARGET quarn_engine APPEND PROPERTY LINK_DEPENDS ${_files})
  target_link_libraries(quarn_engine PRIVATE ${_ext})
  add_library(quarn_engine_usage INTERFACE)
  target_include_directories(quarn_engine_usage INTERFACE ${PROJECT_SOURCE_DIR})
  target_link_libraries(quarn_engine_usage INTERFACE ${_ext})
  set_property(GLOBAL PROPERTY QUARN_ENGINE_SHARED ${_whole})
endfunction()

# Records test or fuzz program `target` for quarn_shared_engine_finish,
# which decides, once every target exists, whether it links the shared
# engine. The link items are returned unchanged.
function(quarn_engine_deps target out)
  set(${out} ${ARGN} PARENT_SCOPE)
  if(QUARN_SHARED_ENGINE)
    set_property(GLOBAL APPEND PROPERTY QUARN_ENGINE_PROGRAMS ${target})
  endif()
endfunction()

# Whether link items `items` reach, through our support libraries, one of
# QUARN_ENGINE_STATIC_USERS.
function(_quarn_needs_static out items)
  get_property(_shared GLOBAL PROPERTY QUARN_ENGINE_SHARED)
  set(_seen)
  set(_todo ${items})
  while(_todo)
    list(POP_FRONT _todo _i)
    string(REGEX REPLACE "^[$]<LINK_ONLY:(.*)>$" "\\1" _i "${_i}")
    if(_i IN_LIST QUARN_ENGINE_STATIC_USERS)
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
    if(NOT _i MATCHES "^quarn_" OR _i IN_LIST _shared OR _i IN_LIST _seen OR NOT TARGET ${_i})
      continue()
    endif()
    list(APPEND _seen ${_i})
    get_target_property(_v ${_i} INTERFACE_LINK_LIBRARIES)
    if(_v)
      list(APPEND _todo ${_v})
    endif()
  endwhile()
  set(${out} OFF PARENT_SCOPE)
endfunction()

# Every recorded program links the shared engine, ahead of everything else,
# unless it needs the static imports itself. A support library may still
# name engine libraries: after the shared engine nothing of theirs is left
# for the linker to take.
function(quarn_shared_engine_finish)
  get_property(_shared GLOBAL PROPERTY QUARN_ENGINE_SHARED)
  get_property(_programs GLOBAL PROPERTY QUARN_ENGINE_PROGRAMS)
  if(NOT _shared OR NOT _programs)
    return()
  endif()
  set(_static)
  foreach(_t IN LISTS _programs)
    get_target_property(_items ${_t} LINK_LIBRARIES)
    _quarn_needs_static(_needs "${_items}")
    if(_needs)
      list(APPEND _static ${_t})
      continue()
    endif()
    set(_new quarn_engine quarn_engine_usage)
    foreach(_i IN LISTS _items)
      string(REGEX REPLACE "^[$]<LINK_ONLY:(.*)>$" "\\1" _bare "${_i}")
      if(NOT _bare IN_LIST _shared)
        list(APPEND _new ${_i})
      endif()
    endforeach()
    set_target_properties(${_t} PROPERTIES LINK_LIBRARIES "${_new}")
    # Position-independent: no copy relocations of the engine's (sanitizer
    # instrumented) globals into the program.
    set_target_properties(${_t} PROPERTIES QUARN_PIE ON)
  endforeach()
  list(LENGTH _programs _n)
  list(LENGTH _static _ns)
  message(STATUS "Shared engine: ${_n} test programs, ${_ns} of them linked statically")
endfunction()
