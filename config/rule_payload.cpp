/*
 * Decodes the raw bytes of a rule provider into rule entries and then into a finished rule set.
 * Bytes that carry the binary magic go to the MRS reader; all others must be valid UTF-8 and pass
 * through the text or the YAML splitter, whose entries build_rule_set turns into the set. The
 * functions share no state and report failures as ChainError values.
 */
#include "config/rule_payload.h"

#include <fmt/format.h>

#include "common/unicode.h"
#include "config/yaml_doc.h"
#include "rules/mrs.h"

namespace quarn::config {

Result<std::optional<RuleSetFormat>, ChainError> parse_explicit_format(const std::optional<std::string>& format) {
  if (!format) return std::optional<RuleSetFormat>{};
  auto parsed = RuleSetFormat::from_str(*format);
  if (!parsed) return unexpected(ChainError(std::move(parsed).error()));
  return std::optional<RuleSetFormat>(*parsed);
}

// A last line without a newline still counts: "a\r\n# b\n c" gives "a" and "c". The "#" test runs
// after trimming, so an indented comment line is dropped too.
std::vector<std::string> parse_text_payload(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_space(line);
    if (!line.empty() && line.front() != '#') out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

Result<std::vector<std::string>, ChainError> parse_yaml_payload(std::string_view text) {
  auto doc = yaml::parse(text);
  if (!doc) return unexpected(ChainError::with_causes("rule-set yaml parse error", {doc.error().to_string()}));
  const yaml::Node& root = *doc;
  const yaml::Node* payload = root.is_mapping() ? root.find("payload") : nullptr;
  if (payload == nullptr) return unexpected(ChainError("rule-set yaml missing 'payload' key"));
  if (!payload->is_sequence()) return unexpected(ChainError("rule-set 'payload' is not a sequence"));
  std::vector<std::string> out;
  out.reserve(payload->items().size());
  for (const yaml::Node& item : payload->items()) {
    // An item that is not a string is skipped without an error, so one odd entry does not cost the
    // whole list.
    if (!item.is_string()) continue;
    const std::string_view v = trim_unicode_space(item.text());
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

Result<std::unique_ptr<RuleSet>, ChainError> parse_bytes_to_ruleset_with_format(std::span<const std::uint8_t> bytes,
                                                                                RuleSetBehavior behavior,
                                                                                std::optional<RuleSetFormat> format,
                                                                                const ParserContext& context) {
  const bool binary = has_mrs_magic(bytes);
  // The magic, not the configured format, picks the reader: marked bytes are decoded as binary
  // even under yaml or text. The reverse case, mrs without the magic, has to fail here or it would
  // fall through to the YAML reader.
  if (format && *format == RuleSetFormat::Mrs && !binary) {
    return unexpected(ChainError(fmt::format("mrs parse error: {}", MrsError::wrong_format().to_string())));
  }
  if (binary) {
    auto set = parse_mrs_rule_set(bytes, behavior, context);
    if (!set) return unexpected(ChainError(fmt::format("mrs parse error: {}", set.error())));
    return std::move(*set);
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto bad = check_utf8(text)) {
    return unexpected(ChainError::with_causes("payload is not valid UTF-8", {bad->to_string()}));
  }
  std::vector<std::string> entries;
  if (format && *format == RuleSetFormat::Text) {
    entries = parse_text_payload(text);
  } else {
    // An absent format is read as YAML, so a plain list needs an explicit `text`.
    auto parsed = parse_yaml_payload(text);
    if (!parsed) return unexpected(std::move(parsed).error());
    entries = std::move(*parsed);
  }
  return build_rule_set(behavior, entries, context);
}

}  // namespace quarn::config
