// The buffered stream over an in-memory stream that hands out scripted
// reads: heads read across reads, the limits of the buffer, and the bytes
// past a head handed back before the lower stream is read again.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "http/buffered_conn.h"
#include "tests/support/run_task.h"

namespace quarn::http {
namespace {

using test_support::run;

// Each read returns the next scripted piece (cut to the reader's buffer);
// then end of stream, or `fail_at_end`.
class ScriptedConn : public ProxyConn {
 public:
  // Copies the pieces into a deque so that poll_read can drop them from the front. An empty list
  // means that the very first read already gives the end of the stream, or the failure.
  explicit ScriptedConn(std::vector<std::string> pieces, bool fail_at_end = false)
      : pieces_(pieces.begin(), pieces.end()), fail_at_end_(fail_at_end) {}
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override {
    // Counts every call, including those that only report the end of the stream or fail, so a test
    // can tell whether a read reached this stream at all.
    ++reads;
    // Once the pieces run out they stay out, so each later read gives the same answer: zero bytes,
    // or the reset error.
    if (pieces_.empty()) {
      if (fail_at_end_) co_return io_fail(IoErrorKind::ConnectionReset, "reset");
      co_return std::size_t{0};
    }
    std::string& p = pieces_.front();
    // A piece longer than the caller's buffer stays at the front with its rest, so "body" read
    // through three bytes comes as "bod" and then "y". An empty piece would return 0 and look like
    // the end of the stream, so the scripts hold none.
    const std::size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    co_return n;
  }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return data.size();
  }
  Task<IoResult<void>> poll_shutdown() override { co_return IoResult<void>{}; }
  std::string written;
  int reads = 0;

