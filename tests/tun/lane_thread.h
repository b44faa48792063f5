#pragma once
// Queue lanes for the runner's tests: each lane's tasks run on a loop of a
// thread of its own, which stops and is joined when the lane goes.

#include <cstddef>
#include <memory>
#include <vector>

#include "common/channel.h"
#include "tests/support/loop_thread.h"
#include "tun/runner.h"

namespace quarn::tun::test {

using LaneThread = test_support::LoopThread;

// `count` queue lanes added to a config, each on a LaneThread: the test
// sends a lane's frames into `in[i]` and reads its output from `out[i]`.
// The threads outlive the channels (members go in reverse order).
struct QueueLanes {
  QueueLanes(PacketStackConfig& config, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      threads.push_back(std::make_unique<LaneThread>());
      auto [tx, rx] = make_channel<FrameBatch>(16);
      auto [etx, erx] = make_channel<IpPacket>(256);
      in.push_back(std::move(tx));
      out.push_back(std::move(erx));
      config.lanes.push_back(ShardLane{threads.back()->io.get_executor(), std::move(rx), std::move(etx), nullptr});
    }
  }
  std::vector<std::unique_ptr<LaneThread>> threads;
  std::vector<Sender<FrameBatch>> in;
  std::vector<Receiver<IpPacket>> out;
};

}  // namespace quarn::tun::test
