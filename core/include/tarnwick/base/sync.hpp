#pragma once
// A mutex that remembers a failed holder. When an exception leaves the scope of a guard
// (the holder failed half-way through changing the data), the mutex is marked poisoned
// and later `lock()` calls report that instead of handing out possibly broken state.
// Callers turn the error into their own text, such as "Lock error: {}".
//
//   PoisonMutex<Settings> settings;
//   auto guard = settings.lock();
//   if (!guard) return guard.error().context("Lock error");   // or fmt "Lock error: {}"
//   (*guard)->quality = 80;
//
// `PoisonMutex<>` guards no data (a plain serialising lock, such as the GPU lock).

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "tarnwick/base/error.hpp"

namespace tarnwick {

// The message of the error that `lock()` returns on a poisoned mutex.
inline constexpr const char* kPoisonedLockMessage = "poisoned lock: another task failed inside";

struct NoData {};

template <class T = NoData>
class PoisonMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              uncaught_at_lock_(other.uncaught_at_lock_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            // An exception unwinding through the holder's scope means the holder failed.
            if (owner_ && std::uncaught_exceptions() > uncaught_at_lock_) owner_->mark_poisoned();
        }

        T& operator*() const { return owner_->data_; }
        T* operator->() const { return &owner_->data_; }

        // Marks the mutex poisoned on purpose: the holder failed without throwing and
        // left the data in a state that later holders must not trust.
        void poison() const { owner_->mark_poisoned(); }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* owner)
            : owner_(owner), lock_(owner->mutex_), uncaught_at_lock_(std::uncaught_exceptions()) {}

        PoisonMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_at_lock_;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : data_(std::move(value)) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Blocks until the mutex is free. On a poisoned mutex the lock is released again and
    // the error carries kPoisonedLockMessage.
    Result<Guard> lock() {
        Guard guard(this);
        if (poisoned_.load(std::memory_order_acquire)) {
            guard.owner_ = nullptr;  // not the holder's failure: do not re-poison
            return Error(kPoisonedLockMessage);
        }
        return Result<Guard>(std::move(guard));
    }

    // For recovery paths that accept whatever state the failed holder left.
    Guard lock_ignoring_poison() { return Guard(this); }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    void clear_poison() { poisoned_.store(false, std::memory_order_release); }

private:
    void mark_poisoned() { poisoned_.store(true, std::memory_order_release); }

    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T data_{};
};

// A process-wide setting that runs want while they last (a library's thread count, the
// allocator's handling of freed blocks), shared by runs that overlap: the first run to take
// it makes the setting, the last one to let go restores it. The actions run under the
// switch's lock, so a run that starts while the last one ends never sees a restore land after
// its own setting.
//
//   CountedSwitch& one_thread_each() {
//       static CountedSwitch s([] { set_threads(1); }, [] { set_threads(0); });
//       return s;
//   }
//   const auto held = one_thread_each().hold(parallel);  // set while `held` lives
class CountedSwitch {
public:
    CountedSwitch(std::function<void()> set, std::function<void()> restore)
        : set_(std::move(set)), restore_(std::move(restore)) {}
    CountedSwitch(const CountedSwitch&) = delete;
    CountedSwitch& operator=(const CountedSwitch&) = delete;

    class [[nodiscard]] Hold {
    public:
        Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() {
            if (owner_) owner_->release();
        }

    private:
        friend class CountedSwitch;
        explicit Hold(CountedSwitch* owner) : owner_(owner) {}
        CountedSwitch* owner_;
    };

    // Keeps the setting made while the returned Hold lives; with `wanted` false the Hold
    // neither makes nor keeps it.
    Hold hold(bool wanted = true) {
        if (!wanted) return Hold(nullptr);
        std::lock_guard lock(mutex_);
        if (users_ == 0) set_();
        ++users_;
        return Hold(this);
    }

private:
    void release() {
        std::lock_guard lock(mutex_);
        if (--users_ == 0) restore_();
    }

    std::mutex mutex_;
    int users_ = 0;
    std::function<void()> set_;
    std::function<void()> restore_;
};

}  // namespace tarnwick
