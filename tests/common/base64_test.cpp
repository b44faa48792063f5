// The RFC 4648 test vectors through the encoder and back through the strict
// decoders, and what the URL-safe decoder refuses.

#include <gtest/gtest.h>

#include "common/base64.h"

namespace quarn {
namespace {

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    // Both directions are checked from the same pair: encoding must add the padding, and the
    // strict decoder must accept that padded text and restore the plain bytes.
    EXPECT_EQ(base64_encode(plain), encoded);
    auto back = decode_base64_strict(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64UrlNoPad, EncodesAndDecodesTheUrlAlphabetWithoutPadding) {
  const std::pair<std::string_view, std::vector<std::uint8_t>> cases[] = {
      {"", {}},
      {"Zg", {'f'}},
      {"Zm8", {'f', 'o'}},
      {"Zm9vYmFy", {'f', 'o', 'o', 'b', 'a', 'r'}},
      {"-_8", {0xFB, 0xFF}},
      {"_-_-", {0xFF, 0xEF, 0xFE}},
  };
  for (const auto& [text, bytes] : cases) {
    auto got = decode_base64_url_nopad(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, bytes) << text;
    EXPECT_EQ(base64_url_encode_nopad(bytes), text);
  }
}

TEST(Base64UrlNoPad, RefusesPaddingStandardCharactersAndStrayBits) {
  // Five characters leave one over, whose six bits cannot fill a byte. "Zh" ends in 100001, so
  // four leftover bits are 0001 instead of zero.
  for (std::string_view text : {"Zg==", "Zm8=", "+/8", "ab/c", "Z", "Zm9vY", "Zh", "Zm9", "Zm 9", "Zm\n9"}) {
    EXPECT_FALSE(decode_base64_url_nopad(text)) << text;
  }
}

}  // namespace
}  // namespace quarn
