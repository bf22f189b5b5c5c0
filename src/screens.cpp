// The usage screen and the version line. The colour sequences are written whatever standard
// output is connected to.
#include <cstdio>
#include <string_view>

#include "options.hpp"
#include "version.hpp"

namespace {

constexpr std::string_view highlight = "\033[1;36m";
constexpr std::string_view reset = "\033[0m";

// Failed writes are ignored; a closed pipe ends the process through SIGPIPE.
void put(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// One option line: both names coloured, the padding behind the long name plain.
void putOptionLine(std::string_view shortName, std::string_view longName, std::string_view rest) {
    put(highlight);
    put(shortName);
    put(reset);
    put(", ");
    put(highlight);
    put(longName);
    put(reset);
    put(rest);
}

}  // namespace

void printVersion() {
    put("tovix ");
    put(highlight);
    put(tovixVersion);
    put(reset);
    put("\n");
    std::fflush(stdout);
}

void printUsage() {
    put("tovix ");
    put(highlight);
    put(tovixVersion);
    put(reset);
    put(" - анекдоты категории /b\n\n");
    putOptionLine("-h", "--help", "       Показать справку tovix и завершить работу\n");
    putOptionLine("-v", "--version", "    Показать версию tovix и завершить работу\n");
    putOptionLine("-p", "--port", "       Порт, на котором будет запущен сервис (по-умолчанию 9999)\n");
    putOptionLine("-c", "--content",
                  "    Путь до json-файла с анеками (по-умолчанию /etc/tovix/content.json)\n");
    putOptionLine("-h", "--html", "       Путь до html-шаблона (по-умолчанию /etc/tovix/template.html)\n");
    putOptionLine("-j", "--json-parse", " Спарсить выгрузку из группы в json\n\n");
    put("The tovix authors, <tovix@example.org>, 2026\n");
    std::fflush(stdout);
}
