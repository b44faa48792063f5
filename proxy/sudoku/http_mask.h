#pragma once
// The Sudoku HTTP mask: what makes a Sudoku connection look like web
// traffic. Legacy mode is one request head before the handshake on the same
// connection (adapter.cpp); WebSocket mode upgrades one connection; the split
// modes (stream and poll) carry the protocol stream over many short HTTP/1.1
// requests, each on a connection of its own:
//
//   GET  <root>/session                      -> 200, a body with "token=<t>"
//   GET  <root>/stream?token=<t>             -> the server's bytes (a long body)
//   POST <root>/api/v1/upload?token=<t>      <- what the client wrote
//   POST <root>/api/v1/upload?token=<t>&close=1  the client's end of data
//
// In poll mode both directions carry base64 lines instead of raw bytes.
// Every request carries a fresh authentication token in its query and in
// Authorization. The protocol side reads and writes one end of an in-memory
// pipe; an upload task and a download task move the bytes between the other
// end and the server until either fails or the stream is dropped.
//
// Each request is bounded by `dial-timeout-ms` (10 s when unset) up to its
// response head. Response heads are read with lines of at most 16 KiB and at
// most 64 KiB in all.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#include "common/proxy.h"
#include "common/resolver.h"
#include "transport/transport.h"

namespace quarn::http {
class BufferedConn;
}

namespace quarn::sudoku {

enum class HttpMaskMode : std::uint8_t { Legacy, Stream, Poll, Auto, WebSocket };
// Blank and case-insensitive: "", "legacy", "stream", "poll", "auto", "ws".
QResult<HttpMaskMode> parse_http_mask_mode(std::string_view text);
// "Legacy", "Stream", "Poll", "Auto", "WebSocket".
std::string_view http_mask_mode_name(HttpMaskMode mode) noexcept;
// The word of the token and of X-Sudoku-Tunnel: "legacy", "stream", "poll",
// "stream" (auto), "ws".
std::string_view http_mask_mode_word(HttpMaskMode mode) noexcept;

// The mask's authentication token: 8 bytes of send time, then 16 bytes of
// HMAC-SHA256 (key SHA-256("sudoku-httpmask-auth-v1:" || key)) over mode
// word, method, path and time, 0x00 between them; URL-safe base64, 32
// characters.
QResult<std::string> mask_auth_token(std::string_view key, std::string_view mode_word, std::string_view method,
                                     std::string_view path);
// The Host value of the mask: the host alone on the scheme's port or when
// it carries a port already; a bare IPv6 literal is bracketed.
std::string mask_host_header(std::string_view mask_host, std::uint16_t port, bool tls);
// The TLS name of the mask host: without brackets and without a port.
std::string mask_tls_name(std::string_view mask_host);

// `dial-timeout-ms`, or 10 s when unset: the bound of the handshake and of
// each mask request.
std::chrono::milliseconds mask_dial_bound();

inline constexpr std::size_t kMaskLineLimit = 16384;
inline constexpr std::size_t kMaskHeadLimit = 65536;
inline constexpr std::size_t kMaskPipeBytes = 262144;
inline constexpr std::size_t kMaskPollLineLimit = 262144;

// The body of a poll-mode download: base64 lines, carriage returns ignored
// anywhere, empty lines skipped; a line may go on in the next response.
class PollLineDecoder {
 public:
  // Appends to `out` the bytes of the lines that `data` completes. Fails
  // ("sudoku HTTP mask poll line exceeds limit", "sudoku HTTP mask poll
  // base64 failed: ...") at a line longer than kMaskPollLineLimit or not
  // strict base64; the lines before it are in `out`.
  QResult<void> feed(ConstByteSpan data, std::vector<std::uint8_t>& out);

 private:
  std::string line_;
};

// A response whose head has been read; owns its connection.
class HttpResponse {
 public:
  enum class Body : std::uint8_t { Chunked, Length, UntilClose, Done };

  // Reads the head from `conn` (the request already written).
  static Task<QResult<HttpResponse>> read(ConnPtr conn);

  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const noexcept { return status_; }
  Body body() const noexcept { return body_; }
  // Body bytes into `buf`; 0 at the end of the body.
  Task<QResult<std::size_t>> read_some(ByteSpan buf);
  // The rest of the body; longer than `limit` fails with "sudoku HTTP mask
  // response exceeds {limit} bytes".
  Task<QResult<std::vector<std::uint8_t>>> read_all(std::size_t limit);

 private:
  HttpResponse();
  struct Chunks;
  std::unique_ptr<http::BufferedConn> reader_;
  std::unique_ptr<Chunks> chunks_;
  std::uint64_t left_ = 0;
  std::uint16_t status_ = 0;
  Body body_ = Body::Done;
};

// What every request of one dial shares; read-only.
struct HttpMaskRuntime {
  std::string server;
  std::string key;  // the canonical key's text, for the tokens
  std::string host_header;
  std::string path_root;
  std::shared_ptr<const transport::Transport> tls;  // the adapter's, when the mask runs over TLS
  DialContext ctx;
  std::uint16_t port = 0;
  HttpMaskMode mode = HttpMaskMode::Stream;

  // "/{root}{base}", or the base alone.
  std::string path(std::string_view base) const;
  // TCP to the server (no Nagle), then TLS when on.
  Task<QResult<ConnPtr>> dial() const;
  // One request on a connection of its own, up to its response head.
  Task<QResult<HttpResponse>> request(std::string_view method, std::string_view target, std::string_view auth_path,
                                      ConstByteSpan body, std::optional<std::string_view> content_type) const;
};

// The split tunnel: the session request, then the two transfer tasks.
Task<QResult<ConnPtr>> open_http_mask_tunnel(std::shared_ptr<const HttpMaskRuntime> runtime);

}  // namespace quarn::sudoku
