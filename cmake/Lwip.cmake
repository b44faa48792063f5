# The engine's lwIP (scripts/lwip): Debian's lwip source with our patches,
# kept patched once per machine in the dependency cache (a missing entry is
# made here, at configure time), compiled here with this tree's flags.
#
# Four builds of one stack, each a complete lwIP with its own globals, so
# that four can run side by side: quarn_lwip_shard0 is compiled from the
# sources (lwIP's plain names); quarn_lwip_shard1..3 are archives of copies
# of its objects with every symbol they define renamed to
# quarn_shard<N>_<name> by objcopy (a map of defined names only: the C
# library's stay as they are).
# objcopy cannot rename inside LTO objects, so the archive is built without.
# quarn_lwip_headers gives lwIP's headers, our options and the entry table.
include(${CMAKE_CURRENT_LIST_DIR}/CachedDependency.cmake)
quarn_cached_dependency(${PROJECT_SOURCE_DIR}/scripts/lwip QUARN_LWIP_SOURCE .patched)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/third_party/lwip/VERSION)
# A patch added or removed changes the key as much as one edited.
file(GLOB _lwip_patches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/third_party/lwip/patches/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lwip_patches})

set(_lwip_port ${PROJECT_SOURCE_DIR}/third_party/lwip/port)
add_library(quarn_lwip_headers INTERFACE)
target_include_directories(quarn_lwip_headers SYSTEM INTERFACE
  ${_lwip_port}/include ${QUARN_LWIP_SOURCE}/src/include)

file(GLOB _lwip_sources
  ${QUARN_LWIP_SOURCE}/src/core/*.c
  ${QUARN_LWIP_SOURCE}/src/core/ipv4/*.c
  ${QUARN_LWIP_SOURCE}/src/core/ipv6/*.c)
add_library(quarn_lwip_shard0 STATIC ${_lwip_sources}
  ${_lwip_port}/accessors.c ${_lwip_port}/sys_arch.c ${_lwip_port}/vt.c)
target_link_libraries(quarn_lwip_shard0 PRIVATE quarn_lwip_headers)
# Third-party code: its own warnings are not ours to fix.
target_compile_options(quarn_lwip_shard0 PRIVATE -fno-lto -w)

set(_lwip_shards quarn_lwip_shard0)
foreach(_n 1 2 3)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/libquarn_lwip_shard${_n}.a)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJCOPY=${CMAKE_OBJCOPY} -DAR=${CMAKE_AR}
            "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:quarn_lwip_shard0>,|>" -DOUTPUT=${_out} -DPREFIX=quarn_shard${_n}_
            -P ${PROJECT_SOURCE_DIR}/cmake/LwipShard.cmake
    DEPENDS quarn_lwip_shard0 $<TARGET_OBJECTS:quarn_lwip_shard0> ${PROJECT_SOURCE_DIR}/cmake/LwipShard.cmake
    COMMENT "Renaming lwIP for shard ${_n}"
    VERBATIM)
  add_custom_target(quarn_lwip_shard${_n}_archive DEPENDS ${_out})
  add_library(quarn_lwip_shard${_n} STATIC IMPORTED GLOBAL)
  set_target_properties(quarn_lwip_shard${_n} PROPERTIES IMPORTED_LOCATION ${_out})
  add_dependencies(quarn_lwip_shard${_n} quarn_lwip_shard${_n}_archive)
  list(APPEND _lwip_shards quarn_lwip_shard${_n})
endforeach()
# The shared engine of the test tree takes them in whole, as it does our
# libraries.
set_property(GLOBAL APPEND PROPERTY QUARN_ENGINE_LIBS ${_lwip_shards})
add_library(quarn_lwip_shards INTERFACE)
target_link_libraries(quarn_lwip_shards INTERFACE ${_lwip_shards})
