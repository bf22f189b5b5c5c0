#pragma once
// The records of the content file and of the export.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/value.hpp"

// One message: its number and its text, which may be any JSON value (a string when servable).
struct Message {
    int64_t ID = 0;
    json::Value Text;
    bool operator==(const Message&) const = default;
};

// The root object: keys "name", "id", "messages".
struct Channel {
    std::string Name;
    int64_t ID = 0;
    std::vector<Message> Messages;
    bool operator==(const Channel&) const = default;
};
