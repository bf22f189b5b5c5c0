#pragma once
// The option variables, their parser, and the usage and version screens.
#include <cstdint>
#include <string>

extern bool showVersion;
extern int64_t port;
extern std::string content;
extern std::string html;
extern std::string jsonParse;

// What parsing decided. When `exit` is set the process ends with `status` and no mode runs;
// the parser has already written its message (standard error) and the usage screen.
struct ParseOutcome {
    bool exit = false;
    int status = 0;
};

// Parses argv[1..] into the option variables.
ParseOutcome parseOptions(int argc, char** argv);

// The usage screen and the version line, both on standard output.
void printUsage();
void printVersion();
