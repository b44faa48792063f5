# quarncore_test_roots: the program trusting, besides the system's roots, a
# CA made when it is built (tests/app/make_test_ca.cmake), with a leaf for
# localhost and 127.0.0.1 that local TLS peers serve. The tests and the
# benchmarks share it; QUARN_TEST_CA_DIR holds ca.pem, leaf.pem and leaf.key
# once the program is built. Its bundle object comes before the libraries,
# so the linker takes it instead of the system bundle's.
set(QUARN_TEST_CA_DIR ${PROJECT_BINARY_DIR}/tests/app/test_ca)
set(QUARN_TEST_CA_BUNDLE_CPP ${PROJECT_BINARY_DIR}/tests/app/test_ca_bundle_data.cpp)
if(NOT TARGET quarncore_test_roots)
  add_custom_command(
    OUTPUT ${QUARN_TEST_CA_DIR}/bundle.pem ${QUARN_TEST_CA_DIR}/leaf.pem ${QUARN_TEST_CA_DIR}/leaf.key
    COMMAND ${CMAKE_COMMAND} -DDIR=${QUARN_TEST_CA_DIR} -DSYSTEM_BUNDLE=${QUARN_CA_BUNDLE}
            -P ${PROJECT_SOURCE_DIR}/tests/app/make_test_ca.cmake
    DEPENDS ${QUARN_CA_BUNDLE} ${PROJECT_SOURCE_DIR}/tests/app/make_test_ca.cmake
    COMMENT "Making the engine tests' CA"
    VERBATIM)
  add_custom_command(
    OUTPUT ${QUARN_TEST_CA_BUNDLE_CPP}
    COMMAND ${CMAKE_COMMAND} -DBUNDLE=${QUARN_TEST_CA_DIR}/bundle.pem -DOUTPUT=${QUARN_TEST_CA_BUNDLE_CPP}
            -P ${PROJECT_SOURCE_DIR}/transport/embed_ca_bundle.cmake
    DEPENDS ${QUARN_TEST_CA_DIR}/bundle.pem ${PROJECT_SOURCE_DIR}/transport/embed_ca_bundle.cmake
    VERBATIM)
  add_executable(quarncore_test_roots ${PROJECT_SOURCE_DIR}/app/main.cpp ${QUARN_TEST_CA_BUNDLE_CPP})
  target_link_libraries(quarncore_test_roots PRIVATE quarn_app quarn_cronet quarn_cronet_layer)
endif()
