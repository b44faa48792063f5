#pragma once
// Host-name wildcard matching for DOMAIN-WILDCARD rules, and the expression
// builders of the process-name wildcard and the regex rule types.
//
// A DOMAIN-WILDCARD pattern matches a whole host, case-insensitively, where
// every "*" stands for one or more characters other than "." and every other
// character stands for itself. The pattern is analysed once into the cheapest
// equivalent matcher: a one-label suffix test, a segment walk, or a compiled
// expression guarded by a literal pre-check.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/short_str.h"

namespace re2 {
class RE2;
}

namespace quarn {

// Three-way answer of the ASCII fast paths: Undecided means a non-ASCII host
// byte was met where a match was needed, and the Unicode path must decide.
enum class WildcardAnswer : std::uint8_t { Match, NoMatch, Undecided };

// The pattern split at every "*" (n stars give n + 1 segments, ASCII only).
class GlobMatcher {
 public:
  explicit GlobMatcher(std::vector<std::string> segments) : segments_(std::move(segments)) {}
  const std::vector<std::string>& segments() const noexcept { return segments_; }

  WildcardAnswer matches_ascii(std::string_view host) const noexcept;
  bool matches_unicode_host(std::string_view host) const noexcept;

 private:
  std::vector<std::string> segments_;
};

struct WildcardRegex {
  ShortStr literal;  // longest star-free chunk, ASCII-lower-cased; may be empty
  std::shared_ptr<const re2::RE2> regex;
};
struct WildcardSuffix {
  ShortStr suffix;  // the pattern without its leading "*."
};

using WildcardMatcherKind = std::variant<WildcardRegex, WildcardSuffix, GlobMatcher>;

// Shared, immutable handle to one matcher kind; copies share the matcher.
class DomainWildcardMatcher {
 public:
  explicit DomainWildcardMatcher(WildcardMatcherKind kind)
      : kind_(std::make_shared<const WildcardMatcherKind>(std::move(kind))) {}

  // Picks the kind for the pattern; fails only when the expression form does
  // not compile ("invalid DOMAIN-WILDCARD pattern '{}': {}").
  static Result<DomainWildcardMatcher, std::string> from_pattern(std::string_view pattern);

  // The host is tested unchanged; an empty host never matches.
  bool matches(std::string_view host) const noexcept;
  const WildcardMatcherKind& kind() const noexcept { return *kind_; }

 private:
  std::shared_ptr<const WildcardMatcherKind> kind_;
};

// The expression form of a DOMAIN-WILDCARD pattern.
Result<WildcardMatcherKind, std::string> compile_regex_matcher(std::string_view pattern);

WildcardAnswer single_label_suffix_matches_ascii(std::string_view host, std::string_view suffix) noexcept;
bool single_label_suffix_matches_unicode(std::string_view host, std::string_view suffix) noexcept;

// Whether the text begins with the ASCII literal (ASCII case-insensitive; the
// Kelvin sign stands for k and the long s for s); the byte position where the
// literal ends in the text.
std::optional<std::size_t> unicode_literal_prefix_end(std::string_view text, std::string_view literal) noexcept;

bool contains_ascii_case_insensitive(std::string_view haystack, std::string_view needle) noexcept;

// "^(?i:" + translation + ")$" where "*" is any run, "?" one character and
// every other character is literal.
std::string process_wildcard_expression(std::string_view pattern);

// Compiles an expression; the error is the engine's message.
Result<std::shared_ptr<const re2::RE2>, std::string> compile_rule_regex(std::string_view expression,
                                                                       bool case_insensitive = false);

// The expression with every metacharacter escaped.
std::string regex_escape(std::string_view text);

}  // namespace quarn
