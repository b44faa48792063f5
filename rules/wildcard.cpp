/*
 * Turns a wildcard pattern into a matcher once, then tests hosts against it without parsing the
 * pattern again. Building chooses between a one-label suffix, a list of literal segments and a
 * compiled RE2 expression. The first two run in two stages: a byte comparison answers ordinary
 * hosts, and only when it meets a non-ASCII host byte at a mismatch does a second walk by code
 * point decide. The expression form is preceded by a cheap substring test that can rule a host
 * out. Separately, process wildcards are translated to expression text only, which the caller has
 * to compile.
 */
#include "rules/wildcard.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/unicode.h"
#include "common/text.h"

namespace quarn {

namespace {

// The two non-ASCII code points whose simple case folding is an ASCII letter. RE2 folds them the
// same way under (?i), so accepting them here keeps the hand-written walks in step with the
// expression form.
constexpr char32_t kKelvin = 0x212A;
constexpr char32_t kLongS = 0x17F;

inline unsigned char fold(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
inline bool is_ascii_byte(unsigned char c) noexcept { return c < 0x80; }

// Decodes the code point at text[i]; a byte that does not start a well-formed
// sequence counts as one code point of its own (never ASCII, never special).
std::size_t next_cp(std::string_view text, std::size_t i, char32_t& cp) noexcept {
  const std::size_t n = decode_utf8(text, i, cp);
  if (n != 0) return n;
  // The marker lies above the last Unicode code point, so it equals neither a dot nor a literal
  // character. Returning 1 guarantees that loops over the text advance.
  cp = 0xFFFFFFFF;
  return 1;
}

// Byte position where the code point ending at `end` starts.
std::size_t prev_cp_start(std::string_view text, std::size_t end) noexcept {
  // Needs end > 0. Steps back over at most three continuation bytes, the longest tail UTF-8
  // allows, then decodes forward to confirm that the sequence ends exactly at `end`. For the bytes
  // E2 84 AA and end 3 the result is 0; a stray continuation byte fails the check and is taken
  // alone.
  std::size_t start = end - 1;
  std::size_t back = 0;
  while (start > 0 && back < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
    ++back;
  }
  char32_t cp;
  if (next_cp(text, start, cp) == end - start) return start;
  return end - 1;
}

// Result of comparing bytes: equal, or the first differing host byte.
WildcardAnswer differ_at(unsigned char host_byte) noexcept {
  // A differing ASCII byte is final, because no folding can make it equal. A non-ASCII byte may
  // begin or end a Kelvin sign or long s, which takes more bytes than the letter it stands for, so
  // byte positions can no longer be trusted.
  return is_ascii_byte(host_byte) ? WildcardAnswer::NoMatch : WildcardAnswer::Undecided;
}

// Compares host[at..at+seg.size()) with seg; Match when equal.
WildcardAnswer compare_at(std::string_view host, std::size_t at, std::string_view seg) noexcept {
  // The caller must have checked that at + seg.size() does not pass the end of the host.
  for (std::size_t i = 0; i < seg.size(); ++i) {
    const auto h = static_cast<unsigned char>(host[at + i]);
    if (fold(h) != fold(static_cast<unsigned char>(seg[i]))) return differ_at(h);
  }
  return WildcardAnswer::Match;
}

bool has_dot(std::string_view s) noexcept { return s.find('.') != std::string_view::npos; }

}  // namespace

std::optional<std::size_t> unicode_literal_prefix_end(std::string_view text, std::string_view literal) noexcept {
  std::size_t pos = 0;
  for (unsigned char c : literal) {
    if (pos >= text.size()) return std::nullopt;
    char32_t t;
    const std::size_t len = next_cp(text, pos, t);
    const unsigned char lc = fold(c);
    if (t < 0x80) {
      if (fold(static_cast<unsigned char>(t)) != lc) return std::nullopt;
    } else if (!((lc == 'k' && t == kKelvin) || (lc == 's' && t == kLongS))) {
      return std::nullopt;
    }
    // Advances by the encoded length, so the result can exceed the literal's size: the literal "k"
    // against a Kelvin sign ends at 3.
    pos += len;
  }
  return pos;
}

bool contains_ascii_case_insensitive(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.empty()) return true;
  if (haystack.size() < needle.size()) return false;
  for (std::size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    std::size_t i = 0;
    while (i < needle.size() &&
           fold(static_cast<unsigned char>(haystack[start + i])) == fold(static_cast<unsigned char>(needle[i])))
      ++i;
    if (i == needle.size()) return true;
  }
  return false;
}

WildcardAnswer single_label_suffix_matches_ascii(std::string_view h, std::string_view s) noexcept {
  const std::size_t n = h.size(), m = s.size();
  if (n < m) return WildcardAnswer::NoMatch;
  // Compares from the end, so that a differing ASCII byte is met while both sides are still
  // aligned. With "a.example.com" and "example.com", 11 bytes agree and 2 remain: the dot and the
  // label "a".
  for (std::size_t i = 0; i < m; ++i) {
    const auto hb = static_cast<unsigned char>(h[n - 1 - i]);
    if (fold(hb) != fold(static_cast<unsigned char>(s[m - 1 - i]))) return differ_at(hb);
  }
  // At least one label byte and the dot must precede the suffix; this also keeps the index and
  // length below from wrapping around.
  if (n - m <= 1) return WildcardAnswer::NoMatch;
  if (h[n - m - 1] != '.') return WildcardAnswer::NoMatch;
  if (has_dot(h.substr(0, n - m - 1))) return WildcardAnswer::NoMatch;
  return WildcardAnswer::Match;
}

bool single_label_suffix_matches_unicode(std::string_view h, std::string_view s) noexcept {
  std::size_t pos = h.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (pos == 0) return false;
    // One code point is stepped back for each literal byte, since the pattern is ASCII. The
    // forward comparison then has to end exactly at the end of the host.
    pos = prev_cp_start(h, pos);
  }
  const auto end = unicode_literal_prefix_end(h.substr(pos), s);
  if (!end || pos + *end != h.size()) return false;
  if (pos < 2 || h[pos - 1] != '.') return false;
  return !has_dot(h.substr(0, pos - 1));
}

