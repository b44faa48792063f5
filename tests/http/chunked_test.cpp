// The body-size bound of the chunked decoder: chunk sizes are added up as
// their size lines end, and a size that would pass the bound is refused as
// soon as its digits show it, before any of its data has arrived.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/chunked.h"

namespace quarn::http {
namespace {

struct Outcome {
  std::string data;
  bool done = false;
  bool invalid = false;
  bool too_large = false;
};

Outcome decode(std::string_view text, std::uint64_t max_body) {
  ChunkedDecoder d(max_body);
  std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  Outcome out;
  for (;;) {
    const auto step = d.next(in);
    in = in.subspan(step.consumed);
    using K = ChunkedDecoder::Step::Kind;
    if (step.kind == K::Data) {
      out.data.append(reinterpret_cast<const char*>(step.data.data()), step.data.size());
      continue;
    }
    out.done = step.kind == K::Done;
    out.invalid = step.kind == K::Invalid;
    out.too_large = d.too_large();
    return out;
  }
}

TEST(ChunkedDecoder, BodyBound) {
  struct Case {
    const char* name;
    std::string_view text;
    std::uint64_t max_body;
    bool done;
    bool too_large;
  };
  const Case cases[] = {
      {"exactly the bound", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 5, true, false},
      {"one byte over in the second chunk", "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5, false, true},
      {"a huge size refused from its digits", "FFFFFFFFFFFFFFFFFFFFFF\r\n", 65535, false, true},
      {"no bound", "FFFF\r\n", UINT64_MAX, false, false},
      {"a bad size is not a size fault", "zz\r\n", 5, false, false},
  };
  for (const auto& c : cases) {
    const Outcome out = decode(c.text, c.max_body);
    EXPECT_EQ(out.done, c.done) << c.name;
    EXPECT_EQ(out.too_large, c.too_large) << c.name;
    if (c.too_large) {
      EXPECT_TRUE(out.invalid) << c.name;
    }
    if (c.done) {
      EXPECT_EQ(out.data, "abcde") << c.name;
    }
  }
}

}  // namespace
}  // namespace quarn::http
