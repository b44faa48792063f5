// The WebSocket protocol: frame heads and masking against the examples of
// RFC 6455, the decoder's refusals and limits for both ends, input cut at
// every byte, and the connection over a scripted stream (ping answered,
// close answered, faults answered with a close frame).

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "http/websocket.h"
#include "http/websocket_conn.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_conn.h"

namespace quarn::http::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string as_string(ConstByteSpan b) { return std::string(b.begin(), b.end()); }

constexpr MaskKey kRfcMask{0x37, 0xfa, 0x21, 0x3d};

TEST(WebSocketFrame, HeadsAndMasking) {
  struct Case {
    const char* name;
    Opcode op;
    bool fin;
    std::size_t len;
    bool masked;
    Bytes head;
  };
  const Case cases[] = {
      {"empty binary", Opcode::Binary, true, 0, false, bytes({0x82, 0x00})},
      {"125 text", Opcode::Text, true, 125, false, bytes({0x81, 0x7D})},
      {"126 uses 16 bits", Opcode::Binary, true, 126, false, bytes({0x82, 0x7E, 0x00, 0x7E})},
      {"256 binary", Opcode::Binary, true, 256, false, bytes({0x82, 0x7E, 0x01, 0x00})},
      {"65535 last 16-bit", Opcode::Binary, true, 65535, false, bytes({0x82, 0x7E, 0xFF, 0xFF})},
      {"65536 uses 64 bits", Opcode::Binary, true, 65536, false,
       bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0})},
      {"first fragment", Opcode::Text, false, 3, false, bytes({0x01, 0x03})},
      {"masked 65528", Opcode::Binary, true, 65528, true,
       bytes({0x82, 0xFE, 0xFF, 0xF8, 0x37, 0xfa, 0x21, 0x3d})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t head[kMaxFrameHead];
    const std::size_t n = encode_frame_head(head, c.op, c.fin, c.len, c.masked ? &kRfcMask : nullptr);
    EXPECT_EQ(Bytes(head, head + n), c.head);
    EXPECT_EQ(frame_head_size(c.len, c.masked), n);
  }
  // The masked frame of RFC 6455 section 5.7; 65,528 bytes are the most a
  // masked frame can carry within 65,536 bytes.
  Bytes out;
  append_frame(out, Opcode::Text, true, text_bytes("Hello"), &kRfcMask);
  EXPECT_EQ(out, bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  EXPECT_EQ(frame_head_size(65528, true) + 65528, 65536u);
}

TEST(WebSocketFrame, MaskAtAnyOffsetMatchesBytewise) {
  Bytes data(203);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  for (std::uint64_t offset : {0u, 1u, 2u, 3u, 5u}) {
    for (std::size_t start : {0u, 1u, 9u}) {
      Bytes fast(data.begin() + static_cast<std::ptrdiff_t>(start), data.end());
      apply_mask(ByteSpan(fast), kRfcMask, offset);
      for (std::size_t i = 0; i < fast.size(); ++i) {
        ASSERT_EQ(fast[i], data[start + i] ^ kRfcMask[(offset + i) % 4]) << offset << " " << start << " " << i;
      }
    }
  }
}

TEST(WebSocketFrame, HandshakeKeys) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string a = new_handshake_key();
  const std::string b = new_handshake_key();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.substr(22), "==");
  EXPECT_NE(a, b);
}

TEST(WebSocketFrame, ClosePayloads) {
  EXPECT_TRUE(encode_close(std::nullopt, "ignored").empty());
  EXPECT_EQ(encode_close(1000, "bye"), bytes({0x03, 0xE8, 'b', 'y', 'e'}));
  // A reason past 123 bytes is cut, never inside a UTF-8 sequence.
  std::string long_reason(122, 'x');
  long_reason += "\xC3\xA9\xC3\xA9";  // two 2-byte characters across the limit
  const Bytes cut = encode_close(1001, long_reason);
  EXPECT_EQ(cut.size(), 2u + 122u);
  for (std::uint16_t ok : {1000, 1001, 1011, 3000, 4999}) EXPECT_TRUE(close_code_allowed(ok)) << ok;
  for (std::uint16_t bad : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) EXPECT_FALSE(close_code_allowed(bad)) << bad;
}

