#include "api/log_broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace quarn::api {
namespace {

using std::chrono::system_clock;

TEST(BuildPayload, MessageThenFields) {
  EXPECT_EQ(build_payload("M", {log::field("addr", "A"), log::field("port", 7890)}), "M addr=A port=7890");
  EXPECT_EQ(build_payload("only the message", {}), "only the message");
  EXPECT_EQ(build_payload("", {}), "");
  EXPECT_EQ(build_payload("", {log::field("a", 1)}), " a=1");
  EXPECT_EQ(build_payload("", {log::field("a", 1), log::field("ok", true)}), " a=1 ok=true");
}

TEST(BuildPayload, TextEscapedDebugValuesQuoted) {
  // Text values keep their quotes; line breaks and control characters are
  // escaped so that outside text cannot forge a line of its own.
  EXPECT_EQ(build_payload("m", {log::field("path", "a \"b\"")}), "m path=a \"b\"");
  EXPECT_EQ(build_payload("m", {log::field("path", "a \"b\"\n")}), "m path=a \"b\"\\n");
  EXPECT_EQ(build_payload("m", {log::debug_text("path", "a\"b")}), "m path=\"a\\\"b\"");
}

TEST(BuildPayload, MessageFieldReplacesTheMessageText) {
  EXPECT_EQ(build_payload("first", {log::field("x", 1), log::field("message", "second")}), "second x=1");
  EXPECT_EQ(build_payload("", {log::field("message", 42)}), "42");
  // A field literally named "message" with a debug value renders as given.
  EXPECT_EQ(build_payload("", {log::debug_text("message", "q")}), "\"q\"");
}

TEST(BuildPayload, LogFileSkippedOtherLogFieldsKept) {
  // A bridged record of the plain logging facade.
  EXPECT_EQ(build_payload("connected", {log::field("log.target", "quarn_net"),
                                        log::field("log.module_path", "quarn_net::tcp"),
                                        log::field("log.file", "net/tcp.cpp"), log::field("log.line", 12)}),
            "connected log.target=quarn_net log.module_path=quarn_net::tcp log.line=12");
}

TEST(MessageVisitor, StartsEmpty) {
  MessageVisitor v;
  EXPECT_EQ(v.message(), "");
  EXPECT_EQ(v.fields(), "");
  v.record_str("a", "x");
  v.record_debug("b", "\"y\"");
  EXPECT_EQ(v.payload(), " a=x b=\"y\"");
}

TEST(LogBroadcast, MadeWithoutReceiversAndCapacity128) {
  auto tx = make_log_broadcast();
  EXPECT_EQ(tx->receiver_count(), 0u);
  EXPECT_EQ(tx->capacity(), 128u);
}

std::atomic<int> g_clock_reads{0};
system_clock::time_point counting_clock() {
  ++g_clock_reads;
  return system_clock::time_point(std::chrono::seconds(1714557600));
}

TEST(LogBroadcastLayer, WithoutSubscribersNothingIsFormatted) {
  g_clock_reads = 0;
  LogBroadcastLayer layer(make_log_broadcast(), &counting_clock);
  EXPECT_FALSE(layer.has_subscribers());
  layer.on_event(log::Event{log::Level::Info, "t", "hello", {}});
  EXPECT_EQ(g_clock_reads.load(), 0);
}

TEST(LogBroadcastLayer, SendsTypedMessagesToSubscribers) {
  g_clock_reads = 0;
  LogBroadcastLayer layer(make_log_broadcast(), &counting_clock);
  auto rx = layer.sender()->subscribe();
  EXPECT_TRUE(layer.has_subscribers());
  layer.on_event(log::Event{log::Level::Trace, "t", "traced", {log::field("n", 1)}});
  layer.on_event(log::Event{log::Level::Warn, "t", "careful", {}});
  layer.on_event(log::Event{log::Level::Error, "t", "broken", {}});
  auto a = rx.try_recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, LogLevel::Debug);
  EXPECT_EQ(a->payload, "traced n=1");
  EXPECT_EQ(a->time, system_clock::time_point(std::chrono::seconds(1714557600)));
  EXPECT_EQ(rx.try_recv()->type, LogLevel::Warning);
  EXPECT_EQ(rx.try_recv()->type, LogLevel::Error);
  EXPECT_EQ(g_clock_reads.load(), 3);
}

}  // namespace
}  // namespace quarn::api
