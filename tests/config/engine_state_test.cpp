// The stage tag of TUN errors: parsing, tagging, and the stand-in
// controller's refusal text built from it.

#include <gtest/gtest.h>

#include <string>

#include "config/engine_state.h"

namespace quarn {
namespace {

TEST(TunApplyError, ParseTable) {
  struct Case {
    std::string text;
    bool tagged;
    TunApplyStage stage;
    std::string rest;
  };
  const Case cases[] = {
      {"[tun-stage=dns] resolver down", true, TunApplyStage::Dns, "resolver down"},
      {"[tun-stage=preflight] x", true, TunApplyStage::Preflight, "x"},
      {"[tun-stage=device] ", true, TunApplyStage::Device, ""},
      {"[tun-stage=stack] [tun-stage=dns] m", true, TunApplyStage::Stack, "[tun-stage=dns] m"},
      {"[tun-stage=routes] a] b", true, TunApplyStage::Routes, "a] b"},
      {"[tun-stage=DNS] m", false, {}, ""},
      {"[tun-stage=dns]m", false, {}, ""},
      {"[tun-stage=] m", false, {}, ""},
      {"[tun-stage=dns", false, {}, ""},
      {"[tun-stage=", false, {}, ""},
      {"tun-stage=dns] m", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_tun_apply_error(c.text);
    ASSERT_EQ(r.has_value(), c.tagged) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->stage, c.stage) << c.text;
    EXPECT_EQ(r->rest, c.rest) << c.text;
  }
}

TEST(TunApplyError, EnsureTable) {
  EXPECT_EQ(ensure_tun_apply_error(TunApplyStage::Device, "[tun-stage=routes] m"), "[tun-stage=routes] m");
  EXPECT_EQ(ensure_tun_apply_error(TunApplyStage::Device, ""), "[tun-stage=device] ");
  EXPECT_EQ(ensure_tun_apply_error(TunApplyStage::Stack, "boom"), "[tun-stage=stack] boom");
  EXPECT_EQ(ensure_tun_apply_error(TunApplyStage::Dns, "[tun-stage=DNS] m"), "[tun-stage=dns] [tun-stage=DNS] m");
  EXPECT_EQ(ensure_tun_apply_error(TunApplyStage::Preflight, kTunUnavailableText),
            "[tun-stage=preflight] TUN mode is not available in this build yet");
  for (auto s : {TunApplyStage::Preflight, TunApplyStage::Device, TunApplyStage::Stack, TunApplyStage::Routes,
                 TunApplyStage::Dns}) {
    auto back = parse_tun_apply_error(ensure_tun_apply_error(s, "m"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->stage, s);
  }
}

}  // namespace
}  // namespace quarn