 private:
  std::deque<std::string> pieces_;
  bool fail_at_end_;
};

// Collects what is left, at most three bytes per read, so that longer rests need several reads. An
// error ends the loop just as the end of the stream does, and the caller gets what came before it.
Task<std::string> read_rest(ProxyConn& conn) {
  std::string out;
  std::vector<std::uint8_t> buf(3);
  for (;;) {
    auto n = co_await conn.poll_read(ByteSpan(buf));
    if (!n || *n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(BufferedConn, ReadsHeadsByTheirOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t capacity;
    bool fail_at_end;
    HeadRead want;
    std::string after;  // what reads return after a complete head
  };
  // The two capacity rows sit on either side of the limit: 17 bytes of status line, 3 for "X: ",
  // 100 of value and 4 of line ends make 124, which fits exactly. One more byte of value makes 125
  // and must give TooLarge.
  const Case cases[] = {
      {"one read", {"HTTP/1.1 200 OK\r\n\r\nbody"}, 64, false, HeadRead::Complete, "body"},
      {"byte by byte", {"H", "TTP/1.1 200 OK\r", "\n", "\r\n", "bo", "dy"}, 64, false, HeadRead::Complete, "body"},
      {"grows to a head that needs the whole capacity", {"HTTP/1.1 200 OK\r\nX: " + std::string(100, 'a') + "\r\n\r\n"},
       124, false, HeadRead::Complete, ""},
      {"one byte too many for the capacity", {"HTTP/1.1 200 OK\r\nX: " + std::string(101, 'a') + "\r\n\r\n"}, 124,
       false, HeadRead::TooLarge, ""},
      {"invalid", {"HTTP/1.1 2x0 OK\r\n\r\n"}, 64, false, HeadRead::Invalid, ""},
      {"too many fields", {"HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n"}, 64, false, HeadRead::TooManyHeaders, ""},
      {"closed at once", {}, 64, false, HeadRead::Closed, ""},
      {"closed inside the head", {"HTTP/1.1 200 OK\r\n"}, 64, false, HeadRead::Truncated, ""},
      {"read fails", {"HTTP/1.1"}, 64, true, HeadRead::Failed, ""},
  };
  ResponseRules rules;
  // Only the row with three fields passes this limit; no other row has more than one.
  rules.max_headers = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn lower(c.pieces, c.fail_at_end);
    BufferedConn conn(lower, c.capacity, 16);
    ResponseHead head;
    const auto got = run(read_response_head(conn, head, rules));
    ASSERT_EQ(got.result, c.want);
    if (c.want == HeadRead::Complete) {
      EXPECT_EQ(head.status, 200);
      // Reads through conn and not through lower, because bytes past the head may already have
      // been taken from lower.
      EXPECT_EQ(run(read_rest(conn)), c.after);
    }
    if (c.want == HeadRead::Failed) {
      EXPECT_EQ(got.io.kind(), IoErrorKind::ConnectionReset);
    }
  }
}

TEST(BufferedConn, TheStatusLineIsCheckedBeforeTheRestArrives) {
  for (const bool accept : {true, false}) {
    // The status line is split between the pieces, and the blank line never comes. An accepted
    // line therefore leads on to the end of the stream and Truncated, while a refused one stops
    // the read with Refused.
    ScriptedConn lower({"HTTP/1.1 40", "3 X\r\nA: 1\r\n"});
    BufferedConn conn(lower, 64);
    ResponseHead head;
    std::vector<std::string> seen;
    const auto got = run(read_response_head(conn, head, ResponseRules{}, [&](std::string_view line) {
      seen.emplace_back(line);
      return accept;
    }));
    EXPECT_EQ(got.result, accept ? HeadRead::Truncated : HeadRead::Refused);
    // One entry means that the callback ran once, on the joined line without its CR LF, and not on
    // the unfinished "HTTP/1.1 40".
    EXPECT_EQ(seen, std::vector<std::string>{"HTTP/1.1 403 X"});
  }
}

TEST(BufferedConn, HandsBackBufferedBytesBeforeReadingAgain) {
  auto lower = std::make_unique<ScriptedConn>(std::vector<std::string>{"HTTP/1.1 200 OK\r\n\r\nHEL", "LO"});
  // Bound before the move, since lower is null afterwards. Moving the pointer leaves the object
  // where it is, so the reference stays good while conn lives.
  ScriptedConn& raw = *lower;
  BufferedConn conn(std::move(lower), 1024);
  ResponseHead head;
  ASSERT_EQ(run(read_response_head(conn, head, ResponseRules{})).result, HeadRead::Complete);
  // Taken after the head, so the checks below measure only the reads that follow it, however many
  // the head needed.
  const int reads = raw.reads;
  std::vector<std::uint8_t> buf(64);
  // The buffer has room for all five bytes, yet the read must return just the three already held
  // instead of going to the lower stream for more.
  auto n = run(conn.poll_read(ByteSpan(buf)));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "HEL");
  EXPECT_EQ(raw.reads, reads);  // served from the buffer
  n = run(conn.poll_read(ByteSpan(buf)));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "LO");
  EXPECT_EQ(raw.reads, reads + 1);
  // Writes go straight to the lower stream.
  const std::string out = "ping";
  ASSERT_TRUE(run(write_all(conn, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()))));
  EXPECT_EQ(raw.written, "ping");
}

TEST(BufferedConn, PreloadedBytesComeFirst) {
  // The head lacks its first letter, so it parses only if the preloaded "H" is placed in front of
  // what the stream delivers.
  ScriptedConn lower({"TTP/1.1 204 No Content\r\n\r\n"});
  BufferedConn conn(lower, 64);
  const std::string early = "H";
  conn.preload(ConstByteSpan(reinterpret_cast<const std::uint8_t*>(early.data()), early.size()));
  ResponseHead head;
  ASSERT_EQ(run(read_response_head(conn, head, ResponseRules{})).result, HeadRead::Complete);
  EXPECT_EQ(head.status, 204);
  EXPECT_EQ(head.reason, "No Content");
}

TEST(BufferedConn, TheSpliceIsOfferedOnlyWithAnEmptyBuffer) {
  // The X comes in the same piece as the head and is still unread when the splice is offered.
  // Anyone reading the lower stream directly at that point would miss it.
  ScriptedConn lower({"HTTP/1.1 200 OK\r\n\r\nX"});
  BufferedConn conn(lower, 64);
  ResponseHead head;
  ASSERT_EQ(run(read_response_head(conn, head, ResponseRules{})).result, HeadRead::Complete);
  EXPECT_EQ(conn.engine_socket_fd(), -1);
  EXPECT_FALSE(conn.supports_engine_splice());
  const auto offer = conn.splice_to_engine(UniqueFd(), nullptr);
  EXPECT_FALSE(offer.accepted());
}

}  // namespace
}  // namespace quarn::http
