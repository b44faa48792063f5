#pragma once
// Checks of the texts the layers put into request URIs and heads.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::transport {

// A host[:port] authority: letters, digits and -._~!$&'()*+,;=:%[] only.
bool valid_authority(std::string_view authority) noexcept;
// Request-target bytes: visible ASCII, no blanks or control bytes.
bool valid_target_bytes(std::string_view target) noexcept;
// The request target for a configured path (with its query): "" gives
// "/", a bare query gets "/" in front, a fragment is cut off. Nothing when
// the path has bytes a target cannot hold or does not start with "/".
std::optional<std::string> target_from_path(std::string_view path);
// A field value: no control bytes except tab.
bool valid_header_value(std::string_view value) noexcept;

}  // namespace quarn::transport
