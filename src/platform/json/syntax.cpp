#include "platform/json/syntax.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/json/scan.hpp"
#include "platform/text.hpp"

namespace json {
namespace {

Error unexpectedEnd() { return Error{"unexpected end of JSON input"}; }

// "invalid character 'C' where": C is the byte taken as the code point of the same value.
Error invalidCharacter(unsigned char c, const char* where) {
    std::string text = "invalid character ";
    text += quoteRune(static_cast<char32_t>(c));
    text += ' ';
    text += where;
    return Error{std::move(text)};
}

class Scanner {
public:
    Scanner(std::string_view bytes, SyntaxFacts* facts)
        : begin_(reinterpret_cast<const unsigned char*>(bytes.data())),
          p_(begin_),
          end_(p_ + bytes.size()),
          facts_(facts) {}

    MaybeError run();

private:
    // What the scan looks for next; fault when it has failed (the error is in fault_).
    enum class Step { value, key, after, done, fault };

    // Each step scans one token and returns the next step. They are inlined into run, whose
    // loop then jumps from step to step as one state machine.
    [[gnu::always_inline]] Step scanValue();
    [[gnu::always_inline]] Step scanOpen();
    [[gnu::always_inline]] Step scanAfter();
    [[gnu::always_inline]] Step scanKey();
    Step fail(Error error) {
        fault_ = std::move(error);
        return Step::fault;
    }
    Step failOr(MaybeError fault, Step next) { return fault ? fail(std::move(*fault)) : next; }
    void noteRootListElement();
    void skipSpace() { p_ = scan::skipSpace(p_, end_); }
    MaybeError scanString();
    MaybeError scanNumber();
    MaybeError scanLiteral(const char* word, const char* where[]);

