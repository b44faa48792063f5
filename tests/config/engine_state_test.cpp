// The stage tag of TUN errors: parsing, tagging, and the stand-in
// controller's refusal text built from it; the configuration update lock
// under a cancelled wait.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

// An edit cancelled while it waits for the lock gets an error and changes
// nothing; it never goes on as if it held the lock, which stays with its
// holder until that lets go.
TEST(EditLock, CancelledWaitingEditGetsAnErrorAndEditsNothing) {
  auto shared = std::make_shared<EngineShared>();
  boost::asio::io_context io;
  // Runs what is ready (the context stops each time it runs out of work).
  auto run_ready = [&io] {
    io.restart();
    io.poll();
  };
  std::optional<Result<EditLock::Held, EditLock::Cancelled>> holder;
  auto take = [](std::shared_ptr<EngineShared> s,
                 std::optional<Result<EditLock::Held, EditLock::Cancelled>>& out) -> Task<void> {
    out.emplace(co_await s->rebuild_lock->acquire());
  };
  boost::asio::co_spawn(io, take(shared, holder), boost::asio::detached);
  run_ready();
  ASSERT_TRUE(holder && *holder);

  bool edited = false;
  RawEdit edit = [&edited](config::RawConfig&) -> Result<void, EditFailure> {
    edited = true;
    return {};
  };
  std::optional<Result<void, EditFailure>> outcome;
  bool threw = false;
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(io, mutate_raw_config(shared, edit),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr e, Result<void, EditFailure> r) {
                              threw = e != nullptr;
                              outcome.emplace(std::move(r));
                            }));
  run_ready();
  ASSERT_EQ(shared->rebuild_lock->waiting(), 1u);
  cancel.emit(boost::asio::cancellation_type::terminal);
  for (int i = 0; i < 1000 && !outcome; ++i) run_ready();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(threw);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().status, 503);
  EXPECT_EQ(outcome->error().text, EditLock::Cancelled::kText);
  EXPECT_FALSE(edited);
  EXPECT_EQ(shared->rebuild_lock->waiting(), 0u);

  // The lock is still held; once let go, the next waiter gets it.
  std::optional<Result<EditLock::Held, EditLock::Cancelled>> next;
  boost::asio::co_spawn(io, take(shared, next), boost::asio::detached);
  run_ready();
  EXPECT_FALSE(next);
  holder.reset();
  for (int i = 0; i < 1000 && !next; ++i) run_ready();
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next);
}

}  // namespace
}  // namespace quarn
