// Program-directory paths: the "@" prefix and lexical normalisation.
//
// Stateless; the program directory is looked up at every call (the
// environment variable KIV_PROGRAM_DIR, else the executable's directory) so
// that a change of the variable takes effect at once. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace kivbase {

// Lexical normalisation: "." and empty components dropped, ".." removes the
// component before it (or stays, at the start of a relative path; is dropped
// at the root of an absolute one), separators turned into `sep`. With
// windows_style both separators are read and drive ("C:\") and UNC
// ("\\server\share") prefixes kept. A path that normalises to nothing is "."
// (relative) or its root.
std::string normalize_path(std::string_view in, bool windows_style, char sep);

// The program directory, "" when unknown.
std::string program_dir();

// The "@"-expanded, normalised form of `in`; false on an empty input or an
// unknown program directory.
bool expand_path(std::string_view in, std::string& out);

}  // namespace kivbase
