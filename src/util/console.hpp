#pragma once
// Secrets typed at the console.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bn::util {

bool StdinIsTerminal();
// One line typed at the terminal with echo off, after the prompt on standard error; when standard
// input is not a terminal, its next line, with no prompt.
Result<std::string> ReadHiddenLine(std::string_view prompt);

}  // namespace bn::util
