#include "platform/json/value.hpp"

namespace json {
namespace {

// Whether `value` holds a list or object that is not empty.
bool holdsNested(const Value& value) {
    if (const Array* list = value.array()) return !list->empty();
    if (const Object* object = value.object()) return !object->empty();
    return false;
}

// Moves every child of `value` that has children of its own to the end of `pending`.
void takeNested(Value& value, std::vector<Value>& pending) {
    auto take = [&](Value& child) {
        if (!holdsNested(child)) return;
        pending.push_back(std::move(child));
        child.data.emplace<std::monostate>();
    };
    if (auto* list = std::get_if<Array>(&value.data)) {
        for (Value& child : *list) take(child);
    } else if (auto* object = std::get_if<Object>(&value.data)) {
        for (Member& member : *object) take(member.value);
    }
}

}  // namespace

// Out of line, like the destructor, which keeps g++ from warning about the variant's storage
// being read uninitialized where both are inlined at once.
Value::Value(Value&&) noexcept = default;

Value::~Value() {
    if (!holdsNested(*this)) return;
    // The nested lists and objects are moved out into a list of their own and let go one by
    // one; each goes with only flat children left.
    std::vector<Value> pending;
    takeNested(*this, pending);
    while (!pending.empty()) {
        Value last = std::move(pending.back());
        pending.pop_back();
        takeNested(last, pending);
    }
}

}  // namespace json
