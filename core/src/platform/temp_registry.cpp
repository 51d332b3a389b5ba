#include "platform/temp_registry.hpp"

#include <sched.h>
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
    bool folder = false;  // written before the slot turns live, read only while it is
    char path[PATH_MAX];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

Slot g_slots[kSlots];
std::atomic<int> g_creating{0};

// A creation under way runs on a thread that blocks these signals, so it ends soon; the
// bound only keeps a wedged creator from holding the program's end for long.
void wait_for_creations() noexcept {
    for (int i = 0; i < 200000 && g_creating.load(std::memory_order_acquire) > 0; ++i) ::sched_yield();
}

void remove_slot(Slot& slot, bool folder) noexcept;

void on_termination_signal(int sig) {
    const int saved_errno = errno;
    remove_pending_temp_files();
    // The program ends here, so the folders of its intermediate files go too (a file kept on
    // purpose keeps its folder: rmdir takes only empty ones).
    for (Slot& slot : g_slots) remove_slot(slot, true);
    // Die of the same signal with its default action, so the parent sees how we ended.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);  // blocked while this handler runs; delivered as it returns
    errno = saved_errno;
}

void install_cleanup_handlers() {
    for (int sig : detail::kCleanupSignals) {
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

// Takes a live slot of the given kind and removes its entry on disk.
void remove_slot(Slot& slot, bool folder) noexcept {
    uint64_t word = slot.word.load(std::memory_order_acquire);
    if ((word & kStateMask) != kLive || slot.folder != folder) return;
    if (!slot.word.compare_exchange_strong(word, word - kLive + kRemoving, std::memory_order_acq_rel)) return;
    if (folder) ::rmdir(slot.path);
    else ::unlink(slot.path);
    slot.word.store((word & ~kStateMask) + kGenerationStep + kFree, std::memory_order_release);
}

detail::PendingTemp claim_slot(const char* path, bool folder) noexcept {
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
        slot.folder = folder;
        const uint64_t generation = word & ~kStateMask;
        slot.word.store(generation + kLive, std::memory_order_release);
        return {i, generation};
    }
    return {};
}

}  // namespace

// Files only: a program that goes on running after it (a Ctrl+C handler that only asks for
// cancellation) still uses its folders.
void remove_pending_temp_files() noexcept {
    wait_for_creations();
    for (Slot& slot : g_slots) remove_slot(slot, false);
}

namespace detail {

PendingTemp register_pending_temp(const char* path) noexcept { return claim_slot(path, false); }

void register_pending_temp_dir(const char* path) noexcept { (void)claim_slot(path, true); }

void unregister_pending_temp_dir(const char* path) noexcept {
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = g_slots[i];
        uint64_t word = slot.word.load(std::memory_order_acquire);
        if ((word & kStateMask) != kLive || !slot.folder || std::strcmp(slot.path, path) != 0) continue;
        PendingTemp pending{i, word & ~kStateMask};
        unregister_pending_temp(pending);
        return;
    }
}

void begin_pending_creation() noexcept { g_creating.fetch_add(1, std::memory_order_acq_rel); }

void end_pending_creation() noexcept { g_creating.fetch_sub(1, std::memory_order_acq_rel); }

void unregister_pending_temp(PendingTemp& pending) noexcept {
    if (pending.slot < 0) return;
    uint64_t live = pending.generation + kLive;
    g_slots[pending.slot].word.compare_exchange_strong(live, pending.generation + kGenerationStep + kFree,
                                                       std::memory_order_acq_rel);
    pending = {};
}

}  // namespace detail
}  // namespace tarnwick
