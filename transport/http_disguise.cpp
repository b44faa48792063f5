#include "transport/http_disguise.h"

#include <fmt/format.h>

#include "common/random.h"
#include "common/text.h"
#include "http/buffered_conn.h"

namespace quarn::transport {

namespace {

template <class T>
const T& pick(const std::vector<T>& items) {
  return items[static_cast<std::size_t>(random_between(0, items.size() - 1))];
}

std::string parse_error_text(const http::HeadReadOutcome& outcome) {
  if (outcome.result == http::HeadRead::TooManyHeaders) return "too many headers";
  switch (outcome.parse.error) {
    case http::ParseError::BadVersion: return "invalid HTTP version";
    case http::ParseError::BadStatus:
    case http::ParseError::MissingStatus: return "invalid status code";
    case http::ParseError::BadFieldName: return "invalid header name";
    case http::ParseError::BadFieldValue: return "invalid header value";
    default: return "invalid response head";
  }
}

class HttpStream final : public ProxyConn {
 public:
  HttpStream(ConnPtr lower, std::shared_ptr<const HttpConfig> config)
      : inner_(std::move(lower), kHttpDisguiseMaxHead + 1024, 512), config_(std::move(config)) {}

  Task<IoResult<std::size_t>> poll_read(ByteSpan out) override {
    if (!head_done_) {
      http::ResponseHead head;
      http::ResponseRules rules;
      rules.any_minor_version = true;
      const auto outcome = co_await http::read_response_head(inner_, head, rules);
      switch (outcome.result) {
        case http::HeadRead::Complete:
          // The buffer has room past the limit for what follows the head;
          // the head itself is held to the limit.
          if (outcome.parse.consumed > kHttpDisguiseMaxHead) {
            co_return io_fail(IoErrorKind::InvalidData, "http transport headers exceed 8192 bytes");
          }
          break;
        case http::HeadRead::Failed:
          co_return unexpected(outcome.io);
        case http::HeadRead::Closed:
        case http::HeadRead::Truncated:
          co_return io_fail(IoErrorKind::UnexpectedEof, "http transport response headers");
        case http::HeadRead::TooLarge:
          co_return io_fail(IoErrorKind::InvalidData, "http transport headers exceed 8192 bytes");
        default:
          co_return io_fail(IoErrorKind::InvalidData, "http transport response: " + parse_error_text(outcome));
      }
      head_done_ = true;
    }
    co_return co_await inner_.poll_read(out);
  }

  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    if (data.empty()) co_return std::size_t{0};
    if (sent_) co_return co_await inner_.poll_write(data);
    if (broken_) co_return io_fail(IoErrorKind::BrokenPipe, "http transport handshake");
    std::string request = build_disguise_head(*config_, data.size());
    request.append(reinterpret_cast<const char*>(data.data()), data.size());
    config_.reset();
    broken_ = true;
    auto r = co_await write_all(inner_, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(request.data()),
                                                      request.size()));
    if (!r) {
      if (r.error().kind() == IoErrorKind::WriteZero) {
        co_return io_fail(IoErrorKind::WriteZero, "http transport handshake");
      }
      co_return unexpected(std::move(r).error());
    }
    broken_ = false;
    sent_ = true;
    co_return data.size();
  }

  Task<IoResult<void>> poll_flush() override { return inner_.poll_flush(); }
  Task<IoResult<void>> poll_shutdown() override { return inner_.poll_shutdown(); }

 private:
  http::BufferedConn inner_;
  std::shared_ptr<const HttpConfig> config_;
  bool head_done_ = false;
  bool sent_ = false;
  bool broken_ = false;
};

}  // namespace

std::string build_disguise_head(const HttpConfig& config, std::size_t body_len) {
  const std::string path = config.paths.empty() ? std::string("/") : pick(config.paths);
  std::string host = config.host;
  for (const auto& [name, values] : config.headers) {
    if (ascii_iequals(name, "host")) {
      if (!values.empty()) host = pick(values);
      break;
    }
  }
  std::string out;
  out.reserve(512 + body_len);
  out += fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", config.method, path, host);
  bool user_agent = false;
  for (const auto& [name, values] : config.headers) {
    if (ascii_iequals(name, "host") || ascii_iequals(name, "content-length")) continue;
    if (ascii_iequals(name, "user-agent")) user_agent = true;
    if (values.empty()) continue;
    out += name;
    out += ": ";
    out += pick(values);
    out += "\r\n";
  }
  if (!user_agent) out += "User-Agent: Go-http-client/1.1\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", body_len);
  return out;
}

Task<TResult<ConnPtr>> HttpLayer::connect(ConnPtr lower) const {
  co_return ConnPtr(std::make_unique<HttpStream>(std::move(lower), config_));
}

}  // namespace quarn::transport
