# The VLESS encryption test server (it shares the primitives of quarn_proxy
# and nothing of the client), for the tests and the benchmarks alike.
if(NOT TARGET quarn_vless_enc_test_server)
  add_library(quarn_vless_enc_test_server STATIC ${PROJECT_SOURCE_DIR}/tests/support/vless_enc_server.cpp)
  target_include_directories(quarn_vless_enc_test_server PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(quarn_vless_enc_test_server PUBLIC quarn_proxy quarn_crypto quarn_wireguard quarn_blake3
                        OpenSSL::Crypto Threads::Threads)
endif()
