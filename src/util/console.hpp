#pragma once
// Secrets typed at the console.
#include <termios.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/interrupt.hpp"

namespace bn::util {

bool StdinIsTerminal();

// While it lives, a terminal on standard input does not echo what is typed (the line feed still
// shows); an interrupt meanwhile gives the echo back before the process ends. Nothing happens when
// standard input is not a terminal.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return restore_.has_value(); }

 private:
  termios saved_{};
  std::optional<InterruptCleanup> restore_;
};

// One line typed at the terminal with echo off, after the prompt on standard error; when standard
// input is not a terminal, its next line, with no prompt.
Result<std::string> ReadHiddenLine(std::string_view prompt);

}  // namespace bn::util
