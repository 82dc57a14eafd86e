#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace dualcap {

// A lock that its waiters get in the order they asked for it. The two sources' writes then
// take turns, chunk by chunk: a plain mutex may go back to the thread that has just let it
// go, so that a source draining a backlog behind a slow reader can keep the other one out
// for as long as it takes, and the other one's capture buffer overflows meanwhile.
class TurnLock {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        const std::uint64_t ticket = next_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    bool try_lock() {
        std::lock_guard guard(mutex_);
        if (serving_ != next_) {
            return false;
        }
        ++next_;
        return true;
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;    // the ticket the next caller gets
    std::uint64_t serving_ = 0; // the ticket that holds the lock, or gets it next
};

} // namespace dualcap
