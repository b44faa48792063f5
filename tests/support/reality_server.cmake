# The REALITY test server on the patched BoringSSL (its header carries no
# BoringSSL type, so tests built against OpenSSL use it too), for the tests
# and the benchmarks alike.
if(NOT TARGET quarn_reality_test_server)
  add_library(quarn_reality_test_server STATIC ${PROJECT_SOURCE_DIR}/tests/support/reality_server.cpp)
  target_include_directories(quarn_reality_test_server PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(quarn_reality_test_server PRIVATE quarn_bssl_headers PUBLIC quarn_reality_auth
                        $<LINK_ONLY:quarn_bssl_ssl> Threads::Threads)
endif()
