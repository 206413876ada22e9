#pragma once
// Polling for a condition that another process brings about.

#include <chrono>
#include <thread>

namespace flk::test {

// Tests `aCondition` every `aInterval` until it holds (true) or `aLimit`
// has passed (false).
template <class Condition>
bool WaitUntil(Condition aCondition, std::chrono::milliseconds aLimit = std::chrono::seconds(10),
               std::chrono::milliseconds aInterval = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + aLimit;
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(aInterval);
  }
  return true;
}

}  // namespace flk::test
