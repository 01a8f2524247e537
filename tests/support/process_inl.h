/*
 * Polls by testing the predicate before the deadline, so it runs at least once even with a zero
 * timeout, and once more after the last sleep.
 */
#pragma once

#include <thread>

namespace qel::test {

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace qel::test
