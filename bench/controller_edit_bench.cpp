// The cost of controller edits. First, in this process: one rule edit
// through the edit transaction (copy, rebuild, hand the proxies and rules to
// the dispatcher, store) on a document of 10,000 rules and 200 proxies,
// against rebuild_from_document alone on the same document. Then, against
// the built program: GET /proxies with 2,000 proxies against GET /version
// on one kept-alive connection. Prints the figures and their ratios, all
// measured in the same run.
//
//   controller_edit_bench [rounds, default 10] [seconds per GET phase, default 3]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/controller_client.h"
#include "config/build_config.h"
#include "config/build_services.h"
#include "config/engine_state.h"
#include "tunnel/statistics.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string document(int proxies, int rules) {
  std::string y = "mode: rule\nlog-level: silent\nproxies:\n";
  for (int i = 0; i < proxies; ++i) {
    y += "  - {name: p" + std::to_string(i) + ", type: socks5, server: 127.0.0.1, port: " +
         std::to_string(20000 + i % 1000) + "}\n";
  }
  y += "proxy-groups:\n  - {name: g, type: select, proxies: [p0, p1, p2, DIRECT]}\n";
  y += "rules:\n";
  for (int r = 0; r < rules - 1; ++r) {
    switch (r % 3) {
      case 0: y += "  - DOMAIN-SUFFIX,site" + std::to_string(r) + ".example,g\n"; break;
      case 1: y += "  - DOMAIN-KEYWORD,kw" + std::to_string(r) + ",p" + std::to_string(r % proxies) + "\n"; break;
      default:
        y += "  - IP-CIDR,10." + std::to_string((r / 256) % 256) + "." + std::to_string(r % 256) + ".0/24,DIRECT,no-resolve\n";
        break;
    }
  }
  y += "  - MATCH,DIRECT\n";
  return y;
}

template <class T>
T run(boost::asio::io_context& io, quarn::Task<T> task) {
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  while (fut.wait_for(0s) != std::future_status::ready) io.run_one_for(20ms);
  return fut.get();
}

// The engine state of `yaml`, as the program builds it at start.
std::shared_ptr<quarn::EngineShared> engine_of(boost::asio::io_context& io, const std::string& yaml,
                                               const std::string& path) {
  quarn::config::BuildServices services = quarn::config::default_build_services();
  auto cfg = run(io, quarn::config::load_config_from_str_at_path(yaml, path, services));
  if (!cfg) {
    std::fprintf(stderr, "the document does not build: %s\n", cfg.error().to_string_alternate().c_str());
    return nullptr;
  }
  auto shared = std::make_shared<quarn::EngineShared>();
  shared->config_path = path;
  shared->tunnel = quarn::tunnel::Tunnel::create(cfg->resolver, std::make_shared<quarn::tunnel::Statistics>(), false);
  shared->tunnel.set_mode(cfg->mode);
  shared->tunnel.update_rules(std::move(cfg->rules));
  shared->tunnel.update_proxies(quarn::to_proxy_map(std::move(cfg->proxies)));
  shared->services = services;
  shared->selector_store = cfg->selector_store;
  shared->proxy_providers = cfg->proxy_providers;
  shared->raw = std::move(cfg->raw);
  shared->rule_providers = std::move(cfg->rule_providers);
  return shared;
}

double mean_ms(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// GETs of `path` on one kept-alive connection for `seconds`: the mean
// milliseconds per request, or -1 on a fault.
double get_ms(std::uint16_t api, const std::string& path, double seconds, std::size_t& body_bytes) {
  const int fd = quarn::bench_support::connect_to(api);
  if (fd < 0) return -1;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buf;
  std::size_t n = 0;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration<double>(seconds);
  do {
    if (quarn::bench_support::exchange(fd, req, buf) != 200) {
      ::close(fd);
      return -1;
    }
    ++n;
  } while (Clock::now() < end);
  body_bytes = buf.size() - (buf.find("\r\n\r\n") + 4);
  ::close(fd);
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count() / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const double get_seconds = argc > 2 ? std::atof(argv[2]) : 3.0;

  // ---- In this process: the edit transaction against the rebuild alone.
  boost::asio::io_context io;
  const std::string dir = std::filesystem::temp_directory_path() / ("quarn-edit-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto shared = engine_of(io, document(200, 10'000), dir + "/config.yaml");
  if (!shared) return 1;
  std::vector<double> rebuild, edit;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto rebuilt = run(io, quarn::rebuild_from_document(shared, shared->raw_copy()));
    rebuild.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!rebuilt) {
      std::fprintf(stderr, "rebuild failed\n");
      return 1;
    }
    t0 = Clock::now();
    auto edited = run(io, quarn::mutate_raw_config(shared, [i](quarn::config::RawConfig& doc)
                                                                -> quarn::Result<void, quarn::EditFailure> {
      (*doc.rules)[5000] = "DOMAIN-SUFFIX,edited" + std::to_string(i) + ".example,DIRECT";
      return {};
    }));
    edit.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!edited) {
      std::fprintf(stderr, "edit failed: %s\n", edited.error().text.c_str());
      return 1;
    }
  }
  shared.reset();
  std::filesystem::remove_all(dir);

  // ---- The built program: GET /proxies with 2,000 proxies against GET /version.
  const std::uint16_t api = quarn::bench_support::free_port();
  quarn::bench_support::Program program("quarn-edit-bench", "external-controller: 127.0.0.1:" + std::to_string(api) +
                                                                 "\n" + document(2000, 10),
                                        api);
  if (!program.started()) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }
  std::size_t version_bytes = 0, proxies_bytes = 0;
  (void)get_ms(api, "/proxies", 0.5, proxies_bytes);
  const double version = get_ms(api, "/version", get_seconds, version_bytes);
  const double proxies = get_ms(api, "/proxies", get_seconds, proxies_bytes);

  std::printf("controller_edit_bench: %d rounds on 10,000 rules and 200 proxies\n", rounds);
  std::printf("  rebuild_from_document alone:     %10.1f ms\n", mean_ms(rebuild));
  std::printf("  one rule edit (the transaction): %10.1f ms\n", mean_ms(edit));
  std::printf("  ratio to the rebuild alone:      %10.2f x\n",
              mean_ms(rebuild) > 0 ? mean_ms(edit) / mean_ms(rebuild) : 0.0);
  std::printf("  GET /version:                    %10.3f ms  (%zu bytes)\n", version, version_bytes);
  std::printf("  GET /proxies, 2,000 proxies:     %10.3f ms  (%zu bytes)\n", proxies, proxies_bytes);
  std::printf("  ratio to GET /version:           %10.1f x\n", version > 0 ? proxies / version : 0.0);
  return version > 0 && proxies > 0 ? 0 : 1;
}
