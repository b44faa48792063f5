# Makes the engine tests' own CA and a leaf it signed for localhost and
# 127.0.0.1 (EC P-256, with the openssl tool), and the trust bundle of
# quarncore_test_roots: the system's roots followed by that CA. Run in
# script mode:
#   cmake -DDIR=<output dir> -DSYSTEM_BUNDLE=<pem file> -P make_test_ca.cmake
if(NOT DEFINED DIR OR NOT DEFINED SYSTEM_BUNDLE)
  message(FATAL_ERROR "make_test_ca: DIR and SYSTEM_BUNDLE must be set")
endif()
find_program(OPENSSL openssl REQUIRED)
file(MAKE_DIRECTORY ${DIR})

function(run_openssl)
  execute_process(COMMAND ${OPENSSL} ${ARGN} WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc OUTPUT_QUIET
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "make_test_ca: openssl ${ARGV0} failed: ${err}")
  endif()
endfunction()

run_openssl(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 3650
            -subj "/CN=quarncore engine test CA" -addext "basicConstraints=critical,CA:TRUE"
            -addext "keyUsage=critical,keyCertSign,cRLSign")
run_openssl(req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr
            -subj "/CN=localhost")
file(WRITE ${DIR}/leaf.ext "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
     "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef serial)
run_openssl(x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x${serial} -days 3650
            -extfile leaf.ext -out leaf.pem)

file(READ ${SYSTEM_BUNDLE} system_roots)
file(READ ${DIR}/ca.pem test_ca)
file(WRITE ${DIR}/bundle.pem "${system_roots}\n${test_ca}")
