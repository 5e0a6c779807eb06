// The waits of a store for a lock held elsewhere, as events a test waits for: it then acts
// while the store is known to wait, with no guess at how long getting there takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace korvanta::test {

class LockWaits {
  public:
    // For LockWait::on_wait; the object must outlive the store.
    std::function<void()> observer() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // True once `n` waits have begun in all; false after `limit` (a store that never waits).
    bool reached(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace korvanta::test
