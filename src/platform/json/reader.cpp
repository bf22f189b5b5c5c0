// Decoding runs in two passes over the bytes: checkSyntax validates the whole input first (so a
// fault anywhere leaves the target untouched), then the decoder walks the already validated bytes
// straight into the records, without building a tree of the whole file and without re-checking
// the grammar. For large inputs the UTF-8 check runs beside the syntax pass, and a long
// "messages" list is decoded in parts on several threads (see decodeMessagesInParallel).
#include "platform/json/reader.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/json/scan.hpp"
#include "platform/json/syntax.hpp"
#include "platform/json/utf8.hpp"
#include "platform/text.hpp"

namespace json {
namespace {

using Byte = unsigned char;

using scan::findQuoteOrBackslash;
using scan::isSpace;

inline bool isDelimiter(Byte c) { return c == ',' || c == '}' || c == ']' || isSpace(c); }

// Appends [p, end) to out, each byte that is not part of valid UTF-8 replaced by U+FFFD.
// `known` says that the bytes are already known to be valid.
void appendValidUTF8(std::string& out, const Byte* p, const Byte* end, bool known) {
    if (known || utf8::isValid(p, end)) {
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
        return;
    }
    const Byte* q = p;
    while (q < end) {
        if (*q < 0x80) {
            out.push_back(static_cast<char>(*q++));
            continue;
        }
        char32_t rune;
        const size_t n = decodeUTF8(q, end, rune);
        if (n == 0) {
            out.append(replacementCharacter, 3);
            ++q;
        } else {
            out.append(reinterpret_cast<const char*>(q), n);
            q += n;
        }
    }
}

inline char32_t hex4(const Byte* p) {
    return static_cast<char32_t>(hexDigitValue(p[0]) << 12 | hexDigitValue(p[1]) << 8 |
                                 hexDigitValue(p[2]) << 4 | hexDigitValue(p[3]));
}

const char* kindOf(Byte c) {
    switch (c) {
        case '"': return "string";
        case '{': return "object";
        case '[': return "array";
        case 't':
        case 'f': return "bool";
        default: return "number";
    }
}

// Case-insensitive match of a decoded key against a lower-case ASCII name: ASCII letters fold to
// lower case, U+017F (long s) to 's' and U+212A (Kelvin sign) to 'k'; any other non-ASCII
// character can fold to no ASCII letter and so never matches.
bool foldEquals(std::string_view key, std::string_view name) {
    size_t j = 0;
    for (size_t i = 0; i < key.size(); ++j) {
        if (j == name.size()) return false;
        const Byte c = static_cast<Byte>(key[i]);
        char folded;
        if (c < 0x80) {
            folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
            i += 1;
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            folded = 's';
            i += 2;
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
            folded = 'k';
            i += 3;
        } else {
            return false;
        }
        if (folded != name[j]) return false;
    }
    return j == name.size();
}

// The index of the name that `key` matches, exactly first, then without regard to case; -1 when none.
template <size_t N>
int matchKey(std::string_view key, const std::string_view (&names)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (key == names[i]) return static_cast<int>(i);
    }
    for (size_t i = 0; i < N; ++i) {
        if (foldEquals(key, names[i])) return static_cast<int>(i);
    }
    return -1;
}

constexpr std::string_view channelKeys[] = {"name", "id", "messages"};
constexpr std::string_view messageKeys[] = {"id", "text"};

// A decimal integer as written in JSON (optional minus, digits) within the int64 range. The
// syntax pass already refused a plus sign; fractions and exponents fail the digit test.
bool parseJSONInteger(std::string_view token, int64_t& out) {
    return !token.empty() && token[0] != '+' && parseDecimal(token, out);
}

// Whether a number literal that the double conversion reported out of range is tiny (it
// underflows to zero) rather than huge: the sign of its decimal exponent once the digits are
// read as 0.ddd.
bool underflows(std::string_view token) {
    size_t i = token.empty() || token[0] != '-' ? 0 : 1;
    int64_t exponent = 0;
    bool significant = false;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        if (token[i] != '0') significant = true;
        if (significant) ++exponent;
    }
    if (i < token.size() && token[i] == '.') {
        for (++i; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
            if (significant) continue;
            if (token[i] != '0') {
                significant = true;
            } else {
                --exponent;
            }
        }
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        bool negative = false;
        if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
        int64_t e = 0;
        for (; i < token.size(); ++i) e = std::min<int64_t>(e * 10 + (token[i] - '0'), int64_t{1} << 40);
        exponent += negative ? -e : e;
    }
    return exponent <= 0;
}

// The processors this process may run on.
size_t availableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<size_t>(CPU_COUNT(&set));
}

