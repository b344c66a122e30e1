// SPDX-License-Identifier: MIT
// A bounded wait on a condition variable that ThreadSanitizer sees in every g++ the tests build
// with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorlek::test {

// `wait_for`, with its deadline on the system clock: libstdc++ waits on the steady clock with
// pthread_cond_clockwait, which g++ 10's ThreadSanitizer (Debian 11) does not see, so under load,
// when the wait is real, it reports the mutex as locked twice and what it guards as raced.
template <typename Duration, typename Predicate>
bool waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
             Duration patience, Predicate done) {
  return condition.wait_until(lock, std::chrono::system_clock::now() + patience, done);
}

}  // namespace vorlek::test
