// Long "messages" lists are read in parts on several threads; the result must be exactly that of
// reading them in order on one.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "channel_format.hpp"
#include "channel_json.hpp"
#include "platform/json/cursor.hpp"
#include "platform/json/syntax.hpp"
#include "platform/threads.hpp"

namespace {

// A list long enough to be split, with mismatches placed in several parts (the earliest one,
// in input order, inside part 2), nulls, non-objects, nested texts and escapes.
std::string longInput(size_t count, bool withMismatches) {
    std::string s = "{\"name\":\"long\",\"messages\":[\n";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) s += ",\n";
        if (withMismatches && i == 5 * json::rootListStride + 3) {
            s += "{\"id\":\"late\"}";
        } else if (withMismatches && i == 2 * json::rootListStride + 17) {
            s += "{\"id\":1.5,\"text\":\"kept\"}";
        } else if (withMismatches && i == 3 * json::rootListStride) {
            s += "[\"not a message\"]";
        } else if (i % 1000 == 999) {
            s += "null";
        } else if (i % 7 == 0) {
            s += "{\"ID\":" + std::to_string(i) + ",\"text\":[\"part\",{\"b\":" + std::to_string(i) +
                 ",\"a\":null}],\"x\":{}}";
        } else {
            s += "  {\"id\": " + std::to_string(i) + ", \"text\": \"\\u0410\\n\xD0\x91 " + std::to_string(i) +
                 "\"}";
        }
    }
    s += "\n],\"id\":" + std::string(withMismatches ? "\"x\"" : "77") + "}";
    return s;
}

// Reads with the process limited to one processor, which keeps the reader on one thread.
MaybeError readOnOneProcessor(std::string_view input, Channel& target,
                              const std::function<void(size_t, size_t)>& done = {}) {
    cpu_set_t saved;
    CPU_ZERO(&saved);
    EXPECT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    MaybeError fault = readChannel(input, target, done);
    EXPECT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    return fault;
}

// Whether `text` lies within `bytes`.
bool within(std::string_view text, const std::string& bytes) {
    return text.data() >= bytes.data() && text.data() + text.size() <= bytes.data() + bytes.size();
}

// Whether a long list is split over several threads here; says so when it is not.
bool splitReadingRuns() {
    if (usableCPUs() >= 2) return true;
    std::printf("note: one processor only; the split reading is not exercised\n");
    return false;
}

TEST(LongList, PartsReadSideBySideGiveTheSameChannelAndFirstMismatch) {
    splitReadingRuns();

    const size_t count = 7 * json::rootListStride + 123;
    for (bool withMismatches : {false, true}) {
        const std::string input = longInput(count, withMismatches);
        Channel split;
        const MaybeError splitFault = readChannel(input, split);
        Channel inOrder;
        const MaybeError inOrderFault = readOnOneProcessor(input, inOrder);
        ASSERT_EQ(split.Messages.size(), count);
        EXPECT_EQ(split, inOrder);
        EXPECT_EQ(split.Name, "long");
        if (withMismatches) {
            ASSERT_TRUE(splitFault);
            ASSERT_TRUE(inOrderFault);
            EXPECT_EQ(splitFault->text,
                      "json: cannot unmarshal number 1.5 into field Message.messages.id of type int64");
            EXPECT_EQ(inOrderFault->text, splitFault->text);
            EXPECT_EQ(split.Messages[2 * json::rootListStride + 17].Text, json::Value("kept"));
        } else {
            EXPECT_FALSE(splitFault);
            EXPECT_FALSE(inOrderFault);
            EXPECT_EQ(split.ID, 77);
        }
        EXPECT_EQ(split.Messages[14].ID, 14);
        EXPECT_EQ(split.Messages[15].Text, json::Value("\xD0\x90\n\xD0\x91 15"));
        EXPECT_EQ(split.Messages[999], Message{});
        EXPECT_EQ(split.Messages[count - 1].ID, static_cast<int64_t>(count - 1));
    }
}