class Decoder {
public:
    // `inputValid`: the whole input is valid UTF-8, so no string needs checking on its own.
    Decoder(std::string_view bytes, const SyntaxFacts& facts, bool inputValid)
        : begin_(reinterpret_cast<const Byte*>(bytes.data())),
          p_(begin_),
          end_(begin_ + bytes.size()),
          facts_(facts),
          inputValid_(inputValid) {}

    MaybeError decodeTop(Channel& target) {
        skipSpace();
        const Byte c = *p_;
        if (c == '{') {
            decodeChannel(target);
        } else if (c != 'n') {
            mismatch(std::string("json: cannot unmarshal ") + kindOf(c) + " into value of type Channel");
        }
        return std::move(first_);
    }

private:
    void skipSpace() { p_ = scan::skipSpace(p_, end_); }

    void mismatch(std::string text) {
        if (!first_) first_ = Error{std::move(text)};
    }

    void fieldMismatch(std::string_view kind, const char* place, const char* type) {
        if (first_) return;
        std::string text = "json: cannot unmarshal ";
        text.append(kind).append(" into field ").append(place).append(" of type ").append(type);
        first_ = Error{std::move(text)};
    }

    // The closing quote of the string literal in which p (at or after the opening quote) lies.
    const Byte* closingQuote(const Byte* p) const {
        for (;;) {
            p = findQuoteOrBackslash(p, end_);
            if (*p == '"') return p;
            p += 2;
        }
    }

    // At '"'; leaves p_ past the closing quote.
    void skipString() {
        ++p_;
        for (;;) {
            p_ = findQuoteOrBackslash(p_, end_);
            if (*p_ == '"') {
                ++p_;
                return;
            }
            p_ += 2;
        }
    }

