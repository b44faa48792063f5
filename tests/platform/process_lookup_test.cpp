// Process lookup on the live system: sock_diag, /proc and a real client
// process (curl) talking to a server in this test.

#include "platform/process_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fd.h"
#include "tests/app/log_capture.h"
#include "tests/support/required_peer.h"

// Exercises the process lookup against the live kernel as well as against hand-built input. The
// live tests open real sockets on loopback, read back the addresses and inodes the kernel gave
// them, and check that the lookups lead from an address to this process or to a spawned curl. The
// parser tests feed synthetic netlink replies and socket table text straight to the parsing
// functions, so malformed input can be tried without the kernel's help. Sockets have to stay open
// until the lookups that should find them are done, and the tests for misses close them first on
// purpose.
extern char** environ;

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;
using process_lookup::SocketRef;
using testing_support::CaptureSink;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The results are unwrapped without a check, so both helpers are for literals and strings known to
// parse.
IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }
SocketAddr sa(const char* text) { return SocketAddr::parse(text).value(); }

// readlink does not terminate the string, so the length comes from its return value. A failure
// gives an empty string, which the path comparisons then show as a mismatch.
std::string self_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Sockets here are bound to port 0, which leaves the choice to the kernel, so the real port is
// known only by asking for the socket's name afterwards.
SocketAddr local_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss)).value();
}

