#pragma once
// The table of per-flow queues that the UDP flows and the ICMP Echo
// sessions of the TUN runner share the shape of: one bounded queue per live
// key, whose sending end the table holds with the generation of the task
// that drains it (and whatever else the caller keeps per entry). An item for
// a key without a live queue makes a new entry, and the caller starts the
// task that takes the returned queue; a queue whose task has ended (its
// receiving end gone) is replaced the same way. An ending task removes its
// entry only while the entry is still of its own generation.
//
// Entries removed are destroyed after the table's lock is let go.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/channel.h"

namespace quarn::tun {

struct NoFlowExtra {};

template <class Key, class Hash, class Item, class Extra = NoFlowExtra>
class FlowQueues {
 public:
  enum class Outcome { Queued, Full, New, TableFull };
  struct Entry {
    Sender<Item> tx;
    std::uint64_t generation = 0;
    Extra extra;
  };
  struct Enqueued {
    Outcome outcome = Outcome::Queued;
    std::uint64_t generation = 0;            // New
    std::optional<Receiver<Item>> queue;     // New: the task's end, holding the item
    std::optional<Extra> extra;              // New
  };

  // At most `max_entries` live entries (a new key beyond that is refused);
  // generations count up from `first_generation`.
  explicit FlowQueues(std::size_t max_entries = std::numeric_limits<std::size_t>::max(),
                      std::uint64_t first_generation = 0)
      : max_entries_(max_entries), next_generation_(first_generation) {}

  // Puts `item` into its key's queue. For a new entry `start()` gives the
  // queue's capacity and the entry's extra; `on_queued(extra)` runs (under
  // the lock) for an item that joined a live queue.
  template <class Start, class OnQueued>
  Enqueued enqueue(const Key& key, Item& item, Start&& start, OnQueued&& on_queued) {
    std::optional<Entry> gone;
    std::lock_guard g(lock_);
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
      switch (it->second.tx.try_send(item)) {
        case TrySend::Sent:
          on_queued(it->second.extra);
          return only(Outcome::Queued);
        case TrySend::Full:
          return only(Outcome::Full);
        case TrySend::Closed:
          break;
      }
      // The queue's task has ended: a successor takes the item.
      gone.emplace(std::move(it->second));
      entries_.erase(it);
    }
    if (entries_.size() >= max_entries_) return only(Outcome::TableFull);
    Enqueued out = only(Outcome::New);
    out.generation = next_generation_++;
    std::pair<std::size_t, Extra> begun = start();
    auto [tx, rx] = make_channel<Item>(begun.first);
    tx.try_send(item);
    out.extra.emplace(std::move(begun.second));
    entries_.emplace(key, Entry{std::move(tx), out.generation, *out.extra});
    out.queue.emplace(std::move(rx));
    return out;
  }

  // Removes the key's entry while it is still of `generation`.
  void remove(const Key& key, std::uint64_t generation) {
    std::optional<Entry> gone;
    std::lock_guard g(lock_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation != generation) return;
    gone.emplace(std::move(it->second));
    entries_.erase(it);
  }

  // Takes out the entry with the lowest `rank(extra)` other than the one of
  // (key, generation): its key and entry, for the caller to end its task.
  template <class Rank>
  std::optional<std::pair<Key, Entry>> take_lowest_except(const Key& key, std::uint64_t generation, Rank&& rank) {
    std::lock_guard g(lock_);
    auto victim = entries_.end();
    std::invoke_result_t<Rank&, const Extra&> lowest{};
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key && it->second.generation == generation) continue;
      auto r = rank(std::as_const(it->second.extra));
      if (victim == entries_.end() || r < lowest) {
        victim = it;
        lowest = std::move(r);
      }
    }
    if (victim == entries_.end()) return std::nullopt;
    std::optional<std::pair<Key, Entry>> out(std::in_place, victim->first, std::move(victim->second));
    entries_.erase(victim);
    return out;
  }

  std::size_t size() const {
    std::lock_guard g(lock_);
    return entries_.size();
  }

 private:
  static Enqueued only(Outcome outcome) {
    Enqueued e;
    e.outcome = outcome;
    return e;
  }

  const std::size_t max_entries_;
  mutable std::mutex lock_;
  std::unordered_map<Key, Entry, Hash> entries_;
  std::uint64_t next_generation_;
};

}  // namespace quarn::tun
