#pragma once
// The error value of every codec operation: a kind plus the byte offset (or
// number) it concerns. Small and allocation-free; the text is built on demand.

#include <cstdint>
#include <string>

namespace quarn::dns {

enum class ErrorKind : std::uint8_t {
  // Decoding.
  Truncated,          // "dns message truncated at offset {offset}"
  PointerOutOfRange,  // "compression pointer at offset {offset} points past the end of the message"
  PointerLoop,        // "compression pointer loop at offset {offset}"
  BadLabelType,       // "unsupported label type at offset {offset}"
  LabelTooLong,       // "label longer than 63 bytes at offset {offset}"
  NameTooLong,        // "name longer than 255 bytes at offset {offset}"
  RdataLength,        // "record data length mismatch at offset {offset}"
  TooManyRecords,     // "record counts exceed what a message of {offset} bytes can hold"
  BadOpt,             // "malformed OPT record at offset {offset}"
  BadSvcParam,        // "malformed SVCB parameter at offset {offset}"
  BadRdata,           // "malformed record data at offset {offset}"
  // Names given as text.
  EmptyLabel,         // "empty label in name"
  BadEscape,          // "invalid escape in name"
  // Encoding.
  MessageTooLarge,    // "dns message larger than {offset} bytes"
  RdataTooLarge,      // "record data longer than 65535 bytes"
  TypeMismatch,       // "record data does not fit record type {offset}"
  RcodeNeedsEdns,     // "response code {offset} needs an EDNS record"
  InvalidValue,       // "invalid value: {what}" (see `InvalidWhat`)
};

// What an InvalidValue error is about (kept in `offset`).
enum class InvalidWhat : std::uint8_t {
  TxtString,        // a TXT character string longer than 255 bytes
  AlpnId,           // an ALPN identifier empty or longer than 255 bytes
  SvcParamValue,    // an SVCB parameter value longer than 65535 bytes
  EdnsOption,       // an EDNS option longer than 65535 bytes
  ClientSubnet,     // an address family or prefix length that do not agree
  SvcParamOrder,    // SVCB parameters not in strictly increasing key order
  Count,            // more than 65535 entries in one section
};

struct Error {
  ErrorKind kind = ErrorKind::Truncated;
  std::uint32_t offset = 0;

  std::string to_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

inline Error make_error(ErrorKind kind, std::size_t offset = 0) noexcept {
  return Error{kind, static_cast<std::uint32_t>(offset)};
}

}  // namespace quarn::dns