// For a socket descriptor st_ino is the socket's inode number, the same number that sock_diag and
// the /proc tables report. It ties a kernel record to one particular descriptor.
std::uint64_t inode_of(int fd) {
  struct stat st{};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// Binds a socket, and also listens on it when it is a stream socket. Failures are reported with
// EXPECT because ASSERT can only be used in functions returning void, so the caller gets the
// descriptor even after a failed step.
UniqueFd bound_socket(int type, const SocketAddr& addr, bool v6only = false) {
  UniqueFd fd(::socket(addr.is_v6() ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  if (addr.is_v6()) {
    // The option is written in both directions because the default for new IPv6 sockets is a
    // system setting. It has to be set before bind, after which the kernel refuses to change it.
    int on = v6only ? 1 : 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  sockaddr_storage ss{};
  unsigned len = addr.to_sockaddr(ss);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 16), 0);
  }
  return fd;
}

// A connected pair over loopback: the client and the server's accepted end.
// The client binds its port before connecting: a port taken by bind is the
// socket's alone, whereas one the kernel picks at connect time may also be
// the local port of another process's connection to another peer, which a
// lookup by local address alone could find instead.
struct TcpPair {
  // Keep the pair alive for as long as a lookup should succeed: a connection whose descriptor is
  // closed no longer has a process to be found.
  UniqueFd listener, client, accepted;
  SocketAddr client_addr, server_addr;
};

TcpPair connected_pair(const char* loopback) {
  TcpPair p;
  // Port 0 gives each pair its own listener port, so tests do not collide with each other or with
  // services on the machine.
  p.listener = bound_socket(SOCK_STREAM, SocketAddr(ip(loopback), 0));
  p.server_addr = local_of(p.listener.get());
  p.client = UniqueFd(::socket(p.server_addr.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  unsigned own_len = SocketAddr(ip(loopback), 0).to_sockaddr(ss);
  EXPECT_EQ(::bind(p.client.get(), reinterpret_cast<sockaddr*>(&ss), own_len), 0);
  // The same storage is reused: it held the client's own address for bind and now receives the
  // server's address for connect.
  unsigned len = p.server_addr.to_sockaddr(ss);
  // One thread can do both sides, because the kernel completes the handshake into the listener's
  // backlog before accept4 is called.
  EXPECT_EQ(::connect(p.client.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  p.accepted = UniqueFd(::accept4(p.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(p.accepted.valid());
  p.client_addr = local_of(p.client.get());
  return p;
}

// The ASSERT leaves only this helper when nothing was found. The calling test goes on, so later
// checks in it still run.
void expect_self(const std::optional<ProcessInfo>& info) {
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->path, self_exe());
  // The name is the executable's file name (the folder's test program).
  EXPECT_EQ(info->name, std::filesystem::path(self_exe()).filename().string());
  EXPECT_EQ(info->responsible_path, "");
  // The uid is wrapped in an optional because the field may be empty; an empty one would fail here
  // rather than compare as 0.
  EXPECT_EQ(info->uid, std::optional<std::uint32_t>(::getuid()));
}

// ---- End to end: curl -------------------------------------------------------

// curl connects to a server in this test, which holds its answer until the
// lookup is done; the server sees curl's source port.
TEST(ProcessLookupCurl, FindsCurlBehindItsConnection) {
  // The server listens before curl is started, so curl's connection cannot be refused for arriving
  // too early.
  UniqueFd listener = bound_socket(SOCK_STREAM, sa("127.0.0.1:0"));
  const SocketAddr server = local_of(listener.get());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";

  std::vector<std::string> args_s = {"curl", "-s", "-o", "/dev/null", "--noproxy", "*", "--max-time", "20", url};
  // posix_spawn wants a null-terminated array of mutable pointers. They point into the strings of
  // args_s, which therefore must not be changed or destroyed before the spawn.
  std::vector<char*> args;
  for (auto& a : args_s) args.push_back(a.data());
  args.push_back(nullptr);
  // The child gets only PATH, so proxy settings in the caller's environment cannot send the
  // request elsewhere; --noproxy rules out a configured proxy as well.
  char env_path[] = "PATH=/usr/bin:/bin";
  char* env[] = {env_path, nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, "/usr/bin/curl", nullptr, nullptr, args.data(), env), 0);

  // Waiting at most ten seconds turns a curl that never connects into a test failure, where a bare
  // accept4 would block forever.
  pollfd pfd{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "curl did not connect";
  sockaddr_storage peer_ss{};
  socklen_t peer_len = sizeof peer_ss;
  UniqueFd conn(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer_ss), &peer_len, SOCK_CLOEXEC));
  ASSERT_TRUE(conn.valid());
  // The peer address of the accepted connection is curl's local address, which is what the lookups
  // take as their first address.
  const SocketAddr curl_addr = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&peer_ss)).value();

  // Read the request: curl is now waiting for the answer.
  std::string request;
  char buf[1024];
  // One recv may return only part of the request, so reading goes on until the blank line that
  // ends the headers. A closed connection or an error also ends the loop, and the check below then
  // reports the incomplete request.
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_THAT(request, StartsWith("GET /slow HTTP/1.1"));

  // The lookups run while curl still waits for its answer and so holds the socket. Their results
  // are only stored here and checked after the child has been reaped, so that a failed ASSERT on
  // them does not leave curl waiting.
  auto found = find_process(Network::Tcp, curl_addr, server);
  auto by_procfs = find_process_procfs(Network::Tcp, curl_addr, server);
  // As a dual-stack engine would see it.
  auto mapped = find_process(Network::Tcp, SocketAddr(ip(("::ffff:" + curl_addr.ip().to_string()).c_str()),
                                                       curl_addr.port()),
                             server);

  // Content-Length matches the two bytes of the body, so curl sees a complete answer and exits
  // with status 0.
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  ::send(conn.get(), response.data(), response.size(), MSG_NOSIGNAL);
  // Closing the connection carries out the "Connection: close" announced in the header.
  conn.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, "/usr/bin/curl");
  EXPECT_EQ(found->name, "curl");
  EXPECT_EQ(found->responsible_path, "");
  EXPECT_EQ(found->uid, std::optional<std::uint32_t>(::getuid()));
  // Compares the whole result, so the /proc route has to agree with the main lookup on every
  // compared field, not just on the path.
  EXPECT_EQ(by_procfs, found);
  EXPECT_EQ(mapped, found);
}

// ---- TCP ----------------------------------------------------------------------

TEST(ProcessLookup, FindsOwnTcpConnection) {
  // The sink is created before the first lookup so that it is in place when the events are logged.
  CaptureSink sink;
  TcpPair p = connected_pair("127.0.0.1");
  expect_self(find_process(Network::Tcp, p.client_addr, p.server_addr));
  // The server end answers for the reverse direction.
  expect_self(find_process(Network::Tcp, p.server_addr, p.client_addr));
  // Without a peer the local address alone answers.
  expect_self(find_process(Network::Tcp, p.client_addr, std::nullopt));

  // Three lookups ran, so there may be several such events. The first one belongs to the
  // client-to-server lookup, which is why its fields are compared with that pair of addresses.
  auto done = sink.with_message("process_lookup: completed");
  ASSERT_GE(done.size(), 1u);
  EXPECT_EQ(done[0].target, kProcessLookupTarget);
  EXPECT_EQ(done[0].field("network"), "Tcp");
  EXPECT_EQ(done[0].field("local_addr"), p.client_addr.to_string());
  EXPECT_EQ(done[0].field("remote_addr"), p.server_addr.to_string());
  EXPECT_EQ(done[0].field("hit"), "true");
  EXPECT_FALSE(sink.with_message("process_lookup: Linux lookup completed").empty());
}

TEST(ProcessLookup, TcpNeedsTheExactPeer) {
  TcpPair p = connected_pair("127.0.0.1");
  SocketAddr other = p.server_addr;
  // Picks a neighbouring port that is sure to differ: 40000 becomes 39999, while 1 becomes 2 so
  // that the result is never port 0, which is no real peer port.
  other.set_port(static_cast<std::uint16_t>(other.port() == 1 ? 2 : other.port() - 1));
  // The local address does match a live socket here, so a lookup that ignored a wrong peer would
  // find this process and fail the test.
  EXPECT_FALSE(find_process(Network::Tcp, p.client_addr, other).has_value());
}

TEST(ProcessLookup, Ipv6Loopback) {
  TcpPair p = connected_pair("::1");
  ASSERT_TRUE(p.client_addr.is_v6());
  expect_self(find_process(Network::Tcp, p.client_addr, p.server_addr));
  // The /proc route is checked separately because it reads IPv6 addresses from a different text
  // format than the binary sock_diag records.
  expect_self(find_process_procfs(Network::Tcp, p.client_addr, p.server_addr));
}

TEST(ProcessLookup, ClosedPortFindsNothing) {
  std::uint16_t port;
  {
    // Binding and then leaving the scope yields a port number that was free a moment ago and that
    // this test no longer holds.
    UniqueFd gone = bound_socket(SOCK_STREAM, sa("127.0.0.1:0"));
    port = local_of(gone.get()).port();
  }
  EXPECT_FALSE(find_process(Network::Tcp, SocketAddr(ip("127.0.0.1"), port), sa("127.0.0.1:80")).has_value());
  // Without a peer the local address alone could match, so this also shows that no listener is
  // left on the port.
  EXPECT_FALSE(find_process(Network::Tcp, SocketAddr(ip("127.0.0.1"), port), std::nullopt).has_value());
  EXPECT_FALSE(find_process_procfs(Network::Tcp, SocketAddr(ip("127.0.0.1"), port), std::nullopt).has_value());
  {
    UniqueFd gone = bound_socket(SOCK_DGRAM, sa("127.0.0.1:0"));
    port = local_of(gone.get()).port();
  }
  EXPECT_FALSE(find_process(Network::Udp, SocketAddr(ip("127.0.0.1"), port), sa("8.8.8.8:53")).has_value());
}

TEST(ProcessLookup, NonLocalSourceStopsAtTheGate) {
  CaptureSink sink;
  // The source lies in a range reserved for documentation, so it is not expected on a local
  // interface.
  EXPECT_FALSE(find_process(Network::Tcp, sa("203.0.113.77:40000"), sa("1.1.1.1:443")).has_value());
  auto skipped = sink.with_message("process_lookup: skipped non-local source");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("network"), "Tcp");
  EXPECT_EQ(skipped[0].field("local_addr"), "203.0.113.77:40000");
  // The lookup has to end at the skip: a completed event would mean that the search ran after all.
  EXPECT_TRUE(sink.with_message("process_lookup: completed").empty());
}