TEST(LongList, ALaterLongListIsReadOverTheEarlierOne) {
    const std::string first = longInput(3 * json::rootListStride, false);
    // The same long list twice, the second one with texts only: ids stay from the first.
    std::string twice = first.substr(0, first.size() - 1) + ",\"messages\":[";
    for (size_t i = 0; i < 2 * json::rootListStride; ++i)
        twice += std::string(i ? "," : "") + "{\"text\":" + std::to_string(i) + "}";
    twice += "]}";
    Channel channel;
    ASSERT_FALSE(readChannel(twice, channel));
    ASSERT_EQ(channel.Messages.size(), 2 * json::rootListStride);
    EXPECT_EQ(channel.Messages[20], (Message{20, json::Value(20.0)}));
    EXPECT_EQ(channel.Messages[999], (Message{0, json::Value(999.0)}));
}

TEST(LongList, BytesReportedDoneAreNotReadAgain) {
    // Each range the reader says it is done with is overwritten at once, as if its memory had
    // gone: the channel and the mismatch must come out as from an untouched input, and nearly
    // all of a long list must be given back, on several threads and on one.
    const size_t count = 5 * json::rootListStride + 7;
    for (bool withMismatches : {false, true}) {
        const std::string input = longInput(count, withMismatches);
        Channel expected;
        const MaybeError expectedFault = readChannel(input, expected);
        for (bool oneProcessor : {false, true}) {
            std::string bytes = input;
            std::mutex lock;
            size_t given = 0;
            auto done = [&](size_t from, size_t to) {
                ASSERT_LE(from, to);
                ASSERT_LE(to, bytes.size());
                std::memset(bytes.data() + from, 'x', to - from);
                std::lock_guard<std::mutex> hold(lock);
                given += to - from;
            };
            Channel channel;
            const MaybeError fault =
                oneProcessor ? readOnOneProcessor(bytes, channel, done) : readChannel(bytes, channel, done);
            EXPECT_EQ(channel, expected) << "one processor: " << oneProcessor;
            EXPECT_EQ(fault.has_value(), expectedFault.has_value());
            if (fault && expectedFault) {
                EXPECT_EQ(fault->text, expectedFault->text);
            }
            EXPECT_GT(given, input.size() * 3 / 4) << "one processor: " << oneProcessor;
        }
    }
}

// A long list is read in parts on several threads, each decoding within its own part: the texts
// must be those of the held read, and nearly all of them left in place (only a part's first
// bytes are left alone, since the thread of the part before may still look at them).
TEST(LongList, ReadInPlaceGivesTheHeldChannel) {
    const bool split = splitReadingRuns();

    const size_t count = 6 * json::rootListStride + 77;
    std::string input = R"({"name":"long","messages":[)";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) input += ",";
        const std::string n = std::to_string(i);
        if (i % 500 == 499) {
            input += R"({"id":)" + n + R"(,"text":[")" + n + R"(\n"]})";
        } else {
            // Escapes right at the start, where the first text of a part begins within its first bytes.
            input += R"({"id":)" + n + R"(,"text":"\n\u0410\"q\" )" + n + R"( \ud83d\ude00"})";
        }
    }
    input += R"(],"id":9})";
    Channel held;
    ASSERT_FALSE(readChannel(input, held));
    std::string bytes = input;
    Channel inPlace;
    ASSERT_FALSE(readChannelInPlace(bytes, inPlace));
    ASSERT_EQ(inPlace.Messages.size(), count);
    EXPECT_EQ(inPlace, held);
    EXPECT_EQ(inPlace.Messages[1234].Text, json::Value("\n\xD0\x90\"q\" 1234 \xF0\x9F\x98\x80"));
    json::Document document;
    ASSERT_FALSE(json::openDocument(input, document));
    ASSERT_EQ(document.facts.rootLists.size(), 1u);
    const std::vector<size_t>& marks = document.facts.rootLists[0].marks;
    size_t borrowed = 0;
    for (const Message& m : inPlace.Messages) {
        if (m.Text.Borrowed.data() == nullptr) continue;
        ++borrowed;
        ASSERT_TRUE(within(m.Text.Borrowed, bytes));
        // Every one of these texts has escapes, so none left in place starts near a part's start.
        const size_t at = static_cast<size_t>(m.Text.Borrowed.data() - bytes.data());
        if (!split) continue;
        for (size_t mark : marks) EXPECT_FALSE(at > mark && at <= mark + partLookAhead) << at;
    }
    // At most the texts that begin within the first 64 bytes of a part, two of these short
    // messages, are held.
    const size_t parts = (count + json::rootListStride - 1) / json::rootListStride;
    EXPECT_GE(borrowed, count - count / 500 - 2 * parts);
}

}  // namespace
