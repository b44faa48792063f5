// The body-size bound of the chunked decoder: chunk sizes are added up as
// their size lines end, and a size that would pass the bound is refused as
// soon as its digits show it, before any of its data has arrived. The
// lenient and the strict rules over the same bodies, fed whole and a byte
// at a time, with the end of the input judged by finish().

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/chunked.h"

namespace quarn::http {
namespace {

// Runs ChunkedDecoder over fixed texts in two ways and compares how each run ends. decode() hands
// over the whole text under a size bound and stops at the first step that yields no data, without
// calling finish(), so a text that merely runs out is neither done nor invalid. outcome() cuts the
// text into pieces, calls finish() once they are used up, and turns the result into a short string
// that the second table can spell out. Every run builds its own decoder, because a decoder carries
// its position in the body from call to call.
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
    // Each step may use only part of the input, so the loop passes on what remains after the
    // consumed bytes. A body of two chunks thus takes several Data steps before another kind ends
    // the loop.
    const auto step = d.next(in);
    in = in.subspan(step.consumed);
    using K = ChunkedDecoder::Step::Kind;
    if (step.kind == K::Data) {
      out.data.append(reinterpret_cast<const char*>(step.data.data()), step.data.size());
      continue;
    }
    out.done = step.kind == K::Done;
    out.invalid = step.kind == K::Invalid;
    // Asked of the decoder because the step only says Invalid, which a malformed size gives as
    // well.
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
  // With a bound of 5, chunks of 3 and 2 add up to exactly 5 and pass, while 3 and 3 make 6 and
  // are refused at the second size line. In the row of many F digits, the first four already make
  // 65535, the bound itself, so the fifth passes it. The row without a bound has a valid size but
  // no data, so it ends neither done nor too large.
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

// "data" with "done" when the body ended, or the fault's name; the input is
// handed over in pieces of `piece` bytes, then ended.
std::string outcome(std::string_view text, const ChunkedRules& rules, std::size_t piece) {
  using K = ChunkedDecoder::Step::Kind;
  ChunkedDecoder d(rules);
  std::string data;
  // Captures data by reference, so a Done verdict shows all that was gathered up to then; an empty
  // body gives " done" with its leading space. A fault drops the data and returns just the name.
  auto verdict = [&](K kind) -> std::string {
    if (kind == K::Done) return data + " done";
    switch (d.fault()) {
      case ChunkedDecoder::Fault::Size: return d.too_large() ? "too large" : "size";
      case ChunkedDecoder::Fault::Delimiter: return "delimiter";
      case ChunkedDecoder::Fault::Trailer: return "trailer";
      case ChunkedDecoder::Fault::Truncated: return "truncated";
      case ChunkedDecoder::Fault::CutDelimiter: return "cut delimiter";
      case ChunkedDecoder::Fault::None: break;
    }
    // Reached when the decoder fails but reports no fault. No row expects this text, so such a
    // case fails its row.
    return "invalid without a fault";
  };
  for (std::size_t pos = 0; pos < text.size(); pos += piece) {
    const std::string_view part = text.substr(pos, piece);
    std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
    // One piece can take several steps, for instance a size line and then data. The loop ends only
    // if each step that is neither Done nor Invalid consumes something.
    while (!in.empty()) {
      const auto step = d.next(in);
      if (step.kind == K::Invalid || step.kind == K::Done) return verdict(step.kind);
      data.append(reinterpret_cast<const char*>(step.data.data()), step.data.size());
      in = in.subspan(step.consumed);
    }
  }
  // Reached only when the input ran out before a verdict, so the decoder is told that nothing more
  // will come.
  return verdict(d.finish().kind);
}

TEST(ChunkedDecoder, LenientAndStrictRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string lenient;
    std::string strict;
  };
  // Both long lines are refused under either set of rules: the extension as a size fault, the
  // trailer as a trailer fault.
  const std::string long_extension = "5;" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n";
  const std::string long_trailer = "0\r\nT: " + std::string(20000, 'x') + "\r\n\r\n";
  // Neither set of rules contains the other: strict refuses a space before an extension but takes
  // "+5", and lenient does the reverse. Leading zeros do not count as digits, so sixteen F digits
  // still fit 64 bits and only the data is missing, while a 1 with sixteen zeros is 2^64 and a
  // size fault. In the cut rows, strict results read as if the end of input also ended the line:
  // "0" is done, "3" lacks its data, and an empty line has no size.
  const Case cases[] = {
      {"plain", "5\r\nhello\r\n0\r\n\r\n", "hello done", "hello done"},
      {"extension", "5;name=x\r\nhello\r\n0\r\n\r\n", "hello done", "hello done"},
      {"space before the extension", "5 ;name=x\r\nhello\r\n0\r\n\r\n", "hello done", "size"},
      {"tab before the extension", "5\t;x\r\nhello\r\n0\r\n\r\n", "hello done", "size"},
      {"space after the size", "5 \r\nhello\r\n0\r\n\r\n", "hello done", "hello done"},
      {"white space around the size", " \t5\t \r\nhello\r\n0\r\n\r\n", "size", "hello done"},
      {"a plus sign", "+5\r\nhello\r\n0\r\n\r\n", "size", "hello done"},
      {"a plus sign alone", "+\r\n", "size", "size"},
      {"two plus signs", "++5\r\n", "size", "size"},
      {"a minus sign", "-5\r\n", "size", "size"},
      {"an extension without a size", ";x\r\n", "size", "size"},
      {"an empty size line", "\r\n", "size", "size"},
      {"a bare LF ending the size line", "5\nhello\r\n0\n\n", "hello done", "hello done"},
      {"a bare LF after the data", "5\r\nhello\n0\r\n\r\n", "hello done", "delimiter"},
      {"no line end after the data", "5\r\nhelloXY0\r\n\r\n", "delimiter", "delimiter"},
      {"CR and no LF after the data", "5\r\nhello\rX", "delimiter", "delimiter"},
      {"a CR inside the extension", "5;a\rb\r\nhello\r\n0\r\n\r\n", "size", "hello done"},
      {"sixteen digits", "0000FFFFFFFFFFFFFFFF\r\n", "truncated", "truncated"},
      {"seventeen digits", "10000000000000000\r\n", "size", "size"},
      {"a size line too long", long_extension, "size", "size"},
      {"a trailer section too long", long_trailer, "trailer", "trailer"},
      {"trailer fields", "0\r\nA: 1\r\nB: 2\n\r\n", " done", " done"},
      {"a trailer line of two CRs", "0\r\n\r\r\n\r\n", "trailer", " done"},
      // Where the input ends.
      {"cut in the data", "5\r\nhel", "truncated", "truncated"},
      {"cut in the line end after the data", "5\r\nhello\r", "cut delimiter", "cut delimiter"},
      {"cut before a size line", "5\r\nhello\r\n", "truncated", "size"},
      {"cut in a size line", "5\r\nhello\r\n3", "truncated", "truncated"},
      {"cut after the last size", "5\r\nhello\r\n0", "truncated", "hello done"},
      {"cut in the trailer section", "5\r\nhello\r\n0\r\nT: 1\r\n", "truncated", "hello done"},
  };
  for (const auto& c : cases) {
    // Pieces of one byte put every CR and LF into separate calls, and the verdict must not change.
    // No text is empty, so the step is never zero, which would loop forever.
    for (std::size_t piece : {c.text.size(), std::size_t{1}}) {
      EXPECT_EQ(outcome(c.text, ChunkedRules{}, piece), c.lenient) << c.name << ", pieces of " << piece;
      EXPECT_EQ(outcome(c.text, ChunkedRules{.strict = true}, piece), c.strict) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace quarn::http
