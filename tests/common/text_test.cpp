/*
 * Text that reaches logs, error messages or comparisons goes through small helpers here: log
 * escaping, debug quoting, duration formatting, integer parsing, case folding and UUID parsing.
 * Apart from the sink tests, the tests are mostly tables of input and exact expected output, so a
 * changed word in an error reason fails them as surely as a changed byte. The two sink tests
 * replace the process-wide log sink; they save the installed one first and put it back before
 * their own sink is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "common/unicode.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Outside text in a log line: no control character survives, so no line
// can be forged and no terminal escape sent; plain text is unchanged.
TEST(LogEscape, ControlCharactersBecomeVisible) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"example.com", "example.com"},
      {"caf\xc3\xa9 back\\slash \"q\"", "caf\xc3\xa9 back\\slash \"q\""},
      {"a\nINFO forged\r\t", "a\\nINFO forged\\r\\t"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
      {"c1 \xc2\x9b csi", "c1 \\u{9b} csi"},
      {"bad \xff utf8", "bad \\xff utf8"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(log::escape(in), want) << quote_debug(in);
    // needs_escape has to agree with escape in both directions: true exactly when escaping changes
    // the text.
    EXPECT_EQ(log::needs_escape(in), in != want) << quote_debug(in);
    EXPECT_EQ(log::escape(log::escape(in)), want) << quote_debug(in);  // escaping twice changes nothing
  }
}

// Every message is escaped on its way to the sink.
TEST(LogEscape, EmitEscapesMessages) {
  // Accepts every level so that no filter can drop the message. It needs no lock, since only the
  // test's own thread logs on purpose here.
  struct Keep final : log::Sink {
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Event& e) override { seen.emplace_back(e.message); }
    std::vector<std::string> seen;
  } sink;
  log::Sink* previous = log::installed_sink();
  log::set_sink(&sink);
  log::info("test", "DNS query: {}", "evil\n\x1b[2J ERROR forged");
  // Restored before the assertions: ASSERT_EQ returns from the test on failure, and the sink on
  // this stack frame must not stay installed after that.
  log::set_sink(previous);
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0], "DNS query: evil\\n\\u{1b}[2J ERROR forged");
}

// A sink taken out may be destroyed as soon as set_sink returns, while other
// threads keep logging: none of them is still writing to it (under ASan a
// late write is a use after free).
TEST(LogSink, ReplacedSinkIsNoLongerInUseOnceSetSinkReturns) {
  // Four writer threads can be inside write at once, so the vector is guarded by a mutex that
  // lives and dies with the sink.
  struct Keep final : log::Sink {
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Event& e) override {
      std::lock_guard lock(mu);
      seen.emplace_back(e.message);
    }
    std::mutex mu;
    std::vector<std::string> seen;
  };
  log::Sink* previous = log::installed_sink();
  auto current = std::make_unique<Keep>();
  log::set_sink(current.get());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!stop.load()) {
        log::info("test", "line {}", 1);
        written.fetch_add(1);
      }
    });
  }
  std::uint64_t swaps = 0;
  // Goes on while either count is short. With 2000 swaps alone the loop could finish before the
  // writers had logged much, and no swap would have met a write in progress.
  for (; swaps < 2000 || written.load() < 20000; ++swaps) {
    auto next = std::make_unique<Keep>();
    // The new sink is installed before the move below destroys the old one. In the other order the
    // writers would log into a destroyed object.
    log::set_sink(next.get());
    current = std::move(next);  // the old sink is destroyed here
  }
  stop = true;
  for (auto& w : writers) w.join();
  // `current` still owns the installed sink and is destroyed at the end of the test, so the
  // previous sink has to be back before then.
  log::set_sink(previous);
  EXPECT_GE(swaps, 2000u);
}

TEST(Text, QuoteDebug) {
  // Unlike log::escape, this adds the enclosing quotes and also escapes backslashes and double
  // quotes; single quotes and valid UTF-8 stay.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nnext\r\t", "\"line\\nnext\\r\\t\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"'single'", "\"'single'\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_debug(in), out) << in;
}

TEST(Text, FormatDuration) {
  // The unit is the largest one that gives at least 1, with trailing zeros cut: 2500ms is 2.5s,
  // but 999ns stays in ns. Seconds are the top unit, so an hour is 3600s.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0ns"},          {10s, "10s"},           {250ms, "250ms"},      {2500ms, "2.5s"},
      {1500us, "1.5ms"},     {1500ns, "1.5µs"},      {999ns, "999ns"},      {1s + 1ns, "1.000000001s"},
      {100ms, "100ms"},      {3600s, "3600s"},       {1001ms, "1.001s"},    {50ms, "50ms"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text);
}

// Folds both outcomes of parse_int into one string, so a table column can hold either the number
// or the reason for refusal.
template <class T>
std::string parse_text(std::string_view s) {
  auto r = parse_int<T>(s);
  if (r) return std::to_string(*r);
  return std::string(int_error_text(r.error()));
}

TEST(Text, ParseIntReasons) {
  struct Case {
    std::string_view in;
    std::string u16;
    std::string i8;
  };
  // Digits are judged from left to right, and the first problem wins: in 99999x the value passes
  // 65535 at the fifth digit, so the reason is the size and not the x. A minus sign is an invalid
  // digit for an unsigned type, and a sign without digits is invalid for both.
  const Case cases[] = {
      {"", "cannot parse integer from empty string", "cannot parse integer from empty string"},
      {"0", "0", "0"},
      {"+443", "443", "number too large to fit in target type"},
      {"65535", "65535", "number too large to fit in target type"},
      {"65536", "number too large to fit in target type", "number too large to fit in target type"},
      {"-1", "invalid digit found in string", "-1"},
      {"-128", "invalid digit found in string", "-128"},
      {"-129", "invalid digit found in string", "number too small to fit in target type"},
      {"+", "invalid digit found in string", "invalid digit found in string"},
      {"-", "invalid digit found in string", "invalid digit found in string"},
      {" 1", "invalid digit found in string", "invalid digit found in string"},
      {"12a", "invalid digit found in string", "invalid digit found in string"},
      {"99999x", "number too large to fit in target type", "number too large to fit in target type"},
      {"007", "7", "7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_text<std::uint16_t>(c.in), c.u16) << c.in;
    EXPECT_EQ(parse_text<std::int8_t>(c.in), c.i8) << c.in;
  }
  EXPECT_EQ(parse_text<std::uint64_t>("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(parse_text<std::uint64_t>("18446744073709551616"), "number too large to fit in target type");
  // The magnitude of the smallest int64 does not fit a positive int64, so parsing the digits first
  // and negating afterwards would refuse this value.
  EXPECT_EQ(parse_text<std::int64_t>("-9223372036854775808"), "-9223372036854775808");
}

TEST(Text, TrimAndAsciiCase) {
  EXPECT_EQ(trim("  a b\t\n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(ascii_lower("ÄbC"), "Äbc");
  EXPECT_TRUE(ascii_iequals("Example.COM", "example.com"));
  EXPECT_FALSE(ascii_iequals("Ä", "ä"));
}

TEST(Unicode, LowerAndUpperDetection) {
  EXPECT_EQ(unicode_lower("RULE"), "rule");
  // The literal is split before B because a hex escape takes every hex digit that follows;
  // unsplit, B would become part of the escape.
  EXPECT_EQ(unicode_lower("\xC3\x84" "B"), "\xC3\xA4" "b");          // ÄB -> äb
  EXPECT_EQ(unicode_lower("\xD0\x9F\xD0\xA0"), "\xD0\xBF\xD1\x80");  // ПР -> пр
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                 // İ -> i + combining dot
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // ΟΣ -> ος (final sigma)
  EXPECT_EQ(unicode_lower("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");  // ΣΟ -> σο
  EXPECT_EQ(unicode_lower("a\xFF" "B"), "a\xFF" "b");
  EXPECT_TRUE(has_unicode_upper("\xC3\x84"));
  EXPECT_TRUE(has_unicode_upper("aB"));
  EXPECT_FALSE(has_unicode_upper("\xC3\xA4" "b1."));
}

TEST(Unicode, LowerCasingTable) {
  EXPECT_EQ(unicode_lower("ABC.def"), "abc.def");
  EXPECT_EQ(unicode_lower("\xC3\x84\xC3\x96\xC3\x9C"), "\xC3\xA4\xC3\xB6\xC3\xBC");  // ÄÖÜ
  EXPECT_EQ(unicode_lower("\xC5\x81\xC3\x93" "D\xC5\xB9"), "\xC5\x82\xC3\xB3" "d\xC5\xBA");  // ŁÓDŹ
  // Σ is final after a cased letter when no cased letter follows; case-ignorable
  // characters (' and . among them) are skipped on both sides.
  EXPECT_EQ(unicode_lower("\xCE\x91\xCE\xA3"), "\xCE\xB1\xCF\x82");
  EXPECT_EQ(unicode_lower("\xCE\x91\xCE\xA3'"), "\xCE\xB1\xCF\x82'");
  // The hyphen is neither cased nor skipped, so the search for a following letter stops there and
  // the x does not count: the sigma is final.
  EXPECT_EQ(unicode_lower("\xCE\x91\xCE\xA3-x"), "\xCE\xB1\xCF\x82-x");
  EXPECT_EQ(unicode_lower("\xCE\x91'\xCE\xA3.1"), "\xCE\xB1'\xCF\x82.1");
  // Here the apostrophe and the dot are skipped, the cased x is found, and the sigma is not final.
  EXPECT_EQ(unicode_lower("\xCE\x91\xCE\xA3'.x"), "\xCE\xB1\xCF\x83'.x");
  EXPECT_EQ(unicode_lower("\xCE\xA3"), "\xCF\x83");
  EXPECT_EQ(unicode_lower("\xCE\x91\xCE\xA3\xCE\x91"), "\xCE\xB1\xCF\x83\xCE\xB1");
  EXPECT_EQ(unicode_lower("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");  // Deseret, outside the BMP
  // Malformed sequences pass through byte for byte.
  const std::string bad = "\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xE2\x82";
  // The bytes are an overlong form, a surrogate, a value above U+10FFFF and a sequence cut short.
  EXPECT_EQ(unicode_lower(bad), bad);
}

TEST(Unicode, UpperCaseDetectionTable) {
  EXPECT_TRUE(has_unicode_upper("a.B"));
  EXPECT_TRUE(has_unicode_upper("\xC3\x84"));          // Ä
  EXPECT_TRUE(has_unicode_upper("\xE2\x92\xB6"));      // Ⓐ: Uppercase property, not a letter category
  EXPECT_FALSE(has_unicode_upper("\xC7\x85"));         // ǅ: title case
  EXPECT_FALSE(has_unicode_upper("abc.\xC3\xA4\xFF"));
}

}  // namespace
}  // namespace quarn

// ---- UUID text ---------------------------------------------------------------------

TEST(UuidText, StandardFormsGiveTheSameBytes) {
  const quarn::UuidBytes want{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                              0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  // The forms are 36, 32, 38 and 45 characters long. Hex digits and the urn:uuid: prefix are
  // accepted in either case.
  for (std::string_view text : {"123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000",
                                "{123e4567-e89b-12d3-a456-426614174000}",
                                "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
                                "URN:UUID:123E4567-E89B-12D3-A456-426614174000"}) {
    auto got = quarn::parse_uuid_text(text);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(UuidText, RefusalsSayWhy) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  // Positions count from 0 over the whole text, wrapping included: in the braced case the opening
  // brace is 0, so the last digit is at 36. An unprintable character is named by its byte value
  // instead of being quoted.
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-42661417400", "invalid length: expected 32, 36, 38 or 45 characters, found 35"},
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"12345g67e89b12d3a456426614174000", "invalid character: expected a hexadecimal digit, found 'g' at 5"},
      {"123e4567+e89b-12d3-a456-426614174000", "invalid group separator: expected '-', found '+' at 8"},
      {"[123e4567-e89b-12d3-a456-426614174000]", "invalid braces: a 38-character UUID is enclosed in '{' and '}'"},
      {"uri:uuid:123e4567-e89b-12d3-a456-426614174000", "invalid prefix: a 45-character UUID starts with \"urn:uuid:\""},
      {"{123e4567-e89b-12d3-a456-42661417400x}", "invalid character: expected a hexadecimal digit, found 'x' at 36"},
      {"123e4567-e89b-12d3-a456-4266141740\x01" "0", "invalid character: expected a hexadecimal digit, found byte 0x01 at 34"},
  };
  for (const auto& c : cases) {
    auto got = quarn::parse_uuid_text(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.reason) << c.text;
  }
}