// ---- UDP ----------------------------------------------------------------------

TEST(ProcessLookup, UdpBoundSocketFindsThisProcess) {
  UniqueFd udp = bound_socket(SOCK_DGRAM, sa("127.0.0.1:0"));
  const SocketAddr local = local_of(udp.get());
  // The socket is not connected and so has no peer of its own. Naming a remote address must not
  // stop it from being found, unlike for TCP, where the peer has to match.
  expect_self(find_process(Network::Udp, local, sa("8.8.8.8:53")));
  expect_self(find_process(Network::Udp, local, std::nullopt));
  expect_self(find_process_procfs(Network::Udp, local, sa("8.8.8.8:53")));
}

TEST(ProcessLookup, UdpWildcardSockets) {
  UniqueFd any4 = bound_socket(SOCK_DGRAM, sa("0.0.0.0:0"));
  const std::uint16_t port4 = local_of(any4.get()).port();
  expect_self(find_process(Network::Udp, SocketAddr(ip("127.0.0.1"), port4), sa("8.8.8.8:53")));
  expect_self(find_process_procfs(Network::Udp, SocketAddr(ip("127.0.0.1"), port4), sa("8.8.8.8:53")));

  UniqueFd dual = bound_socket(SOCK_DGRAM, sa("[::]:0"), false);
  const std::uint16_t dual_port = local_of(dual.get()).port();
  expect_self(find_process(Network::Udp, SocketAddr(ip("127.0.0.1"), dual_port), sa("8.8.8.8:53")));
  expect_self(find_process(Network::Udp, SocketAddr(ip("::1"), dual_port), sa("[2001:db8::1]:53")));

  // The same wildcard with v6-only set takes no IPv4 traffic. It must answer for ::1 and stay
  // unfound for 127.0.0.1.
  UniqueFd v6only = bound_socket(SOCK_DGRAM, sa("[::]:0"), true);
  const std::uint16_t v6_port = local_of(v6only.get()).port();
  expect_self(find_process(Network::Udp, SocketAddr(ip("::1"), v6_port), sa("[2001:db8::1]:53")));
  EXPECT_FALSE(find_process(Network::Udp, SocketAddr(ip("127.0.0.1"), v6_port), sa("8.8.8.8:53")).has_value());
}

TEST(ProcessLookup, ConcurrentLookupsAgree) {
  TcpPair p = connected_pair("127.0.0.1");
  std::vector<std::thread> threads;
  // Threads count successes in an atomic, and the count is judged once after they have ended: 8
  // threads with 5 lookups each must give 40.
  std::atomic<int> hits{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto info = find_process(Network::Tcp, p.client_addr, p.server_addr);
        if (info && info->path == self_exe()) ++hits;
      }
    });
  }
  // The threads hold references to the pair and the counter, so they have to be joined before
  // either goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 40);
}

// ---- Building blocks ----------------------------------------------------------

