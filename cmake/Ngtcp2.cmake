# The engine's ngtcp2 (scripts/ngtcp2): the QUIC library and its BoringSSL
# crypto backend, built once per machine against the prefixed BoringSSL into
# the dependency cache, outside the build tree, keyed by version and by the
# hash of our patches, build file and the BoringSSL build. A missing cache
# entry is built here, at configure time.
#
# Target quarn_ngtcp2: both libraries, their headers and the prefixed
# BoringSSL's (ngtcp2_crypto_boringssl.h includes <openssl/ssl.h>), so, as
# with quarn_bssl_headers, only sources that include no OpenSSL header take it.
include(${CMAKE_CURRENT_LIST_DIR}/CachedDependency.cmake)
quarn_cached_dependency(${PROJECT_SOURCE_DIR}/scripts/ngtcp2 QUARN_NGTCP2_DIR lib/libngtcp2_crypto_boringssl.a)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/third_party/ngtcp2/VERSION
  ${PROJECT_SOURCE_DIR}/third_party/ngtcp2/CMakeLists.txt)
file(GLOB _ngtcp2_patches ${PROJECT_SOURCE_DIR}/third_party/ngtcp2/patches/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ngtcp2_patches})

add_library(quarn_ngtcp2_core STATIC IMPORTED GLOBAL)
set_target_properties(quarn_ngtcp2_core PROPERTIES IMPORTED_LOCATION ${QUARN_NGTCP2_DIR}/lib/libngtcp2.a)
add_library(quarn_ngtcp2_crypto STATIC IMPORTED GLOBAL)
set_target_properties(quarn_ngtcp2_crypto PROPERTIES
  IMPORTED_LOCATION ${QUARN_NGTCP2_DIR}/lib/libngtcp2_crypto_boringssl.a
  INTERFACE_LINK_LIBRARIES "quarn_ngtcp2_core;quarn_bssl_ssl")
add_library(quarn_ngtcp2 INTERFACE)
target_link_libraries(quarn_ngtcp2 INTERFACE quarn_ngtcp2_crypto quarn_bssl_headers)
target_include_directories(quarn_ngtcp2 SYSTEM BEFORE INTERFACE ${QUARN_NGTCP2_DIR}/include)
target_compile_definitions(quarn_ngtcp2 INTERFACE NGTCP2_STATICLIB)
