// The TUN reader and writer tasks over a datagram pair standing in for the
// device, and the hosted runtimes of extra engine lanes.

#include <fcntl.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/tun/hosted_runtime.h"
#include "platform/tun/tun_io.h"
#include "platform/tun/tun_tasks.h"
#include "tests/platform/jumbo_guard_fake.h"
#include "tests/platform/tun_packets.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace quarn::platform {
namespace {

namespace asio = boost::asio;
using namespace test;
using namespace std::chrono_literals;

// Runs the loop until `done` holds (polled between handlers) or the limit.
template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(5ms);
    if (io.stopped()) io.restart();
  }
  return true;
}

struct ReaderFixture {
  ReaderFixture(std::size_t depth, PacketClassifier classifier = {}, bool direct_inject = false) {
    auto pair = datagram_pair();
    peer = std::move(pair.peer);
    device = std::make_shared<DesktopTunDevice>(std::move(pair.device), "utun-test", 0, 1500);
    auto [tx, rx] = make_channel<tun::FrameBatch>(depth);
    ingress = std::move(rx);
    ReaderOptions o;
    o.mtu = 1500;
    o.classifier = std::move(classifier);
    o.direct_inject = direct_inject;
    o.configure_pending_packets = false;
    auto started = spawn_reader(io.get_executor(), device, cancel, std::move(tx), std::move(o));
    EXPECT_TRUE(started) << started.error().to_string();
    if (started) ended = *started;
  }
  void push(const Bytes& packet) { ASSERT_TRUE(send_datagram(peer.get(), with_header(packet, 0x0800))); }

  asio::io_context io;
  UniqueFd peer;
  std::shared_ptr<DesktopTunDevice> device;
  Receiver<tun::FrameBatch> ingress;
  CancelToken cancel;
  CancelToken ended;
};

TEST(TunReader, ForwardsWholeReadsInOrder) {
  ReaderFixture f(4);
  const Bytes a = ipv4_packet(tcp_segment(1), {.protocol = 6});
  const Bytes b = ipv4_packet(udp_datagram(5, 6, 10));
  const Bytes c = ipv4_packet(icmp_echo(1, 1), {.protocol = 1});
  f.push(a);
  f.push(b);
  f.push(c);
  std::optional<tun::FrameBatch> batch;
  ASSERT_TRUE(run_until(f.io, [&] { return f.ingress.try_recv(batch) == TryRecv::Got; }));
  ASSERT_EQ(batch->size(), 3u) << "one batch per read";
  EXPECT_EQ(Bytes((*batch)[0].bytes().begin(), (*batch)[0].bytes().end()), a);
  EXPECT_EQ(Bytes((*batch)[1].bytes().begin(), (*batch)[1].bytes().end()), b);
  EXPECT_EQ(Bytes((*batch)[2].bytes().begin(), (*batch)[2].bytes().end()), c);
  // A bad packet is dropped and counted; the reader goes on.
  const std::uint64_t bad = reader_bad_packets();
  ASSERT_TRUE(send_datagram(f.peer.get(), Bytes{0, 0, 8, 0}));
  f.push(a);
  batch.reset();
  ASSERT_TRUE(run_until(f.io, [&] { return f.ingress.try_recv(batch) == TryRecv::Got; }));
  EXPECT_EQ(batch->size(), 1u);
  EXPECT_EQ(reader_bad_packets(), bad + 1);
  f.cancel.cancel();
  EXPECT_TRUE(run_until(f.io, [&] { return f.ended.is_cancelled(); }));
}