TEST(ProcessLookupParts, SockDiagListsOurSockets) {
  UniqueFd listener = bound_socket(SOCK_STREAM, sa("127.0.0.1:0"));
  const SocketAddr addr = local_of(listener.get());
  auto records = sock_diag_dump(Network::Tcp, AF_INET);
  ASSERT_TRUE(records) << records.error();
  // The checks inside the loop run only for a matching record. The flag makes the test fail when
  // the dump does not contain the listener at all.
  bool seen = false;
  for (const auto& r : *records) {
    if (r.local == addr) {
      seen = true;
      EXPECT_EQ(r.socket.inode, inode_of(listener.get()));
      EXPECT_EQ(r.socket.uid, ::getuid());
      // An IPv4 socket is never dual-stack, whatever the record's other attributes say.
      EXPECT_FALSE(r.dual_stack);
    }
  }
  EXPECT_TRUE(seen);

  // Both sockets are bound to the same wildcard address, so below they are told apart by inode and
  // not by address.
  UniqueFd v6only = bound_socket(SOCK_DGRAM, sa("[::]:0"), true);
  UniqueFd dual = bound_socket(SOCK_DGRAM, sa("[::]:0"), false);
  auto v6 = sock_diag_dump(Network::Udp, AF_INET6);
  ASSERT_TRUE(v6) << v6.error();
  int matched = 0;
  for (const auto& r : *v6) {
    if (r.socket.inode == inode_of(v6only.get())) {
      EXPECT_FALSE(r.dual_stack);
      ++matched;
    }
    if (r.socket.inode == inode_of(dual.get())) {
      EXPECT_TRUE(r.dual_stack);
      ++matched;
    }
  }
  // Both sockets must have turned up; otherwise the dual-stack checks above might have been passed
  // over.
  EXPECT_EQ(matched, 2);

  auto snap = build_socket_snapshot(Network::Tcp);
  ASSERT_TRUE(snap) << snap.error();
  // With no peer given, the snapshot has to return the listener for its own local address.
  auto hit = snap->find(false, addr, std::nullopt);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->socket.inode, inode_of(listener.get()));
  // Unix sockets have no IP addresses, so a dump for that family is expected to fail rather than
  // return an empty list.
  EXPECT_FALSE(sock_diag_dump(Network::Tcp, AF_UNIX));
}

// Netlink message builders for the reply parser.
void put_message(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint32_t seq, const void* payload,
                 std::size_t len) {
  nlmsghdr h{};
  // The length field counts the 16-byte header and the payload but not the padding. A 72-byte
  // socket message gives 88, for example.
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + len);
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  std::size_t at = out.size();
  // Messages start on 4-byte boundaries, so the buffer grows by the aligned length: a 5-byte
  // payload would have length 21 and take up 24 bytes. resize fills the padding with zeros, and
  // appending lets several messages share one reply.
  out.resize(at + NLMSG_ALIGN(h.nlmsg_len));
  std::memcpy(out.data() + at, &h, sizeof h);
  if (len) std::memcpy(out.data() + at + NLMSG_HDRLEN, payload, len);
}

std::vector<std::uint8_t> diag_socket(std::uint8_t family, const char* src, std::uint16_t sport, const char* dst,
                                      std::uint16_t dport, std::uint32_t inode, std::optional<bool> v6only = {}) {
  // Builds only the payload of a socket message; put_message adds the netlink header. Fields not
  // set below stay zero.
  inet_diag_msg m{};
  m.idiag_family = family;
  // The kernel reports ports in network byte order, so the builder has to swap them as well. The
  // uid and inode further down are in host order.
  m.id.idiag_sport = htons(sport);
  m.id.idiag_dport = htons(dport);
  ::inet_pton(family, src, m.id.idiag_src);
  ::inet_pton(family, dst, m.id.idiag_dst);
  m.idiag_uid = 1000;
  m.idiag_inode = inode;
  // The fixed part is 72 bytes, and attributes follow at the next aligned offset.
  std::vector<std::uint8_t> out(NLMSG_ALIGN(sizeof m));
  std::memcpy(out.data(), &m, sizeof m);
  // An empty option leaves the attribute out altogether, which is a different case from an
  // attribute with value 0.
  if (v6only) {
    rtattr a{};
    // The attribute length is 5, a 4-byte header plus one value byte. Padded to 8, it brings the
    // payload from 72 to 80 bytes.
    a.rta_len = RTA_LENGTH(1);
    a.rta_type = INET_DIAG_SKV6ONLY;
    std::size_t at = out.size();
    out.resize(at + RTA_ALIGN(a.rta_len));
    std::memcpy(out.data() + at, &a, sizeof a);
    // The value byte sits directly behind the attribute header, 4 bytes after its start.
    out[at + RTA_LENGTH(0)] = *v6only ? 1 : 0;
  }
  return out;
}

TEST(ProcessLookupParts, SockDiagReplyParser) {
  std::vector<std::uint8_t> buf;
  auto s1 = diag_socket(AF_INET, "10.0.0.2", 50000, "1.1.1.1", 443, 77);
  // The last argument is the v6-only flag, the reverse of dual_stack: false here must come out as
  // dual_stack true, and true in the next record as false.
  auto s2 = diag_socket(AF_INET6, "::", 5353, "::", 0, 78, false);
  auto s3 = diag_socket(AF_INET6, "::", 5354, "::", 0, 79, true);
  auto tw = diag_socket(AF_INET, "10.0.0.2", 50001, "1.1.1.1", 443, 0);  // TIME_WAIT: no inode
  put_message(buf, SOCK_DIAG_BY_FAMILY, 9, s1.data(), s1.size());
  put_message(buf, SOCK_DIAG_BY_FAMILY, 8, s1.data(), s1.size());  // another request's
  put_message(buf, SOCK_DIAG_BY_FAMILY, 9, s2.data(), s2.size());
  put_message(buf, SOCK_DIAG_BY_FAMILY, 9, s3.data(), s3.size());
  put_message(buf, SOCK_DIAG_BY_FAMILY, 9, tw.data(), tw.size());
  std::vector<SocketRecord> out;
  auto more = parse_sock_diag_reply(buf, 9, out);
  ASSERT_TRUE(more) << more.error();
  // The value tells whether the dump has ended. These messages include no NLMSG_DONE, so the
  // caller would have to go on receiving.
  EXPECT_FALSE(*more);
  // Five messages leave three records: the one with sequence number 8 and the one without an inode
  // are dropped, and neither is an error.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].local, sa("10.0.0.2:50000"));
  EXPECT_EQ(out[0].remote, sa("1.1.1.1:443"));
  EXPECT_EQ(out[0].socket, (SocketRef{77, 1000}));
  EXPECT_TRUE(out[1].dual_stack);
  EXPECT_FALSE(out[2].dual_stack);

  std::vector<std::uint8_t> done;
  int zero = 0;
  put_message(done, NLMSG_DONE, 9, &zero, sizeof zero);
  // An end message with status 0 completes the dump. value_or(false) makes a parse error fail this
  // check too.
  EXPECT_EQ(parse_sock_diag_reply(done, 9, out).value_or(false), true);
}

