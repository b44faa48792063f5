#pragma once
// dante-server as a SOCKS5 peer of the tests, on 127.0.0.1 relaying to
// loopback: CONNECT and UDP ASSOCIATE, optionally with a username account.

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/socks5.h"
#include "tests/proxy/proxy_peers.h"

namespace quarn::proxy_test {

inline constexpr const char* kDantePath = "/usr/sbin/danted";

// dante runs as root (it switches to its unprivileged user itself).
#define REQUIRE_DANTE()                            \
  QUARN_REQUIRE_ROOT("dante, which runs as root"); \
  QUARN_REQUIRE_PROGRAM(::quarn::proxy_test::kDantePath)

// dante on 127.0.0.1 relaying to loopback (IPv4 and IPv6). With a user,
// dante checks it against the system accounts, so it runs in a private
// mount namespace whose /etc/passwd and /etc/shadow hold a throwaway
// account; the host's files are never touched.
class DantePeer {
 public:
  explicit DantePeer(std::optional<Socks5Credentials> user = std::nullopt) {
    port_ = free_port();
    const std::string p = dir_.path().string();
    std::string conf = "logoutput: " + p + "/danted.log\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
                       "\nexternal: 127.0.0.1\nexternal: ::1\n"
                       "socksmethod: " + std::string(user ? "username" : "none") +
                       "\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                       "client pass {\n  from: 127.0.0.0/8 to: 0/0\n}\n"
                       "socks pass {\n  from: 0/0 to: 0/0\n  command: connect udpassociate udpreply\n}\n";
    const std::string conf_path = dir_.write("danted.conf", conf);
    std::vector<std::string> args;
    if (user) {
      const std::string hash = crypt_sha512(user->password);
      dir_.write("passwd", "root:x:0:0:root:/root:/bin/sh\n"
                           "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n" +
                               user->username + ":x:60001:60001::/nonexistent:/usr/sbin/nologin\n");
      dir_.write("shadow", "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n" + user->username + ":" +
                               hash + ":19000:0:99999:7:::\n");
      const std::string script = "mount --bind " + p + "/passwd /etc/passwd && mount --bind " + p +
                                 "/shadow /etc/shadow && exec " + kDantePath + " -f " + conf_path;
      args = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script};
      process_ = std::make_unique<PeerProcess>("/usr/bin/unshare", args, p + "/out.log");
    } else {
      args = {"danted", "-f", conf_path};
      process_ = std::make_unique<PeerProcess>(kDantePath, args, p + "/out.log");
    }
    test_support::wait_for_tcp(*process_, port_, "danted");
  }
  std::uint16_t port() const { return port_; }



 private:
  // "$6$..." as the shadow file wants it, made by openssl passwd.
  std::string crypt_sha512(const std::string& password) {
    const std::string out = (dir_.path() / "hash").string();
    PeerProcess p("/usr/bin/openssl", {"openssl", "passwd", "-6", "-salt", "quarnsalt", password}, out);
    for (int i = 0; i < 500 && !p.exited(); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    return line;
  }

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace quarn::proxy_test
