#pragma once
// The process's descriptor budget sized for one test as if the descriptor
// limit were `limit`; the size before is restored when the override goes.
// A limit of 64 leaves every table its least share (8 entries).

#include <cstdint>

#include "common/descriptor_budget.h"

namespace quarn::test_support {

class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(std::uint64_t limit) : saved_(DescriptorBudget::process().limit()) {
    DescriptorBudget::process().adopt(limit);
  }
  ~ScopedDescriptorLimit() { DescriptorBudget::process().adopt(saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  std::uint64_t saved_;
};

}  // namespace quarn::test_support