TEST(ProcessLookupParts, SockDiagReplyParserRejectsBadInput) {
  std::vector<SocketRecord> out;
  auto s1 = diag_socket(AF_INET, "10.0.0.2", 50000, "1.1.1.1", 443, 77);

  std::vector<std::uint8_t> good;
  put_message(good, SOCK_DIAG_BY_FAMILY, 1, s1.data(), s1.size());

  auto truncated = good;
  // The buffer shrinks from 88 to 80 bytes while the header still says 88.
  truncated.resize(truncated.size() - 8);  // the header claims more than there is
  auto r = parse_sock_diag_reply(truncated, 1, out);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("malformed sock_diag reply: message length"));

  auto tail = good;
  // The five extra bytes are fewer than a netlink header, so they cannot begin another message and
  // must be reported as left over.
  tail.resize(tail.size() + 5);
  r = parse_sock_diag_reply(tail, 1, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "malformed sock_diag reply: 5 trailing bytes");

  std::vector<std::uint8_t> tiny_len(good);
  // A message cannot be shorter than its own 16-byte header, so a length of 4 is rejected.
  reinterpret_cast<nlmsghdr*>(tiny_len.data())->nlmsg_len = 4;
  EXPECT_FALSE(parse_sock_diag_reply(tiny_len, 1, out));

  std::vector<std::uint8_t> short_socket;
  // The netlink framing is consistent here, with 16 + 20 = 36 bytes. Only the payload is too short
  // for the 72-byte socket structure, which separates this case from a truncated message.
  put_message(short_socket, SOCK_DIAG_BY_FAMILY, 1, s1.data(), 20);
  r = parse_sock_diag_reply(short_socket, 1, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "malformed sock_diag reply: socket message of 20 bytes");

  auto bad_attr = diag_socket(AF_INET6, "::", 5353, "::", 0, 78, true);
  // The attribute starts right after the fixed part. It claims 200 bytes where only 8 remain in
  // the message.
  reinterpret_cast<rtattr*>(bad_attr.data() + NLMSG_ALIGN(sizeof(inet_diag_msg)))->rta_len = 200;
  std::vector<std::uint8_t> bad_attr_msg;
  put_message(bad_attr_msg, SOCK_DIAG_BY_FAMILY, 1, bad_attr.data(), bad_attr.size());
  r = parse_sock_diag_reply(bad_attr_msg, 1, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "malformed sock_diag reply: attribute length 200");

  std::vector<std::uint8_t> error;
  nlmsgerr e{};
  // Netlink carries errors as negative errno values. ENOENT is 2, hence the "os error 2" expected
  // below. For a dump this is a failure, while the single-socket parser tested further down takes
  // the same code as "no such socket".
  e.error = -ENOENT;
  put_message(error, NLMSG_ERROR, 1, &e, sizeof e);
  r = parse_sock_diag_reply(error, 1, out);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("sock_diag dump failed: "));
  EXPECT_THAT(r.error(), HasSubstr("os error 2"));

  std::vector<std::uint8_t> failed_done;
  // The end message carries a status too, so a negative one means the dump broke off and must not
  // pass for a complete list.
  int code = -EINTR;
  put_message(failed_done, NLMSG_DONE, 1, &code, sizeof code);
  EXPECT_FALSE(parse_sock_diag_reply(failed_done, 1, out));

  // Nothing at all, or garbage shorter than a header.
  auto none = parse_sock_diag_reply({}, 1, out);
  // An empty reply is not an error; it just does not end the dump.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::vector<std::uint8_t> junk(7, 0xff);
  EXPECT_FALSE(parse_sock_diag_reply(junk, 1, out));

  // Every prefix of a valid reply is handled without reading past it.
  std::vector<std::uint8_t> whole = good;
  // The reply is now 88 bytes of socket message plus 20 bytes of end message, 108 in all.
  int zero = 0;
  put_message(whole, NLMSG_DONE, 1, &zero, sizeof zero);
  // The bound is inclusive, so the lengths run from the empty buffer to the whole reply. Each
  // prefix is copied into a vector of its own size, which lets a memory checker notice a read past
  // the end.
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    (void)parse_sock_diag_reply(prefix, 1, out);
  }
  // And every single-byte corruption of it.
  auto v6 = diag_socket(AF_INET6, "::", 5353, "::", 0, 78, true);
  // The extra message brings an attribute into the buffer, so the corruption also reaches
  // attribute lengths and types. The buffer is now 108 + 96 = 204 bytes, which gives 816 variants
  // with four values each.
  put_message(whole, SOCK_DIAG_BY_FAMILY, 1, v6.data(), v6.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // The values include both ends of the byte range, which turn length fields into very small or
    // very large numbers. Only orderly handling is tested, so the results are ignored.
    for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{0x01}, std::uint8_t{0x7f}, std::uint8_t{0xff}}) {
      std::vector<std::uint8_t> bad = whole;
      bad[i] = value;
      // Clearing keeps records from piling up over the many iterations.
      out.clear();
      (void)parse_sock_diag_reply(bad, 1, out);
    }
  }
}

