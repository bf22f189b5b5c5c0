// Letting go of a value: deep and wide trees go without recursion and without memory of their own,
// since what runs out may be memory, and a destructor that throws ends the process. The
// allocations made while a value goes are counted.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/json/value.hpp"
#include "support/allocations.hpp"

namespace {

using json::Array;
using json::Member;
using json::Object;
using json::Value;

// A value `depth` deep whose levels alternate between lists and objects, each level holding flat
// values and empty lists beside the next level, with the next level at the front, in the middle
// or at the end of its parent by turns.
Value deepAndWide(int depth) {
    Value value(Array{Value(1.0), Value("leaf"), Value(Array{})});
    for (int level = 0; level < depth; ++level) {
        if (level % 2 == 0) {
            Object object{{"a", Value(true)}, {"b", Value(Object{})}};
            object.insert(object.begin() + level % 3, Member{"next", std::move(value)});
            value = Value(std::move(object));
        } else {
            Array list{Value("x"), Value(2.0), Value(Array{Value(), Value("y")})};
            list.insert(list.begin() + level % 4, std::move(value));
            value = Value(std::move(list));
        }
    }
    return value;
}

TEST(ValueRelease, DeepAndWideTreesGoWithoutRecursionOrAllocation) {
    struct Case {
        const char* name;
        Value value;
    };
    Case cases[] = {
        {"a flat list", Value(Array{Value(1.0), Value("a"), Value(Array{})})},
        {"lists and objects 200,000 deep", deepAndWide(200000)},
        {"a wide list of deep lists", Value(Array{deepAndWide(1000), Value("z"), deepAndWide(3000),
                                                  Value(Object{{"k", deepAndWide(500)}})})},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Value> held(std::move(c.value));
        allocations::count = 0;
        allocations::counting = true;
        held.reset();
        allocations::counting = false;
        EXPECT_EQ(allocations::count.load(), 0u);
    }
}

}  // namespace
