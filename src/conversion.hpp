#pragma once
// Converting a group's export into a content file.

// Reads the export named by `jsonParse`, writes the content file at `content` and prints one
// line with the outcome. Returns true on success.
bool parseJSON();