WildcardAnswer GlobMatcher::matches_ascii(std::string_view h) const noexcept {
  const auto& segs = segments_;
  if (segs.empty()) return WildcardAnswer::NoMatch;
  if (segs.size() == 1) {
    const std::string_view s0 = segs[0];
    const std::size_t len = std::min(s0.size(), h.size());
    for (std::size_t i = 0; i < len; ++i) {
      const auto hb = static_cast<unsigned char>(h[i]);
      if (fold(hb) != fold(static_cast<unsigned char>(s0[i]))) return differ_at(hb);
    }
    return s0.size() == h.size() ? WildcardAnswer::Match : WildcardAnswer::NoMatch;
  }
  // First segment: a prefix.
  const std::string_view s0 = segs.front();
  {
    const std::size_t len = std::min(s0.size(), h.size());
    for (std::size_t i = 0; i < len; ++i) {
      const auto hb = static_cast<unsigned char>(h[i]);
      if (fold(hb) != fold(static_cast<unsigned char>(s0[i]))) return differ_at(hb);
    }
    if (h.size() < s0.size()) return WildcardAnswer::NoMatch;
  }
  // `e` is the end of the host bytes matched so far; the next star starts there.
  std::size_t e = s0.size();
  // Middle segments: leftmost occurrence after at least one consumed byte.
  for (std::size_t k = 1; k + 1 < segs.size(); ++k) {
    const std::string_view seg = segs[k];
    const std::size_t L = seg.size();
    // For "a*b*c" and "axxbyc", e starts at 1, "b" is found at j = 3 and e becomes 4. Taking the
    // leftmost occurrence loses nothing: a star reaching a later one would cover the same dot-free
    // bytes, which the next star can take instead.
    for (std::size_t j = e + 1;; ++j) {
      if (j + L > h.size()) return WildcardAnswer::NoMatch;
      // h[j - 1] is the byte the star has just taken in. The length test above comes first and
      // keeps this index in range.
      if (h[j - 1] == '.') return WildcardAnswer::NoMatch;
      const WildcardAnswer a = compare_at(h, j, seg);
      if (a == WildcardAnswer::Match) {
        e = j + L;
        break;
      }
      if (a == WildcardAnswer::Undecided) return a;
    }
  }
  // Last segment: a suffix.
  const std::string_view sk = segs.back();
  if (h.size() < sk.size()) return WildcardAnswer::NoMatch;
  for (std::size_t i = 0; i < sk.size(); ++i) {
    const auto hb = static_cast<unsigned char>(h[h.size() - 1 - i]);
    if (fold(hb) != fold(static_cast<unsigned char>(sk[sk.size() - 1 - i]))) return differ_at(hb);
  }
  const std::size_t gap_end = h.size() - sk.size();
  // The last star needs at least one byte, and the suffix may not overlap what is already matched:
  // "ab*b" rejects "ab" because e is 2 and gap_end is 1.
  if (e >= gap_end) return WildcardAnswer::NoMatch;
  if (has_dot(h.substr(e, gap_end - e))) return WildcardAnswer::NoMatch;
  return WildcardAnswer::Match;
}

