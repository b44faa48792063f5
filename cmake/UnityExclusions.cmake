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
# Test sources whose file-local helpers share a name with another suite's of
# their folder: the suites of a folder are compiled into one program.
list(APPEND QUARN_UNITY_EXCLUDED
  tests/config/build_pipeline_test.cpp
  tests/config/build_validation_test.cpp
  tests/config/naive_builder_test.cpp
  tests/config/provider_wiring_test.cpp
  tests/config/providers_e2e_test.cpp
  tests/config/proxy_parser_test.cpp
  tests/config/proxy_types_test.cpp
  tests/config/schema2_json_test.cpp
  tests/config/tls_keys_test.cpp
  tests/dns/cache_test.cpp
  tests/dns/client_test.cpp
  tests/dns/doh_test.cpp
  tests/dns/exchange_test.cpp
  tests/listener/tproxy_test.cpp
  tests/platform/route_model_test.cpp
  tests/proxy/groups_e2e_test.cpp
  tests/proxy/health_check_test.cpp
  tests/proxy/http_test.cpp
  tests/proxy/mux_cool_test.cpp
  tests/proxy/socks5_test.cpp
  tests/proxy/sudoku/adapter_test.cpp
  tests/proxy/trojan_test.cpp
  tests/proxy/tuic_e2e_test.cpp
  tests/proxy/udp_over_stream_test.cpp
  tests/rules/mrs_test.cpp
  tests/rules/rule_types_test.cpp
  tests/transport/stream_layers_test.cpp
  tests/transport/xhttp_test.cpp
  tests/tunnel/rule_match_diff_test.cpp
  tests/tunnel/statistics_test.cpp
  tests/tunnel/tcp_relay_test.cpp
  tests/tunnel/udp_nat_test.cpp
)
