// Body framing as the readers share it: the status-line tokens and list
// fields they read, why framing headers are refused, and bodies decoded by
// their framing, from held bytes and from a buffered stream read in pieces.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.h"
#include "http/buffered_conn.h"
#include "http/codec.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_conn.h"

namespace quarn::http {
namespace {

// The tokens are split but not judged: "2000" comes back as it stands, and refusing it is left to
// the caller. Tabs, vertical tabs, form feeds and carriage returns separate tokens just as spaces
// do, runs of them count as one, and a missing token is empty.
TEST(StatusTokens, FirstTwoBlankSeparatedTokens) {
  struct Case {
    std::string_view line, version, code;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", "HTTP/1.1", "200"},
      {"HTTP/1.1  200 OK", "HTTP/1.1", "200"},
      {" \tHTTP/1.0\v204", "HTTP/1.0", "204"},
      {"HTTP/1.1 2000 OK", "HTTP/1.1", "2000"},
      {"HTTP/1.1", "HTTP/1.1", ""},
      {"HTTP/1.1 \r", "HTTP/1.1", ""},
      {"", "", ""},
      {" \f ", "", ""},
  };
  for (const auto& c : cases) {
    const StatusTokens t = status_line_tokens(c.line);
    EXPECT_EQ(t.version, c.version) << c.line;
    EXPECT_EQ(t.code, c.code) << c.line;
  }
}

// Appending keeps repeated names as separate fields in the order given, which the
// conflicting-length and multi-field cases depend on.
HeaderMap fields_of(std::initializer_list<std::pair<const char*, const char*>> fields) {
  HeaderMap h;
  for (const auto& [n, v] : fields) h.append(n, v);
  return h;
}

TEST(ListItems, NonEmptyTrimmedElementsOverAllValues) {
  // The field name matches in either case. The first value gives gzip and chunked, with the empty
  // element between the commas dropped; the lone comma gives nothing; the last field adds
  // identity. Order is kept across the fields.
  const HeaderMap h = fields_of({{"Transfer-Encoding", " gzip ,, chunked"}, {"X", "y"}, {"transfer-encoding", ","},
                                 {"Transfer-Encoding", "identity"}});
  EXPECT_EQ(list_items(h, "transfer-encoding"), (std::vector<std::string_view>{"gzip", "chunked", "identity"}));
  EXPECT_TRUE(list_items(h, "content-length").empty());
}

TEST(FramingFault, SaysWhichLengthIsRefusedAndWhy) {
  using F = FramingFault::Kind;
  struct Case {
    const char* name;
    HeaderMap headers;
    F fault;
    std::string_view value;
  };
  // The value reported is the element that caused the refusal: the second length "4" when 3 and 4
  // conflict, and an empty string for what follows the comma in "3,". Overflow is reported only
  // for plain digits, so a sign makes the same huge number a BadLength.
  const Case cases[] = {
      {"not a number", fields_of({{"Content-Length", "3x"}}), F::BadLength, "3x"},
      {"signed", fields_of({{"Content-Length", "+3"}}), F::BadLength, "+3"},
      {"conflicting", fields_of({{"Content-Length", "3"}, {"Content-Length", "4"}}), F::BadLength, "4"},
      {"empty element", fields_of({{"Content-Length", "3,"}}), F::BadLength, ""},
      {"beyond 64 bits", fields_of({{"Content-Length", "99999999999999999999999"}}), F::LengthOverflow,
       "99999999999999999999999"},
      {"signed and beyond 64 bits", fields_of({{"Content-Length", "+99999999999999999999999"}}), F::BadLength,
       "+99999999999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that one row's fault can't carry over into the next.
    FramingFault fault;
    EXPECT_FALSE(response_body_framing("GET", 200, c.headers, &fault));
    EXPECT_EQ(fault.kind, c.fault);
    EXPECT_EQ(fault.value, c.value);
  }
  FramingFault none;
  EXPECT_TRUE(response_body_framing("GET", 200, fields_of({{"Content-Length", "3"}}), &none));
  // An accepted length leaves the fault at None.
  EXPECT_EQ(none.kind, F::None);
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// One table serves both tests below, so a body must come out the same however it arrives. The left
// field is checked only by the stream test, and only for bodies that complete.
struct BodyCase {
  const char* name;
  BodyFraming framing;
  std::uint64_t max_body;
  std::string input;  // then the end of the stream
  std::string body;   // the data handed out
  BodyDecoder::Fault fault;
  std::string left;   // bytes after the body, still buffered
};

constexpr auto kLength = BodyFraming::Kind::Length;
constexpr auto kChunked = BodyFraming::Kind::Chunked;
constexpr auto kUntilClose = BodyFraming::Kind::UntilClose;
using Fault = BodyDecoder::Fault;

// The bound is inclusive: three bytes under a limit of 3 pass and a fourth is TooLarge. In the
// chunked row a chunk of 2 gives AB, a chunk of 1 with an extension gives C, and the zero chunk
// with its trailer ends the body, leaving "next". A cut body still hands out what arrived, so a
// caller has to look at the fault and not just at the data.
const BodyCase kBodyCases[] = {
    {"no body", {}, UINT64_MAX, "next", "", Fault::None, "next"},
    {"length", {kLength, 3}, UINT64_MAX, "ABCDEF", "ABC", Fault::None, "DEF"},
    {"length zero", {kLength, 0}, UINT64_MAX, "X", "", Fault::None, "X"},
    {"length cut", {kLength, 5}, UINT64_MAX, "AB", "AB", Fault::Truncated, ""},
    {"length beyond the bound", {kLength, 4}, 3, "ABCD", "", Fault::TooLarge, "ABCD"},
    {"length at the bound", {kLength, 3}, 3, "ABC", "ABC", Fault::None, ""},
    {"until close", {kUntilClose, 0}, UINT64_MAX, "ABC", "ABC", Fault::None, ""},
    {"until close at the bound", {kUntilClose, 0}, 3, "ABC", "ABC", Fault::None, ""},
    {"until close beyond the bound", {kUntilClose, 0}, 3, "ABCD", "", Fault::TooLarge, ""},
    {"chunked", {kChunked, 0}, UINT64_MAX, "2\r\nAB\r\n1;x=y\r\nC\r\n0\r\nT: v\r\n\r\nnext", "ABC", Fault::None,
     "next"},
    {"chunked bad size", {kChunked, 0}, UINT64_MAX, "zz\r\nAB\r\n0\r\n\r\n", "", Fault::Chunked, ""},
    {"chunked cut", {kChunked, 0}, UINT64_MAX, "5\r\nAB", "AB", Fault::Truncated, ""},
    {"chunked beyond the bound", {kChunked, 0}, 3, "4\r\nABCD\r\n0\r\n\r\n", "", Fault::TooLarge, ""},
};

// Decodes the whole input held at once; the end of the stream follows.
TEST(BodyDecoder, HeldBytesByFraming) {
  using K = BodyDecoder::Step::Kind;
  for (const auto& c : kBodyCases) {
    SCOPED_TRACE(c.name);
    BodyDecoder decoder(c.framing, c.max_body);
    const auto all = bytes_of(c.input);
    std::span<const std::uint8_t> in(all);
    std::string body;
    K end = K::NeedMore;
    for (;;) {
      // A step may consume framing bytes, such as a chunk size, without giving any data. The input
      // therefore moves on by the consumed count and not by the size of the data.
      const auto step = decoder.next(in);
      in = in.subspan(step.consumed);
      body.append(step.data.begin(), step.data.end());
      // NeedMore counts as the end of the stream only when no input is left. Then finish decides:
      // a body that runs until close is complete, while a length of 5 with only 2 bytes seen is
      // Invalid.
      if (step.kind == K::Data || (step.kind == K::NeedMore && !in.empty())) continue;
      end = step.kind == K::NeedMore ? decoder.finish().kind : step.kind;
      break;
    }
    EXPECT_EQ(end, c.fault == Fault::None ? K::Done : K::Invalid);
    EXPECT_EQ(decoder.fault(), c.fault);
    EXPECT_EQ(decoder.done(), c.fault == Fault::None);
    // How much is handed out before the bound is noticed can depend on how the input was split, so
    // the data isn't compared for TooLarge.
    if (c.fault != Fault::TooLarge) {
      EXPECT_EQ(body, c.body);
    }
    // The count covers the data handed out and not the framing, and it has to hold for failed
    // bodies too.
    EXPECT_EQ(decoder.received(), body.size());
  }
}

// The same bodies read from a buffered stream whole and a byte a read: the
// outcome is the same, and what follows a complete body stays buffered.
TEST(BodyDecoder, ReadFromABufferedStream) {
  for (const auto& c : kBodyCases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", a byte a read" : ", whole"));
      std::vector<std::vector<std::uint8_t>> pieces;
      if (bytewise) {
        // One byte per read splits chunk sizes and CR LF pairs across reads, so the decoder has to
        // keep its state between calls.
        for (char ch : c.input) pieces.push_back({static_cast<std::uint8_t>(ch)});
      } else {
        pieces.push_back(bytes_of(c.input));
      }
      test_support::ScriptedConn lower(std::move(pieces));
      BufferedConn conn(lower, 64, 16);
      BodyDecoder decoder(c.framing, c.max_body);
      std::string body;
      const auto read = test_support::run(read_body(
          conn, decoder, [&](std::span<const std::uint8_t> data) { body.append(data.begin(), data.end()); }));
      // Truncated, malformed and oversized bodies all come back as Invalid; the decoder's fault
      // tells them apart.
      EXPECT_EQ(read.result, c.fault == Fault::None ? BodyRead::Complete : BodyRead::Invalid);
      EXPECT_EQ(decoder.fault(), c.fault);
      if (c.fault != Fault::TooLarge) {
        EXPECT_EQ(body, c.body);
      }
      if (c.fault == Fault::None) {
        // What follows the body: buffered, or not read yet.
        auto rest = test_support::run([](BufferedConn& from) -> Task<std::string> {
          // The connection is a parameter and not a capture, because a coroutine's frame holds its
          // parameters while captures stay in the lambda object.
          std::string out;
          std::vector<std::uint8_t> buf(8);
          for (;;) {
            // Reads until the end of the stream or an error, so the rest is gathered whole even
            // when each read gives one byte.
            auto n = co_await from.poll_read(ByteSpan(buf));
            if (!n || *n == 0) co_return out;
            out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          }
        }(conn));
        EXPECT_EQ(rest, c.left);
      }
    }
  }
}

}  // namespace
}  // namespace quarn::http
