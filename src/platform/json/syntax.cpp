#include "platform/json/syntax.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/json/scan.hpp"
#include "platform/json/utf8.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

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

// Where a scan that reached the end of its part stopped: between two tokens, looking for
// what comes next.
enum class Resume : uint8_t { value, valueOrClose, key, keyOrClose, colon, after };

// What a speculative scan of a part learns, for the join with the parts before it.
struct PartState {
    // The grammar state assumed at the part's start and the one at its end.
    Resume start = Resume::value;
    Resume end = Resume::value;
    // Depth at the end, and the lowest depth reached (0 or below), both against the start.
    ptrdiff_t depth = 0;
    ptrdiff_t floor = 0;
    // The highest depth at which a list or object was opened, against the start.
    ptrdiff_t peak = PTRDIFF_MIN;
    // The kinds the part needs of the containers open at its start: [j] for the one j levels
    // below the start depth; -1 where the part did not look, 1 an object, 0 a list.
    std::vector<int8_t> inherited;
    // The kinds of the containers the part opened and left open, from the lowest.
    std::vector<bool> opened;
    // Starts of the values directly inside a container open at the part's start: the offset and
    // the container's depth against the start.
    std::vector<std::pair<size_t, ptrdiff_t>> values;
    // Lists opened directly inside a container open at the part's start.
    struct List {
        ptrdiff_t parent = 0;  // the container's depth against the start
        RootList list;         // the elements seen in the part; marks counted from its first
    };
    std::vector<List> lists;
    bool fault = false;
};

// The scan of one JSON text, or of a part of one. The serial scan (Speculative false) keeps the
// true depth and stack of open containers; it stops with a Resume at the end of a part that is
// not the last. The speculative scan starts a part from a guessed state, at depth 0 above
// containers it knows nothing of: it records what it needs of them and what it found, so that
// the join can check the guess and place its facts.
template <bool Speculative>
class Scanner {
public:
    Scanner(const unsigned char* documentBegin, const unsigned char* from, const unsigned char* to,
            const unsigned char* documentEnd, bool last, SyntaxFacts* facts)
        : begin_(documentBegin), p_(from), end_(to), documentEnd_(documentEnd), last_(last), facts_(facts) {}

    // The serial scan notes the root lists' elements into `notes`.
    void setNotes(ElementNotes* notes) { notes_ = notes; }
    // The serial scan goes on from a known state: depth `depth`, the kinds of open containers
    // (true: object) from the lowest.
    void setState(size_t depth, const std::vector<bool>& kinds) {
        depth_ = static_cast<ptrdiff_t>(depth);
        for (size_t d = 0; d < depth; ++d) isObject_[d] = kinds[d];
    }
    size_t depth() const { return static_cast<size_t>(depth_); }
    bool isObject(size_t d) const { return isObject_[d]; }
    PartState& part() { return part_; }
    // Copies the depths and the open containers at the end of a speculative scan into part().
    void finish() {
        part_.depth = depth_;
        part_.floor = floor_;
        part_.opened.assign(isObject_, isObject_ + (depth_ - floor_));
    }

    // Scans from `from`, in state `resume`. An error, or nothing, with resumeState() telling
    // where a part that is not the last ended.
    MaybeError run(Resume resume = Resume::value);
    Resume resumeState() const { return resume_; }

private:
    // What the scan looks for next; fault when it has failed (the error is in fault_), suspended
    // at the end of a part that is not the last (resume_ tells where).
    enum class Step { value, key, after, done, fault, suspended };

