#pragma once
// The cancel token every long operation honours. The owner (a command, a batch, the
// desktop's cancel button, a signal handler) calls `request()`; the operation checks
// `is_cancelled()` at its checkpoints and stops with the error "Cancelled". Operations take
// a `const CancelToken*`; null means the operation cannot be cancelled.

#include <atomic>

namespace tarnwick {

class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Lock-free, so a signal handler may call it.
    void request() noexcept { flag_.store(true, std::memory_order_release); }
    // Makes the token usable for the next operation.
    void reset() noexcept { flag_.store(false, std::memory_order_release); }
    bool is_cancelled() const noexcept { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
};

// True when a token is given and cancellation was requested.
inline bool is_cancelled(const CancelToken* token) noexcept {
    return token != nullptr && token->is_cancelled();
}

}  // namespace tarnwick
