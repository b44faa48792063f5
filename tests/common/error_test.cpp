#include <gtest/gtest.h>

#include <cerrno>

#include "common/error.h"
#include "common/text.h"

namespace quarn {
namespace {

struct DisplayCase {
  QuarnError error;
  std::string display;
  std::string debug;
};

TEST(QuarnError, DisplayAndDebugTexts) {
  const DisplayCase cases[] = {
      {QuarnError::io(IoError(IoErrorKind::InvalidInput, "bad")), "IO error: bad",
       "Io(Custom { kind: InvalidInput, error: \"bad\" })"},
      {QuarnError::config("x"), "Config error: x", "Config(\"x\")"},
      {QuarnError::dns("no answer"), "DNS error: no answer", "Dns(\"no answer\")"},
      {QuarnError::proxy("rejected"), "Proxy error: rejected", "Proxy(\"rejected\")"},
      {QuarnError::not_supported("DIRECT: connect_udp_over not supported"),
       "Not supported: DIRECT: connect_udp_over not supported",
       "NotSupported(\"DIRECT: connect_udp_over not supported\")"},
      {QuarnError::proxy_auth_failed(), "proxy authentication failed", "ProxyAuthFailed"},
      {QuarnError::http_connect_failed(407), "HTTP CONNECT failed with status 407", "HttpConnectFailed(407)"},
      {QuarnError::socks5_connect_failed(1), "SOCKS5 connect failed with reply code 0x01", "Socks5ConnectFailed(1)"},
      {QuarnError::socks5_connect_failed(5), "SOCKS5 connect failed with reply code 0x05", "Socks5ConnectFailed(5)"},
      {QuarnError::socks5_connect_failed(255), "SOCKS5 connect failed with reply code 0xff",
       "Socks5ConnectFailed(255)"},
      {QuarnError::no_acceptable_method(), "SOCKS5: no acceptable authentication method", "NoAcceptableMethod"},
      {QuarnError::no_proxy_available(), "no proxy available", "NoProxyAvailable"},
      {QuarnError::relay_hop_failed(1, QuarnError::proxy("down")), "relay chain failed at hop 1: Proxy error: down",
       "RelayHopFailed { hop: 1, source: Proxy(\"down\") }"},
      {QuarnError::udp_not_supported(), "UDP not supported by this relay chain", "UdpNotSupported"},
      {QuarnError::other("x"), "x", "Other(\"x\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(QuarnError, TagOrderIsFixed) {
  EXPECT_EQ(int(QuarnError::config("").kind()), 1);
  EXPECT_EQ(int(QuarnError::relay_hop_failed(0, QuarnError::other("")).kind()), 10);
  EXPECT_EQ(int(QuarnError::other("").kind()), 12);
}

TEST(QuarnError, NestedRelayHopsAndSourceChain) {
  auto inner = QuarnError::relay_hop_failed(0, QuarnError::io(IoError::from_errno(ECONNREFUSED)));
  auto outer = QuarnError::relay_hop_failed(2, inner);
  std::string refused = IoError::from_errno(ECONNREFUSED).to_string();
  EXPECT_EQ(outer.to_string(),
            "relay chain failed at hop 2: relay chain failed at hop 0: IO error: " + refused);
  auto chain = outer.source_chain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "relay chain failed at hop 0: IO error: " + refused);
  EXPECT_EQ(chain[1], "IO error: " + refused);
  EXPECT_EQ(chain[2], refused);
  EXPECT_TRUE(QuarnError::config("x").source_chain().empty());
}

TEST(IoError, KindsAndTexts) {
  auto e = IoError::from_errno(ECONNREFUSED);
  EXPECT_EQ(e.kind(), IoErrorKind::ConnectionRefused);
  EXPECT_EQ(e.raw_os_error(), ECONNREFUSED);
  EXPECT_EQ(e.to_string(), "Connection refused (os error " + std::to_string(ECONNREFUSED) + ")");
  EXPECT_EQ(IoError(IoErrorKind::InvalidInput, "no addresses").to_string(), "no addresses");
  EXPECT_EQ(IoError(IoErrorKind::TimedOut).to_string(), "timed out");
  EXPECT_EQ(IoError::from_errno(EAGAIN).kind(), IoErrorKind::WouldBlock);
  EXPECT_EQ(IoError::from_errno(EINPROGRESS).kind(), IoErrorKind::Other);
}

TEST(ErrorReport, CausesAreIndentedAndNumbered) {
  EXPECT_EQ(format_error_report(ChainError("boom")), "Error: boom");
  EXPECT_EQ(format_error_report(ChainError("inner").context("read config")),
            "Error: read config\n\nCaused by:\n    inner");
  EXPECT_EQ(format_error_report(ChainError("root").context("middle").context("top")),
            "Error: top\n\nCaused by:\n    0: middle\n    1: root");
  auto q = QuarnError::relay_hop_failed(1, QuarnError::proxy("down")).to_chain().context("dial");
  EXPECT_EQ(format_error_report(q),
            "Error: dial\n\nCaused by:\n    0: relay chain failed at hop 1: Proxy error: down\n    1: Proxy error: down");
  EXPECT_EQ(ChainError("root").context("top").to_string_alternate(), "top: root");
}

}  // namespace
}  // namespace quarn
