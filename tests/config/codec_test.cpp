// The record-reading helpers that every section reader is built on.

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "config/codec.h"

namespace quarn::config {
namespace {

// A small section that refuses keys outside its table.
struct Strict {
  std::optional<std::uint8_t> level;
  std::optional<double> ratio;
  std::optional<std::vector<std::string>> names;

  static constexpr std::array<std::string_view, 3> kKeys = {"level", "ratio", "names"};
  static ReadResult<Strict> deserialize(const Cursor& c) {
    Strict s;
    auto st = c.read_record(
        "struct Strict", kKeys,
        [&](std::size_t i, const Cursor& v) -> ReadStatus {
          switch (i) {
            case 0: return v.opt_u8(s.level);
            case 1: return v.opt_f64(s.ratio);
            default: return v.opt_string_list(s.names);
          }
        },
        UnknownKeys::Refuse);
    if (!st) return unexpected(std::move(st).error());
    return s;
  }
  yaml::Node serialize() const {
    MapBuilder b;
    b.put_if("level", level).put_if("ratio", ratio).put("names", names);
    return std::move(b).take();
  }
  bool operator==(const Strict&) const = default;
};

std::string read_err(std::string_view text, Source source) {
  auto root = source == Source::Text ? yaml::parse(text) : yaml::load(text);
  EXPECT_TRUE(root);
  auto r = Strict::deserialize(Cursor(*root, source));
  return r ? std::string("ok") : r.error().to_string();
}

TEST(Codec, UnknownKeysRefused) {
  EXPECT_EQ(read_err("level: 1\nextra: 2\n", Source::ValueTree),
            "unknown field `extra`, expected one of `level`, `ratio`, `names`");
  EXPECT_EQ(read_err("level: 1\nextra: 2\n", Source::Text),
            "unknown field `extra`, expected one of `level`, `ratio`, `names` at line 2 column 1");
  EXPECT_EQ(read_err("level: 256\n", Source::Text), "level: invalid value: integer `256`, expected u8 at line 1 column 8");
  EXPECT_EQ(read_err("ratio: x\n", Source::ValueTree), "ratio: invalid type: string \"x\", expected f64");
  EXPECT_EQ(read_err("ratio: 2\n", Source::ValueTree), "ok");
  EXPECT_EQ(read_err("names: [a, 7]\n", Source::ValueTree), "names[1]: invalid type: integer `7`, expected a string");
}

TEST(Codec, WriteAndReadBack) {
  Strict s;
  s.level = 3;
  s.ratio = 0.5;
  yaml::Node n = s.serialize();
  EXPECT_EQ(*yaml::emit(n), "level: 3\nratio: 0.5\nnames: null\n");
  auto back = Strict::deserialize(Cursor(n, Source::ValueTree));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(Codec, ToNode) {
  std::map<std::string, std::vector<std::int32_t>> m{{"b", {-1, 2}}, {"a", {}}};
  EXPECT_EQ(*yaml::emit(to_node(m)), "a: []\nb:\n- -1\n- 2\n");
  EXPECT_EQ(to_node(std::optional<std::string>()), yaml::Node::null());
  EXPECT_EQ(to_node(std::string_view("x")), yaml::Node::string("x"));
  EXPECT_EQ(to_node(std::uint16_t{7}), yaml::Node::uinteger(7));
  EXPECT_EQ(to_node(true), yaml::Node::boolean(true));
}

TEST(Codec, ReadMapKeepsLastValue) {
  auto root = yaml::parse("a: 1\nb: 2\na: 3\n");
  auto m = Cursor(*root, Source::Text).read_map<std::uint64_t>([](const Cursor& c) { return c.read_u64(); });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("a"), 3u);
}

TEST(Codec, SensitiveValuesAreMasked) {
  yaml::Node n = yaml::Node::string("alice:wonderland");
  Cursor c(n, Source::ValueTree);
  EXPECT_EQ(c.sensitive(Sensitivity::Credential).invalid_type("a sequence").message,
            "invalid type: string \"alice:***\", expected a sequence");
  EXPECT_EQ(c.sensitive(Sensitivity::Secret).invalid_type("a sequence").message,
            "invalid type: string \"***\", expected a sequence");
  yaml::Node url = yaml::Node::string("http://user:pw@host:8080/path?q=a@b");
  EXPECT_EQ(Cursor(url, Source::ValueTree).found(), "string \"http://user:***@host:8080/path?q=a@b\"");
}

}  // namespace
}  // namespace quarn::config
