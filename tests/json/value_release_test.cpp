// Letting go of a value: deep and wide trees go without recursion and without memory of their own,
// since what runs out may be memory, and a destructor that throws ends the process. This binary
// replaces the global allocation functions to count the allocations made while a value goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "platform/json/value.hpp"

namespace {

thread_local bool counting = false;
thread_local size_t allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// g++ takes the free of what this operator new returned for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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
        allocations = 0;
        counting = true;
        held.reset();
        counting = false;
        EXPECT_EQ(allocations, 0u);
    }
}

}  // namespace