bool GlobMatcher::matches_unicode_host(std::string_view h) const noexcept {
  const auto& segs = segments_;
  if (segs.empty()) return false;
  if (segs.size() == 1) {
    const auto end = unicode_literal_prefix_end(h, segs[0]);
    return end && *end == h.size();
  }
  const auto first = unicode_literal_prefix_end(h, segs.front());
  if (!first) return false;
  std::size_t p = *first;
  for (std::size_t k = 1; k + 1 < segs.size(); ++k) {
    const std::string_view seg = segs[k];
    // The star takes one whole code point before each attempt, so it is never empty and never
    // splits a character.
    for (;;) {
      if (p >= h.size()) return false;
      char32_t cp;
      const std::size_t len = next_cp(h, p, cp);
      if (cp == '.') return false;
      p += len;
      if (const auto end = unicode_literal_prefix_end(h.substr(p), seg)) {
        p += *end;
        break;
      }
    }
  }
  const std::string_view sk = segs.back();
  std::size_t t = h.size();
  for (std::size_t i = 0; i < sk.size(); ++i) {
    if (t == 0) return false;
    t = prev_cp_start(h, t);
  }
  const auto end = unicode_literal_prefix_end(h.substr(t), sk);
  if (!end || t + *end != h.size()) return false;
  if (t <= p) return false;
  return !has_dot(h.substr(p, t - p));
}

std::string regex_escape(std::string_view text) {
  return re2::RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

Result<std::shared_ptr<const re2::RE2>, std::string> compile_rule_regex(std::string_view expression,
                                                                       bool case_insensitive) {
  re2::RE2::Options opts;
  // Failures reach the caller through the returned error, so RE2 need not log them too.
  opts.set_log_errors(false);
  opts.set_case_sensitive(!case_insensitive);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(expression.data(), expression.size()), opts);
  if (!re->ok()) return unexpected(re->error());
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

Result<WildcardMatcherKind, std::string> compile_regex_matcher(std::string_view pattern) {
  // RE2 is compiled case-sensitive here, and the inline flag does the folding. The pattern "a*.b"
  // becomes ^(?i)a[^.]+\.b$.
  std::string expr = "^(?i)";
  std::string_view best;
  std::size_t start = 0;
  for (;;) {
    const std::size_t star = pattern.find('*', start);
    const std::string_view chunk =
        pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start);
    expr += regex_escape(chunk);
    // On equal lengths the later chunk wins: "ab*cd" keeps "cd".
    if (!chunk.empty() && chunk.size() >= best.size()) best = chunk;
    if (star == std::string_view::npos) break;
    expr += "[^.]+";
    start = star + 1;
  }
  expr += "$";
  auto re = compile_rule_regex(expr);
  if (!re) return unexpected(fmt::format("invalid DOMAIN-WILDCARD pattern '{}': {}", pattern, re.error()));
  std::string literal(best);
  for (char& c : literal) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
  return WildcardMatcherKind(WildcardRegex{ShortStr(literal), std::move(*re)});
}

