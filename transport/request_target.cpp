/*
 * Decides byte by byte whether host, path and header texts may go into an HTTP request, and turns
 * a configured path into a request target.
 */
#include "transport/request_target.h"

#include <algorithm>

namespace quarn::transport {

bool valid_authority(std::string_view authority) noexcept {
  if (authority.empty()) return false;
  return std::all_of(authority.begin(), authority.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:%[]").find(ch) != std::string_view::npos;
  });
}

bool valid_target_bytes(std::string_view target) noexcept {
  return std::all_of(target.begin(), target.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F;
  });
}

std::optional<std::string> target_from_path(std::string_view path) {
  if (!valid_target_bytes(path)) return std::nullopt;
  std::string target(path);
  // Runs before the '/' test below, so "" becomes "/" and "?a=1" becomes "/?a=1", while "a/b" is
  // refused.
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  if (target.front() != '/') return std::nullopt;
  // The first byte is '/', so the cut cannot empty the target: "/a?b#c" becomes "/a?b".
  if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  return target;
}

bool valid_header_value(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Compared as unsigned, bytes from 0x80 up pass too.
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

}  // namespace quarn::transport
