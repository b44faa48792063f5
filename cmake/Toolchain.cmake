# Compiler settings shared by every target.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# LLVM's linker links the sanitized test executables several times faster
# than the default one.
if(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  find_program(QUARN_LLD ld.lld)
  if(QUARN_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Our static libraries are thin archives: they name their objects instead of
# holding a second copy of each (about 1.2 GB of the sanitized test tree).
# They are only ever linked from this build tree, never installed.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Every target is threaded; one setting keeps the precompiled headers usable
# by all of them (-pthread defines _REENTRANT).
add_compile_options(-pthread)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false positives on coroutine frames and std::variant.
  add_compile_options(-Wno-maybe-uninitialized $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # ... and, when optimising, on std::string copies and destruction inlined
    # from libstdc++ (bounds near SIZE_MAX, "unallocated object").
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-Wno-stringop-overflow>
                        $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>
                        $<$<NOT:$<CONFIG:Debug>>:-Wno-free-nonheap-object>
                        $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds>)
  endif()
endif()

# Asio and Beast are compiled once (common/asio_impl.cpp). Each event-loop
# thread keeps up to 32 freed blocks per kind (coroutine frames, handlers,
# cancellation slots, parallel groups) for the next use instead of Asio's
# default of 2: a connection's coroutines, races and waits then reuse the
# blocks of the connections before it rather than the heap. Every unit must
# see the same value (it sizes a per-thread record).
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_ARRAY
  BOOST_ASIO_DISABLE_BOOST_DATE_TIME
  BOOST_ASIO_DISABLE_BOOST_REGEX
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=32)

if(QUARN_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang 14 cannot emit the function-type check's prologue data for the
    # split parts of a coroutine ("Cannot represent a difference across
    # sections"); GCC has no such check, so both compilers check the same.
    list(APPEND _san -fno-sanitize=function)
  endif()
  add_compile_options(${_san})
  add_link_options(${_san})
  # About a hundred sanitized test executables each carry the whole engine.
  # Linked position-dependent they need no relative relocation per pointer of
  # the sanitizers' metadata, and their debug sections are compressed: the
  # test tree takes about 40% less disk (reports still name file and line).
  # (A test program on the shared engine stays position-independent.)
  add_link_options($<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:QUARN_PIE>>>>:-no-pie>
                   -Wl,--compress-debug-sections=zlib)
endif()

if(QUARN_SANITIZE_THREAD)
  if(QUARN_SANITIZE)
    message(FATAL_ERROR "QUARN_SANITIZE_THREAD and QUARN_SANITIZE exclude each other")
  endif()
  # ThreadSanitizer does not see atomic_thread_fence, on which Asio's
  # reference counts rely (a release decrement, then an acquire fence):
  # Boost's own counter orders its decrements where the tool sees it.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_link_options(-fsanitize=thread)
endif()

if(QUARN_BUILD_FUZZ)
  # Coverage instrumentation and AddressSanitizer for everything; the fuzz
  # targets link the driver. (clang 14 cannot compile our coroutines with
  # UndefinedBehaviorSanitizer and coverage together; UBSan runs in the tests.)
  add_compile_options(-fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()