Result<DomainWildcardMatcher, std::string> DomainWildcardMatcher::from_pattern(std::string_view p) {
  // The suffix and segment matchers fold ASCII letters only, so any other pattern needs the
  // expression form.
  if (!all_ascii(p)) {
    auto kind = compile_regex_matcher(p);
    if (!kind) return unexpected(std::move(kind).error());
    return DomainWildcardMatcher(std::move(*kind));
  }
  // The length test keeps the suffix non-empty; a bare "*." falls through and becomes two
  // segments.
  if (p.size() >= 3 && p.starts_with("*.") && p.substr(2).find('*') == std::string_view::npos) {
    return DomainWildcardMatcher(WildcardSuffix{ShortStr(p.substr(2))});
  }
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t star = p.find('*', start);
    if (star == std::string_view::npos) {
      segments.emplace_back(p.substr(start));
      break;
    }
    segments.emplace_back(p.substr(start, star - start));
    start = star + 1;
  }
  // An empty segment after the first, as in "a**b" or "a*b*", selects the expression form. "*a*b"
  // and "a*" stay segment matchers.
  if (segments.size() >= 3) {
    for (std::size_t i = 1; i < segments.size(); ++i) {
      if (segments[i].empty()) {
        auto kind = compile_regex_matcher(p);
        if (!kind) return unexpected(std::move(kind).error());
        return DomainWildcardMatcher(std::move(*kind));
      }
    }
  }
  return DomainWildcardMatcher(GlobMatcher(std::move(segments)));
}

bool DomainWildcardMatcher::matches(std::string_view host) const noexcept {
  if (host.empty()) return false;
  if (const auto* s = std::get_if<WildcardSuffix>(kind_.get())) {
    switch (single_label_suffix_matches_ascii(host, s->suffix.view())) {
      case WildcardAnswer::Match: return true;
      case WildcardAnswer::NoMatch: return false;
      case WildcardAnswer::Undecided: return single_label_suffix_matches_unicode(host, s->suffix.view());
    }
    return false;
  }
  if (const auto* g = std::get_if<GlobMatcher>(kind_.get())) {
    switch (g->matches_ascii(host)) {
      case WildcardAnswer::Match: return true;
      case WildcardAnswer::NoMatch: return false;
      case WildcardAnswer::Undecided: return g->matches_unicode_host(host);
    }
    return false;
  }
  const auto& r = std::get<WildcardRegex>(*kind_);
  // The literal must occur in every matching host, so its absence settles the answer. Both sides
  // must be ASCII, since a Kelvin sign in the host can satisfy a "k" that the byte search would
  // not find. An empty literal rules nothing out.
  if (all_ascii(host) && all_ascii(r.literal.view()) && !contains_ascii_case_insensitive(host, r.literal.view()))
    return false;
  // PartialMatch searches anywhere, but the anchors in the expression make it cover the whole
  // host.
  return re2::RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), *r.regex);
}

std::string process_wildcard_expression(std::string_view pattern) {
  std::string expr = "^(?i:";
  std::size_t start = 0;
  // Runs one step past the end so that the last literal run is flushed as well. "a*b?" gives
  // ^(?i:a.*b.)$.
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == '*' || pattern[i] == '?') {
      expr += regex_escape(pattern.substr(start, i - start));
      if (i < pattern.size()) expr += pattern[i] == '*' ? ".*" : ".";
      start = i + 1;
    }
  }
  expr += ")$";
  return expr;
}

}  // namespace quarn
