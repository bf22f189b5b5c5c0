#pragma once
// A stand-in for the process environment in the tests of the settings readers: the variables a
// test sets, and a lookup of them in the form the readers take.
#include <map>
#include <optional>
#include <string>

namespace testenv {

// The variables that `lookup` finds; each test sets what it needs.
inline std::map<std::string, std::string> environment;

// The value of `name` in `environment`, or nullopt.
inline std::optional<std::string> lookup(const char* name) {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

}  // namespace testenv
