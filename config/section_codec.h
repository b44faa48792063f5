#pragma once
// What the DNS, TUN, sniffer and tuning section records have in common.
//
// Each of these records is read field by field: the record names its keys
// in declared order and reads the value of the key at a given index. One
// driver then serves every reading path: a YAML mapping on the value-tree or
// the text path (`read_fields`), and a JSON object or array of field values
// (config/json_codec.h).
//
// A record of this kind has
//
//   static constexpr std::string_view kStructName;      // "struct RawTun"
//   static constexpr std::array<std::string_view, N> kKeys;
//   static constexpr UnknownKeys kUnknownKeys;           // Skip or Refuse
//   ReadStatus read_field(std::size_t index, const Cursor& value,
//                         const Cursor& rule_site);
//
// `rule_site` is where a broken value rule of a field is reported: the
// section itself on the YAML paths, the field on the JSON path (whose error
// path runs down to the key where reading stopped).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/codec.h"

namespace quarn::config {

template <class R>
concept FieldRecord = std::default_initializable<R> && requires(R& r, const Cursor& c, std::size_t i) {
  { R::kStructName } -> std::convertible_to<std::string_view>;
  { R::kKeys.size() } -> std::convertible_to<std::size_t>;
  { R::kUnknownKeys } -> std::convertible_to<UnknownKeys>;
  { r.read_field(i, c, c) } -> std::same_as<ReadStatus>;
};

// Where value-rule failures are reported.
enum class RuleSite : std::uint8_t { Section, Field };

// Reads a record from a mapping on either YAML path (the caller has already
// handled a null value: `opt_record` reads null as an absent section).
template <FieldRecord R>
ReadResult<R> read_fields(const Cursor& c, RuleSite site = RuleSite::Section) {
  R r;
  auto st = c.read_record(
      R::kStructName, R::kKeys,
      [&](std::size_t i, const Cursor& v) -> ReadStatus {
        return r.read_field(i, v, site == RuleSite::Section ? c : v);
      },
      R::kUnknownKeys);
  if (!st) return unexpected(std::move(st).error());
  return r;
}

}  // namespace quarn::config