    // Each step scans one token and returns the next step. They are inlined into run, whose
    // loop then jumps from step to step as one state machine.
    [[gnu::always_inline]] Step scanValue();
    [[gnu::always_inline]] Step scanOpen();
    [[gnu::always_inline]] Step afterOpen(bool object);
    [[gnu::always_inline]] Step scanAfter();
    [[gnu::always_inline]] Step scanKey();
    Step afterKey();
    Step afterInherited();
    Step closeInherited(bool object);
    Step resumeAt(Resume resume);
    Step fail(Error error) {
        fault_ = std::move(error);
        return Step::fault;
    }
    Step failOr(MaybeError fault, Step next) { return fault ? fail(std::move(*fault)) : next; }
    // At the end of the part, where `resume` would go on.
    Step atEnd(Resume resume) {
        if (last_) return fail(unexpectedEnd());
        resume_ = resume;
        return Step::suspended;
    }
    void noteRootListElement();
    void skipSpace() { p_ = scan::skipSpace(p_, end_); }
    MaybeError scanString();
    // At the opening quote: steps past the string when its closing quote comes within the
    // next 32 bytes with no escape or control character before it, as it does for most keys
    // and short values; false, with the cursor left at the quote, for scanString to do.
    [[gnu::always_inline]] bool skipShortString() {
#if defined(__SSE2__)
        if (end_ - p_ < 33) return false;
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
        const __m128i controlBound = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
        unsigned quotes = 0;
        unsigned others = 0;
        for (int half = 0; half < 2; ++half) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + 1 + 16 * half));
            const __m128i control = _mm_cmplt_epi8(_mm_xor_si128(chunk, bias), controlBound);
            quotes |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, quote))) << (16 * half);
            others |= static_cast<unsigned>(
                          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, backslash), control)))
                      << (16 * half);
        }
        if (quotes == 0) return false;
        const unsigned close = quotes & -quotes;
        if ((others & (close - 1)) != 0) return false;
        p_ += 2 + __builtin_ctz(quotes);
        return true;
#else
        return false;
#endif
    }
    MaybeError scanNumber();
    MaybeError scanLiteral(const char* word, const char* where[]);
    // The kind of the container open at the part's start at depth_ (== floor_), as far as the
    // part can tell it: its record, or a look at what follows the comma at p_.
    bool inheritedKind();

    // isObject_ index of the container opened at depth d (depth_ >= d > floor_).
    size_t slot(ptrdiff_t d) const { return static_cast<size_t>(d - floor_ - 1); }

    const unsigned char* begin_;
    const unsigned char* p_;
    const unsigned char* end_;
    const unsigned char* documentEnd_;  // how far a look ahead may go, beyond the part
    bool last_;
    SyntaxFacts* facts_;
    ElementNotes* notes_ = nullptr;
    // Which of notes_->keys the key just scanned is (from 1), for afterKey to note its value;
    // where that value starts, for scanValue to note its end when it is a string.
    size_t notedKey_ = 0;
    size_t notedSlot_ = 0;
    const unsigned char* notedValue_ = nullptr;
    // Whether the string scanString stepped past held an escape.
    bool escaped_ = false;
    void noteString() {
        ElementNotes::Element& element = notes_->elements.back();
        element.stringEnds[notedSlot_] = static_cast<size_t>(p_ - begin_);
        element.escaped[notedSlot_] = escaped_;
    }
    void noteKey(const unsigned char* key, const unsigned char* keyEnd, bool mayHoldEscapes);
    ptrdiff_t depth_ = 0;
    // The lowest depth reached: always 0 in the serial scan; in the speculative scan, the depth
    // of the lowest container open at the start that has not been closed.
    ptrdiff_t floor_ = 0;
    MaybeError fault_;
    Resume resume_ = Resume::value;
    PartState part_;
    // In the speculative scan, the entry in part_.lists of the list open at floor_ + 1, or -1.
    ptrdiff_t openedList_ = -1;
    // isObject_[slot(d)] tells whether the container opened at depth d is an object.
    bool isObject_[maxDepth];
};

