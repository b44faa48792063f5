#pragma once
// Runtime tuning fields set for one test; the whole record is restored when
// the override goes, however the test ends.

#include "common/tuning.h"

namespace quarn::test_support {

class TuningOverride {
 public:
  TuningOverride() : saved_(runtime_tuning()) {}
  ~TuningOverride() { configure_runtime_tuning(saved_); }
  TuningOverride(const TuningOverride&) = delete;
  TuningOverride& operator=(const TuningOverride&) = delete;

  template <class T, class V>
  void set(T RuntimeTuning::*field, V value) {
    RuntimeTuning t = runtime_tuning();
    t.*field = T(value);
    configure_runtime_tuning(t);
  }

 private:
  RuntimeTuning saved_;
};

}  // namespace quarn::test_support
