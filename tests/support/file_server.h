#pragma once
// `python3 -m http.server` serving a directory of the test's own on
// loopback: files written and changed by the test, the server stopped and
// started again on the same port, and its request log read back.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peer_process.h"

namespace quarn::test_support {

class FileServer {
 public:
  explicit FileServer(const std::string& label = "files") {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-" + label + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "www");
  }
  ~FileServer() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // Starts serving; again after `stop` on the same port.
  void start() {
    if (port_ == 0) port_ = free_port();
    process_ = std::make_unique<PeerProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                                 "--directory", (dir_ / "www").string()},
        (dir_ / "requests.log").string());
    wait_for_tcp(*process_, port_, "http.server");
  }
  void stop() { process_.reset(); }

  void put(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / "www" / name) << content;
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  std::uint16_t port() const { return port_; }
  // GET requests of `/name` the server has logged.
  int gets_of(const std::string& name) const {
    std::ifstream in(dir_ / "requests.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"GET /" + name + " HTTP/") != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace quarn::test_support
