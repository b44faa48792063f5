#pragma once
// HTTP/1 message heads: parsing (request heads for servers, response heads
// for clients) under limits, the header map, reason phrases, body framing
// and serialisation. Pure functions over byte buffers: nothing here touches a
// socket, so every parser can be fed arbitrary input. The chunked coding is
// in http/chunked.h, the buffered stream the readers use in
// http/buffered_conn.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "http/chunked.h"

namespace quarn::http {

// Limits of a request head read by the proxy server.
inline constexpr std::size_t kMaxRequestHeadBytes = 8192;
inline constexpr std::size_t kMaxRequestHeaders = 64;
// Limits of a response head read from a destination.
inline constexpr std::size_t kMaxResponseHeadBytes = 65536;
inline constexpr std::size_t kMaxResponseHeaders = 64;

enum class Version : std::uint8_t { Http10, Http11 };
std::string_view version_text(Version v) noexcept;  // "HTTP/1.0", "HTTP/1.1"

// Header fields of one message in arrival order. Names are stored lower
// case; values are the received bytes without surrounding blanks.
class HeaderMap {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void append(std::string_view name, std::string_view value);
  // Removes every field of the name, then appends one with the value.
  void set(std::string_view name, std::string_view value);
  // Removes every field of the name; returns how many were removed.
  std::size_t remove(std::string_view name);
  bool contains(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // The first value of the name, if any.
  std::optional<std::string_view> first(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> all(std::string_view name) const;

  const std::vector<Field>& fields() const noexcept { return fields_; }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Request target split into its parts; absent parts are empty and flagged.
struct Target {
  std::string raw;
  bool has_scheme = false;
  std::string scheme;
  bool has_authority = false;
  std::string authority;
  // Path and query as received ("" when the target carried none).
  std::string path_and_query;
};

struct RequestHead {
  std::string method;
  Target target;
  Version version = Version::Http11;
  HeaderMap headers;
};

struct ResponseHead {
  Version version = Version::Http11;
  std::uint16_t status = 0;
  std::string reason;
  HeaderMap headers;
};

enum class ParseStatus : std::uint8_t { Complete, Partial, Invalid, TooManyHeaders };

// What made a head Invalid, for readers that word their own errors.
enum class ParseError : std::uint8_t {
  None,
  BadStartLine,   // a request line or an empty status line
  BadVersion,     // the status line does not start with an accepted version
  MissingStatus,  // the version ends the status line
  BadToken,       // no space after the version
  BadStatus,      // not three digits (then a space or the end), or below the minimum
  BadReason,      // control bytes in the reason phrase
  BadFieldName,
  BadFieldValue,
  MissingColon,
  Folding,        // an obsolete continuation line
  BareCr,         // a CR inside a line
  BareLf,         // a line ended by LF alone where CR LF is required
  LineTooLong,
};

inline constexpr std::size_t kNoStartLine = SIZE_MAX;

struct ParseOutcome {
  ParseStatus status = ParseStatus::Partial;
  // Bytes of the head, its blank line included (for Complete).
  std::size_t consumed = 0;
  // For Invalid.
  ParseError error = ParseError::None;
  // Bytes of the start line without its line end; kNoStartLine until its
  // line end has arrived.
  std::size_t start_line = kNoStartLine;
};

// How lines end.
enum class LineEnd : std::uint8_t {
  CrlfOrLf,    // LF, with or without a CR before it
  Crlf,        // CR LF only; a lone LF is an ordinary byte of the line
  CrlfStrict,  // CR LF only; a lone LF is an error (BareLf)
};

// How header lines are read.
enum class FieldSyntax : std::uint8_t {
  Checked,   // token names, values free of control bytes, no folding
  Lenient,   // any line with a colon; name and value trimmed of blanks
  Tolerant,  // as Lenient, and lines without a colon are skipped
};

// How a response's status line is read.
enum class StatusSyntax : std::uint8_t {
  Checked,  // "HTTP/1.x" SP 3DIGIT [SP reason]: status, version and reason set
  Raw,      // only located (ParseOutcome::start_line); the reader interprets
            // it, see split_status_line
};

// The rules of one response reader. The defaults are the strict reading the
// proxy inbound applies to destinations.
struct ResponseRules {
  std::size_t max_headers = kMaxResponseHeaders;
  // The longest line, its line end included.
  std::size_t max_line = SIZE_MAX;
  LineEnd line_end = LineEnd::CrlfOrLf;
  FieldSyntax fields = FieldSyntax::Checked;
  StatusSyntax status_line = StatusSyntax::Checked;
  // Checked status lines: any "HTTP/1.<digit>" is taken (as HTTP/1.1), not
  // just 1.0 and 1.1.
  bool any_minor_version = false;
  // Checked status lines: the lowest status code taken.
  std::uint16_t min_status = 100;
};

// Parses a request head at the start of `in`. Accepts CRLF or bare LF line
// ends and skips empty lines before the request line. At most `max_headers`
// fields are taken.
ParseOutcome parse_request_head(std::string_view in, RequestHead& out,
                                std::size_t max_headers = kMaxRequestHeaders);
// Parses a response head at the start of `in` by `rules`. A start that
// cannot become a status line is Invalid before its line has ended.
ParseOutcome parse_response_head(std::string_view in, ResponseHead& out, const ResponseRules& rules);
ParseOutcome parse_response_head(std::string_view in, ResponseHead& out,
                                 std::size_t max_headers = kMaxResponseHeaders);

// A status line cut at its first two spaces: "HTTP/1.1 200 OK" gives
// {"HTTP/1.1", "200", "OK"}; missing parts are empty.
struct StatusLineParts {
  std::string_view version;
  std::string_view code;
  std::string_view reason;
};
StatusLineParts split_status_line(std::string_view line) noexcept;

// The first two tokens of a status line separated by runs of blanks (space,
// tab, CR, LF, FF, VT), for readers that take the version and the status as
// they come: "HTTP/1.1  200 OK" gives {"HTTP/1.1", "200"}; missing tokens
// are empty.
struct StatusTokens {
  std::string_view version;
  std::string_view code;
};
StatusTokens status_line_tokens(std::string_view line) noexcept;

// Whether a Connection header lists `token` (ASCII case ignored).
bool connection_has(const HeaderMap& headers, std::string_view token);
// The non-empty elements of the comma-separated list field `name` over all
// its values, trimmed, in order.
std::vector<std::string_view> list_items(const HeaderMap& headers, std::string_view name);

// Splits a request target: "*", origin form ("/p?q"), absolute form
// ("scheme://authority/p?q") or authority form ("host:port"). False when it
// fits none of them.
bool parse_target(std::string_view raw, Target& out);

// True when every byte is a tab or in 0x20..0x7E.
bool is_visible_ascii(std::string_view s) noexcept;

// The reason phrase of a status code ("" for unknown codes).
std::string_view reason_phrase(std::uint16_t status) noexcept;

// The framing of a message body.
struct BodyFraming {
  enum class Kind : std::uint8_t { None, Length, Chunked, UntilClose } kind = Kind::None;
  std::uint64_t length = 0;
};

// How the body of a request is delimited: Transfer-Encoding ending in
// chunked wins over Content-Length; none of them means no body. Nothing
// when the framing headers are unusable (a coding other than chunked last,
// a bad or conflicting length).
std::optional<BodyFraming> request_body_framing(const HeaderMap& headers);
// Why framing headers are unusable, for readers that word their own errors.
struct FramingFault {
  enum class Kind : std::uint8_t {
    None,
    BadLength,       // a Content-Length element that is no decimal number, or differs from another
    LengthOverflow,  // a Content-Length of decimal digits beyond 2^64 - 1
  } kind = Kind::None;
  std::string_view value;  // the Content-Length element at fault
};

// How the body of a response to `method` with `status` is delimited: none
// for HEAD, 1xx, 204, 304 and a successful CONNECT; Transfer-Encoding ending
// in chunked wins over Content-Length, another last coding reads until the
// close, as does a response without either. Nothing when Content-Length is
// unusable; `fault`, when given, then says why.
std::optional<BodyFraming> response_body_framing(std::string_view method, std::uint16_t status,
                                                 const HeaderMap& headers, FramingFault* fault = nullptr);

// Serialises a response head: status line in `version`, then the fields
// with lower-case names, then the blank line.
std::string serialize_response_head(Version version, std::uint16_t status, std::string_view reason,
                                    const HeaderMap& headers);
// Serialises a request head with the given target text.
std::string serialize_request_head(std::string_view method, std::string_view target, Version version,
                                   const HeaderMap& headers);

}  // namespace quarn::http