// ---- One TCP socket's owner ---------------------------------------------------

TEST(TcpSocketOwner, AnswersForTheExactSocketOnly) {
  TcpPair p = connected_pair("127.0.0.1");
  const TcpSocketOwner ours{::getuid()};
  auto mapped = [](const SocketAddr& a) {
    return SocketAddr(IpAddr::parse("::ffff:" + a.ip().to_string()).value(), a.port());
  };
  SocketAddr other_peer = p.server_addr;
  other_peer.set_port(static_cast<std::uint16_t>(other_peer.port() == 1 ? 2 : other_peer.port() - 1));
  struct Case {
    const char* what;
    SocketAddr local, remote;
    // An empty owner, written {} in the table, means that the question was answered and nobody
    // owns such a socket.
    TcpSocketOwner want;
  };
  const Case cases[] = {
      {"the client socket", p.client_addr, p.server_addr, ours},
      {"the server's end", p.server_addr, p.client_addr, ours},
      {"IPv4-mapped forms", mapped(p.client_addr), mapped(p.server_addr), ours},
      {"another peer", p.client_addr, other_peer, {}},
      // No connection of that pair: the kernel's look-up falls back to the
      // listener on the port, which is not the socket asked for.
      {"the listener's port", p.server_addr, sa("127.0.0.1:9"), {}},
      {"two families", p.client_addr, sa("[::1]:80"), {}},
  };
  for (const auto& c : cases) {
    auto got = tcp_socket_owner(c.local, c.remote);
    // A missing socket is a successful answer with an empty owner, so an error fails the test even
    // in the cases that expect nothing.
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.what;
  }

  TcpPair v6 = connected_pair("::1");
  auto got = tcp_socket_owner(v6.client_addr, v6.server_addr);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, ours);

  // Closed by its process: the socket lingers, held by nobody.
  const SocketAddr client = p.client_addr;
  // The accepted end stays open, so the connection is only half closed and the kernel keeps state
  // for the client's side. The lookup must report that it has no owner instead of naming the
  // former one.
  p.client.reset();
  got = tcp_socket_owner(client, p.server_addr);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, TcpSocketOwner{});
}

// A socket's owner is the user whose file system identity made it: a client
// socket made under another one belongs to that user.
TEST(TcpSocketOwner, NamesAnotherUsersSocket) {
  // Taking on another file system uid needs privileges that an ordinary user lacks.
  QUARN_REQUIRE_ROOT("making a socket as another user");
  UniqueFd listener = bound_socket(SOCK_STREAM, sa("127.0.0.1:0"));
  const SocketAddr server = local_of(listener.get());
  const std::uint32_t us = ::getuid();
  ::setfsuid(65534);
  // Only the creation of the socket runs under the other identity, as that is when the kernel
  // records the owner. The identity is restored right after, before the connect.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setfsuid(us);
  ASSERT_TRUE(client.valid());
  sockaddr_storage ss{};
  const unsigned len = server.to_sockaddr(ss);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
  auto got = tcp_socket_owner(local_of(client.get()), server);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, TcpSocketOwner{65534});
  // The full look-up agrees.
  auto full = find_process(Network::Tcp, local_of(client.get()), server);
  ASSERT_TRUE(full.has_value());
  // The uid comes from the socket and not from the process holding it: this process runs as a
  // different user, yet 65534 is expected.
  EXPECT_EQ(full->uid, std::optional<std::uint32_t>(65534));
}

