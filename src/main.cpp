// Entry: parse the command line, run exactly one mode, decide the exit status.
#include "conversion.hpp"
#include "options.hpp"
#include "service.hpp"

int main(int argc, char** argv) {
    const ParseOutcome parsed = parseOptions(argc, argv);
    if (parsed.exit) return parsed.status;
    if (showVersion) {
        printVersion();
        return 0;
    }
    if (!jsonParse.empty()) return parseJSON() ? 0 : 1;
    return startService();
}
