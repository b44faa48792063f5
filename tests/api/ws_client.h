#pragma once
// A python3-websockets client of the controller's streams (ws_client.py),
// its output read back line by line.

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/api/api_fixture.h"
#include "tests/support/peer_process.h"

namespace quarn::api::testing {

using namespace std::chrono_literals;

// One python3-websockets client; its output lines land in a file.
class WsClient {
 public:
  // Times count from the handshake, or with `from_connect` from just before
  // the connection is opened: no later than the server starts the stream,
  // so that a time after it is a lower bound of the server's pacing.
  WsClient(const ApiServerHarness& h, Transport t, const std::string& target, const std::vector<std::string>& headers,
           int count, bool from_connect = false)
      : out_((h.dir() / ("ws-" + std::to_string(serial()++) + ".out")).string()) {
    std::vector<std::string> args = {"python3", QUARN_API_WS_CLIENT};
    if (t == Transport::Tcp) {
      args.insert(args.end(), {"--tcp", std::to_string(h.port())});
    } else {
      args.insert(args.end(), {"--unix", h.pipe()});
    }
    args.push_back(target);
    for (const auto& hd : headers) args.insert(args.end(), {"--header", hd});
    args.insert(args.end(), {"--count", std::to_string(count)});
    if (from_connect) args.push_back("--from-connect");
    process_ = std::make_unique<test_support::PeerProcess>("/usr/bin/python3", args, out_);
  }

  std::vector<std::string> lines() const {
    std::ifstream in(out_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits until a line satisfies `pred` (or the client has exited).
  template <class Pred>
  bool wait_line(Pred pred, std::chrono::seconds limit = 15s) const {
    return test_support::wait_until(
        [&] {
          for (const auto& l : lines()) {
            if (pred(l)) return true;
          }
          return false;
        },
        limit);
  }
  bool wait_open() const {
    return wait_line([](const std::string& l) { return l == "open" || l.rfind("refused", 0) == 0; });
  }
  bool wait_done() {
    return test_support::wait_until([&] { return process_->exited(); }, 20s);
  }
  // The messages received: (milliseconds after the handshake or the
  // connect, text).
  std::vector<std::pair<long, std::string>> messages() const {
    std::vector<std::pair<long, std::string>> out;
    for (const auto& l : lines()) {
      const auto tab = l.find('\t');
      if (tab == std::string::npos) continue;
      out.emplace_back(std::stol(l.substr(0, tab)), l.substr(tab + 1));
    }
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& [t, m] : messages()) out.push_back(m);
    return out;
  }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  std::string out_;
  std::unique_ptr<test_support::PeerProcess> process_;
};

}  // namespace quarn::api::testing