    void skipValue() {
        Byte c = *p_;
        if (c == '"') return skipString();
        if (c != '{' && c != '[') {
            while (p_ < end_ && !isDelimiter(*p_)) ++p_;
            return;
        }
        size_t depth = 0;
        for (;;) {
            c = *p_;
            if (c == '"') {
                skipString();
                continue;
            }
            ++p_;
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return;
            }
        }
    }

    std::string_view numberToken() {
        const Byte* start = p_;
        while (p_ < end_ && !isDelimiter(*p_)) ++p_;
        return {reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start)};
    }

    // At '"'; replaces out with the decoded string and leaves p_ past the closing quote.
    void decodeString(std::string& out) {
        out.clear();
        ++p_;
        bool sized = false;
        for (;;) {
            const Byte* start = p_;
            p_ = findQuoteOrBackslash(p_, end_);
            if (!sized && *p_ == '\\') {
                // Escapes follow: size the string once for the whole literal (escapes only shrink).
                out.reserve(static_cast<size_t>(closingQuote(p_) - start));
                sized = true;
            }
            appendValidUTF8(out, start, p_, inputValid_);
            if (*p_ == '"') {
                ++p_;
                return;
            }
            const Byte e = p_[1];
            p_ += 2;
            switch (e) {
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    char32_t r = hex4(p_);
                    p_ += 4;
                    if (r >= 0xD800 && r < 0xE000) {
                        // A high surrogate followed by an escaped low one makes a pair; any other
                        // surrogate stands alone and becomes U+FFFD.
                        char32_t pair = 0xFFFD;
                        if (r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                            const char32_t low = hex4(p_ + 2);
                            if (low >= 0xDC00 && low < 0xE000) {
                                pair = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
                                p_ += 6;
                            }
                        }
                        r = pair;
                    }
                    appendUTF8(out, r);
                    break;
                }
                default: out.push_back(static_cast<char>(e)); break;  // '"', '\\', '/'
            }
        }
    }

    // Reads a member key and the colon after it; leaves p_ at the value.
    void readKey() {
        skipSpace();
        decodeString(key_);
        skipSpace();
        ++p_;  // ':'
        skipSpace();
    }

    // Returns true when another member follows (and steps over the comma), false at the end of
    // the object or list (and steps over the closing bracket).
    bool nextMember() {
        skipSpace();
        return *p_++ == ',';
    }

    // Opens an object or list; false when it is empty (and then already closed).
    bool open() {
        ++p_;
        skipSpace();
        if (*p_ == '}' || *p_ == ']') {
            ++p_;
            return false;
        }
        return true;
    }

    void decodeID(int64_t& field, const char* place) {
        const Byte c = *p_;
        if (c == '-' || (c >= '0' && c <= '9')) {
            const std::string_view token = numberToken();
            int64_t value;
            if (parseJSONInteger(token, value)) {
                field = value;
            } else {
                fieldMismatch(std::string("number ").append(token), place, "int64");
            }
            return;
        }
        if (c != 'n') fieldMismatch(kindOf(c), place, "int64");
        skipValue();
    }

    void decodeChannel(Channel& channel) {
        if (!open()) return;
        do {
            readKey();
            const Byte c = *p_;
            const size_t listIndex = c == '[' ? rootLists_++ : 0;
            switch (matchKey(key_, channelKeys)) {
                case 0:
                    if (c == '"') {
                        decodeString(channel.Name);
                        continue;
                    }
                    if (c != 'n') fieldMismatch(kindOf(c), "Channel.name", "string");
                    break;
                case 1: decodeID(channel.ID, "Channel.id"); continue;
                case 2:
                    if (c == '[') {
                        decodeMessages(channel.Messages, listIndex < facts_.rootLists.size()
                                                             ? &facts_.rootLists[listIndex]
                                                             : nullptr);
                        continue;
                    }
                    if (c == 'n') {
                        std::vector<Message>().swap(channel.Messages);
                    } else {
                        fieldMismatch(kindOf(c), "Channel.messages", "[]Message");
                    }
                    break;
                default: break;
            }
            skipValue();
        } while (nextMember());
    }

    // A later list is read element by element over the elements already there; the list ends
    // with the later list's length. `facts`: what the syntax pass saw of this list, if anything.
    void decodeMessages(std::vector<Message>& list, const RootList* facts) {
        if (facts && list.empty() && decodeMessagesInParallel(list, *facts)) return;
        if (facts && list.capacity() < facts->length) list.reserve(facts->length);
        size_t i = 0;
        if (open()) {
            do {
                if (i == list.size()) list.emplace_back();
                decodeElement(list[i]);
                ++i;
            } while (nextMember());
        }
        list.erase(list.begin() + static_cast<ptrdiff_t>(i), list.end());
    }

    // One element of "messages" (p_ before it).
    void decodeElement(Message& message) {
        skipSpace();
        const Byte c = *p_;
        if (c == '{') {
            decodeMessage(message);
            return;
        }
        if (c != 'n') fieldMismatch(kindOf(c), "Channel.messages", "Message");
        skipValue();
    }

    // A long list read into an empty one by several threads, each taking the next part of
    // rootListStride elements (the syntax pass marked where each part starts). Fresh memory is
    // slow to come by (the kernel clears every page), and that work is shared out as well. The
    // result, mismatches included, is the same as reading the list in order. False (nothing
    // done) when the list is too short or only one processor is available.
    bool decodeMessagesInParallel(std::vector<Message>& list, const RootList& facts) {
        const size_t parts = facts.marks.size();
        const size_t workers = std::min({availableProcessors(), maxWorkers, parts});
        if (workers < 2 || facts.length < 2 * rootListStride) return false;
        list.resize(facts.length);
        std::vector<MaybeError> faults(parts);
        const Byte* after = nullptr;  // past the closing bracket, found by whoever reads the last part
        std::atomic<size_t> next{0};
        auto work = [&] {
            Decoder part(*this);
            part.first_.reset();
            for (size_t k; (k = next.fetch_add(1)) < parts;) {
                part.p_ = begin_ + facts.marks[k];
                const size_t from = k * rootListStride;
                const size_t to = std::min(from + rootListStride, facts.length);
                for (size_t i = from; i < to; ++i) {
                    part.decodeElement(list[i]);
                    part.nextMember();
                }
                faults[k] = std::move(part.first_);
                part.first_.reset();
                if (k == parts - 1) after = part.p_;
            }
        };
        std::vector<std::thread> threads;
        for (size_t i = 1; i < workers; ++i) {
            try {
                threads.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer helpers; the parts are shared among those that run
            }
        }
        work();
        for (std::thread& t : threads) t.join();
        for (MaybeError& fault : faults) {
            if (fault && !first_) first_ = std::move(fault);
        }
        p_ = after;
        return true;
    }

    static constexpr size_t maxWorkers = 8;

    void decodeMessage(Message& message) {
        if (!open()) return;
        do {
            readKey();
            switch (matchKey(key_, messageKeys)) {
                case 0: decodeID(message.ID, "Message.messages.id"); break;
                case 1: decodeText(message.Text); break;
                default: skipValue(); break;
            }
        } while (nextMember());
    }

    // A number inside a text: the nearest double; false (and a mismatch) beyond the double range.
    bool decodeNumber(double& out) {
        const std::string_view token = numberToken();
        const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
        (void)end;
        if (ec == std::errc()) return true;
        if (underflows(token)) {
            out = token[0] == '-' ? -0.0 : 0.0;
            return true;
        }
        mismatch(std::string("json: cannot unmarshal number ")
                     .append(token)
                     .append(" into value of type float64"));
        return false;
    }

    // A scalar inside a text (p_ at its first byte).
    Value decodeScalar() {
        switch (*p_) {
            case '"': {
                Value v{std::string()};
                decodeString(std::get<std::string>(v.data));
                return v;
            }
            case 't': p_ += 4; return Value(true);
            case 'f': p_ += 5; return Value(false);
            case 'n': p_ += 4; return Value();
            default: {
                double d;
                if (decodeNumber(d)) return Value(d);
                return Value();
            }
        }
    }

    // A text value replaces what the field held before.
    void decodeText(Value& target) {
        const Byte c = *p_;
        if (c == '"') {
            decodeString(target.data.emplace<std::string>());
            return;
        }
        if (c != '{' && c != '[') {
            double d;
            switch (c) {
                case 't':
                case 'f':
                case 'n': target = decodeScalar(); return;
                default:
                    if (decodeNumber(d)) target = Value(d);
                    return;
            }
        }
        target = decodeContainer();
    }

    // A list or object inside a text, built without recursion so that deep nesting cannot
    // exhaust the stack. Each open container is the last element of its parent, and a parent
    // does not change while a child is open, so the pointers on the stack stay valid.
    Value decodeContainer() {
        Value root;
        std::vector<Value*> open;
        bool haveKey = false;
        auto place = [&](Value&& v) -> Value* {
            if (open.empty()) {
                root = std::move(v);
                return &root;
            }
            Value* parent = open.back();
            if (auto* list = std::get_if<Array>(&parent->data)) {
                list->push_back(std::move(v));
                return &list->back();
            }
            auto& object = std::get<Object>(parent->data);
            object.push_back(Member{std::move(key_), std::move(v)});
            return &object.back().value;
        };
        do {
            skipSpace();
            const Byte c = *p_;
            if (c == ',') {
                ++p_;
                continue;
            }
            if (c == '}' || c == ']') {
                ++p_;
                if (c == '}') finishObject(std::get<Object>(open.back()->data));
                open.pop_back();
                continue;
            }
            if (!haveKey && !open.empty() && std::holds_alternative<Object>(open.back()->data)) {
                decodeString(key_);
                skipSpace();
                ++p_;  // ':'
                haveKey = true;
                continue;
            }
            haveKey = false;
            if (c == '{' || c == '[') {
                Value* v = place(c == '{' ? Value(Object{}) : Value(Array{}));
                open.push_back(v);
                ++p_;
                continue;
            }
            place(decodeScalar());
        } while (!open.empty());
        return root;
    }

    // Object members are kept sorted by key bytes; of a repeated key the later value wins.
    static void finishObject(Object& object) {
        auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
        bool strictlySorted = true;
        for (size_t i = 1; i < object.size(); ++i) {
            if (!(object[i - 1].key < object[i].key)) {
                strictlySorted = false;
                break;
            }
        }
        if (strictlySorted) return;
        std::stable_sort(object.begin(), object.end(), less);
        size_t kept = 0;
        for (size_t i = 0; i < object.size(); ++i) {
            if (i + 1 < object.size() && object[i + 1].key == object[i].key) continue;
            if (kept != i) object[kept] = std::move(object[i]);
            ++kept;
        }
        object.erase(object.begin() + static_cast<ptrdiff_t>(kept), object.end());
    }

    const Byte* begin_;
    const Byte* p_;
    const Byte* end_;
    const SyntaxFacts& facts_;
    const bool inputValid_;
    size_t rootLists_ = 0;
    std::string key_;
    MaybeError first_;
};

}  // namespace

MaybeError readChannel(std::string_view bytes, Channel& target) {
    // Outside strings valid JSON is ASCII, so a valid whole means every string is valid: one
    // vector pass over the input saves a check per string. For a large input it runs on a
    // second thread beside the syntax pass.
    const Byte* begin = reinterpret_cast<const Byte*>(bytes.data());
    bool inputValid = false;
    std::thread checker;
    if (bytes.size() >= (size_t{1} << 20) && availableProcessors() > 1) {
        try {
            checker = std::thread([&] { inputValid = utf8::isValid(begin, begin + bytes.size()); });
        } catch (const std::system_error&) {}
    }
    SyntaxFacts facts;
    MaybeError fault = checkSyntax(bytes, &facts);
    if (checker.joinable()) {
        checker.join();
    } else if (!fault) {
        inputValid = utf8::isValid(begin, begin + bytes.size());
    }
    if (fault) return fault;
    Decoder decoder(bytes, facts, inputValid);
    return decoder.decodeTop(target);
}

}  // namespace json
