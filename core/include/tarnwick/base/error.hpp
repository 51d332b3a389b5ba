#pragma once
// Errors as values: a message with an ordered chain of causes (outermost first), and
// Result<T> carrying either a value or such an error.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Puts `outer` in front of this error: it becomes the message, the old chain its causes.
    [[nodiscard]] Error context(std::string outer) const& {
        Error e;
        e.chain_.reserve(chain_.size() + 1);
        e.chain_.push_back(std::move(outer));
        e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
        return e;
    }
    [[nodiscard]] Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    // The outermost message (what a desktop command or an embedded diagnostic shows).
    const std::string& message() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.front();
    }
    // Outermost first, the message included.
    const std::vector<std::string>& chain() const { return chain_; }
    // The causes below the message, outermost first.
    std::vector<std::string> causes() const {
        return chain_.size() <= 1 ? std::vector<std::string>{}
                                  : std::vector<std::string>(chain_.begin() + 1, chain_.end());
    }
    // The whole chain joined by ": ".
    std::string full() const {
        std::string out;
        for (size_t i = 0; i < chain_.size(); ++i) {
            if (i) out += ": ";
            out += chain_[i];
        }
        return out;
    }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> chain_;
};

// A value or an Error. Result<void> holds only the error state.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    // On failure, wraps the error with `outer`; a success passes through.
    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return Result(std::get<1>(std::move(v_)).context(std::move(outer)));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const& { assert(!ok_); return err_; }
    Error&& error() && { assert(!ok_); return std::move(err_); }

    Result context(std::string outer) && {
        if (ok_) return {};
        return Result(std::move(err_).context(std::move(outer)));
    }

private:
    Error err_;
    bool ok_ = true;
};

using Status = Result<void>;

inline Error make_error(std::string message) { return Error(std::move(message)); }

}  // namespace tarnwick

// Early return on failure, optionally wrapping the error: TRY_ASSIGN(x, f()) / TRY(f()).
#define TWK_CONCAT_INNER(a, b) a##b
#define TWK_CONCAT(a, b) TWK_CONCAT_INNER(a, b)
#define TWK_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
    auto tmp = (expr);                      \
    if (!tmp.ok()) return std::move(tmp).error(); \
    lhs = std::move(tmp).value()
#define TRY_ASSIGN(lhs, expr) TWK_TRY_ASSIGN_IMPL(TWK_CONCAT(twk_try_, __LINE__), lhs, expr)
#define TRY(expr)                                            \
    do {                                                     \
        auto twk_try_status = (expr);                        \
        if (!twk_try_status.ok()) return std::move(twk_try_status).error(); \
    } while (0)
