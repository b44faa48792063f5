# Every dependency comes from Debian packages (scripts/install-deps).

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# The system libraries found through pkg-config, visible to every folder
# (the test tree's shared engine links them all from the top).
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET GLOBAL yaml-0.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
# rtnetlink requests of the Linux platform layer (platform/netlink.h).
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET GLOBAL libmnl)

if(QUARN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUARN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/BoringSSL.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Ngtcp2.cmake)

# BLAKE3 (the XUDP global id): the reference C implementation that Debian's
# librust-blake3-dev ships, built here as a static library with its x86-64
# assembly (the dispatcher picks SSE2, SSE4.1, AVX2 or AVX-512 at run time).
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs ORDER DESCENDING)
list(GET _blake3_dirs 0 _blake3_default)
set(QUARN_BLAKE3_DIR "${_blake3_default}" CACHE PATH "BLAKE3 C sources (Debian package librust-blake3-dev)")
if(NOT EXISTS "${QUARN_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/install-deps)")
endif()
set(_blake3_sources ${QUARN_BLAKE3_DIR}/blake3.c ${QUARN_BLAKE3_DIR}/blake3_dispatch.c
    ${QUARN_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  enable_language(ASM)
  foreach(_isa sse2 sse41 avx2 avx512)
    list(APPEND _blake3_sources ${QUARN_BLAKE3_DIR}/blake3_${_isa}_x86-64_unix.S)
  endforeach()
  add_library(quarn_blake3 STATIC ${_blake3_sources})
else()
  add_library(quarn_blake3 STATIC ${_blake3_sources})
  target_compile_definitions(quarn_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
target_include_directories(quarn_blake3 SYSTEM PUBLIC ${QUARN_BLAKE3_DIR})
