#pragma once
// IoError: the platform I/O error value. It has a kind (the operating
// system's error classes) and either an operating-system error number or a
// message of its own.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarn {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// The kind's name, as in "ConnectionRefused".
std::string_view io_error_kind_name(IoErrorKind kind) noexcept;
// The description of a kind, used when an error has neither a number nor a
// message ("connection refused").
std::string_view io_error_kind_description(IoErrorKind kind) noexcept;
IoErrorKind io_error_kind_from_errno(int code) noexcept;

class IoError {
 public:
  IoError() noexcept = default;  // kind Other, no number, no message
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit IoError(IoErrorKind kind) : kind_(kind) {}

  static IoError from_errno(int code) { return IoError(code); }
  // The error of the last failed system call.
  static IoError last_os_error();

  IoErrorKind kind() const noexcept { return kind_; }
  // The operating-system error number, or 0 when there is none.
  int raw_os_error() const noexcept { return code_; }
  bool is_os_error() const noexcept { return code_ != 0; }
  const std::string& message() const noexcept { return message_; }

  // Display text: "<system text> (os error N)" for operating-system errors,
  // otherwise the message (or the kind's description when empty).
  std::string to_string() const;
  // Debug text: Os { code: N, kind: K, message: "..." } or Custom { kind: K, error: "..." }.
  std::string debug_string() const;

  friend bool operator==(const IoError& a, const IoError& b) noexcept {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  explicit IoError(int code) : kind_(io_error_kind_from_errno(code)), code_(code) {}

  IoErrorKind kind_ = IoErrorKind::Other;
  int code_ = 0;
  std::string message_;
};

template <class T>
using IoResult = Result<T, IoError>;

inline Unexpected<IoError> io_fail(IoErrorKind kind, std::string message) {
  return {IoError(kind, std::move(message))};
}
inline Unexpected<IoError> io_fail_errno(int code) { return {IoError::from_errno(code)}; }

}  // namespace quarn
