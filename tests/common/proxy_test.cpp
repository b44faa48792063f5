/*
 * Checks what ProxyAdapter and ProxyConn do when a subclass overrides only the basic calls.
 * PlainAdapter leaves the chaining calls to its base class, and RecordingConn the vectored write,
 * flush and engine hooks, so those results come from the defaults. Each coroutine is driven to its
 * end by run() before its result is checked. RecordingConn tells through its writes what reached
 * it, and through an outside flag that it was destroyed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/proxy.h"

namespace quarn {
namespace {

// Uses a fresh io_context for each call, so nothing carries over between tasks. io.run() comes
// first because it is what completes the future; get() alone would block forever. An exception
// thrown in the task comes out of get().
template <class T>
T run(Task<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

// A stream that records what happens to it.
class RecordingConn : public ProxyConn {
 public:
  // The flag belongs to the test and must outlive the stream, since the destructor writes to it.
  explicit RecordingConn(bool* destroyed) : destroyed_(destroyed) {}
  ~RecordingConn() override { *destroyed_ = true; }
  // Zero bytes means the end of the stream, which the read_exact test relies on.
  Task<IoResult<std::size_t>> poll_read(ByteSpan) override { co_return std::size_t{0}; }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    writes.emplace_back(data.begin(), data.end());
    co_return data.size();
  }
  Task<IoResult<void>> poll_shutdown() override { co_return IoResult<void>{}; }
  std::vector<std::vector<std::uint8_t>> writes;

 private:
  bool* destroyed_;
};

class PlainAdapter : public ProxyAdapter {
 public:
  std::string_view name() const override { return "DIRECT"; }
  AdapterType adapter_type() const override { return AdapterType::Direct; }
  std::string_view addr() const override { return ""; }
  bool support_udp() const override { return true; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata&, const DialContext&) override {
    co_return fail(QuarnError::other("unused"));
  }
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata&, const DialContext&) override {
    co_return fail(QuarnError::other("unused"));
  }
  ProxyHealth& health() const override { return health_; }

 private:
  // mutable because health() is const but hands out a reference that can be changed.
  mutable ProxyHealth health_;
};

TEST(ProxyAdapterDefaults, ChainingOperationsAreNotSupportedAndDropTheStream) {
  PlainAdapter a;
  Metadata md;
  DialContext ctx;
  bool destroyed = false;
  auto r = run(a.connect_udp_over(std::make_unique<RecordingConn>(&destroyed), md, ctx));
  ASSERT_FALSE(r.has_value());
  // The refused stream was owned by the call, so it must be gone once the task ends, not left
  // open.
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::NotSupported);
  EXPECT_EQ(r.error().to_string(), "Not supported: DIRECT: connect_udp_over not supported");

  destroyed = false;
  auto r2 = run(a.connect_over(std::make_unique<RecordingConn>(&destroyed), md, ctx));
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(r2.error().to_string(), "Not supported: DIRECT: connect_over not supported");
  // No packet connection is needed to be refused, so null will do.
  EXPECT_EQ(run(a.connect_over_packet(nullptr, md, ctx)).error().to_string(),
            "Not supported: DIRECT: connect_over_packet not supported");
  EXPECT_EQ(run(a.connect_udp_over_packet(nullptr, md, ctx)).error().to_string(),
            "Not supported: DIRECT: connect_udp_over_packet not supported");

  EXPECT_FALSE(a.support_udp_over_stream());
  EXPECT_EQ(a.unwrap_proxy(md), nullptr);
  EXPECT_EQ(a.release_idle_connections(), 0u);
  EXPECT_EQ(a.release_idle_health_check_connections(), 0u);
  EXPECT_TRUE(a.health().alive());
  EXPECT_EQ(a.health().last_delay(), 0);
  EXPECT_EQ(a.as_any<PlainAdapter>(), &a);
}

TEST(ProxyConnDefaults, EngineHooksDeclineAndVectoredWriteTakesFirstNonEmpty) {
  bool destroyed = false;
  RecordingConn c(&destroyed);
  EXPECT_EQ(c.remote_destination(), "");
  EXPECT_EQ(c.engine_socket_fd(), -1);
  EXPECT_FALSE(c.supports_engine_splice());
  EXPECT_FALSE(c.is_write_vectored());

  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto totals = std::make_shared<SpliceTotals>();
  auto offer = c.splice_to_engine(UniqueFd(fd), totals);
  EXPECT_FALSE(offer.accepted());
  // The same descriptor comes back: refusing must return ownership, so the caller can go on using
  // it.
  EXPECT_EQ(offer.declined.get(), fd);
  EXPECT_EQ(totals.use_count(), 1);  // the connection released its reference

  class NullSink : public GatherSink {
   public:
    Task<IoResult<std::size_t>> write(ConstByteSpan d) override { co_return d.size(); }
    Task<IoResult<std::size_t>> write_vectored(std::span<const ConstByteSpan>) override { co_return std::size_t{0}; }
  } sink;
  EXPECT_EQ(run(c.poll_gather_write(sink)).status, GatherResult::Status::NotHandled);

  const std::uint8_t a[] = {1, 2};
  const std::uint8_t b[] = {3};
  // The empty span is skipped, as writing it would give 0. Only {1, 2} goes out and 2 is returned;
  // {3} is left for the caller to send next.
  ConstByteSpan bufs[] = {ConstByteSpan(), ConstByteSpan(a), ConstByteSpan(b)};
  auto n = run(c.poll_write_vectored(bufs));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  ASSERT_EQ(c.writes.size(), 1u);
  EXPECT_EQ(c.writes[0], (std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(run(c.poll_flush()).has_value());
}

TEST(ProxyConnHelpers, WriteAllAndReadExact) {
  bool destroyed = false;
  RecordingConn c(&destroyed);
  const std::uint8_t data[] = {1, 2, 3};
  EXPECT_TRUE(run(write_all(c, data)).has_value());
  ASSERT_EQ(c.writes.size(), 1u);
  std::uint8_t buf[2];
  auto r = run(read_exact(c, buf));  // the stream is at its end at once
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
  // Asking for no bytes succeeds even at the end of the stream, as nothing is missing.
  EXPECT_TRUE(run(read_exact(c, ByteSpan())).has_value());
}

}  // namespace
}  // namespace quarn
