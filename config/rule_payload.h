#pragma once
// Turning a rule provider's bytes into a rule set: YAML documents with a
// `payload` list, plain text lists (one entry a line) and the two binary
// layouts (framed "MRS!" files and whole-file zstd streams). The binary
// readers are recognised by their first four bytes whatever format is
// configured. Pure: no I/O; binary payloads are decompressed under the
// rule engine's size cap.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/text.h"
#include "rules/rule_parser.h"
#include "rules/rule_set.h"
#include "rules/rule_sets.h"

namespace quarn::config {

// The provider's optional `format` key: absent stays absent; otherwise
// "yaml", "text" or "mrs" in any letter case ("unsupported rule-set format:
// {}").
Result<std::optional<RuleSetFormat>, ChainError> parse_explicit_format(const std::optional<std::string>& format);

// The text format: lines trimmed of Unicode white space, empty lines and
// lines starting with "#" dropped.
std::vector<std::string> parse_text_payload(std::string_view text);

// The YAML format: the string items of the top-level `payload` sequence,
// trimmed, empty ones dropped ("rule-set yaml parse error",
// "rule-set yaml missing 'payload' key", "rule-set 'payload' is not a
// sequence").
Result<std::vector<std::string>, ChainError> parse_yaml_payload(std::string_view text);

// The whole decoder. Binary failures read "mrs parse error: {}".
Result<std::unique_ptr<RuleSet>, ChainError> parse_bytes_to_ruleset_with_format(std::span<const std::uint8_t> bytes,
                                                                                RuleSetBehavior behavior,
                                                                                std::optional<RuleSetFormat> format,
                                                                                const ParserContext& context);

}  // namespace quarn::config
