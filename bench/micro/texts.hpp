#pragma once
// Deterministic inputs for the micro-benchmarks: joke-like Cyrillic texts, a 4 KB page template,
// and content and export documents built from the texts.
#include <cstdint>
#include <string>
#include <vector>

// `count` texts of 50 to 600 bytes of UTF-8 (Cyrillic words, punctuation, a few line feeds).
std::vector<std::string> benchTexts(size_t count, uint64_t seed = 1);

// A page template of exactly 4096 bytes holding each of the four placeholders.
std::string benchTemplate();

// A content file (numbered from 1, two blanks per level) holding `texts`.
std::string benchContentJSON(const std::vector<std::string>& texts);

// A messenger-style export holding `texts`: extra keys per message, every fourth text a list of
// parts with a formatting object, every twentieth an empty service message.
std::string benchExportJSON(const std::vector<std::string>& texts);
