#pragma once
// Test helpers: temporary directories and child processes of the real executables.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bn::test {

// A fresh directory below the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

struct ProcOptions {
  std::string cwd;                         // "" = inherit
  std::map<std::string, std::string> env;  // set on top of the inherited environment
  std::vector<std::string> unset;          // removed from the environment
  bool cleanEnv = false;                   // start from an empty environment (PATH kept)
  // Standard input text (none: /dev/null). A Child keeps its input open after the text, until it
  // is destroyed; run() gives the text and then the end of input.
  std::optional<std::string> input;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program to its end (killed after the timeout) and collects its output.
RunResult run(const std::vector<std::string>& argv, const ProcOptions& opt = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A program running in the background; its output goes to files, read at any time.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ProcOptions& opt = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until the standard output contains the text; false on timeout or exit.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool running();
  void signal(int sig);
  // Sends sig and waits for the end; returns the exit status (128 + signal when killed).
  int stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int input_ = -1;  // the writing end of the standard input pipe
  TempDir dir_;
};

// Polls the condition until it holds; false if it still does not at the timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A TCP port that was free on 127.0.0.1 a moment ago.
int freePort();

// Whether a connection to the port on 127.0.0.1 is taken (by the kernel, on behalf of a listener).
bool accepts(int port);

// A listener on 127.0.0.1 that holds a port for as long as it lives (port 0: any free one), so a
// role that wants the port finds it taken.
class TakenPort {
 public:
  explicit TakenPort(int port = 0);
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace bn::test
