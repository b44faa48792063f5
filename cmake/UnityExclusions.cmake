# Sources compiled on their own in the unity build.
#
# The units a program compiles again its own way (quarncore-compat and the
# Naive builder's compat test replace the library's copies of these): a
# batch that held them would bring the library's copy back in with its
# neighbours.
set(QUARN_UNITY_EXCLUDED
  app/cli.cpp
  proxy/naive_engine.cpp
)
# Test sources that define, in their own anonymous namespace or at file
# scope, a helper of the same name as another source of their program does.
# Moving the shared helper into a support header lets a source join its
# batch again.
list(APPEND QUARN_UNITY_EXCLUDED
  tests/api/management_test.cpp
  tests/api/providers_test.cpp
  tests/api/record_server_test.cpp
  tests/api/records_test.cpp
  tests/api/server_test.cpp
  tests/api/streams_test.cpp
  tests/api/subscriptions_test.cpp
  tests/config/schema2_read_test.cpp
  tests/dns/hosts_test.cpp
  tests/dns/policy_test.cpp
  tests/proxy/hy2_udp_threads_test.cpp
  tests/rules/ip_ranges_test.cpp
  tests/transport/boring_stream_test.cpp
  tests/transport/tls_stream_test.cpp
  tests/wg-netstack/netstack_kernel_test.cpp
)
