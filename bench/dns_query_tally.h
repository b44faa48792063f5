#pragma once
// The answered and failed queries of a DNS client benchmark, and one UDP
// query that counts itself in them.

#include <cstdint>
#include <memory>

#include "common/async.h"
#include "dns/client.h"

namespace quarn::bench {

struct Tally {
  std::int64_t ok = 0;
  std::int64_t failed = 0;
};

// One A query for www.bench.test; answered means at least one answer record.
inline Task<void> ask_udp(std::shared_ptr<dns::DnsClient> client, Tally* tally) {
  auto query = client->query("www.bench.test", dns::RecordType::A);
  auto r = co_await std::move(query);
  if (r && !r->answers.empty()) {
    ++tally->ok;
  } else {
    ++tally->failed;
  }
}

}  // namespace quarn::bench