TEST(TunReader, HairpinsGoBackBeforeTheBatchAndDropsNowhere) {
  // UDP back into the device (with its endpoints swapped by the verdict),
  // ICMP dropped, TCP to the stack.
  PacketClassifier verdict = [](ReadPacket& packet, std::chrono::steady_clock::time_point) {
    const std::span<std::uint8_t> p = packet.bytes;
    if (p[9] == 17) {
      std::swap(p[20], p[22]);
      std::swap(p[21], p[23]);
      return PacketVerdict::Hairpin;
    }
    return p[9] == 1 ? PacketVerdict::Drop : PacketVerdict::Stack;
  };
  ReaderFixture f(4, verdict);
  const Bytes tcp = ipv4_packet(tcp_segment(1), {.protocol = 6});
  const Bytes udp = ipv4_packet(udp_datagram(5, 6, 10));
  f.push(udp);
  f.push(ipv4_packet(icmp_echo(1, 1), {.protocol = 1}));
  f.push(tcp);
  f.push(udp);
  std::optional<tun::FrameBatch> batch;
  ASSERT_TRUE(run_until(f.io, [&] { return f.ingress.try_recv(batch) == TryRecv::Got; }));
  // When the batch is queued, both hairpins are already in the device.
  ASSERT_TRUE(readable_now(f.peer.get()));
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ(Bytes((*batch)[0].bytes().begin(), (*batch)[0].bytes().end()), tcp);
  for (int i = 0; i < 2; ++i) {
    auto back = receive_datagram(f.peer.get(), 0);
    ASSERT_TRUE(back) << i;
    ASSERT_EQ(back->size(), 4 + udp.size());
    EXPECT_EQ(wire::get16(back->data() + 4 + 20), 6) << "rewritten by the verdict";
    EXPECT_EQ(wire::get16(back->data() + 4 + 22), 5);
  }
  EXPECT_FALSE(readable_now(f.peer.get())) << "the ICMP packet went nowhere";
}

// A verdict may answer a packet with a shorter one written at its front:
// only that much goes back, by either write path.
TEST(TunReader, AShortenedHairpinGoesBackAtItsNewLength) {
  for (const bool direct : {false, true}) {
    PacketClassifier verdict = [](ReadPacket& packet, std::chrono::steady_clock::time_point) {
      std::span<std::uint8_t>& p = packet.bytes;
      p = p.first(28);
      wire::put16(p.data() + 2, 28);
      return PacketVerdict::Hairpin;
    };
    ReaderFixture f(4, verdict, direct);
    const Bytes udp = ipv4_packet(udp_datagram(5, 6, 10));
    ASSERT_GT(udp.size(), 28u);
    f.push(udp);
    ASSERT_TRUE(run_until(f.io, [&] { return readable_now(f.peer.get()); })) << direct;
    auto back = receive_datagram(f.peer.get(), 0);
    ASSERT_TRUE(back) << direct;
    ASSERT_EQ(back->size(), 4u + 28u) << direct;
    EXPECT_EQ(wire::get16(back->data() + 4 + 2), 28) << direct;
    EXPECT_TRUE(std::equal(back->begin() + 4 + 4, back->end(), udp.begin() + 4)) << direct;
    f.cancel.cancel();
    EXPECT_TRUE(run_until(f.io, [&] { return f.ended.is_cancelled(); })) << direct;
  }
}

