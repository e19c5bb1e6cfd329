/*
 * Reads a line from standard input, hiding it when that is a terminal. ReadHiddenLine() holds an
 * EchoOff just for the read; its constructor saves the terminal settings and its destructor puts
 * them back.
 */
#include "util/console.hpp"

#include <unistd.h>

#include <iostream>

namespace bn::util {

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

EchoOff::EchoOff() {
  if (!StdinIsTerminal() || ::tcgetattr(STDIN_FILENO, &saved_) != 0) {
    return;
  }
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // Registered before the echo goes off, so an interrupt between the two calls still finds the
  // cleanup in place. The settings are captured by value.
  restore_.emplace([saved = saved_] { ::tcsetattr(STDIN_FILENO, TCSANOW, &saved); });
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
}

EchoOff::~EchoOff() {
  // Not active means the constructor changed nothing, so there is nothing to put back.
  if (active()) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
}

Result<std::string> ReadHiddenLine(std::string_view prompt) {
  std::string line;
  if (!StdinIsTerminal()) {
    if (!std::getline(std::cin, line)) {
      return err("failed to read the passphrase from the console.");
    }
    // Input with CR LF line ends keeps its CR after getline; it must not become part of the
    // secret.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    return line;
  }
  std::cerr << prompt << std::flush;
  bool got = false;
  {
    EchoOff hidden;
    got = static_cast<bool>(std::getline(std::cin, line));
  }
  if (!got) {
    std::cerr << "\n";
    return err("failed to read the passphrase from the console.");
  }
  return line;
}

}  // namespace bn::util
