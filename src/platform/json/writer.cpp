#include "platform/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/json/scan.hpp"
#include "platform/json/utf8.hpp"
#include "platform/text.hpp"

namespace json {
namespace {

using Byte = unsigned char;

// For each byte: 0 when it is written as it is, 1 when an ASCII byte is escaped, 2 for a byte
// beyond ASCII, which is checked as part of a UTF-8 sequence.
struct EscapeTable {
    Byte kind[256];
    constexpr EscapeTable() : kind() {
        for (int c = 0; c < 256; ++c) {
            kind[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' ? 1
                      : c >= 0x80                                                           ? 2
                                                                                            : 0;
        }
    }
};
constexpr EscapeTable escapeTable;

void appendEscape(std::string& out, Byte c) {
    static const char hex[] = "0123456789abcdef";
    switch (c) {
        case '"': out.append("\\\""); return;
        case '\\': out.append("\\\\"); return;
        case '\n': out.append("\\n"); return;
        case '\r': out.append("\\r"); return;
        case '\t': out.append("\\t"); return;
        default: {
            const char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(e, 6);
        }
    }
}

// Empty when the members are already in ascending key order (as the reader keeps them), else
// pointers to them in that order.
std::vector<const Member*> sortedView(const Object& object) {
    // std::string compares its characters as unsigned bytes, so keys beyond ASCII sort after ASCII
    // ones even where char is signed.
    auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
    std::vector<const Member*> order;
    // An empty result can't be mistaken for a sorted view, since an unsorted object has at least
    // two members.
    if (std::is_sorted(object.begin(), object.end(), less)) return order;
    order.reserve(object.size());
    for (const Member& m : object) order.push_back(&m);
    // Stable, so members with equal keys keep the order they were given in.
    std::stable_sort(order.begin(), order.end(),
                     [&](const Member* a, const Member* b) { return less(*a, *b); });
    return order;
}

}  // namespace

namespace {

// The writer's escapes of `text` (valid UTF-8), without the quotes. Where `literal`, `text` is
// the bytes of a string literal, whose escapes \" \\ \n \r \t stay as they stand: false, with
// `out` as it was, at any other.
bool appendEscapedBody(std::string& out, std::string_view text, bool literal) {
    // Only a few ASCII bytes and U+2028/U+2029 need attention.
    const size_t before = out.size();
    const Byte* p = reinterpret_cast<const Byte*>(text.data());
    const Byte* end = p + text.size();
    const Byte* run = p;  // start of the bytes not yet copied
    auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
    for (;;) {
        p = scan::findWriteSpecial(p, end);
        if (p == end) break;
        if (literal && *p == '\\') {
            const Byte e = p[1];
            if (e != '"' && e != '\\' && e != 'n' && e != 'r' && e != 't') {
                out.resize(before);
                return false;
            }
            p += 2;
        } else if (*p != 0xE2) {
            flush();
            appendEscape(out, *p);
            run = ++p;
        } else if (end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
            flush();
            out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
            run = p += 3;
        } else {
            ++p;
        }
    }
    flush();
    return true;
}

}  // namespace

void appendValidStringBody(std::string& out, std::string_view text) {
    (void)appendEscapedBody(out, text, false);
}

bool appendLiteralBody(std::string& out, std::string_view literal) {
    return appendEscapedBody(out, literal, true);
}

void appendString(std::string& out, std::string_view text) {
    const Byte* p = reinterpret_cast<const Byte*>(text.data());
    const Byte* end = p + text.size();
    out.push_back('"');
    if (utf8::isValid(p, end)) {
        // Valid text, the usual case.
        appendValidStringBody(out, text);
        out.push_back('"');
        return;
    }
    // Starts over from the first byte, as only the opening quote has been appended so far.
    const Byte* run = p;  // start of the bytes not yet copied
    auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
    while (p < end) {
        const Byte kind = escapeTable.kind[*p];
        if (kind == 0) {
            ++p;
            continue;
        }
        if (kind == 1) {
            flush();
            appendEscape(out, *p);
            run = ++p;
            continue;
        }
        char32_t rune;
        const size_t n = decodeUTF8(p, end, rune);
        if (n == 0) {
            flush();
            out.append("\\ufffd");
            run = ++p;
        } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
            flush();
            out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
            run = p += 3;
        } else {
            p += n;
        }
    }
    flush();
    out.push_back('"');
}

MaybeError appendNumber(std::string& out, double value) {
    if (std::isnan(value)) return Error{"json: unsupported value: NaN"};
    if (std::isinf(value))
        return Error{value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"};
    // Zero is handled apart because its magnitude is below 1e-6 and would come out as 0e+0.
    // Negative zero also compares equal to 0, hence the look at the sign bit.
    if (value == 0) {
        out.append(std::signbit(value) ? "-0" : "0");
        return std::nullopt;
    }
    // The shortest digits that read back as the value, in the form "-d.ddde+XX".
    char buffer[32];
    // The longest result takes 24 characters: sign, 17 digits, point, e, exponent sign and three
    // exponent digits.
    const char* const end =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const char* p = buffer;
    if (*p == '-') out.push_back(*p++);
    const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
    char digits[20];  // at most 17 significant digits
    size_t count = 0;
    for (const char* d = p; d < e; ++d) {
        if (*d != '.') digits[count++] = *d;
    }
    int exponent = 0;
    // std::from_chars accepts a minus sign but no plus, so a plus is stepped over.
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-6 && magnitude < 1e21) {
        if (exponent < 0) {
            // 0.000ddd
            out.append("0.");
            // 0.00123 arrives as 1.23e-03: digits 123, exponent -3, so two zeros go in front of
            // them.
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out.append(digits, count);
        } else if (static_cast<size_t>(exponent) + 1 >= count) {
            // ddd000: the digits, then zeros up to the decimal point
            out.append(digits, count);
            // 1500 arrives as 1.5e+03: digits 15, four places before the point, so two zeros
            // follow.
            out.append(static_cast<size_t>(exponent) + 1 - count, '0');
        } else {
            // dd.ddd
            const size_t whole = static_cast<size_t>(exponent) + 1;
            out.append(digits, whole);
            out.push_back('.');
            out.append(digits + whole, count - whole);
        }
        return std::nullopt;
    }
    // d.ddde+X: the exponent without leading zeros.
    out.push_back(digits[0]);
    if (count > 1) {
        out.push_back('.');
        out.append(digits + 1, count - 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    appendDecimal(out, exponent < 0 ? -exponent : exponent);
    return std::nullopt;
}

// Reached from 128 open levels on, where the 256 blanks exceed quickIndent.
void Writer::deepLine(bool comma) {
    if (comma) out_.push_back(',');
    out_.push_back('\n');
    out_.append(2 * open_.size(), ' ');
}

Key::Key(std::string_view name) {
    appendString(written, name);
    written.append(": ");
}

void Writer::key(std::string_view name) {
    beforeValue();
    appendString(out_, name);
    out_.append(": ");
    // Set only after beforeValue, which would otherwise take the flag for its own and leave out
    // the line break before the key.
    afterKey_ = true;
}

void Writer::integer(int64_t value) {
    beforeValue();
    appendDecimal(out_, value);
}

MaybeError Writer::number(double value) {
    // Formatted aside first, because scalar puts out the comma and line break before the digits; a
    // failure thus leaves the text and the after-key flag untouched.
    std::string digits;
    if (auto fault = appendNumber(digits, value)) return fault;
    scalar(digits);
    return std::nullopt;
}

MaybeError Writer::compound(const Value& root) {
    // One frame per open list or object: where its walk stands. An object whose members are not
    // sorted (one built by hand) is walked through a sorted view.
    struct Frame {
        // One of list and object is set, the other null. Both point into the tree being written,
        // which must not change during the walk.
        const Array* list = nullptr;
        const Object* object = nullptr;
        std::vector<const Member*> order;
        size_t next = 0;
    };
    std::vector<Frame> frames;
    // The value to write next, or null when the next step comes from the innermost frame.
    const Value* v = &root;
    for (;;) {
        if (v != nullptr) {
            switch (v->kind()) {
                case Kind::null: null(); break;
                case Kind::boolean: boolean(std::get<bool>(v->data)); break;
                case Kind::number:
                    if (auto fault = number(std::get<double>(v->data))) return fault;
                    break;
                case Kind::string: string(std::get<std::string>(v->data)); break;
                case Kind::array:
                    openList();
                    frames.push_back(Frame{v->array(), nullptr, {}, 0});
                    break;
                case Kind::object: {
                    openObject();
                    frames.push_back(Frame{nullptr, v->object(), sortedView(*v->object()), 0});
                    break;
                }
            }
            v = nullptr;
        }
        // True at once for a root that is a scalar, otherwise after the root's own bracket is
        // closed.
        if (frames.empty()) return std::nullopt;
        Frame& top = frames.back();
        if (top.list != nullptr && top.next < top.list->size()) {
            // next moves on before the child is written, so the walk resumes at the following
            // sibling once the child's frame is gone.
            v = &(*top.list)[top.next++];
        } else if (top.object != nullptr && top.next < top.object->size()) {
            const Member& member = top.order.empty() ? (*top.object)[top.next] : *top.order[top.next];
            ++top.next;
            key(member.key);
            v = &member.value;
        } else {
            // Frames and the writer's open levels grow and shrink together, so this closes the
            // container of the top frame. An empty one gets here right after opening, which gives
            // [] or {}.
            close();
            frames.pop_back();
        }
    }
}

}  // namespace json
