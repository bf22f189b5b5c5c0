#pragma once
// Errors of the program's own work are values handed back to the caller.
#include <optional>
#include <string>
#include <utility>

struct Error {
    std::string text;
};

// The system's description of errno `err` with its first letter in lower case ("no such file or
// directory"); "errno N" where the system has none.
std::string systemReason(int err);

// std::nullopt means success.
using MaybeError = std::optional<Error>;

// A value, or the error that kept it from being made.
template <class T>
struct Result {
    T value{};
    std::optional<Error> error;

    bool ok() const { return !error.has_value(); }
    static Result success(T v) { return Result{std::move(v), std::nullopt}; }
    static Result failure(Error e, T partial = T{}) { return Result{std::move(partial), std::move(e)}; }
};
