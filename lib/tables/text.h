// Small text helpers every reader of the chain's files shares.
#pragma once

#include <string>
#include <vector>

namespace tables {

// The fields of a tab-separated line; a line without a tab is one field,
// a trailing tab gives a last empty field.
std::vector<std::string> split_tabs(const std::string& line);

// `path` as seen from `folder`: unchanged when the folder is empty or "."
// or the path absolute, else "folder/path".
std::string in_folder(const std::string& folder, const std::string& path);

// `s` without the white space (as the scans see it) at either end.
std::string trimmed(const std::string& s);

// A printed real ("nan", "-nan", "inf" included), white space around it
// allowed; not-a-number for an empty field or text that is no number as a
// whole.
double real_of(const std::string& field);

// Appends printf-formatted text to `out`, at any length.
void append_format(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tables