// Every event of the input, decoded from pieces of `step` bytes.
struct Seen {
  Decoder::Kind kind;
  Opcode opcode;
  std::string payload;
  std::optional<std::uint16_t> code;
};

std::vector<Seen> decode_all(Decoder& d, const Bytes& in, std::size_t step) {
  std::vector<Seen> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = std::min(in.size(), pos + step);
    std::size_t used = 0;
    const auto ev = d.decode(ConstByteSpan(in.data() + pos, end - pos), used);
    pos += used;
    if (ev.kind == Decoder::Kind::Error) {
      out.push_back({ev.kind, ev.opcode, d.error().text, d.error().close_code});
      return out;
    }
    if (ev.kind != Decoder::Kind::NeedMore) {
      out.push_back({ev.kind, ev.opcode, as_string(ev.payload), ev.close.code});
    } else if (pos == in.size()) {
      return out;
    }
  }
}

TEST(WebSocketDecoder, RfcExamplesAtEveryCut) {
  Bytes stream;
  auto add = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  add(bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}));              // unmasked text
  add(bytes({0x01, 0x03, 'H', 'e', 'l'}));                         // fragment 1
  add(bytes({0x89, 0x05, 'H', 'e', 'l', 'l', 'o'}));              // ping between fragments
  add(bytes({0x80, 0x02, 'l', 'o'}));                              // last fragment
  add(bytes({0x8A, 0x00}));                                        // empty pong
  add(bytes({0x82, 0x00}));                                        // empty binary message
  Bytes big = bytes({0x82, 0x7E, 0x01, 0x00});
  big.resize(4 + 256, 0xAB);
  add(big);
  add(bytes({0x88, 0x02, 0x03, 0xE8}));                            // close 1000
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(step);
    Decoder d(Role::Client, Limits{});
    const auto seen = decode_all(d, stream, step);
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0].kind, Decoder::Kind::Message);
    EXPECT_EQ(seen[0].opcode, Opcode::Text);
    EXPECT_EQ(seen[0].payload, "Hello");
    EXPECT_EQ(seen[1].kind, Decoder::Kind::Ping);
    EXPECT_EQ(seen[1].payload, "Hello");
    EXPECT_EQ(seen[2].kind, Decoder::Kind::Message);
    EXPECT_EQ(seen[2].payload, "Hello");
    EXPECT_EQ(seen[3].kind, Decoder::Kind::Pong);
    EXPECT_EQ(seen[4].kind, Decoder::Kind::Message);
    EXPECT_EQ(seen[4].opcode, Opcode::Binary);
    EXPECT_EQ(seen[4].payload, "");
    EXPECT_EQ(seen[5].payload, std::string(256, '\xAB'));
    EXPECT_EQ(seen[6].kind, Decoder::Kind::Close);
    EXPECT_EQ(seen[6].code, 1000);
  }
}

TEST(WebSocketDecoder, ServerUnmasksClientFrames) {
  Decoder d(Role::Server, Limits{});
  const Bytes masked_pong = bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  Bytes frame;
  append_frame(frame, Opcode::Binary, true, text_bytes("payload over a mask"), &kRfcMask);
  Bytes stream = masked_pong;
  stream.insert(stream.end(), frame.begin(), frame.end());
  const auto seen = decode_all(d, stream, 3);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, Decoder::Kind::Pong);
  EXPECT_EQ(seen[0].payload, "Hello");
  EXPECT_EQ(seen[1].payload, "payload over a mask");
}

