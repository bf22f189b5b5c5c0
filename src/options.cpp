// The option table and its parser: five options, each under a one-letter and a long name.
#include "options.hpp"

#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "platform/text.hpp"

// These initial values hold unless an option replaces them; parseOptions writes to them through
// the pointers in optionTable.
bool showVersion = false;
int64_t port = 9999;
std::string content = "/etc/tovix/content.json";
std::string html = "/etc/tovix/template.html";
// Empty means no JSON parse was asked for: main tests exactly that before it starts the service.
std::string jsonParse;

namespace {

enum class OptionKind { boolean, integer, text };

struct Option {
    std::string_view shortName;
    std::string_view longName;
    OptionKind kind;
    bool* booleanTarget;
    int64_t* integerTarget;
    std::string* textTarget;
};

// The parser dereferences the target that matches a row's kind without a null check, so a new row
// must set that pointer; the other two stay null.
const Option optionTable[] = {
    {"v", "version", OptionKind::boolean, &showVersion, nullptr, nullptr},
    {"p", "port", OptionKind::integer, nullptr, &port, nullptr},
    {"c", "content", OptionKind::text, nullptr, nullptr, &content},
    {"h", "html", OptionKind::text, nullptr, nullptr, &html},
    {"j", "json-parse", OptionKind::text, nullptr, nullptr, &jsonParse},
};

// Both names are compared whatever the number of dashes, so "-port" and "--p" find the same row;
// nullptr when no row matches.
const Option* findOption(std::string_view name) {
    for (const Option& option : optionTable) {
        if (name == option.shortName || name == option.longName) return &option;
    }
    return nullptr;
}

// The boolean spellings accepted after "=".
bool parseBoolean(std::string_view text, bool& out) {
    // Matching is exact, so "tRUE" is refused, and `out` is left unset when neither list matches.
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == yes) {
            out = true;
            return true;
        }
    }
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == no) {
            out = false;
            return true;
        }
    }
    return false;
}

// Writes the message and a newline to standard error, then the usage screen; status 2.
ParseOutcome fail(std::string message) {
    message.push_back('\n');
    std::fwrite(message.data(), 1, message.size(), stderr);
    printUsage();
    return ParseOutcome{true, 2};
}

std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out.append(part);
    return out;
}

}  // namespace

// Options take effect as they are read: a repeated one keeps its last value, and those before a
// faulty argument stay set although the outcome says exit.
ParseOutcome parseOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Empty, "-" alone or no leading dash: the rest is positional and ignored.
        if (argument.size() < 2 || argument[0] != '-') break;
        size_t dashes = 1;
        if (argument[1] == '-') {
            if (argument.size() == 2) break;  // "--" ends the options and is dropped
            dashes = 2;
        }
        // "--port=80" leaves "port=80" here, while "---port" leaves "-port" and is refused below.
        std::string_view name = argument.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail(concat({"bad flag syntax: ", argument}));
        }
        std::string_view value;
        bool hasValue = false;
        // The first "=" splits, so "-c=a=b" gives the value "a=b"; "-c=" gives an empty value but
        // sets hasValue, which keeps the next argument from being taken.
        if (const size_t equals = name.find('=', 1); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            hasValue = true;
            name = name.substr(0, equals);
        }

        const Option* option = findOption(name);
        if (option == nullptr) {
            // "help" has no table row, so it is recognised only after the lookup fails; "-h" never
            // gets here, being the short name of "html".
            if (name == "help") {
                printUsage();
                return ParseOutcome{true, 0};
            }
            return fail(concat({"flag provided but not defined: -", name}));
        }

        if (option->kind == OptionKind::boolean) {
            // A boolean never takes the next argument: "-v false" sets true, and "false" then ends
            // the parsing as a positional argument.
            if (!hasValue) {
                *option->booleanTarget = true;
                continue;
            }
            bool flag;
            if (!parseBoolean(value, flag)) {
                return fail(
                    concat({"invalid boolean value ", quote(value), " for -", name, ": parse error"}));
            }
            *option->booleanTarget = flag;
            continue;
        }

        if (!hasValue) {
            if (i + 1 >= argc) return fail(concat({"flag needs an argument: -", name}));
            value = argv[++i];  // taken whatever it holds, never read as an option
        }
        if (option->kind == OptionKind::text) {
            option->textTarget->assign(value);
            continue;
        }
        int64_t number;
        // The target is written only on ok, so a refused number leaves the earlier value in place.
        switch (parseInteger(value, number)) {
            case IntegerParse::ok: *option->integerTarget = number; break;
            case IntegerParse::syntax:
                return fail(concat({"invalid value ", quote(value), " for flag -", name, ": parse error"}));
            case IntegerParse::range:
                return fail(
                    concat({"invalid value ", quote(value), " for flag -", name, ": value out of range"}));
        }
    }
    return ParseOutcome{};
}
