#pragma once
// A host resolver with one fixed answer for every name: the addresses in
// order, or the error.

#include <string>
#include <string_view>
#include <vector>

#include "common/resolver.h"

namespace quarn::test_support {

class FixedHostResolver final : public HostResolver {
 public:
  explicit FixedHostResolver(IoResult<std::vector<IpAddr>> answer) : answer_(std::move(answer)) {}
  Task<IoResult<IpAddr>> resolve(std::string) override {
    if (!answer_) co_return Unexpected<IoError>{answer_.error()};
    co_return answer_->front();
  }
  Task<IoResult<std::vector<IpAddr>>> resolve_all(std::string) override { co_return answer_; }
  void preload(std::string_view, std::vector<IpAddr>, Duration) override {}

 private:
  IoResult<std::vector<IpAddr>> answer_;
};

}  // namespace quarn::test_support
