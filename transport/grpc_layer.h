#pragma once
// The gRPC and HTTP/2 layers: the upper stream travels as the body of one
// HTTP/2 request and its response, on an HTTP/2 connection of its own over
// the stream below (no connection is shared between tunnels).
//
// gRPC ("gun"): POST /<service>/Tun with content-type application/grpc;
// every write is one length-prefixed gRPC message whose body is a protobuf
// message with the bytes in field 1. HTTP/2: POST to the configured path at
// an authority picked at random per tunnel; bytes go unframed in DATA.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/async.h"
#include "transport/transport.h"

namespace quarn::transport {

// Windows announced on the tunnel's HTTP/2 connection.
inline constexpr std::uint32_t kTunnelH2Window = 524288;

namespace gun {

// The longest message body accepted.
inline constexpr std::uint32_t kMaxMessage = 16777216;
// Head of a message: flag, length, field tag and a varint of at most 10.
inline constexpr std::size_t kMaxHead = 16;

// Writes the protobuf varint of `v` into `out` (10 bytes); returns its length.
std::size_t encode_varint(std::uint64_t v, std::uint8_t* out) noexcept;
// Writes the head of a message carrying `payload_len` bytes into `out`
// (kMaxHead bytes); returns its length.
std::size_t encode_head(std::size_t payload_len, std::uint8_t* out) noexcept;

// Reads messages from the bytes of a response body, handing payload bytes
// out in place, without buffering a message whole.
class Decoder {
 public:
  struct Step {
    // Bytes of the input used up by this step.
    std::size_t consumed = 0;
    // Payload bytes found (a slice of the input; at most the caller's room).
    ConstByteSpan payload;
    bool failed = false;
  };
  // Consumes from `in`; payload handed out is at most `room` bytes. Call
  // again while input remains. After a failure every call fails again.
  Step step(ConstByteSpan in, std::size_t room);
  // The failure's text (an I/O error of kind InvalidData carries it).
  const std::string& error() const noexcept { return error_; }
  // Inside a message.
  bool mid_message() const noexcept { return state_ != State::Prefix || have_ > 0; }

 private:
  enum class State : std::uint8_t { Prefix, Field, Payload, Skip };
  Step fail(std::string text);

  State state_ = State::Prefix;
  std::uint8_t head_[16]{};
  std::size_t have_ = 0;
  std::uint32_t body_len_ = 0;      // L
  std::uint64_t payload_left_ = 0;  // of N
  std::uint64_t skip_left_ = 0;     // bytes after the payload
  bool failed_ = false;
  std::string error_;
};

}  // namespace gun

class GrpcLayer final : public Transport {
 public:
  GrpcLayer(std::string service_name, std::string authority)
      : service_name_(std::move(service_name)), authority_(std::move(authority)) {}
  Task<TResult<ConnPtr>> connect(ConnPtr lower) const override;
  const std::string& service_name() const noexcept { return service_name_; }
  const std::string& authority() const noexcept { return authority_; }

 private:
  std::string service_name_;
  std::string authority_;
};

class H2Layer final : public Transport {
 public:
  H2Layer(std::string path, std::vector<std::string> hosts) : path_(std::move(path)), hosts_(std::move(hosts)) {}
  Task<TResult<ConnPtr>> connect(ConnPtr lower) const override;
  const std::string& path() const noexcept { return path_; }
  const std::vector<std::string>& hosts() const noexcept { return hosts_; }

 private:
  std::string path_;
  std::vector<std::string> hosts_;
};

}  // namespace quarn::transport
