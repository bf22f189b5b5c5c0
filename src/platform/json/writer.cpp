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

void indentLine(std::string& out, size_t indent) {
    out.push_back('\n');
    out.append(indent, ' ');
}

MaybeError appendValue(std::string& out, const Value& value, size_t indent);

MaybeError appendArray(std::string& out, const Array& list, size_t indent) {
    if (list.empty()) {
        out.append("[]");
        return std::nullopt;
    }
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(',');
        indentLine(out, indent + 2);
        if (auto fault = appendValue(out, list[i], indent + 2)) return fault;
    }
    indentLine(out, indent);
    out.push_back(']');
    return std::nullopt;
}

MaybeError appendObject(std::string& out, const Object& object, size_t indent) {
    if (object.empty()) {
        out.append("{}");
        return std::nullopt;
    }
    // Members are kept sorted by key; a hand-built object that is not gets a sorted view.
    std::vector<const Member*> order;
    order.reserve(object.size());
    for (const Member& m : object) order.push_back(&m);
    if (!std::is_sorted(order.begin(), order.end(),
                        [](const Member* a, const Member* b) { return a->key < b->key; })) {
        std::stable_sort(order.begin(), order.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
    }
    out.push_back('{');
    for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0) out.push_back(',');
        indentLine(out, indent + 2);
        appendString(out, order[i]->key);
        out.append(": ");
        if (auto fault = appendValue(out, order[i]->value, indent + 2)) return fault;
    }
    indentLine(out, indent);
    out.push_back('}');
    return std::nullopt;
}

// `indent` is the indentation of the line on which the value stands.
MaybeError appendValue(std::string& out, const Value& value, size_t indent) {
    switch (value.kind()) {
        case Kind::null: out.append("null"); return std::nullopt;
        case Kind::boolean: out.append(std::get<bool>(value.data) ? "true" : "false"); return std::nullopt;
        case Kind::number: return appendNumber(out, std::get<double>(value.data));
        case Kind::string: appendString(out, std::get<std::string>(value.data)); return std::nullopt;
        case Kind::array: return appendArray(out, std::get<Array>(value.data), indent);
        case Kind::object: return appendObject(out, std::get<Object>(value.data), indent);
    }
    return std::nullopt;
}

// A rough size of the written channel, so that the output grows at most a few times.
size_t estimateSize(const Channel& channel) {
    size_t size = 64 + channel.Name.size();
    for (const Message& m : channel.Messages) {
        size += 48;
        if (const std::string* s = m.Text.string())
            size += s->size() + s->size() / 16;
        else
            size += 16;
    }
    return size;
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
    const Byte* p = reinterpret_cast<const Byte*>(text.data());
    const Byte* end = p + text.size();
    const Byte* run = p;  // start of the bytes not yet copied
    auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
    out.push_back('"');
    if (utf8::isValid(p, end)) {
        // Valid text (the usual case): only a few ASCII bytes and U+2028/U+2029 need attention.
        for (;;) {
            p = scan::findWriteSpecial(p, end);
            if (p == end) break;
            if (*p != 0xE2) {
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
        p = end;
        flush();
        out.push_back('"');
        return;
    }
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
        const size_t n = utf8::validSequence(p, end);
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
    if (value == 0) {
        out.append(std::signbit(value) ? "-0" : "0");
        return std::nullopt;
    }
    // The shortest digits that read back as the value, in the form "-d.ddde+XX".
    char buffer[32];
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
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-6 && magnitude < 1e21) {
        if (exponent < 0) {
            // 0.000ddd
            out.append("0.");
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out.append(digits, count);
        } else if (static_cast<size_t>(exponent) + 1 >= count) {
            // ddd000: the digits, then zeros up to the decimal point
            out.append(digits, count);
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

Result<std::string> writeChannel(const Channel& channel) {
    std::string out;
    out.reserve(estimateSize(channel));
    out.append("{\n  \"name\": ");
    appendString(out, channel.Name);
    out.append(",\n  \"id\": ");
    appendDecimal(out, channel.ID);
    out.append(",\n  \"messages\": ");
    if (channel.Messages.empty()) {
        out.append("[]");
    } else {
        out.push_back('[');
        const size_t count = channel.Messages.size();
        for (size_t i = 0; i < count; ++i) {
            const Message& m = channel.Messages[i];
            out.append("\n    {\n      \"id\": ");
            appendDecimal(out, m.ID);
            out.append(",\n      \"text\": ");
            if (auto fault = appendValue(out, m.Text, 6))
                return Result<std::string>::failure(std::move(*fault));
            out.append(i + 1 < count ? "\n    }," : "\n    }");
        }
        out.append("\n  ]");
    }
    out.append("\n}");
    return Result<std::string>::success(std::move(out));
}

}  // namespace json