TEST(TcpSocketOwner, ReplyParser) {
  const SocketAddr local = sa("10.0.0.2:50000");
  const SocketAddr remote = sa("1.1.1.1:443");
  auto s1 = diag_socket(AF_INET, "10.0.0.2", 50000, "1.1.1.1", 443, 77);
  // The listener shares the local address and port with the socket asked for but has no peer, so
  // only a check of the remote address can tell them apart.
  auto listener = diag_socket(AF_INET, "10.0.0.2", 50000, "0.0.0.0", 0, 78);
  // Both addresses match, but inode 0 means that no process holds the socket any more, so its uid
  // must not be reported.
  auto orphan = diag_socket(AF_INET, "10.0.0.2", 50000, "1.1.1.1", 443, 0);
  auto mapped = diag_socket(AF_INET6, "::ffff:10.0.0.2", 50000, "::ffff:1.1.1.1", 443, 79);
  nlmsgerr enoent{};
  enoent.error = -ENOENT;
  nlmsgerr eperm{};
  eperm.error = -EPERM;
  // An error message with code 0 is an acknowledgement, so it neither fails the parse nor answers
  // the question.
  nlmsgerr ack{};
  using Owner = std::optional<TcpSocketOwner>;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> reply;
    // The two nested optionals give three outcomes. An empty outer one is a parse error, an empty
    // inner one (Owner{}) means that this reply held no answer yet, and Owner{TcpSocketOwner{}} is
    // a final answer that nobody owns the socket.
    std::optional<Owner> want;  // nothing: the parse fails
  };
  // Builds a reply from type, sequence number and payload. The tuples hold bare pointers, but
  // put_message copies the bytes at once, so the table does not depend on the sources afterwards.
  auto reply = [](std::initializer_list<std::tuple<std::uint16_t, std::uint32_t, const void*, std::size_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& [type, seq, data, len] : parts) put_message(out, type, seq, data, len);
    return out;
  };
  const Case cases[] = {
      {"the socket", reply({{SOCK_DIAG_BY_FAMILY, 5, s1.data(), s1.size()}}), Owner{TcpSocketOwner{1000}}},
      {"as IPv4-mapped", reply({{SOCK_DIAG_BY_FAMILY, 5, mapped.data(), mapped.size()}}), Owner{TcpSocketOwner{1000}}},
      {"after another request's", reply({{SOCK_DIAG_BY_FAMILY, 4, listener.data(), listener.size()},
                                         {SOCK_DIAG_BY_FAMILY, 5, s1.data(), s1.size()}}),
       Owner{TcpSocketOwner{1000}}},
      {"a listener instead", reply({{SOCK_DIAG_BY_FAMILY, 5, listener.data(), listener.size()}}), Owner{TcpSocketOwner{}}},
      {"held by nobody", reply({{SOCK_DIAG_BY_FAMILY, 5, orphan.data(), orphan.size()}}), Owner{TcpSocketOwner{}}},
      {"no such socket", reply({{NLMSG_ERROR, 5, &enoent, sizeof enoent}}), Owner{TcpSocketOwner{}}},
      {"an acknowledgement first", reply({{NLMSG_ERROR, 5, &ack, sizeof ack}, {NLMSG_ERROR, 5, &enoent, sizeof enoent}}),
       Owner{TcpSocketOwner{}}},
      {"only another request's", reply({{SOCK_DIAG_BY_FAMILY, 4, s1.data(), s1.size()}}), Owner{}},
      {"nothing", {}, Owner{}},
      {"another error", reply({{NLMSG_ERROR, 5, &eperm, sizeof eperm}}), std::nullopt},
      {"a short socket message", reply({{SOCK_DIAG_BY_FAMILY, 5, s1.data(), 20}}), std::nullopt},
      {"junk", std::vector<std::uint8_t>(7, 0xff), std::nullopt},
  };
  for (const auto& c : cases) {
    // The request has sequence number 5, so the messages numbered 4 in the table belong to another
    // request and must be skipped.
    auto got = parse_tcp_socket_owner_reply(c.reply, 5, local, remote);
    if (!c.want) {
      EXPECT_FALSE(got) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(*got, *c.want) << c.what;
  }
  // Every single-byte corruption of a reply is handled without reading
  // past it.
  auto whole = reply({{SOCK_DIAG_BY_FAMILY, 5, s1.data(), s1.size()}});
  // The reply is one 88-byte message, so this loop tries 352 variants.
  for (std::size_t i = 0; i < whole.size(); ++i) {
    for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{0x01}, std::uint8_t{0x7f}, std::uint8_t{0xff}}) {
      std::vector<std::uint8_t> bad = whole;
      bad[i] = value;
      (void)parse_tcp_socket_owner_reply(bad, 5, local, remote);
    }
  }
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    (void)parse_tcp_socket_owner_reply(prefix, 5, local, remote);
  }
}

