// The process-wide collection: loading, maxID and lookup by number.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "collection.hpp"

namespace {

// Each test works on the process-wide `messages` and `maxID`, so the fixture empties both before
// and after it and gives it a temporary file of its own. A test either sends JSON through that
// file with load(), or fills `messages.Messages` by hand and then calls determineMaxID(), which
// has to follow the last change to the list before maxID and the servable numbers are read. The
// answers are compared with literal values or with scan(), a plain search that stands as the
// reference for the index.
class Collection : public testing::Test {
protected:
    void SetUp() override {
        messages = Channel{};
        maxID = 0;
        // mkstemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/tovix-collection-XXXXXX";
        const int fd = mkstemp(pattern);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // file.
        ASSERT_GE(fd, 0);
        // Only the name is needed from here on; load() opens the file again by its path.
        close(fd);
        path_ = pattern;
    }
    void TearDown() override {
        std::remove(path_.c_str());
        messages = Channel{};
        maxID = 0;
    }
    // The stream is a temporary that ends with its statement, so the bytes are flushed and the
    // file closed before loadMessages opens it. Truncation lets one test load several documents in
    // turn.
    MaybeError load(const std::string& content) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
        return loadMessages(path_);
    }
    std::string path_;
};

// The first message with `id` by a plain scan: what findMessageByID must answer.
const Message* scan(int64_t id) {
    for (const Message& m : messages.Messages) {
        // The pointer leads into the vector itself, so it holds only until the list changes.
        if (m.ID == id) return &m;
    }
    return nullptr;
}

TEST_F(Collection, LoadSetsMessagesAndMaxID) {
    ASSERT_FALSE(load(
        R"({"name":"c","id":1,"messages":[{"id":3,"text":"three"},{"id":9,"text":null},)"
        R"({"id":5,"text":[1]},{"id":2,"text":"first two"},{"id":2,"text":"second two"},{"text":"no id"}]})"));
    EXPECT_EQ(messages.Name, "c");
    EXPECT_EQ(messages.Messages.size(), 6u);
    // The largest of 3, 9, 5, 2, 2 and 0, although the text of 9 is null.
    EXPECT_EQ(maxID, 9);  // texts of every form count
    EXPECT_EQ(findMessageByID(4), nullptr);
    ASSERT_NE(findMessageByID(3), nullptr);
    EXPECT_EQ(findMessageByID(3)->Text, json::Value("three"));
    ASSERT_NE(findMessageByID(2), nullptr);
    EXPECT_EQ(findMessageByID(2)->Text, json::Value("first two"));
    // The answer is the element in the list, not a copy, and of the two messages numbered 2 it is
    // the earlier, at index 3.
    EXPECT_EQ(findMessageByID(2), &messages.Messages[3]);
    // A message without a number has the number 0 and is found under it.
    ASSERT_NE(findMessageByID(0), nullptr);
    EXPECT_EQ(findMessageByID(0)->Text, json::Value("no id"));
    EXPECT_EQ(findMessageByID(-1), nullptr);
    EXPECT_EQ(findMessageByID(INT64_MAX), nullptr);
    EXPECT_EQ(findMessageByID(INT64_MIN), nullptr);
}

TEST_F(Collection, MaxIDIsNeverBelowZero) {
    const struct {
        const char* content;
        int64_t maxID;
    } cases[] = {
        {R"({"messages":[]})", 0},
        {R"({"messages":null})", 0},
        {R"({"name":"x"})", 0},
        {"null", 0},
        {R"({"messages":[{"id":0},{"id":-4},{"id":-9223372036854775808}]})", 0},
        {R"({"messages":[{"id":-1},{"id":1}]})", 1},
        {R"({"messages":[{"id":9223372036854775807},{"id":-9223372036854775808}]})", INT64_MAX},
    };
    for (const auto& c : cases) {
        // A value no case expects, so a load that left maxID alone would show.
        maxID = 77;
        ASSERT_FALSE(load(c.content)) << c.content;
        EXPECT_EQ(maxID, c.maxID) << c.content;
        // A load decodes into what is already there, so messages left from this case could be
        // counted by the next document that has no list.
        messages = Channel{};
    }
}

