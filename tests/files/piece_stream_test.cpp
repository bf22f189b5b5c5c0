// streamPieces: the writer gets every piece in order and whole while helpers make the later ones
// in buffers used again; pieces asked again are the same; a failure on either side ends all.
#include <gtest/gtest.h>

#include <sched.h>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/piece_stream.hpp"

namespace {

// Piece i: some bytes of its own, of a length that varies from none to a few thousand; every
// third held elsewhere rather than made into the buffer.
std::string expected(size_t i) { return std::string((i * 37) % 3000, static_cast<char>('a' + i % 26)); }

struct Document {
    size_t count = 0;
    std::vector<std::string> heldElsewhere;
    explicit Document(size_t n) : count(n) {
        for (size_t i = 0; i < n; ++i) heldElsewhere.push_back(expected(i));
    }
    std::string_view make(size_t i, std::string& buffer) const {
        if (i % 3 == 0) return heldElsewhere[i];
        buffer = expected(i);
        return buffer;
    }
};

TEST(PieceStream, TheWriterGetsEveryPieceInOrderAndWholeAgainAndAgain) {
    struct Case {
        size_t makers, ahead;
        bool makeAllHalfWay;  // the writer has every piece made once it is half-way
    };
    const Document document(300);
    for (const Case c : {Case{0, 1, false}, Case{1, 1, false}, Case{3, 2, false}, Case{3, 8, false},
                         Case{2, 3, true}, Case{0, 4, true}}) {
        SCOPED_TRACE(testing::Message() << c.makers << " makers, " << c.ahead << " ahead"
                                        << (c.makeAllHalfWay ? ", all made half-way" : ""));
        std::atomic<size_t> writerAt{0};
        std::atomic<bool> tooFarAhead{false};
        auto make = [&](size_t i, std::string& buffer) {
            if (i >= writerAt.load() + c.ahead) tooFarAhead = true;
            return document.make(i, buffer);
        };
        size_t wrong = 0, wrongAgain = 0;
        streamPieces(document.count, make,
                     [&](const PieceFeed& feed) {
                         for (size_t i = 0; i < document.count; ++i) {
                             if (c.makeAllHalfWay && i == document.count / 2) feed.makeAll();
                             writerAt = i;
                             const std::string_view piece = feed.next(i);
                             // The view still holds after the helpers had time to make more.
                             for (int k = 0; k < 20; ++k) sched_yield();
                             if (piece != expected(i)) ++wrong;
                         }
                         for (size_t i = 0; i < document.count; ++i) {
                             if (feed.next(i) != expected(i)) ++wrongAgain;
                         }
                     },
                     {.makers = c.makers, .ahead = c.ahead});
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(wrongAgain, 0u);
        if (!c.makeAllHalfWay) {
            EXPECT_FALSE(tooFarAhead.load()) << "a piece was made beyond the window";
        }
    }
}

TEST(PieceStream, AFailureOnEitherSideEndsAllAndIsThrown) {
    const Document document(200);
    struct Case {
        const char* name;
        size_t makers;
        bool makerFails;  // else the writer fails
    };
    for (const Case c : {Case{"a maker", 3, true}, Case{"the writer making a piece", 0, true},
                         Case{"the writer", 3, false}}) {
        SCOPED_TRACE(c.name);
        auto make = [&](size_t i, std::string& buffer) {
            if (c.makerFails && i == 57) throw std::runtime_error("piece 57");
            return document.make(i, buffer);
        };
        size_t got = 0, wrong = 0;
        try {
            streamPieces(document.count, make,
                         [&](const PieceFeed& feed) {
                             for (size_t i = 0; i < document.count; ++i) {
                                 if (!c.makerFails && i == 57) throw std::runtime_error("writer at 57");
                                 if (feed.next(i) != expected(i)) ++wrong;
                                 ++got;
                             }
                         },
                         {.makers = c.makers, .ahead = 4});
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.makerFails ? "piece 57" : "writer at 57");
        }
        EXPECT_LE(got, 57u);
        EXPECT_EQ(wrong, 0u);
    }
}

}  // namespace