TEST(ProcessLookupParts, ProcNetTables) {
  // Addresses in this table are hexadecimal words printed in host byte order, so on a
  // little-endian machine 0100007F reads backwards as 127.0.0.1. Ports are plain hexadecimal: 1F90
  // is 8080.
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 100 0 0 10 0\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 0 1 0 20 4 30 10 -1\n"
      "\n";
  auto rows = parse_proc_net_table(v4, false);
  ASSERT_TRUE(rows) << rows.error();
  // The header and the blank last line produce no rows either.
  ASSERT_EQ(rows->size(), 1u);  // the row without an inode is skipped
  EXPECT_EQ((*rows)[0].local, sa("127.0.0.1:8080"));
  EXPECT_EQ((*rows)[0].remote, sa("0.0.0.0:0"));
  EXPECT_EQ((*rows)[0].socket, (SocketRef{4242, 1000}));

  // An IPv6 address is printed as four 32-bit words, and the bytes are reversed within each word
  // and not over the whole address. The last word 01000000 therefore gives ::1, and FFFF0000
  // followed by 0100007F gives ::ffff:127.0.0.1.
  const char* v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000     0        0 555 2 0 0\n"
      "   1: 0000000000000000FFFF00000100007F:0036 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000     0        0 556 2 0 0\n";
  rows = parse_proc_net_table(v6, true);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].local, sa("[::1]:53"));
  EXPECT_EQ((*rows)[1].local.ip(), ip("::ffff:127.0.0.1"));
  // The table has no column for the v6-only option, so an IPv6 row is taken as dual-stack.
  EXPECT_TRUE((*rows)[0].dual_stack);

  // One defect per row, in order: missing columns, a digit that is not hexadecimal, a port of
  // three digits, a uid that is not a number, and a slot number without its colon.
  for (const char* bad : {"header\n   0: 0100007F:1F90 00000000:0000 0A\n",
                          "header\n   0: 0100007G:1F90 00000000:0000 0A 0:0 0:0 0 1000 0 4242\n",
                          "header\n   0: 0100007F:1F9 00000000:0000 0A 0:0 0:0 0 1000 0 4242\n",
                          "header\n   0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 x 0 4242\n",
                          "header\n   0 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 1000 0 4242\n"}) {
    auto r = parse_proc_net_table(bad, false);
    ASSERT_FALSE(r) << bad;
    // Rows are counted from the header, so the first socket row is row 2.
    EXPECT_EQ(r.error(), "malformed socket table row 2");
  }
  // The row itself is valid, but its 8-digit addresses cannot be IPv6 addresses, which need 32
  // digits.
  EXPECT_FALSE(parse_proc_net_table("header\n   0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 1000 0 4242\n", true));
  auto empty = parse_proc_net_table("", false);
  // Text without even a header is an empty table, not an error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ProcessLookupParts, OwnerOfAnInode) {
  UniqueFd udp = bound_socket(SOCK_DGRAM, sa("127.0.0.1:0"));
  const std::uint64_t inode = inode_of(udp.get());
  // The expected owner is this process, since it holds the descriptor.
  EXPECT_EQ(find_socket_owner_pid(inode, ::getuid()), std::optional<std::int32_t>(::getpid()));
  // Remembered now: found again (checked against the descriptor).
  EXPECT_EQ(find_socket_owner_pid(inode, ::getuid()), std::optional<std::int32_t>(::getpid()));
  // A socket made after the walk: found among the recent owners.
  UniqueFd later = bound_socket(SOCK_DGRAM, sa("127.0.0.1:0"));
  EXPECT_EQ(find_socket_owner_pid(inode_of(later.get()), ::getuid()), std::optional<std::int32_t>(::getpid()));
  // A uid that owns nothing still finds it in the second pass.
  EXPECT_EQ(find_socket_owner_pid(inode, 4000000000u), std::optional<std::int32_t>(::getpid()));

  // A remembered descriptor that now holds something else is not trusted.
  const int fd_number = udp.get();
  // The kernel hands out the lowest free descriptor, so the next socket takes over the number just
  // closed. The ASSERT below confirms this, as otherwise the stale entry would not be put to the
  // test.
  udp.reset();
  UniqueFd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(other.get(), fd_number);
  // The number is in use again, but by a socket with another inode. Trusting the number alone
  // would wrongly name this process.
  EXPECT_EQ(find_socket_owner_pid(inode, ::getuid()), std::nullopt);

  // Inode 0 stands for a socket held by nobody, so it can have no owner.
  EXPECT_EQ(find_socket_owner_pid(0, ::getuid()), std::nullopt);
  EXPECT_EQ(find_socket_owner_pid(0x7fffffffffffULL, ::getuid()), std::nullopt);
}

TEST(ProcessLookupParts, Identities) {
  auto self = process_exe_path(::getpid());
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(*self, self_exe());
  EXPECT_FALSE(process_exe_path(0));
  EXPECT_FALSE(process_exe_path(-5));
  // This pid is far above the highest one Linux assigns, so no such process can exist.
  auto gone = process_exe_path(0x7ffffff0);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error(), HasSubstr("os error"));

  ProcessInfo info = resolve_process_info(::getpid());
  EXPECT_EQ(info.path, self_exe());
  EXPECT_EQ(info.name, std::filesystem::path(self_exe()).filename().string());
  EXPECT_EQ(info.responsible_path, "");
  // Only a pid goes in, so the uid stays empty; it is the socket's uid that owner_to_process_info
  // fills in.
  EXPECT_EQ(info.uid, std::nullopt);

  // Without a usable pid there is nothing to resolve, but the uid is known from the socket and is
  // kept. The same holds for the negative pid below.
  EXPECT_EQ(owner_to_process_info(0, 123), (ProcessInfo{"", "", "", 123}));
  EXPECT_EQ(owner_to_process_info(-1, 5), (ProcessInfo{"", "", "", 5}));

  CaptureSink sink;
  // A uid of its own per run, so that the identity cache never answers.
  static std::uint32_t run = 0;
  // The counter is static so that repeated runs within one process get new values: 3000000000
  // first, then 3000000001.
  const std::uint32_t uid = 3000000000u + run++;
  // The pid has no executable to read, so the path and name stay empty while the uid survives, and
  // the event checked below records why.
  EXPECT_EQ(owner_to_process_info(0x7ffffff0, uid), (ProcessInfo{"", "", "", uid}));
  auto events = sink.with_message("process_lookup: executable path unavailable for socket owner");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("pid"), std::to_string(0x7ffffff0));
}

TEST(ProcessLookupParts, InterfaceAddresses) {
  auto set = unix_local_addresses::query();
  ASSERT_TRUE(set.has_value());
  // Loopback is the one address that the other tests rely on too, so it serves as the sample.
  EXPECT_TRUE(set->contains(ip("127.0.0.1")));
}

}  // namespace
}  // namespace quarn::platform