TEST_F(Collection, FailuresAreHandedBackUnchanged) {
    // Recognisable values, to show that a failed read changes neither the channel nor maxID.
    messages = Channel{"before", 1, {}};
    maxID = 5;
    const std::string missing = path_ + ".missing";
    MaybeError fault = loadMessages(missing);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->text, "open " + missing + ": no such file or directory");
    EXPECT_EQ(messages.Name, "before");
    EXPECT_EQ(maxID, 5);
    // A directory can be opened but not read, so the fault names the read and not the open.
    fault = loadMessages("/tmp");
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->text, "read /tmp: is a directory");
    EXPECT_EQ(messages.Name, "before");

    const struct {
        const char* content;
        const char* error;
    } cases[] = {
        {"", "unexpected end of JSON input"},
        {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
        {"{} {}", "invalid character '{' after top-level value"},
        {R"({"messages":[{"id":1e3}]})",
         "json: cannot unmarshal number 1e3 into field Message.messages.id of type int64"},
        {R"({"messages":[{"id":12,"text":1e400}]})",
         "json: cannot unmarshal number 1e400 into value of type float64"},
    };
    for (const auto& c : cases) {
        fault = load(c.content);
        ASSERT_TRUE(fault) << c.content;
        EXPECT_EQ(fault->text, c.error);
        // The 5 set at the start has to outlast every case, even the last one, whose document
        // holds the number 12.
        EXPECT_EQ(maxID, 5) << "maxID is not set after a failed read";
    }
}

// The texts are served from the loaded file's own bytes: those of a file loaded earlier stay
// readable when a later load keeps its texts, and what is on disk no longer matters.
TEST_F(Collection, TextsOfEveryLoadStayReadable) {
    ASSERT_FALSE(
        load(R"({"messages":[{"id":1,"text":"first \u00e9\n"},{"id":2,"text":"two"},{"id":3,"text":[]}]})"));
    // Message 1 has no text here, so it keeps the one from the first load, while 2 and 3 get new
    // texts.
    ASSERT_FALSE(load(R"({"messages":[{"id":1},{"id":2,"text":"zwei\t"},{"id":3,"text":"drei"}]})"));
    // Overwrites the file without loading it: the texts below must not depend on it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << "{}";
    ASSERT_NE(findMessageByID(1), nullptr);
    EXPECT_EQ(findMessageByID(1)->Text.string(), "first \xC3\xA9\n");
    EXPECT_EQ(findMessageByID(2)->Text.string(), "zwei\t");
    EXPECT_EQ(findMessageByID(3)->Text.string(), "drei");
    EXPECT_EQ(servableCount(), 3);
}

