// The one shape of an expected failure that the caller reports: a value, or the message that
// says why there is none. A failure that ends the process where it happens goes through fatal
// (diag.h) instead; those are the two ways a step fails.
#pragma once
#include "base/config.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

// Why a step failed: the diagnostic without its newline (or, between the steps of one module,
// the reason a diagnostic is made of); whoever prints it adds the newline.
struct failure {
    std::string message;

    bool operator==(const failure&) const = default;
};

template <class T>
class [[nodiscard]] result {
  public:
    result(T value) : state_(std::in_place_index<0>, std::move(value)) {}    // NOLINT: implicit
    result(failure why) : state_(std::in_place_index<1>, std::move(why)) {}  // NOLINT: implicit

    [[nodiscard]] bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& operator*() & { return std::get<0>(state_); }
    const T& operator*() const& { return std::get<0>(state_); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }

    // The diagnostic of a failed step; only asked when !ok().
    [[nodiscard]] const std::string& error() const { return std::get<1>(state_).message; }

  private:
    std::variant<T, failure> state_;
};

// A step that gives nothing back but may fail.
template <>
class [[nodiscard]] result<void> {
  public:
    result() = default;
    result(failure why) : why_(std::move(why)) {}  // NOLINT: implicit

    [[nodiscard]] bool ok() const { return !why_.has_value(); }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] const std::string& error() const { return why_->message; }

  private:
    std::optional<failure> why_;
};
