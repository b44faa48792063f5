#pragma once
// The program's name and version, for the command line, the controller API
// and the User-Agent of the engine's own HTTP requests.

#include <cstddef>
#include <string_view>

namespace quarn {

inline constexpr std::string_view kProgramName = "quarncore";
inline constexpr std::string_view kProgramVersion = "1.9.8";

namespace detail {
struct UserAgentText {
  static constexpr std::size_t kSize = kProgramName.size() + 1 + kProgramVersion.size();
  char text[kSize + 1] = {};
  constexpr UserAgentText() {
    std::size_t at = 0;
    for (char c : kProgramName) text[at++] = c;
    text[at++] = '/';
    for (char c : kProgramVersion) text[at++] = c;
  }
};
inline constexpr UserAgentText kUserAgentText{};
}  // namespace detail

// "quarncore/1.9.8".
inline constexpr std::string_view kUserAgent{detail::kUserAgentText.text, detail::UserAgentText::kSize};

}  // namespace quarn
