# Every dependency comes from Debian packages (scripts/install-deps).

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

if(QUARN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUARN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/BoringSSL.cmake)
