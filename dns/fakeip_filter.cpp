/*
 * Turns the configured patterns into a domain trie once, at construction, and seals it; skips()
 * then reads just the trie and two flags. Each pattern is trimmed, expanded by its prefix and
 * inserted, and one accepted insert is enough to mark the filter as usable.
 */
#include "dns/fakeip_filter.h"

#include <string>

#include "common/log.h"
#include "common/text.h"
#include "dns/fakeip.h"

namespace quarn::dns {

namespace {

std::string_view trim_ws(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Skipper::Skipper(std::span<const std::string> patterns, bool whitelist) : whitelist_(whitelist) {
  bool accepted_any = false;
  for (const std::string& configured : patterns) {
    const std::string_view pattern = trim_ws(configured);
    if (pattern.empty()) continue;
    bool accepted = false;
    if (pattern.starts_with("+.")) {
      // The trie's "+." form covers names below its base, so "+.example.com" also files
      // "example.com" itself.
      accepted |= trie_.insert(pattern);
      accepted |= trie_.insert(pattern.substr(2));
    } else if (pattern.starts_with("*.") || pattern.starts_with(".")) {
      accepted |= trie_.insert(pattern);
    } else {
      accepted |= trie_.insert("+." + std::string(pattern));
      accepted |= trie_.insert(pattern);
    }
    if (accepted) {
      accepted_any = true;
    } else {
      log::warn(fakeip::kFakeIpTarget, "fakeip: skipper ignoring unparsable pattern '{}'", configured);
    }
  }
  // Without this flag an empty whitelist would make skips() true for every name, since no search
  // could succeed.
  empty_ = !accepted_any;
  trie_.seal();
  if (whitelist_ && empty_) {
    log::warn(fakeip::kFakeIpTarget,
              "fakeip: fake-ip-filter-mode=whitelist with empty filter bypasses ALL hosts; treating as 'skip "
              "nothing' instead");
  }
}

}  // namespace quarn::dns
