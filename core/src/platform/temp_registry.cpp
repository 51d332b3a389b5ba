#include "platform/temp_registry.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "tarnwick/platform/paths.hpp"

namespace tarnwick {

namespace {

// Each slot's word holds a generation (upper bits) and a state (lower two bits). The
// generation grows every time a slot is freed, so a late unregister of an old registration
// can never free the slot of a newer one.
enum : uint64_t { kFree = 0, kClaimed = 1, kLive = 2, kRemoving = 3, kStateMask = 3, kGenerationStep = 4 };

constexpr int kSlots = 64;

struct Slot {
    std::atomic<uint64_t> word{0};
    char path[PATH_MAX];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

Slot g_slots[kSlots];

void on_termination_signal(int sig) {
    const int saved_errno = errno;
    remove_pending_temp_files();
    // Die of the same signal with its default action, so the parent sees how we ended.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);  // blocked while this handler runs; delivered as it returns
    errno = saved_errno;
}

void install_cleanup_handlers() {
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        // A program with its own handler (or one that ignores the signal) keeps it; such a
        // handler calls remove_pending_temp_files() itself when it ends the program.
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_handler = on_termination_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(sig, &sa, nullptr);
    }
}

}  // namespace

void remove_pending_temp_files() noexcept {
    for (Slot& slot : g_slots) {
        uint64_t word = slot.word.load(std::memory_order_acquire);
        if ((word & kStateMask) != kLive) continue;
        if (!slot.word.compare_exchange_strong(word, word - kLive + kRemoving, std::memory_order_acq_rel)) continue;
        ::unlink(slot.path);
        slot.word.store((word & ~kStateMask) + kGenerationStep + kFree, std::memory_order_release);
    }
}

namespace detail {

PendingTemp register_pending_temp(const char* path) noexcept {
    static std::once_flag installed;
    try {
        std::call_once(installed, install_cleanup_handlers);
    } catch (...) {
    }
    const size_t length = std::strlen(path);
    if (length >= PATH_MAX) return {};
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = g_slots[i];
        uint64_t word = slot.word.load(std::memory_order_acquire);
        if ((word & kStateMask) != kFree) continue;
        if (!slot.word.compare_exchange_strong(word, word + kClaimed, std::memory_order_acq_rel)) continue;
        std::memcpy(slot.path, path, length + 1);
        const uint64_t generation = word & ~kStateMask;
        slot.word.store(generation + kLive, std::memory_order_release);
        return {i, generation};
    }
    return {};
}

void unregister_pending_temp(PendingTemp& pending) noexcept {
    if (pending.slot < 0) return;
    uint64_t live = pending.generation + kLive;
    g_slots[pending.slot].word.compare_exchange_strong(live, pending.generation + kGenerationStep + kFree,
                                                       std::memory_order_acq_rel);
    pending = {};
}

}  // namespace detail
}  // namespace tarnwick
