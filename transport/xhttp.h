#pragma once
// XHTTP: the upper stream travels as HTTP/2 request and response bodies on
// an HTTP/2 connection of its own over the stream below (normally TLS),
// spoken directly, without protocol negotiation in this layer.
//
// Modes:
// - stream-one: one POST carries the upload as its body and the download as
//   its response body.
// - stream-up: a GET to the session's path carries the download; one
//   streaming POST to the same path the upload.
// - packet-up (and auto): the download as above; the upload is batched into
//   numbered POSTs (<path><session>/<seq>), one in flight at a time, by an
//   uploader task fed through a bounded queue.
//
// Every request names "https://<host><path>" and, unless a Referer header
// is configured, carries a Referer with "x_padding=" and a random run of
// 'X' as padding. A failure of the HTTP/2 connection or of a background
// request (a POST answered with anything but 200) is kept in the stream's
// background slot: the first one stored is returned by every later read,
// write and flush.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.h"
#include "common/io_error.h"
#include "transport/h2_session.h"
#include "transport/transport.h"

namespace quarn::transport {

enum class XhttpMode : std::uint8_t { Auto, PacketUp, StreamUp, StreamOne };

// An inclusive range of unsigned 32-bit values.
struct XhttpRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  friend bool operator==(const XhttpRange&, const XhttpRange&) = default;
  // Uniform in [min, max] from the process's strong generator.
  std::uint32_t random() const noexcept;
};

// The settings of `xhttp-opts`.
struct XhttpConfig {
  std::string host;  // the authority of every request
  std::string path = "/";
  XhttpMode mode = XhttpMode::Auto;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased; one per name
  bool no_grpc_header = false;
  XhttpRange padding{100, 1000};              // x-padding-bytes
  XhttpRange upload_size{1000000, 1000000};   // sc-max-each-post-bytes
  XhttpRange upload_interval_ms{30, 30};      // sc-min-posts-interval-ms
};

// A request as the layer sends it: the pseudo-header values and the
// regular headers (names in lower case).
struct XhttpRequest {
  std::string method;
  std::string authority;
  std::string path;  // path and query
  H2Headers headers;

  // The headers for H2Session::open_stream (pointing into this request).
  std::vector<H2HeaderRef> refs() const;
};

class XhttpLayer;

// The validated settings, shared read-only by the layer, its connections and
// their tasks.
class XhttpSettings {
 public:
  // `suffix` follows the normalised path; `grpc` asks for the gRPC content
  // type; `content_length` sets that header. Config errors with the texts
  // "xhttp: invalid request URI: ..." and "xhttp: invalid Referer header: ...".
  TResult<XhttpRequest> build_request(std::string_view method, std::string_view suffix, bool grpc,
                                      std::optional<std::size_t> content_length) const;

  const std::string& path() const noexcept { return path_; }
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::string& authority() const noexcept { return authority_; }
  const XhttpConfig& config() const noexcept { return config_; }
  // Auto behaves as packet-up.
  XhttpMode mode() const noexcept {
    return config_.mode == XhttpMode::Auto ? XhttpMode::PacketUp : config_.mode;
  }

 private:
  friend class XhttpLayer;
  XhttpConfig config_;
  std::string path_;  // starts and ends with '/'
  std::optional<std::string> query_;
  std::string authority_;
};

class XhttpLayer final : public Transport {
 public:
  // Checks the settings: "xhttp: invalid authority `<host>`: ...",
  // "xhttp: invalid path `<path>`: ...", "xhttp: <key> minimum A exceeds
  // maximum B", "xhttp: sc-max-each-post-bytes must be greater than zero",
  // "xhttp: sc-min-posts-interval-ms must be greater than zero" (Config).
  static TResult<std::shared_ptr<const XhttpLayer>> create(XhttpConfig config);

  // Opens the HTTP/2 connection and the mode's requests; does not wait for
  // any response. HTTP/2 failures are Xhttp errors.
  Task<TResult<ConnPtr>> connect(ConnPtr lower) const override;

  const XhttpSettings& settings() const noexcept { return *settings_; }

  explicit XhttpLayer(std::shared_ptr<const XhttpSettings> settings) : settings_(std::move(settings)) {}

 private:
  std::shared_ptr<const XhttpSettings> settings_;
};

}  // namespace quarn::transport
