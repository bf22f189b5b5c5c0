// Writing a Channel: its members in declaration order, every one of them, in the JSON layout.
#include "channel_json.hpp"

#include <optional>
#include <string_view>

#include "platform/json/writer.hpp"

namespace {

// A rough size of the written channel, so that the output grows at most a few times.
size_t estimateSize(const Channel& channel) {
    size_t size = 64 + channel.Name.size();
    for (const Message& m : channel.Messages) {
        size += 48;
        if (const std::optional<std::string_view> s = m.Text.string())
            size += s->size() + s->size() / 16;
        else
            size += 16;
    }
    return size;
}

}  // namespace

Result<std::string> writeChannel(const Channel& channel) {
    static const json::Key name("name"), id("id"), messages("messages"), text("text");
    std::string out;
    out.reserve(estimateSize(channel));
    json::Writer writer(out);
    writer.openObject();
    writer.key(name);
    writer.string(channel.Name);
    writer.key(id);
    writer.integer(channel.ID);
    writer.key(messages);
    writer.openList();
    for (const Message& m : channel.Messages) {
        writer.openObject();
        writer.key(id);
        writer.integer(m.ID);
        writer.key(text);
        if (const std::optional<std::string_view> s = m.Text.string()) {
            writer.string(*s);
        } else if (auto fault = writer.value(m.Text.Value)) {
            return Result<std::string>::failure(std::move(*fault));
        }
        writer.close();
    }
    writer.close();
    writer.close();
    return Result<std::string>::success(std::move(out));
}
