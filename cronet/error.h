#pragma once
// The Cronet binding's own error type and the response record a stream
// hands to the tunnel opener.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::cronet {

class CronetError {
 public:
  enum class Kind : std::uint8_t {
    Config,
    EngineStart,
    Null,
    StreamStart,
    Net,
    Canceled,
    NoResponse,
    CallbackClosed,
    RealityRegistration,
    RouteExhausted,
  };

  // The error of a channel that closed without a value (what async
  // frameworks put in a completion that carries no result).
  CronetError() : CronetError(Kind::CallbackClosed, {}, 0) {}

  static CronetError config(std::string text) { return {Kind::Config, std::move(text), 0}; }
  static CronetError engine_start(std::int32_t result) { return {Kind::EngineStart, {}, result}; }
  static CronetError null(std::string object) { return {Kind::Null, std::move(object), 0}; }
  static CronetError stream_start(std::int32_t result) { return {Kind::StreamStart, {}, result}; }
  static CronetError net(std::int32_t net_error) { return {Kind::Net, {}, net_error}; }
  static CronetError canceled() { return {Kind::Canceled, {}, 0}; }
  static CronetError no_response() { return {Kind::NoResponse, {}, 0}; }
  static CronetError callback_closed() { return {Kind::CallbackClosed, {}, 0}; }
  static CronetError reality_registration(std::string authority) {
    return {Kind::RealityRegistration, std::move(authority), 0};
  }
  static CronetError route_exhausted() { return {Kind::RouteExhausted, {}, 0}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::int32_t code() const noexcept { return code_; }

  // "Cronet request failed with net error -352" and the like.
  std::string display() const;
  // The variant name and its payload: Net(-352), Config("..."), Canceled.
  std::string debug() const;

  friend bool operator==(const CronetError&, const CronetError&) = default;

 private:
  CronetError(Kind kind, std::string text, std::int32_t code) : kind_(kind), text_(std::move(text)), code_(code) {}
  Kind kind_;
  std::string text_;
  std::int32_t code_;
};

// The response headers of a stream, in Cronet's order, and the negotiated
// protocol ("" when Cronet names none).
struct Response {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string protocol;

  // The first header of that name, compared without regard to ASCII case.
  const std::string* header(std::string_view name) const;
};

// A C text as UTF-8: NULL gives "", invalid sequences become U+FFFD.
std::string c_string_lossy(const char* text);

// Chromium's name of a net error, "UNKNOWN_NET_ERROR" for codes the binding
// does not know.
std::string_view net_error_name(int net_error) noexcept;

}  // namespace quarn::cronet
