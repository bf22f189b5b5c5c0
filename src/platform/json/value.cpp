#include "platform/json/value.hpp"

namespace json {
namespace {

// Whether `value` holds a list or object that is not empty.
bool holdsNested(const Value& value) {
    if (const Array* list = value.array()) return !list->empty();
    if (const Object* object = value.object()) return !object->empty();
    return false;
}

// The last child of a list or object, or null when it has none.
Value* lastChild(Value& value) {
    if (auto* list = std::get_if<Array>(&value.data)) return list->empty() ? nullptr : &list->back();
    if (auto* object = std::get_if<Object>(&value.data))
        return object->empty() ? nullptr : &object->back().value;
    return nullptr;
}

// Lets go of the last child of a list or object that has one.
void dropLastChild(Value& value) {
    if (auto* list = std::get_if<Array>(&value.data)) {
        list->pop_back();
    } else {
        std::get<Object>(value.data).pop_back();
    }
}

}  // namespace

// Out of line, like the destructor, which keeps g++ from warning about the variant's storage
// being read uninitialized where both are inlined at once.
Value::Value(Value&&) noexcept = default;

Value::~Value() {
    if (!holdsNested(*this)) return;
    // Neither recursion, which a deep text would take past the end of the stack, nor memory of
    // its own, which may be what ran out (a destructor that throws ends the process): the lists
    // and objects not yet let go are chained through the values themselves. The value being let
    // go loses its children from the last; a child with children of its own is gone into next,
    // and the slot it leaves holds the chain of those waiting, which its parent heads.
    // Every value moved over here is empty or flat, so no assignment lets go of anything nested.
    Value current(std::move(*this));
    data.emplace<std::monostate>();
    Value waiting;  // null: none waits
    for (;;) {
        Value* last = lastChild(current);
        if (last == nullptr) {
            if (waiting.isNull()) return;
            current = std::move(waiting);
            waiting = std::move(*lastChild(current));
            dropLastChild(current);
        } else if (!holdsNested(*last)) {
            dropLastChild(current);
        } else {
            Value next(std::move(*last));
            *last = std::move(waiting);
            waiting = std::move(current);
            current = std::move(next);
        }
    }
}

}  // namespace json
