#pragma once
// The progress reporter of long operations: `done` of `total` steps, reported as each step
// ends (done counts from 1). An operation takes a `const ProgressSink&` defaulting to the
// empty sink, which reports nothing; any callable taking (done, total) converts to one.
//
//   processor.upscale(image, 4, &token, [&](uint64_t done, uint64_t total) { bar.set(done, total); });
//
// The sink runs on the operation's thread; a sink shared by parallel work must be
// thread-safe itself.

#include <concepts>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace tarnwick {

class ProgressSink {
public:
    using Fn = std::function<void(uint64_t done, uint64_t total)>;

    ProgressSink() = default;
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, ProgressSink> && std::invocable<F&, uint64_t, uint64_t>)
    ProgressSink(F&& fn) : fn_(std::forward<F>(fn)) {}  // NOLINT: implicit on purpose

    void report(uint64_t done, uint64_t total) const {
        if (fn_) fn_(done, total);
    }
    explicit operator bool() const { return static_cast<bool>(fn_); }

private:
    Fn fn_;
};

}  // namespace tarnwick
