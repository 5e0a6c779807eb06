// The loop's mailbox: what other threads hand to the interface thread.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "tui/event_loop.hpp"

namespace korvanta::tui {

// Functions posted to the interface thread. Shared with the task threads, so a thread that
// outlives the loop posts into a closed box instead of freed memory.
struct EventLoop::Mailbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    bool closed = false;
    int fd = -1;  // an eventfd the loop polls

    Mailbox() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Mailbox() {
        if (fd >= 0) {
            close(fd);
        }
    }
    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex);
            if (closed) {
                return;
            }
            queue.push_back(std::move(fn));
        }
        changed.notify_all();
        if (fd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = write(fd, &one, sizeof one);
        }
    }
    std::deque<std::function<void()>> take() {
        std::lock_guard lock(mutex);
        if (fd >= 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto n = read(fd, &count, sizeof count);
        }
        return std::exchange(queue, {});
    }
};

}  // namespace korvanta::tui
