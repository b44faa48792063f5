#pragma once
// The mock account service (tests/support/mock_account.py) as a child
// process: its scenario, its port and the requests it logged.

#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "config/json_codec.h"
#include "tests/app/process.h"

#ifndef QUARN_MOCK_ACCOUNT_SCRIPT
#error "QUARN_MOCK_ACCOUNT_SCRIPT must name tests/support/mock_account.py"
#endif
#ifndef QUARN_ENGINE_TEST_CA_DIR
#error "QUARN_ENGINE_TEST_CA_DIR must name the tests' CA directory"
#endif

namespace quarn::testing_support {

struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // The header lines as they came, without their line ends.
  std::vector<std::string> raw_headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (ascii_iequals(k, name)) return v;
    }
    return "<absent>";
  }
  // What follows "name:" on the first line of that header, blanks and all.
  std::string raw_header(std::string_view name) const {
    for (const auto& line : raw_headers) {
      const auto colon = line.find(':');
      if (colon != std::string::npos && ascii_iequals(std::string_view(line).substr(0, colon), name)) {
        return line.substr(colon + 1);
      }
    }
    return "<absent>";
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(ascii_lower(k));
    return out;
  }
};

// One mock account service process with its scenario and request log.
class MockAccount {
 public:
  MockAccount(const std::filesystem::path& dir, const std::string& scenario) : log_(dir / "requests.jsonl") {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "scenario.json", std::ios::binary) << scenario;
    std::ofstream(log_, std::ios::binary) << "";
    const std::string ca_dir = QUARN_ENGINE_TEST_CA_DIR;
    ProcessOptions o;
    o.args = {QUARN_MOCK_ACCOUNT_SCRIPT, (dir / "scenario.json").string(), ca_dir + "/leaf.pem", ca_dir + "/leaf.key",
              log_.string()};
    process_ = std::make_unique<ChildProcess>("/usr/bin/python3", o);
    if (process_->wait_for_stdout("\n", 20s)) port_ = std::stoi(process_->out());
  }
  ~MockAccount() {
    if (process_ && process_->started()) {
      process_->send_signal(SIGTERM);
      process_->finish(std::chrono::seconds(10));
    }
  }

  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api/"; }
  std::string event_base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> out;
    std::ifstream file(log_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    std::istringstream in(text.str());
    std::string line;
    while (std::getline(in, line)) {
      auto doc = config::json::parse(line);
      if (!doc) {
        ADD_FAILURE() << "bad log line: " << line;
        continue;
      }
      LoggedRequest r;
      r.method = doc->find("method")->text();
      r.path = doc->find("path")->text();
      r.body = doc->find("body")->text();
      for (const auto& h : doc->find("headers")->items()) r.headers.emplace_back(h.items()[0].text(), h.items()[1].text());
      if (const auto* raw = doc->find("raw_headers")) {
        for (const auto& l : raw->items()) r.raw_headers.push_back(l.text());
      }
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// Standard output without the program's log lines (each starts with its
// RFC 3339 time stamp): what the command itself printed. A log line written
// by another thread while a prompt waits on its line ("Email: ") begins
// after the prompt; the prompt is kept.
inline std::string printed(const std::string& out) {
  auto stamp_at = [](std::string_view line, std::size_t p) {
    auto digit = [&](std::size_t i) { return p + i < line.size() && std::isdigit(static_cast<unsigned char>(line[p + i])); };
    return line.size() > p + 20 && digit(0) && digit(1) && digit(2) && digit(3) && line[p + 4] == '-' &&
           line[p + 7] == '-' && line[p + 10] == 'T' && line[p + 13] == ':';
  };
  std::string kept;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string_view line(out.data() + at, end - at);
    std::size_t log_from = line.size();
    for (std::size_t p = 0; p < line.size(); ++p) {
      if (stamp_at(line, p)) {
        log_from = p;
        break;
      }
    }
    kept.append(line.substr(0, log_from));
    at = end;
  }
  return kept;
}

// A command's standard error against the report expected: the whole of it,
// or, for an expected text that ends in "…", its start (the rest is another
// library's wording).
inline void expect_error_report(const std::string& err, const std::string& expected) {
  static const std::string kMore = "…";
  if (expected.ends_with(kMore)) {
    const std::string start = expected.substr(0, expected.size() - kMore.size());
    EXPECT_EQ(err.substr(0, start.size()), start) << err;
  } else {
    EXPECT_EQ(err, expected);
  }
}

// A reply of the mock as scenario JSON.
inline std::string json_reply(int status, const std::string& json) {
  return "{\"status\": " + std::to_string(status) + ", \"json\": " + json + "}";
}

}  // namespace quarn::testing_support
