# Turns a PEM bundle of CA certificates into a C++ source file holding it as
# one string constant. Run in script mode:
#   cmake -DBUNDLE=<pem file> -DOUTPUT=<cpp file> -P embed_ca_bundle.cmake
if(NOT DEFINED BUNDLE OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "embed_ca_bundle: BUNDLE and OUTPUT must be set")
endif()
if(NOT EXISTS "${BUNDLE}")
  message(FATAL_ERROR "embed_ca_bundle: ${BUNDLE} not found (install the ca-certificates package)")
endif()

file(READ "${BUNDLE}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "embed_ca_bundle: ${BUNDLE} holds no certificate")
endif()
# The delimiter below must not occur in the bundle.
string(FIND "${pem}" ")quarn_ca_pem" delimiter_at)
if(NOT delimiter_at EQUAL -1)
  message(FATAL_ERROR "embed_ca_bundle: ${BUNDLE} contains the raw-string delimiter")
endif()

# GCC takes long raw strings, but keep each literal a moderate size anyway and
# let the compiler concatenate them.
string(LENGTH "${pem}" total)
set(chunk 16000)
set(body "")
set(pos 0)
while(pos LESS total)
  string(SUBSTRING "${pem}" ${pos} ${chunk} part)
  string(APPEND body "R\"quarn_ca_pem(${part})quarn_ca_pem\"\n")
  math(EXPR pos "${pos} + ${chunk}")
endwhile()

file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${BUNDLE}; do not edit.\n"
"#include <cstddef>\n\n"
"namespace quarn::transport::detail {\n\n"
"extern const char kCaBundlePem[];\n"
"extern const std::size_t kCaBundlePemSize;\n\n"
"const char kCaBundlePem[] =\n"
"${body};\n"
"const std::size_t kCaBundlePemSize = sizeof(kCaBundlePem) - 1;\n\n"
"}  // namespace quarn::transport::detail\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