TEST(WebSocketDecoder, Refusals) {
  struct Case {
    const char* name;
    Role role;
    Limits limits;
    Bytes in;
    std::uint16_t code;
    std::string text;
  };
  const Limits small{.max_message = 10, .max_frame = 6};
  Bytes too_long_message = bytes({0x02, 0x06, 1, 2, 3, 4, 5, 6, 0x80, 0x05, 1, 2, 3, 4, 5});
  const Case cases[] = {
      {"reserved bit", Role::Client, {}, bytes({0xC2, 0x00}), 1002, "reserved bits set in a frame"},
      {"unknown opcode", Role::Client, {}, bytes({0x83, 0x00}), 1002, "unknown opcode 3"},
      {"fragmented ping", Role::Client, {}, bytes({0x09, 0x00}), 1002, "fragmented control frame"},
      {"long ping", Role::Client, {}, bytes({0x89, 0x7E, 0x00, 0x7E}), 1002, "control frame of 126 bytes"},
      {"masked from server", Role::Client, {}, bytes({0x82, 0x80, 1, 2, 3, 4}), 1002,
       "masked frame from the server"},
      {"unmasked from client", Role::Server, {}, bytes({0x82, 0x00}), 1002, "unmasked frame from the client"},
      {"stray continuation", Role::Client, {}, bytes({0x80, 0x00}), 1002, "continuation frame outside a message"},
      {"data inside fragments", Role::Client, {}, bytes({0x01, 0x01, 'a', 0x82, 0x00}), 1002,
       "new data frame inside a fragmented message"},
      {"high length bit", Role::Client, {}, bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), 1002,
       "frame length with the high bit set"},
      {"frame over limit", Role::Client, small, bytes({0x82, 0x07}), 1009, "frame too long: 7 > 6"},
      {"message over limit", Role::Client, small, too_long_message, 1009, "message too long: 11 > 10"},
      {"default frame limit", Role::Client, {}, bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x10, 0, 1}), 1009,
       "frame too long: 1048577 > 1048576"},
      {"text not utf-8", Role::Client, {}, bytes({0x81, 0x02, 0xC3, 0x28}), 1007, "text message is not UTF-8"},
      {"split utf-8 is fine, bad end is not", Role::Client, {}, bytes({0x01, 0x01, 0xC3, 0x80, 0x01, 0xFF}), 1007,
       "text message is not UTF-8"},
      {"close of one byte", Role::Client, {}, bytes({0x88, 0x01, 0x03}), 1002, "close frame with a 1-byte payload"},
      {"close code 1005", Role::Client, {}, bytes({0x88, 0x02, 0x03, 0xED}), 1002, "close code 1005"},
      {"close reason not utf-8", Role::Client, {}, bytes({0x88, 0x03, 0x03, 0xE8, 0xFF}), 1007,
       "close reason is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d(c.role, c.limits);
    const auto seen = decode_all(d, c.in, c.in.size());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().kind, Decoder::Kind::Error);
    EXPECT_EQ(seen.back().payload, c.text);
    EXPECT_EQ(seen.back().code, c.code);
    // Failed stays failed.
    std::size_t used = 99;
    EXPECT_EQ(d.decode(ConstByteSpan(c.in), used).kind, Decoder::Kind::Error);
    EXPECT_EQ(used, 0u);
  }
  // The split UTF-8 case joins fragments before checking: a good pair passes.
  Decoder d(Role::Client, {});
  const auto ok = decode_all(d, bytes({0x01, 0x01, 0xC3, 0x80, 0x01, 0xA9}), 6);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].payload, "\xC3\xA9");
}

using test_support::ScriptedConn;

// The frames a client wrote, unmasked.
std::vector<Seen> client_frames(const Bytes& wire) {
  Decoder d(Role::Server, Limits{});
  return decode_all(d, wire, wire.size());
}