TEST(TunReader, CancelledOnAFullChannelEndsAtOnce) {
  ReaderFixture f(1);
  // The first read fills the channel's one slot.
  f.push(ipv4_packet(tcp_segment(1), {.protocol = 6}));
  ASSERT_TRUE(run_until(f.io, [&] { return f.ingress.queued() == 1; }));
  // The second is read and held: the device is empty again.
  f.push(ipv4_packet(tcp_segment(2), {.protocol = 6}));
  ASSERT_TRUE(run_until(f.io, [&] { return !readable_now(f.device->fd()); }));
  for (int i = 0; i < 20; ++i) f.io.poll();
  EXPECT_FALSE(f.ended.is_cancelled());
  const auto start = std::chrono::steady_clock::now();
  f.cancel.cancel();
  ASSERT_TRUE(run_until(f.io, [&] { return f.ended.is_cancelled(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(f.ingress.queued(), 1u) << "the held batch was dropped, not queued";
}

TEST(TunReader, EndsWhenTheRunnerDropsItsReceiver) {
  ReaderFixture f(1);
  f.ingress = Receiver<tun::FrameBatch>();
  f.push(ipv4_packet(tcp_segment(1), {.protocol = 6}));
  EXPECT_TRUE(run_until(f.io, [&] { return f.ended.is_cancelled(); }));
}

// A read that fails ends the reader with one ERROR line.
TEST(TunReader, AReadFailureEndsItWithOneLine) {
  test_support::LogCapture logs;
  asio::io_context io;
  // A directory reads as EISDIR.
  auto device = std::make_shared<DesktopTunDevice>(UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                                                   "utun-test", 0, 1500);
  auto [tx, rx] = make_channel<tun::FrameBatch>(4);
  ReaderOptions o;
  o.mtu = 1500;
  o.configure_pending_packets = false;
  CancelToken cancel;
  auto ended = spawn_reader(io.get_executor(), device, cancel, std::move(tx), std::move(o));
  ASSERT_TRUE(ended) << ended.error().to_string();
  ASSERT_TRUE(run_until(io, [&] { return ended->is_cancelled(); }, 10s));
  auto failed = logs.with_message("Linux TUN readv batch read failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_NE(failed[0].fields["error"].find("Is a directory"), std::string::npos) << failed[0].fields["error"];
}

// A hairpin write the device fails (its peer gone: ECONNREFUSED) ends the
// reader with one ERROR line, awaited and direct alike.
TEST(TunReader, AFailedHairpinEndsIt) {
  struct Case {
    bool direct;
    const char* line;
  };
  for (const Case c : {Case{false, "Linux TUN hairpin write failed"}, Case{true, "Linux TUN direct hairpin write failed"}}) {
    SCOPED_TRACE(c.line);
    test_support::LogCapture logs;
    ReaderFixture f(4, [](ReadPacket&, std::chrono::steady_clock::time_point) { return PacketVerdict::Hairpin; },
                    c.direct);
    f.push(ipv4_packet(udp_datagram(5, 6, 10)));
    f.peer.reset();
    ASSERT_TRUE(run_until(f.io, [&] { return f.ended.is_cancelled(); }, 10s));
    auto failed = logs.with_message(c.line);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].fields["error"].find("Connection refused"), std::string::npos) << failed[0].fields["error"];
  }
}

struct WriterFixture {
  explicit WriterFixture(std::size_t depth = 256) {
    auto pair = datagram_pair();
    peer = std::move(pair.peer);
    device_dup.reset(::fcntl(pair.device.get(), F_DUPFD_CLOEXEC, 0));
    auto [tx, rx] = make_channel<tun::IpPacket>(depth);
    egress = std::move(tx);
    auto started = spawn_writer(io.get_executor(), WriterDevice::own(std::move(pair.device)), std::move(rx), cancel);
    EXPECT_TRUE(started) << started.error().to_string();
    if (started) ended = *started;
  }
  asio::io_context io;
  UniqueFd peer;
  UniqueFd device_dup;  // the writer's side, for filling the pair
  Sender<tun::IpPacket> egress;
  CancelToken cancel;
  CancelToken ended;
};

TEST(TunWriter, WritesInOrderAndSkipsARefusedPacket) {
  WriterFixture f;
  const std::uint64_t refused = refused_packets();
  std::vector<Bytes> sent;
  for (std::uint16_t i = 0; i < 6; ++i) {
    Bytes p = ipv4_packet(udp_datagram(i, 9, 10 + i));
    if (i == 2) p = Bytes(400000, 0x45);  // refused by the device (EMSGSIZE)
    else sent.push_back(p);
    ASSERT_EQ(f.egress.try_send(as_output(p)), TrySend::Sent);
  }
  std::vector<Bytes> got;
  ASSERT_TRUE(run_until(f.io, [&] {
    while (auto d = receive_datagram(f.peer.get(), 0)) got.push_back(*d);
    return got.size() == sent.size();
  }));
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], with_header(sent[i], 0x0800)) << i;
  EXPECT_EQ(refused_packets(), refused + 1);
  EXPECT_FALSE(f.ended.is_cancelled()) << "the writer goes on";
}

TEST(TunWriter, WaitsForRoomAndDrainsBeforeEnding) {
  WriterFixture f;
  // A full device: the writer waits for room rather than failing.
  const std::size_t filled = fill_until_full(f.device_dup.get());
  ASSERT_GT(filled, 0u);
  const Bytes p = ipv4_packet(udp_datagram(7, 8, 33));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(f.egress.try_send(as_output(p)), TrySend::Sent);
  for (int i = 0; i < 20; ++i) f.io.poll();
  EXPECT_FALSE(f.ended.is_cancelled());
  f.egress = Sender<tun::IpPacket>();  // closed with the packets queued
  std::size_t got = 0, other = 0;
  ASSERT_TRUE(run_until(f.io, [&] {
    while (auto d = receive_datagram(f.peer.get(), 0)) {
      if (*d == with_header(p, 0x0800)) ++got;
      else ++other;
    }
    return f.ended.is_cancelled() && !readable_now(f.peer.get());
  }));
  EXPECT_EQ(other, filled);
  EXPECT_EQ(got, 20u) << "every queued packet written before the end";
}

TEST(TunWriter, CancelledWhileBlockedEndsSilently) {
  test_support::LogCapture logs;
  WriterFixture f;
  const Bytes p = ipv4_packet(udp_datagram(1, 2, 10));
  // Nobody reads the peer: the pair fills, the writer waits for room.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(f.egress.try_send(as_output(p)), TrySend::Sent);
  ASSERT_TRUE(run_until(f.io, [&] { return f.egress.queued() < 40; }));
  for (int i = 0; i < 20; ++i) f.io.poll();
  EXPECT_FALSE(f.ended.is_cancelled());
  f.cancel.cancel();
  ASSERT_TRUE(run_until(f.io, [&] { return f.ended.is_cancelled(); }, 5s));
  EXPECT_TRUE(logs.starting_with("Linux TUN").empty());
}

// A write the device takes only partly ends the writer with one ERROR line;
// what it still held stays unwritten. A pipe of one page takes 4096 of the
// 5032 bytes of a long packet and its header.
TEST(TunWriter, APartialWriteEndsItWithOneLine) {
  test_support::LogCapture logs;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  ASSERT_EQ(::fcntl(write_end.get(), F_SETPIPE_SZ, 4096), 4096);
  asio::io_context io;
  auto [tx, rx] = make_channel<tun::IpPacket>(8);
  CancelToken cancel;
  auto ended = spawn_writer(io.get_executor(), WriterDevice::own(std::move(write_end)), std::move(rx), cancel);
  ASSERT_TRUE(ended) << ended.error().to_string();
  const Bytes large = ipv4_packet(udp_datagram(1, 2, 5000));
  ASSERT_EQ(tx.try_send(as_output(large)), TrySend::Sent);
  ASSERT_EQ(tx.try_send(as_output(ipv4_packet(udp_datagram(1, 2, 10)))), TrySend::Sent);
  ASSERT_TRUE(run_until(io, [&] { return ended->is_cancelled(); }, 10s));
  auto partial = logs.with_message("Linux TUN partial write");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].fields["count"], "4092");
  EXPECT_EQ(partial[0].fields["expected"], std::to_string(large.size()));
  std::vector<std::uint8_t> held(8192);
  EXPECT_EQ(::read(read_end.get(), held.data(), held.size()), 4096) << "the next packet was not written";
}

