#pragma once
// What the controller benchmarks share: loopback sockets, one HTTP/1.1
// exchange on a kept-alive connection, and the built program started on a
// configuration in a directory of its own, its output drained.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/app/process.h"

#ifndef QUARNCORE_PATH
#error "QUARNCORE_PATH must name the built program"
#endif

namespace quarn::bench_support {

using namespace std::chrono_literals;

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// One request on a kept-alive connection; the status, or -1 on a fault.
inline int exchange(int fd, const std::string& request, std::string& buf) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  buf.clear();
  char chunk[16384];
  std::size_t head_end = std::string::npos;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  std::string head = buf.substr(0, head_end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t length = 0;
  if (const auto at = head.find("content-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
  while (buf.size() < head_end + 4 + length) {
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return std::atoi(head.substr(9, 3).c_str());
}

// The built program on `config` in a fresh directory, until destroyed.
class Program {
 public:
  Program(const std::string& name, const std::string& config, std::uint16_t api_port)
      : dir_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / ".config/quarn");
    std::ofstream(dir_ / "config.yaml") << config;
    quarn::testing_support::ProcessOptions options;
    options.args = {"-f", "config.yaml"};
    options.cwd = dir_.string();
    options.env["HOME"] = dir_.string();
    options.env["XDG_CONFIG_HOME"] = std::nullopt;
    child_ = std::make_unique<quarn::testing_support::ChildProcess>(QUARNCORE_PATH, options);
    // Its log lines are read as they come: a full pipe would stall it.
    drain_ = std::thread([this] {
      while (!stop_.load()) (void)child_->wait_for_stdout("\x01never\x01", 200ms);
    });
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    int probe = -1;
    while (std::chrono::steady_clock::now() < deadline && (probe = connect_to(api_port)) < 0) {
      std::this_thread::sleep_for(50ms);
    }
    started_ = probe >= 0;
    if (started_) ::close(probe);
  }
  ~Program() {
    stop_ = true;
    drain_.join();
    child_->send_signal(SIGTERM);
    (void)child_->finish(30s);
    std::filesystem::remove_all(dir_);
  }
  bool started() const { return started_; }
  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return child_->pid(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<quarn::testing_support::ChildProcess> child_;
  std::atomic<bool> stop_{false};
  std::thread drain_;
  bool started_ = false;
};

}  // namespace quarn::bench_support