TEST(WebSocketConnection, AnswersPingAndCloseAndEndsOnClose) {
  auto conn = std::make_unique<ScriptedConn>(std::vector<Bytes>{
      bytes({0x89, 0x02, 'h', 'i', 0x82, 0x03, 'a'}), bytes({'b', 'c'}), bytes({0x88, 0x02, 0x03, 0xE9})});
  auto writes = conn->writes;
  Connection ws(std::move(conn), Role::Client);
  auto result = test_support::run([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> got;
    for (;;) {
      auto m = co_await ws.read_message();
      if (!m) {
        got.push_back("error " + m.error().to_string());
        co_return got;
      }
      if (m->closed) {
        got.push_back("closed " + std::to_string(m->close.code.value_or(0)));
        co_return got;
      }
      got.push_back(as_string(m->payload));
    }
  }());
  EXPECT_EQ(result, (std::vector<std::string>{"abc", "closed 1001"}));
  const auto frames = client_frames(ScriptedConn::joined(*writes));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, Decoder::Kind::Pong);
  EXPECT_EQ(frames[0].payload, "hi");
  EXPECT_EQ(frames[1].kind, Decoder::Kind::Close);
  EXPECT_EQ(frames[1].code, 1001);
  EXPECT_TRUE(ws.close_sent());
}

TEST(WebSocketConnection, EndsOfStream) {
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    std::string outcome;
    bool close_written;
  };
  const Case cases[] = {
      {"between frames", {bytes({0x82, 0x01, 'x'})}, "x|closed", false},
      {"inside a frame", {bytes({0x82, 0x05, 'x'})}, "error websocket: stream ended inside a frame", false},
      {"inside a message", {bytes({0x02, 0x01, 'x'})}, "error websocket: stream ended inside a frame", false},
      {"protocol fault", {bytes({0x83, 0x00})}, "error websocket: unknown opcode 3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_unique<ScriptedConn>(c.pieces);
    auto writes = conn->writes;
    Connection client(std::move(conn), Role::Client);
    const std::string outcome = test_support::run([&]() -> Task<std::string> {
      std::string out;
      for (;;) {
        auto m = co_await client.read_message();
        if (!m) co_return out + "error " + m.error().to_string();
        if (m->closed) co_return out + "closed";
        out += as_string(m->payload) + "|";
      }
    }());
    EXPECT_EQ(outcome, c.outcome);
    // A fault is answered with a close frame carrying its code (masked).
    const auto frames = client_frames(ScriptedConn::joined(*writes));
    if (!c.close_written) {
      EXPECT_TRUE(frames.empty());
    } else {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].kind, Decoder::Kind::Close);
      EXPECT_EQ(frames[0].code, 1002);
    }
  }
}

TEST(WebSocketConnection, ServerWritesUnmaskedClientWritesMasked) {
  for (Role role : {Role::Server, Role::Client}) {
    auto conn = std::make_unique<ScriptedConn>(std::vector<Bytes>{});
    auto writes = conn->writes;
    Connection ws(std::move(conn), role);
    test_support::run([&]() -> Task<void> {
      auto r = co_await ws.write_message(Opcode::Text, text_bytes("hey"));
      EXPECT_TRUE(r.has_value());
      r = co_await ws.close(1000, "done");
      EXPECT_TRUE(r.has_value());
      r = co_await ws.write_message(Opcode::Text, text_bytes("late"));
      EXPECT_FALSE(r.has_value());
    }());
    if (role == Role::Server) {
      EXPECT_EQ(ScriptedConn::joined(*writes), bytes({0x81, 0x03, 'h', 'e', 'y', 0x88, 0x06, 0x03, 0xE8, 'd', 'o', 'n', 'e'}));
    } else {
      const auto frames = client_frames(ScriptedConn::joined(*writes));
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[0].payload, "hey");
      EXPECT_EQ(frames[1].code, 1000);
    }
  }
}

}  // namespace
}  // namespace quarn::http::ws
