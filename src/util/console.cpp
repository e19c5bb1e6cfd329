#include "util/console.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace bn::util {

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

Result<std::string> ReadHiddenLine(std::string_view prompt) {
  std::string line;
  if (!StdinIsTerminal()) {
    if (!std::getline(std::cin, line)) {
      return err("failed to read the passphrase from the console.");
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    return line;
  }
  std::cerr << prompt << std::flush;
  termios saved{};
  const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios noEcho = saved;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    noEcho.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &noEcho);
  }
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (quiet) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  }
  if (!got) {
    std::cerr << "\n";
    return err("failed to read the passphrase from the console.");
  }
  return line;
}

}  // namespace bn::util
