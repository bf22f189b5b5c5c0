#pragma once
// The records of the content file and of the export.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"

// A message's text, which may be any JSON value (a string when servable): held in `Value`, or,
// for a string, left where it was read when its reader keeps those bytes for as long as the
// message (the collection keeps the content file's, whose texts are decoded in place).
struct MessageText {
    json::Value Value;
    // A string text in bytes kept elsewhere, when its data() is set; `Value` is null then.
    std::string_view Borrowed;

    MessageText() = default;
    MessageText(json::Value value) : Value(std::move(value)) {}

    // The text when it is a string, wherever it is held.
    std::optional<std::string_view> string() const {
        if (Borrowed.data() != nullptr) return Borrowed;
        if (const std::string* held = Value.string()) return std::string_view(*held);
        return std::nullopt;
    }

    // The same JSON value, wherever each is held.
    bool operator==(const MessageText& other) const {
        const std::optional<std::string_view> text = string();
        const std::optional<std::string_view> otherText = other.string();
        if (text || otherText) return text == otherText;
        return Value == other.Value;
    }
};

// One message: its number and its text.
struct Message {
    int64_t ID = 0;
    MessageText Text;
    bool operator==(const Message&) const = default;
};

// The root object: keys "name", "id", "messages".
struct Channel {
    std::string Name;
    int64_t ID = 0;
    std::vector<Message> Messages;
    bool operator==(const Channel&) const = default;
};
