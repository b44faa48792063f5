# The engine's prefixed BoringSSL (scripts/boringssl): built once per machine
# into the dependency cache, outside the build tree, keyed by version and by
# the hash of our patches, build file and symbol list. A missing cache entry
# is built here, at configure time. Every symbol carries the QUARN_BSSL_
# prefix, so the libraries sit beside the system OpenSSL; Debian's unprefixed
# android-libboringssl is never linked.
#
# Targets: quarn_bssl_crypto and quarn_bssl_ssl carry the libraries only (the
# patched ssl calls ML-KEM-768 of quarn_crypto and the REALITY scheme of
# quarn_reality_auth);
# quarn_bssl_headers the headers and the prefix definition. Those headers
# replace OpenSSL's <openssl/...>, so only sources that include no OpenSSL
# header take them (the transport/boring_* files, in an object library of
# their own, and their tests).
include(${CMAKE_CURRENT_LIST_DIR}/CachedDependency.cmake)
quarn_cached_dependency(${PROJECT_SOURCE_DIR}/scripts/boringssl QUARN_BSSL_DIR lib/libssl.a)
# A patch, the build file or the symbol list changing moves the key.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/third_party/boringssl/VERSION
  ${PROJECT_SOURCE_DIR}/third_party/boringssl/CMakeLists.txt
  ${PROJECT_SOURCE_DIR}/third_party/boringssl/symbols.txt)
file(GLOB _bssl_patches ${PROJECT_SOURCE_DIR}/third_party/boringssl/patches/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_bssl_patches})

add_library(quarn_bssl_crypto STATIC IMPORTED GLOBAL)
set_target_properties(quarn_bssl_crypto PROPERTIES
  IMPORTED_LOCATION ${QUARN_BSSL_DIR}/lib/libcrypto.a
  INTERFACE_LINK_LIBRARIES Threads::Threads)
add_library(quarn_bssl_ssl STATIC IMPORTED GLOBAL)
set_target_properties(quarn_bssl_ssl PROPERTIES
  IMPORTED_LOCATION ${QUARN_BSSL_DIR}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES "quarn_reality_auth;quarn_bssl_crypto;quarn_crypto;stdc++")
add_library(quarn_bssl_headers INTERFACE)
target_include_directories(quarn_bssl_headers SYSTEM BEFORE INTERFACE ${QUARN_BSSL_DIR}/include)
target_compile_definitions(quarn_bssl_headers INTERFACE BORINGSSL_PREFIX=QUARN_BSSL)
set(QUARN_BSSL_SYMBOLS ${PROJECT_SOURCE_DIR}/third_party/boringssl/symbols.txt)
