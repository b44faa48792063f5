#include "common/event_loops.h"

#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/strand.h"

namespace quarn {

namespace asio = boost::asio;

struct EventLoopGroup {
  std::vector<asio::io_context::executor_type> loops;
};

namespace {

// Each loop of a group carries the group.
class LoopGroupService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopGroupService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::shared_ptr<const EventLoopGroup> group;
  std::size_t index = 0;

 private:
  void shutdown() override {}
};

}  // namespace

void join_event_loops(std::span<asio::io_context* const> loops) {
  auto group = std::make_shared<EventLoopGroup>();
  for (asio::io_context* loop : loops) group->loops.push_back(loop->get_executor());
  for (std::size_t i = 0; i < loops.size(); ++i) {
    auto& service = asio::use_service<LoopGroupService>(*loops[i]);
    service.group = group;
    service.index = i;
  }
}

bool is_event_loop(asio::io_context& loop) { return asio::has_service<LoopGroupService>(loop); }

LoopSpread::LoopSpread(const asio::any_io_executor& ex) : own_(base_executor(ex)) {
  const auto* io = own_.target<asio::io_context::executor_type>();
  if (io == nullptr || !asio::has_service<LoopGroupService>(io->context())) return;
  const auto& service = asio::use_service<LoopGroupService>(io->context());
  group_ = service.group;
  next_ = service.index + 1;
}

asio::any_io_executor LoopSpread::next() {
  if (!group_) return own_;
  if (next_ >= group_->loops.size()) next_ = 0;
  return group_->loops[next_++];
}

std::size_t LoopSpread::size() const noexcept { return group_ ? group_->loops.size() : 1; }

}  // namespace quarn
