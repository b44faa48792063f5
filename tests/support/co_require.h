#pragma once
// ASSERT for test coroutines, which cannot return from the test: a failed
// requirement throws, the runner rethrows it on the test's thread and the
// test fails there with the condition's text.

#include <stdexcept>

#define CO_REQUIRE(cond)                                                   \
  do {                                                                     \
    if (!(cond)) throw std::runtime_error("requirement failed: " #cond); \
  } while (0)