// At the opening quote; on success p_ is past the closing quote.
template <bool Speculative>
MaybeError Scanner<Speculative>::scanString() {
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
        escaped_ = true;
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
template <bool Speculative>
MaybeError Scanner<Speculative>::scanNumber() {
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
template <bool Speculative>
MaybeError Scanner<Speculative>::scanLiteral(const char* word, const char* where[]) {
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

// Counts an element of a root list that starts at `offset`, marking every rootListStride-th.
inline void addElement(RootList& list, size_t offset) {
    if (list.length % rootListStride == 0) list.marks.push_back(offset);
    ++list.length;
}

// The syntax pass marks the elements of each list that is a member value of the top-level
// object, at the start of a value at depth 2. The speculative scan, which does not know its
// depth, records the values directly inside the containers open at its start, and counts the
// elements of each list it opens directly inside one of them.
template <bool Speculative>
inline void Scanner<Speculative>::noteRootListElement() {
    if constexpr (Speculative) {
        if (depth_ == floor_) {
            part_.values.emplace_back(static_cast<size_t>(p_ - begin_), floor_);
        } else if (depth_ == floor_ + 1 && openedList_ >= 0) {
            addElement(part_.lists[static_cast<size_t>(openedList_)].list, static_cast<size_t>(p_ - begin_));
        }
    } else if (depth_ == 2 && !isObject_[1] && isObject_[0]) {
        if (facts_) addElement(facts_->rootLists.back(), static_cast<size_t>(p_ - begin_));
        if (notes_) notes_->elements.push_back({.at = static_cast<size_t>(p_ - begin_)});
    }
}

template <bool Speculative>
inline typename Scanner<Speculative>::Step Scanner<Speculative>::scanValue() {
    skipSpace();
    if (p_ == end_) return atEnd(Resume::value);
    noteRootListElement();
    switch (*p_) {
        case '{':
        case '[': return scanOpen();
        case '"': {
            const unsigned char* start = p_;
            escaped_ = false;
            if (!skipShortString()) {
                if (auto fault = scanString()) return fail(std::move(*fault));
            }
            if (!Speculative && start == notedValue_) noteString();
            return Step::after;
        }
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
template <bool Speculative>
inline typename Scanner<Speculative>::Step Scanner<Speculative>::scanOpen() {
    const bool object = *p_ == '{';
    if constexpr (Speculative) {
        // The true depth is checked in the join; here only the room for what the part opened.
        if (depth_ - floor_ == static_cast<ptrdiff_t>(maxDepth)) return fail(unexpectedEnd());
        part_.peak = std::max(part_.peak, depth_);
        if (depth_ == floor_) {
            openedList_ = -1;
            if (!object) {
                openedList_ = static_cast<ptrdiff_t>(part_.lists.size());
                part_.lists.push_back({floor_, {}});
            }
        }
    } else {
        if (depth_ == static_cast<ptrdiff_t>(maxDepth))
            return fail(invalidCharacter(*p_, "exceeded max depth"));
        if (facts_ && depth_ == 1 && !object && isObject_[0]) facts_->rootLists.emplace_back();
    }
    ++depth_;
    isObject_[slot(depth_)] = object;
    ++p_;
    return afterOpen(object);
}

// Just inside a container opened at depth_: its end, or its first key or value.
template <bool Speculative>
inline typename Scanner<Speculative>::Step Scanner<Speculative>::afterOpen(bool object) {
    skipSpace();
    if (p_ == end_) return atEnd(object ? Resume::keyOrClose : Resume::valueOrClose);
    if (*p_ == (object ? '}' : ']')) {
        ++p_;
        --depth_;
        return Step::after;
    }
    return object ? Step::key : Step::value;
}

// After a value: a comma, a closing bracket, or the end of the input at the top level.
template <bool Speculative>
inline typename Scanner<Speculative>::Step Scanner<Speculative>::scanAfter() {
    skipSpace();
    if (depth_ == floor_) {
        if constexpr (Speculative) return afterInherited();
        if (p_ != end_) return fail(invalidCharacter(*p_, "after top-level value"));
        return last_ ? Step::done : atEnd(Resume::after);
    }
    if (p_ == end_) return atEnd(Resume::after);
    const bool object = isObject_[slot(depth_)];
    if (*p_ == ',') {
        ++p_;
        if (!object) return Step::value;
        skipSpace();
        if (p_ == end_) return atEnd(Resume::key);
        return Step::key;
    }
    if (*p_ == (object ? '}' : ']')) {
        if (!Speculative && notes_ && !object && depth_ == 2 && isObject_[0] &&
            notes_->closed == ElementNotes::none) {
            notes_->closed = static_cast<size_t>(p_ - begin_);
        }
        ++p_;
        --depth_;
        return Step::after;
    }
    return fail(invalidCharacter(*p_, object ? "after object key:value pair" : "after array element"));
}

// At a non-blank byte where an object key must begin.
template <bool Speculative>
inline typename Scanner<Speculative>::Step Scanner<Speculative>::scanKey() {
    if (*p_ != '"') return fail(invalidCharacter(*p_, "looking for beginning of object key string"));
    const unsigned char* key = p_;
    const bool simple = skipShortString();
    if (!simple) {
        if (auto fault = scanString()) return fail(std::move(*fault));
    }
    if (!Speculative && notes_ && depth_ == 3 && !isObject_[1] && !notes_->elements.empty())
        noteKey(key + 1, p_ - 1, !simple);
    return afterKey();
}

// A key of a root list's element, between its quotes; only a key that skipShortString did not
// take may hold an escape.
template <bool Speculative>
void Scanner<Speculative>::noteKey(const unsigned char* key, const unsigned char* keyEnd,
                                   bool mayHoldEscapes) {
    ElementNotes::Element& element = notes_->elements.back();
    const size_t length = static_cast<size_t>(keyEnd - key);
    unsigned char any = 0;
    for (const unsigned char* c = key; c < keyEnd; ++c) any |= *c;
    if (any >= 0x80 || (mayHoldEscapes && std::find(key, keyEnd, '\\') != keyEnd)) {
        element.unusual = true;
        return;
    }
    for (size_t i = 0; i < ElementNotes::mostKeys; ++i) {
        const std::string_view name = notes_->keys[i];
        if (name.size() != length) continue;
        bool exact = true;
        bool folded = true;  // equal but for the case of ASCII letters
        for (size_t j = 0; j < length; ++j) {
            const auto c = static_cast<unsigned char>(name[j]);
            exact = exact && key[j] == c;
            folded = folded && (key[j] == c || (c >= 'a' && c <= 'z' && (key[j] | 0x20) == c));
        }
        if (exact && element.values[i] == ElementNotes::none) {
            notedKey_ = i + 1;
        } else if (folded) {
            element.unusual = true;
        }
    }
}

// Behind a key: the colon.
template <bool Speculative>
typename Scanner<Speculative>::Step Scanner<Speculative>::afterKey() {
    skipSpace();
    if (p_ == end_) return atEnd(Resume::colon);
    if (*p_ != ':') return fail(invalidCharacter(*p_, "after object key"));
    ++p_;
    if (!Speculative && notedKey_ != 0) {
        skipSpace();
        notedSlot_ = notedKey_ - 1;
        notedValue_ = p_;
        notes_->elements.back().values[notedSlot_] = static_cast<size_t>(p_ - begin_);
        notedKey_ = 0;
    }
    return Step::value;
}

// Whether the first token at or after p is a string followed by a colon, as a key is: a look
// ahead that checks nothing.
bool keyAhead(const unsigned char* p, const unsigned char* end) {
    p = scan::skipSpace(p, end);
    if (p == end || *p != '"') return false;
    for (++p;; p += 2) {
        p = scan::findQuoteOrBackslash(p, end);
        if (p >= end) return false;
        if (*p == '"') break;
    }
    p = scan::skipSpace(p + 1, end);
    return p < end && *p == ':';
}

template <bool Speculative>
bool Scanner<Speculative>::inheritedKind() {
    const size_t j = static_cast<size_t>(-floor_);
    if (j < part_.inherited.size() && part_.inherited[j] >= 0) return part_.inherited[j] == 1;
    const bool object = keyAhead(p_ + 1, documentEnd_);  // behind the comma
    if (part_.inherited.size() <= j) part_.inherited.resize(j + 1, -1);
    part_.inherited[j] = object ? 1 : 0;
    return object;
}

// After a value directly inside a container open at the part's start, whose kind the part
// learns from what it meets here, or has recorded before.
template <bool Speculative>
typename Scanner<Speculative>::Step Scanner<Speculative>::afterInherited() {
    if (p_ == end_) return atEnd(Resume::after);
    switch (*p_) {
        case ',': {
            const bool object = inheritedKind();
            ++p_;
            if (!object) return Step::value;
            skipSpace();
            if (p_ == end_) return atEnd(Resume::key);
            return Step::key;
        }
        case '}':
        case ']': return closeInherited(*p_ == '}');
        default: return fail(unexpectedEnd());  // the serial scan tells which fault
    }
}

// At the closing bracket of the container open at the part's start at depth_ (== floor_).
template <bool Speculative>
typename Scanner<Speculative>::Step Scanner<Speculative>::closeInherited(bool object) {
    const size_t j = static_cast<size_t>(-floor_);
    if (part_.inherited.size() <= j) part_.inherited.resize(j + 1, -1);
    if (part_.inherited[j] >= 0 && (part_.inherited[j] == 1) != object) return fail(unexpectedEnd());
    part_.inherited[j] = object ? 1 : 0;
    ++p_;
    --depth_;
    floor_ = depth_;
    openedList_ = -1;
    return Step::after;
}

// The first step from a state where a scan stopped.
template <bool Speculative>
typename Scanner<Speculative>::Step Scanner<Speculative>::resumeAt(Resume resume) {
    switch (resume) {
        case Resume::value: return Step::value;
        case Resume::after: return Step::after;
        case Resume::colon: return afterKey();
        case Resume::key:
            skipSpace();
            if (p_ == end_) return atEnd(Resume::key);
            return Step::key;
        case Resume::valueOrClose:
        case Resume::keyOrClose: {
            const bool object = resume == Resume::keyOrClose;
            if (Speculative && depth_ == floor_) {
                skipSpace();
                if (p_ == end_) return atEnd(resume);
                if (*p_ == (object ? '}' : ']')) return closeInherited(object);
                return object ? Step::key : Step::value;
            }
            return afterOpen(object);
        }
    }
    return Step::value;
}

template <bool Speculative>
MaybeError Scanner<Speculative>::run(Resume resume) {
    Step step = resumeAt(resume);
    for (;;) {
        switch (step) {
            case Step::value: step = scanValue(); break;
            case Step::key: step = scanKey(); break;
            case Step::after: step = scanAfter(); break;
            case Step::done:
            case Step::suspended: return std::nullopt;
            case Step::fault: return std::move(fault_);
        }
    }
}

}  // namespace

MaybeError checkSyntax(std::string_view bytes, SyntaxFacts* facts) {
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = begin + bytes.size();
    auto scanner = std::make_unique<Scanner<false>>(begin, begin, end, end, true, facts);
    return scanner->run();
}

MaybeError checkRun(std::string_view bytes, size_t from, size_t to, RunStart start, bool& endsAtListElement,
                    ElementNotes* notes) {
    endsAtListElement = false;
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = begin + bytes.size();
    const bool last = to >= bytes.size();
    auto scanner =
        std::make_unique<Scanner<false>>(begin, begin + from, last ? end : begin + to, end, last, nullptr);
    if (start == RunStart::listElement) scanner->setState(2, {true, false});
    scanner->setNotes(notes);
    if (MaybeError fault = scanner->run(Resume::value)) return fault;
    // A list element comes next only behind a comma; a cut within a number or a literal would
    // leave the scan after a value, one within a string fails at the run's end.
    endsAtListElement = !last && scanner->resumeState() == Resume::value && scanner->depth() == 2 &&
                        scanner->isObject(0) && !scanner->isObject(1);
    return std::nullopt;
}

namespace {

using Byte = unsigned char;

// The state the part that starts at `from` most likely starts in, from the last token before it
// and the first in it; what that state tells of the container it is in is recorded.
Resume guessStart(const Byte* begin, const Byte* from, const Byte* end, PartState& part) {
    const Byte* before = from;
    while (before > begin && scan::isSpace(before[-1])) --before;
    if (before == begin) return Resume::value;
    const Byte* first = scan::skipSpace(from, end);
    auto kind = [&part](bool object) { part.inherited.assign(1, object ? 1 : 0); };
    switch (before[-1]) {
        case '[': kind(false); return Resume::valueOrClose;
        case '{': kind(true); return Resume::keyOrClose;
        case ':': kind(true); return Resume::value;
        case ',': {
            const bool key = keyAhead(first, end);
            kind(key);
            return key ? Resume::key : Resume::value;
        }
        case '"':
            if (first < end && *first == ':') {
                kind(true);
                return Resume::colon;
            }
            return Resume::after;
        default: return Resume::after;
    }
}

// The true state between two parts, as the serial scan would have it there.
struct TrueState {
    Resume resume = Resume::value;
    std::vector<bool> kinds;  // of the open containers, from the lowest (true: object)
};

// Joins a part scanned speculatively onto the state before it; false when its start was guessed
// wrong or it cannot be placed (then the state is unchanged).
bool join(const PartState& part, TrueState& state, SyntaxFacts* facts) {
    const ptrdiff_t depth = static_cast<ptrdiff_t>(state.kinds.size());
    // At depth 0 the part holds the start of the top-level value, whose lists it cannot place.
    if (part.fault || part.start != state.resume || depth == 0) return false;
    for (size_t j = 0; j < part.inherited.size(); ++j) {
        if (part.inherited[j] < 0) continue;
        const ptrdiff_t level = depth - static_cast<ptrdiff_t>(j);
        if (level < 1 || state.kinds[static_cast<size_t>(level - 1)] != (part.inherited[j] == 1))
            return false;
    }
    if (depth + part.floor < 0) return false;
    if (part.peak != PTRDIFF_MIN && depth + part.peak >= static_cast<ptrdiff_t>(maxDepth)) return false;
    const auto kindAt = [&state](ptrdiff_t level) { return state.kinds[static_cast<size_t>(level - 1)]; };
    if (facts) {
        // The elements of the root list open at the part's start, then the root lists it opened.
        for (const auto& [offset, at] : part.values) {
            if (depth + at == 2 && kindAt(1) && !kindAt(2)) {
                addElement(facts->rootLists.back(), offset);
            }
        }
        for (const PartState::List& list : part.lists) {
            if (depth + list.parent == 1 && kindAt(1)) facts->rootLists.push_back(list.list);
        }
    }
    state.kinds.resize(static_cast<size_t>(depth + part.floor));
    state.kinds.insert(state.kinds.end(), part.opened.begin(), part.opened.end());
    state.resume = part.end;
    return true;
}

// Offsets where the parts begin: about equal shares, each moved on past the first line end in
// it, which valid JSON has only outside strings. A share without one (a document written without
// line ends) is cut between the elements of a list of objects, at "},{", which is most likely
// outside a string too: a cut inside one makes the part before it fail at its end, and that part
// is checked again serially. A share with neither is joined to the part before.
std::vector<size_t> cutParts(std::string_view bytes, size_t parts) {
    std::vector<size_t> starts{0};
    const size_t share = bytes.size() / parts;
    for (size_t k = 1; k < parts; ++k) {
        const size_t at = std::max(share * k, starts.back());
        const size_t shareEnd = k + 1 < parts ? share * (k + 1) : bytes.size();
        size_t cut = bytes.find('\n', at);
        if (cut < shareEnd) {
            cut += 1;
        } else if (cut = bytes.find("},{", at); cut < shareEnd) {
            cut += 2;
        } else {
            continue;
        }
        if (cut < bytes.size() && cut > starts.back()) starts.push_back(cut);
    }
    return starts;
}

}  // namespace

MaybeError checkSyntaxInParts(std::string_view bytes, SyntaxFacts* facts, bool& validUTF8,
                              const PartsOptions& options) {
    const Byte* begin = reinterpret_cast<const Byte*>(bytes.data());
    const Byte* end = begin + bytes.size();
    const size_t wanted =
        std::min(options.mostParts, bytes.size() / std::max<size_t>(options.leastPartBytes, 1));
    const std::vector<size_t> starts = cutParts(bytes, std::max<size_t>(wanted, 1));
    const size_t count = starts.size();
    if (options.parts) *options.parts = count;
    if (options.joined) *options.joined = 0;
    auto partEnd = [&](size_t k) { return k + 1 < count ? begin + starts[k + 1] : end; };

    // Part 0 from the true start; the others speculatively, each checking its UTF-8 as well.
    std::unique_ptr<Scanner<false>> first =
        std::make_unique<Scanner<false>>(begin, begin, partEnd(0), end, count == 1, facts);
    std::vector<PartState> parts(count);
    std::vector<char> utf8(count, 0);
    MaybeError firstFault;
    runTasks(count, [&](size_t k) {
        const Byte* from = begin + starts[k];
        utf8[k] = options.checkUTF8 && utf8::isValid(from, partEnd(k));
        if (k == 0) {
            firstFault = first->run();
            return;
        }
        auto scanner = std::make_unique<Scanner<true>>(begin, from, partEnd(k), end, false, nullptr);
        PartState& part = scanner->part();
        part.start = guessStart(begin, from, end, part);
        if (scanner->run(part.start)) {
            part.fault = true;
        } else {
            part.end = scanner->resumeState();
            scanner->finish();
        }
        parts[k] = std::move(part);
    });
    validUTF8 = std::all_of(utf8.begin(), utf8.end(), [](char valid) { return valid != 0; });
    if (count == 1) return firstFault;
    if (firstFault) {
        // Only a fault at the end of the first part can come from its cut; any fault is rare
        // enough to be found again by the serial pass over the whole.
        if (facts) *facts = SyntaxFacts{};
        return checkSyntax(bytes, facts);
    }

    TrueState state;
    state.resume = first->resumeState();
    for (size_t d = 0; d < first->depth(); ++d) state.kinds.push_back(first->isObject(d));
    size_t k = 1;
    while (k < count && join(parts[k], state, facts)) ++k;
    if (options.joined) *options.joined = k - 1;
    // The rest serially from the first part that could not be joined; when all were, from the
    // end, which gives the end's fault of a text that is not complete there.
    auto rest =
        std::make_unique<Scanner<false>>(begin, k < count ? begin + starts[k] : end, end, end, true, facts);
    rest->setState(state.kinds.size(), state.kinds);
    return rest->run(state.resume);
}

}  // namespace json
