#pragma once
// A JSON value: nothing, a boolean, a number (64-bit double), a string, a list or an object.
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace json {

struct Value;
struct Member;
using Array = std::vector<Value>;
// Object members, each key at most once. Kept sorted by the bytes of the key (unsigned), which is
// also the order in which they are written.
using Object = std::vector<Member>;

enum class Kind { null, boolean, number, string, array, object };

struct Value {
    std::variant<std::monostate, bool, double, std::string, Array, Object> data;

    Value() = default;
    Value(bool b);
    Value(double d);
    Value(std::string s);
    Value(const char* s);
    Value(Array a);
    Value(Object o);
    Value(const Value&) = default;
    Value(Value&&) noexcept;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    // Lets go of nested lists and objects without recursion, so that a deep text cannot
    // exhaust the stack.
    ~Value();

    Kind kind() const { return static_cast<Kind>(data.index()); }
    bool isNull() const { return data.index() == 0; }
    const std::string* string() const { return std::get_if<std::string>(&data); }
    const Array* array() const { return std::get_if<Array>(&data); }
    const Object* object() const { return std::get_if<Object>(&data); }

    bool operator==(const Value&) const;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

// Defined once Member is complete: the variant's object alternative needs it (clang insists).
inline Value::Value(bool b) : data(b) {}
inline Value::Value(double d) : data(d) {}
inline Value::Value(std::string s) : data(std::move(s)) {}
inline Value::Value(const char* s) : data(std::string(s)) {}
inline Value::Value(Array a) : data(std::move(a)) {}
inline Value::Value(Object o) : data(std::move(o)) {}

inline bool Value::operator==(const Value& other) const { return data == other.data; }

}  // namespace json
