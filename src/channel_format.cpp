// The content file's keys and how they match, and the sizing of a long list's parallel read.
#include "channel_format.hpp"

bool foldEquals(std::string_view key, std::string_view name) {
    size_t j = 0;
    for (size_t i = 0; i < key.size(); ++j) {
        if (j == name.size()) return false;
        const auto c = static_cast<unsigned char>(key[i]);
        char folded;
        if (c < 0x80) {
            folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
            i += 1;
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            // U+017F and U+212A are the only characters beyond ASCII whose simple case folding
            // orbit holds an ASCII letter.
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

const json::RootList* rootListFacts(const json::Document& document, unsigned char first, size_t& listsMet) {
    if (first != '[') return nullptr;
    const size_t index = listsMet++;
    const std::vector<json::RootList>& lists = document.facts.rootLists;
    return index < lists.size() ? &lists[index] : nullptr;
}

size_t listWorkers(const json::RootList& list) {
    return std::min({usableCPUs(), maxListWorkers, list.marks.size()});
}
