#pragma once
// File access relative to the working directory.
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace bn::util {

// The working directory; "" (and an error line) when it cannot be determined.
std::string CURRENT_PATH();
// The working directory with each name appended after "/".
std::string GetPath(const std::vector<std::string>& names = {});
// The path split at every "/" and taken below the working directory, even when absolute.
// A ".." component is refused, so no name reaches outside the working directory.
Result<std::string> PathBelowWorkDir(std::string_view path);
// Reads a file below the working directory.
Result<std::string> ReadFile(std::string_view path);
// Reads a file the operator names for the process itself (its configuration): an absolute path as
// it is, any other below the working directory. Names that peers send never come here.
Result<std::string> ReadOperatorFile(std::string_view path);
// Writes working directory + "/" + name (created or truncated, 0644).
Result<> SaveToFile(std::string_view name, std::string_view bytes);
// Appends to an existing file below the working directory (never creates it).
Result<> AppendToFile(std::string_view name, std::string_view bytes);
// Writes every byte to the descriptor, again after short writes and interrupts; a failure reads
// "write <name>: <reason>".
Result<> WriteAll(int fd, std::string_view bytes, std::string_view name);

}  // namespace bn::util
