#pragma once
// The lab's servers and files: random files with their sha256, nginx in srv
// (HTTP, and HTTPS with a certificate the test hands it), waiting for a
// listener in a namespace, one-off iperf3 servers in srv, and uploads into a
// socat sink in srv.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/netlab/netlab.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_command.h"

namespace quarn::test_support {

// A file of `bytes` random bytes in the test's temporary folder, with its
// sha256.
struct LabFile {
  std::string path;
  std::string sha256;
};

// Names in the shared temporary folder carry the process id: another
// checkout's run of these tests on the same machine must not meet them.
inline std::string lab_path(const std::string& name) {
  return ::testing::TempDir() + name + "-" + std::to_string(::getpid());
}

inline LabFile make_file(const std::string& name, std::size_t bytes) {
  LabFile f{lab_path(name), {}};
  const auto r = run_command("head -c " + std::to_string(bytes) + " /dev/urandom > " + f.path + " && sha256sum " +
                                 f.path,
                             true);
  f.sha256 = r.out.substr(0, 64);
  return f;
}

inline std::string first_word(const std::string& out) { return out.substr(0, out.find_first_of(" \n")); }

// tunlab's arguments for the packet-stack runner, with `more`.
inline std::vector<std::string> runner_args(std::vector<std::string> more) {
  std::vector<std::string> args{"--runner"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Builds the lab (tunlab started with the arguments) or fails the test.
#define QUARN_START_LAB(lab, ...) \
  NetLab lab{__VA_ARGS__};        \
  ASSERT_TRUE(lab.ok()) << lab.error()

// Waits (at most 10 s) until a TCP listener on `port` exists in `role`'s
// namespace.
inline bool wait_listening(const NetLab& lab, const std::string& role, int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (lab.run_in(role, "ss -ltnH 'sport = :" + std::to_string(port) + "'").out.find("LISTEN") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A one-off iperf3 server in srv (it serves one test, then ends) on `port`.
class Iperf3Server {
 public:
  Iperf3Server(const NetLab& lab, std::uint16_t port)
      : process_("/bin/ip",
                 {"ip", "netns", "exec", lab.ns("srv"), "/usr/bin/iperf3", "-s", "-1", "-p", std::to_string(port)},
                 "/dev/null") {
    ready_ = wait_listening(lab, "srv", port);
  }
  bool ready() const { return ready_; }

 private:
  PeerProcess process_;
  bool ready_ = false;
};

// `client` (an iperf3 command to 203.0.113.7 port 5201) run in apps against
// a one-off iperf3 server in srv, one way and then the other (-R): each run
// succeeds, and with `receiver_line` prints its receiver's summary.
inline void iperf3_each_way(const NetLab& lab, const std::string& client, bool receiver_line) {
  for (const char* dir : {"", " -R"}) {
    Iperf3Server server(lab, 5201);
    ASSERT_TRUE(server.ready()) << dir;
    const auto r = lab.run_in("apps", client + dir);
    EXPECT_EQ(r.exit_code, 0) << dir << ": " << r.out;
    if (receiver_line) EXPECT_NE(r.out.find("receiver"), std::string::npos) << dir << ": " << r.out;
  }
}

// nginx in srv serving `root` on port 80 of both server addresses, and on
// port 443 with TLS when a certificate chain and key (PEM files) are given.
class LabNginx {
 public:
  LabNginx(const NetLab& lab, const std::string& root, const std::string& cert_pem = {},
           const std::string& key_pem = {})
      : dir_(root) {
    const std::string conf = dir_ + "/nginx.conf";
    std::string tls;
    if (!cert_pem.empty()) {
      tls = "server { listen 10.201.0.2:443 ssl; listen [fd00:201::2]:443 ssl; ssl_certificate " + cert_pem +
            "; ssl_certificate_key " + key_pem + "; root " + dir_ + "; } ";
    }
    std::ofstream(conf) << "daemon off; master_process off; worker_processes 1; error_log " << dir_
                        << "/error.log; pid " << dir_ << "/nginx.pid;\n"
                        << "events { worker_connections 256; }\n"
                        << "http { access_log off; sendfile on; server { listen 10.201.0.2:80; "
                        << "listen [fd00:201::2]:80; root " << dir_ << "; } " << tls << "}\n";
    process_ = std::make_unique<PeerProcess>(
        "/bin/ip", std::vector<std::string>{"ip", "netns", "exec", lab.ns("srv"), "/usr/sbin/nginx", "-c", conf, "-p", dir_},
        dir_ + "/nginx.out");
    ready_ = wait_listening(lab, "srv", 80) && (cert_pem.empty() || wait_listening(lab, "srv", 443));
  }
  ~LabNginx() {
    if (process_) process_->stop();
    run_command("rm -rf " + dir_, true);
  }
  bool ready() const { return ready_; }

 private:
  std::string dir_;
  std::unique_ptr<PeerProcess> process_;
  bool ready_ = false;
};

// One upload with socat from apps into a socat sink in srv; the sink's
// sha256 of what it received.
inline std::string upload(const NetLab& lab, const std::string& file, const std::string& host, int port) {
  const std::string out = file + ".up-" + std::to_string(port);
  ::unlink(out.c_str());
  PeerProcess sink("/bin/ip",
                   {"ip", "netns", "exec", lab.ns("srv"), "/bin/sh", "-c",
                    "socat -u TCP6-LISTEN:" + std::to_string(port) + ",reuseaddr,ipv6only=0 - | sha256sum > " + out},
                   "/dev/null");
  wait_listening(lab, "srv", port);
  const auto r = lab.run_in("apps", "timeout 200 socat -u FILE:" + file + " TCP:" + host + ":" + std::to_string(port));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!sink.exited() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return first_word(read_text_file(out));
}

}  // namespace quarn::test_support
