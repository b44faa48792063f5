#pragma once
// The fake-IP filter: which host names may receive fake addresses. Built
// once per resolver from the `dns.fake-ip-filter` patterns and the filter
// mode; read-only afterwards, so any number of tasks consult it at once.
//
// Blacklist mode: listed names (and their subdomains, for plain names and
// "+." patterns) keep their real addresses. Whitelist mode: only listed
// names receive fake addresses. A filter without any usable pattern skips
// nothing, in either mode.

#include <span>
#include <string>
#include <string_view>

#include "trie/domain_trie.h"

namespace quarn::dns {

class Skipper {
 public:
  Skipper(std::span<const std::string> patterns, bool whitelist);

  // True when the name must receive its real addresses.
  bool skips(std::string_view name) const noexcept {
    if (empty_) return false;
    const bool found = trie_.search(name);
    return whitelist_ ? !found : found;
  }

  bool whitelist() const noexcept { return whitelist_; }
  bool empty() const noexcept { return empty_; }

 private:
  DomainTrie<void> trie_;
  bool whitelist_ = false;
  bool empty_ = true;
};

}  // namespace quarn::dns