// A write that fails ends the writer with one ERROR line.
TEST(TunWriter, AFailedWriteEndsItWithOneLine) {
  test_support::LogCapture logs;
  WriterFixture f;
  f.peer.reset();  // ECONNREFUSED from now on
  ASSERT_EQ(f.egress.try_send(as_output(ipv4_packet(udp_datagram(1, 2, 10)))), TrySend::Sent);
  ASSERT_TRUE(run_until(f.io, [&] { return f.ended.is_cancelled(); }, 10s));
  auto failed = logs.with_message("Linux TUN write failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].fields["error"].find("Connection refused"), std::string::npos) << failed[0].fields["error"];
}

// Under pressure the guard refuses a long packet: dropped and counted, the
// writer goes on with the next; packets of 4092 bytes and less always pass.
TEST(TunWriter, AGuardRefusalDropsOnlyTheLongPacket) {
  PressureGuard guard;
  WriterFixture f;
  const Bytes edge = ipv4_packet(udp_datagram(1, 2, 4092 - 28));
  ASSERT_EQ(edge.size(), 4092u);
  const Bytes large = ipv4_packet(udp_datagram(1, 2, 5000));
  const Bytes small = ipv4_packet(udp_datagram(1, 2, 10));
  for (const Bytes* p : {&edge, &large, &small}) ASSERT_EQ(f.egress.try_send(as_output(*p)), TrySend::Sent);
  std::vector<Bytes> got;
  ASSERT_TRUE(run_until(f.io, [&] {
    while (auto d = receive_datagram(f.peer.get(), 0)) got.push_back(*d);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0], with_header(edge, 0x0800));
  EXPECT_EQ(got[1], with_header(small, 0x0800));
  EXPECT_EQ(guard.dropped(), 1u);
  EXPECT_FALSE(f.ended.is_cancelled());
}

// ---- hosted runtimes -------------------------------------------------------------------

// Threads of this process whose name is `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

std::string thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

TEST(HostedRuntime, NamedThreadsEndSoonAfterTheToken) {
  std::atomic<int> hooks{0};
  CancelToken token;
  auto context = spawn_hosted_runtime("lwip-shard-1", 2, token, [&] { hooks.fetch_add(1); });
  ASSERT_TRUE(context) << context.error().to_string_alternate();
  EXPECT_TRUE(test_support::wait_until([&] { return hooks.load() == 3; })) << "the hosting thread and both workers";
  // Tasks posted from another thread run on the workers.
  std::mutex lock;
  std::set<std::string> names;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    asio::post(**context, [&] {
      std::lock_guard g(lock);
      names.insert(thread_name());
      ran.fetch_add(1);
    });
  }
  ASSERT_TRUE(test_support::wait_until([&] { return ran.load() == 8; }));
  EXPECT_EQ(names, std::set<std::string>{"lwip-shard-1-w"});
  // A blocking job outlives the grace: the runtime ends anyway, about 1 s
  // after the token.
  std::atomic<bool> release{false};
  std::atomic<bool> blocked{false};
  asio::post(**context, [&] {
    blocked = true;
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(test_support::wait_until([&] { return blocked.load(); }));
  std::weak_ptr<asio::io_context> weak = *context;
  context->reset();
  ASSERT_EQ(threads_named("lwip-shard-1"), 1);
  const auto start = std::chrono::steady_clock::now();
  token.cancel();
  // The hosting thread gives the busy worker one second, then ends; the
  // loop stays with that worker until its job returns.
  ASSERT_TRUE(test_support::wait_until([&] { return threads_named("lwip-shard-1") == 0; }, 10s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(threads_named("lwip-shard-1-w"), 1);
  release = true;
  EXPECT_TRUE(test_support::wait_until([&] { return weak.expired(); }, 10s)) << "the last worker lets the loop go";
}

TEST(HostedRuntime, TokenAlreadyCancelled) {
  CancelToken token;
  token.cancel();
  auto context = spawn_hosted_runtime("lwip-shard-2", 1, token);
  ASSERT_TRUE(context);
  std::weak_ptr<asio::io_context> weak = *context;
  context->reset();
  EXPECT_TRUE(test_support::wait_until([&] { return weak.expired(); }, 5s));
}

}  // namespace
}  // namespace quarn::platform