    const unsigned char* begin_;
    const unsigned char* p_;
    const unsigned char* end_;
    SyntaxFacts* facts_;
    size_t depth_ = 0;
    MaybeError fault_;
    // isObject_[d] tells whether the container opened at depth d+1 is an object.
    bool isObject_[maxDepth];
};

// At the opening quote; on success p_ is past the closing quote.
MaybeError Scanner::scanString() {
    ++p_;
    for (;;) {
        p_ = scan::findStringSpecial(p_, end_);
        if (p_ == end_) return unexpectedEnd();
        const unsigned char c = *p_;
        if (c == '"') {
            ++p_;
            return std::nullopt;
        }
        if (c < 0x20) return invalidCharacter(c, "in string literal");
        // A backslash.
        if (++p_ == end_) return unexpectedEnd();
        switch (*p_) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': ++p_; break;
            case 'u':
                ++p_;
                for (int i = 0; i < 4; ++i, ++p_) {
                    if (p_ == end_) return unexpectedEnd();
                    if (hexDigitValue(*p_) < 0)
                        return invalidCharacter(*p_, "in \\u hexadecimal character escape");
                }
                break;
            default: return invalidCharacter(*p_, "in string escape code");
        }
    }
}

// At '-' or a digit; on success p_ is just past the number.
MaybeError Scanner::scanNumber() {
    auto digits = [this] {
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    };
    if (*p_ == '-') {
        if (++p_ == end_) return unexpectedEnd();
        if (*p_ < '0' || *p_ > '9') return invalidCharacter(*p_, "in numeric literal");
    }
    if (*p_ == '0') {
        ++p_;
    } else {
        digits();
    }
    if (p_ < end_ && *p_ == '.') {
        if (++p_ == end_) return unexpectedEnd();
        if (*p_ < '0' || *p_ > '9') return invalidCharacter(*p_, "after decimal point in numeric literal");
        digits();
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        if (++p_ == end_) return unexpectedEnd();
        if (*p_ == '+' || *p_ == '-') {
            if (++p_ == end_) return unexpectedEnd();
        }
        if (*p_ < '0' || *p_ > '9') return invalidCharacter(*p_, "in exponent of numeric literal");
        digits();
    }
    return std::nullopt;
}

// At the first letter of `word`; where[i] names the fault at letter i (from 1).
MaybeError Scanner::scanLiteral(const char* word, const char* where[]) {
    ++p_;
    for (size_t i = 1; word[i] != '\0'; ++i, ++p_) {
        if (p_ == end_) return unexpectedEnd();
        if (*p_ != static_cast<unsigned char>(word[i])) return invalidCharacter(*p_, where[i]);
    }
    return std::nullopt;
}

const char* trueFaults[] = {"", "in literal true (expecting 'r')", "in literal true (expecting 'u')",
                            "in literal true (expecting 'e')"};
const char* falseFaults[] = {"", "in literal false (expecting 'a')", "in literal false (expecting 'l')",
                             "in literal false (expecting 's')", "in literal false (expecting 'e')"};
const char* nullFaults[] = {"", "in literal null (expecting 'u')", "in literal null (expecting 'l')",
                            "in literal null (expecting 'l')"};

// The syntax pass marks the elements of each list that is a member value of the top-level
// object, at the start of a value at depth 2.
inline void Scanner::noteRootListElement() {
    if (facts_ && depth_ == 2 && !isObject_[1] && isObject_[0]) {
        RootList& list = facts_->rootLists.back();
        if (list.length % rootListStride == 0) list.marks.push_back(static_cast<size_t>(p_ - begin_));
        ++list.length;
    }
}

inline Scanner::Step Scanner::scanValue() {
    skipSpace();
    if (p_ == end_) return fail(unexpectedEnd());
    noteRootListElement();
    switch (*p_) {
        case '{':
        case '[': return scanOpen();
        case '"': return failOr(scanString(), Step::after);
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': return failOr(scanNumber(), Step::after);
        case 't': return failOr(scanLiteral("true", trueFaults), Step::after);
        case 'f': return failOr(scanLiteral("false", falseFaults), Step::after);
        case 'n': return failOr(scanLiteral("null", nullFaults), Step::after);
        default: return fail(invalidCharacter(*p_, "looking for beginning of value"));
    }
}

// At '{' or '['.
inline Scanner::Step Scanner::scanOpen() {
    const bool object = *p_ == '{';
    if (depth_ == maxDepth) return fail(invalidCharacter(*p_, "exceeded max depth"));
    isObject_[depth_++] = object;
    if (facts_ && depth_ == 2 && !object && isObject_[0]) facts_->rootLists.emplace_back();
    ++p_;
    skipSpace();
    if (p_ == end_) return fail(unexpectedEnd());
    if (*p_ == (object ? '}' : ']')) {
        ++p_;
        --depth_;
        return Step::after;
    }
    return object ? Step::key : Step::value;
}

// After a value: a comma, a closing bracket, or the end of the input at the top level.
inline Scanner::Step Scanner::scanAfter() {
    skipSpace();
    if (depth_ == 0) {
        if (p_ != end_) return fail(invalidCharacter(*p_, "after top-level value"));
        return Step::done;
    }
    if (p_ == end_) return fail(unexpectedEnd());
    const bool object = isObject_[depth_ - 1];
    if (*p_ == ',') {
        ++p_;
        if (!object) return Step::value;
        skipSpace();
        if (p_ == end_) return fail(unexpectedEnd());
        return Step::key;
    }
    if (*p_ == (object ? '}' : ']')) {
        ++p_;
        --depth_;
        return Step::after;
    }
    return fail(invalidCharacter(*p_, object ? "after object key:value pair" : "after array element"));
}

// At a non-blank byte where an object key must begin.
inline Scanner::Step Scanner::scanKey() {
    if (*p_ != '"') return fail(invalidCharacter(*p_, "looking for beginning of object key string"));
    if (auto fault = scanString()) return fail(std::move(*fault));
    skipSpace();
    if (p_ == end_) return fail(unexpectedEnd());
    if (*p_ != ':') return fail(invalidCharacter(*p_, "after object key"));
    ++p_;
    return Step::value;
}

MaybeError Scanner::run() {
    Step step = Step::value;
    for (;;) {
        switch (step) {
            case Step::value: step = scanValue(); break;
            case Step::key: step = scanKey(); break;
            case Step::after: step = scanAfter(); break;
            case Step::done: return std::nullopt;
            case Step::fault: return std::move(fault_);
        }
    }
}

}  // namespace

MaybeError checkSyntax(std::string_view bytes, SyntaxFacts* facts) {
    auto scanner = std::make_unique<Scanner>(bytes, facts);
    return scanner->run();
}

}  // namespace json
