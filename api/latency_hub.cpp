#include "api/latency_hub.h"

#include <chrono>

#include "common/tuning.h"
#include "config/json_codec.h"

namespace quarn::api {

namespace {

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string LatencyEvent::to_json() const {
  config::json::ObjectWriter w;
  w.member("sequence", sequence)
      .member("source", source)
      .member("group", group)
      .member("provider", provider)
      .member("proxy", proxy)
      .member("url", url)
      .member("delay", delay)
      .member("error", error)
      .member("alive", alive)
      .member("at", at);
  if (results) w.member("results", *results);
  return std::move(w).finish();
}

std::string LatencyEvent::key() const {
  std::string k;
  k.reserve(source.size() + group.size() + provider.size() + proxy.size() + url.size() + 4);
  k.append(source).push_back('\0');
  k.append(group).push_back('\0');
  k.append(provider).push_back('\0');
  k.append(proxy).push_back('\0');
  k.append(url);
  return k;
}

void LatencyCache::put(const std::string& key, std::string payload) {
  auto [it, inserted] = payloads_.try_emplace(key);
  if (inserted) order_.push_back(key);
  it->second = std::move(payload);
}

void LatencyCache::trim_to_limit(std::size_t limit) {
  while (order_.size() > limit) {
    payloads_.erase(order_.front());
    order_.pop_front();
  }
}

std::string LatencyCache::ordered_json() const {
  std::string out = "[";
  bool first = true;
  for (const auto& key : order_) {
    if (!first) out.push_back(',');
    first = false;
    out.append(payloads_.at(key));
  }
  out.push_back(']');
  return out;
}

LatencyEventHub::LatencyEventHub() : LatencyEventHub(runtime_tuning().latency_history_limit) {}

LatencyEventHub::LatencyEventHub(std::size_t limit)
    : tx_(std::make_shared<BroadcastSender<std::string>>(kLatencyBroadcastCapacity)), limit_(limit ? limit : 1) {}

std::string LatencyEventHub::record(std::string_view source, std::string_view group, std::string_view proxy,
                                    std::string_view url, std::uint16_t delay, std::string_view error) {
  LatencyEvent e;
  e.sequence = next_sequence();
  e.source = source;
  e.group = group;
  e.proxy = proxy;
  e.url = url;
  e.delay = delay;
  e.error = error;
  e.alive = error.empty() && delay != 0;
  e.at = now_ms();
  return publish(e);
}

std::string LatencyEventHub::publish(const LatencyEvent& event) {
  std::string payload = event.to_json();
  const std::string key = event.key();
  std::lock_guard guard(lock_);
  cache_.put(key, payload);
  cache_.trim_to_limit(limit());
  tx_->send(payload);
  return payload;
}

std::string LatencyEventHub::snapshot() const {
  std::lock_guard guard(lock_);
  return cache_.ordered_json();
}

std::pair<std::string, BroadcastReceiver<std::string>> LatencyEventHub::subscribe() {
  std::lock_guard guard(lock_);
  auto rx = tx_->subscribe();
  return {cache_.ordered_json(), std::move(rx)};
}

void LatencyEventHub::trim_to_limit(std::size_t limit) {
  std::lock_guard guard(lock_);
  cache_.trim_to_limit(limit);
}

std::size_t LatencyEventHub::cached() const {
  std::lock_guard guard(lock_);
  return cache_.size();
}

}  // namespace quarn::api