// The index must answer exactly like a scan from the start, whatever the numbers look like; the
// servable numbers are exactly the distinct numbers within 1..maxID whose first message has a
// string text, ascending.
TEST_F(Collection, LookupAndServableNumbersAgreeWithAScanForAnyNumbers) {
    // The fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937_64 random(12345);
    const struct {
        const char* shape;
        int64_t low, high;
    } shapes[] = {
        {"dense with duplicates and negatives", -50, 400},
        {"sparse", -1000000000000, 1000000000000},
        {"extremes", INT64_MIN, INT64_MAX},
        {"every number from 1, shuffled, with duplicates", 1, 300},
    };
    for (const auto& shape : shapes) {
        messages = Channel{};
        std::uniform_int_distribution<int64_t> pick(shape.low, shape.high);
        // Zero, its neighbours and both ends of the ranges are asked for whether or not a message
        // has them.
        std::vector<int64_t> asked = {0, 1, -1, INT64_MIN, INT64_MAX, shape.low, shape.high};
        for (int i = 0; i < 500; ++i) {
            const int64_t id = pick(random);
            messages.Messages.push_back(i % 3 == 0 ? Message{id, json::Value("text")}
                                                   : Message{id, json::Value(static_cast<double>(i))});
            // The copy has a string text even where the first message has a number: at i = 7 the
            // first gets 7.0, and the string behind it must not make the number servable.
            if (i % 7 == 0) messages.Messages.push_back(Message{id, json::Value("duplicate")});
            // The neighbours are mostly hits in the dense shapes and misses in the sparse ones.
            asked.insert(asked.end(), {id, id - 1, id + 1});
        }
        // A draw over the whole range will hardly hit its ends, so both are added by hand, without
        // a text.
        if (std::string(shape.shape) == "extremes") {
            messages.Messages.push_back(Message{INT64_MIN, {}});
            messages.Messages.push_back(Message{INT64_MAX, {}});
        }
        // Adds each number from 1 to 300 once more, so that there are no gaps. After the shuffle,
        // chance decides which duplicate comes first and so whether its number is servable.
        if (shape.low == 1) {
            for (int64_t id = 1; id <= shape.high; ++id)
                messages.Messages.push_back(Message{id, json::Value("")});
            std::shuffle(messages.Messages.begin(), messages.Messages.end(), random);
        }
        determineMaxID();
        // Pointers are compared, so among duplicates the index has to pick the same element as the
        // scan.
        for (int64_t id : asked) {
            EXPECT_EQ(findMessageByID(id), scan(id)) << shape.shape << ", id " << id;
        }
        std::set<int64_t> servable;
        for (const Message& m : messages.Messages) {
            // The first message with the number decides, not `m` itself. The set drops repeats and
            // sorts, which gives the ascending order expected below.
            if (m.ID >= 1 && scan(m.ID)->Text.string()) servable.insert(m.ID);
        }
        // Fatal, because the loop below asks for as many indexes as the set has numbers.
        ASSERT_EQ(servableCount(), static_cast<int64_t>(servable.size())) << shape.shape;
        int64_t index = 1;
        for (const int64_t id : servable) EXPECT_EQ(servableNumber(index++), id) << shape.shape;
    }
}

// With every number from 1 to maxID holding a string text, the index is the number: the draw over
// the servable numbers is the draw over 1..maxID. Texts that are not strings, and a string behind
// a first message that is none, take their numbers out.
TEST_F(Collection, ServableNumbersSkipTextsThatAreNoStrings) {
    // Filled from 300 down, so the ascending order cannot come from the order of the list.
    for (int64_t id = 300; id >= 1; --id) messages.Messages.push_back(Message{id, json::Value("t")});
    determineMaxID();
    ASSERT_EQ(servableCount(), 300);
    for (int64_t index = 1; index <= 300; ++index) EXPECT_EQ(servableNumber(index), index);

    messages.Messages = {Message{1, json::Value("a")},
                         Message{2, json::Value(json::Array{})},
                         Message{3, {}},
                         Message{4, json::Value(5.0)},
                         Message{5, json::Value("")},
                         Message{6, json::Value(json::Object{})},
                         Message{4, json::Value("a later four")},
                         Message{8, json::Value("eight")}};
    determineMaxID();
    EXPECT_EQ(maxID, 8);
    // 1, 5 and 8 remain. 2 is a list, 3 has no text, 4 is first a number, 6 is an object and 7 has
    // no message; the empty string of 5 counts.
    ASSERT_EQ(servableCount(), 3);
    EXPECT_EQ(servableNumber(1), 1);
    EXPECT_EQ(servableNumber(2), 5);
    EXPECT_EQ(servableNumber(3), 8);

    // A list holding one string is still no string, so maxID can be 2 while nothing is servable.
    messages.Messages = {Message{1, {}}, Message{2, json::Value(json::Array{json::Value("x")})}};
    determineMaxID();
    EXPECT_EQ(maxID, 2);
    EXPECT_EQ(servableCount(), 0);
}

TEST_F(Collection, LookupAfterTheCollectionWasReplacedScans) {
    messages.Messages = {Message{1, json::Value("a")}};
    determineMaxID();
    ASSERT_NE(findMessageByID(1), nullptr);
    // determineMaxID() is deliberately not called again: number 1 moves from place 0 to place 1
    // and 2 is new, so an answer from the old index would be wrong.
    messages.Messages = {Message{2, json::Value("b")}, Message{1, json::Value("c")}};
    ASSERT_NE(findMessageByID(1), nullptr);
    EXPECT_EQ(findMessageByID(1)->Text, json::Value("c"));
    EXPECT_EQ(findMessageByID(2), &messages.Messages[0]);
}

}  // namespace
