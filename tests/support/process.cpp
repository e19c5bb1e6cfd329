/*
 * Runs programs for tests, with their output going to files in a temporary directory, and offers
 * small helpers for files, polling and loopback ports. Both run() and Child go through spawn(),
 * which builds the environment, forks and executes; run() then waits for the end itself, while a
 * Child is polled and stopped by its owner. Wait statuses pass through decode(), so both report
 * ends in the same form. In a Child, status_ stays negative until the process has been reaped, and
 * the other methods rely on that to decide whether pid_ may still be signalled or waited for.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bn::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so it needs a writable string, and path_ can be set only
  // after the call.
  std::string tmpl = (fs::temp_directory_path() / "bn-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  // The name may hold subdirectories, as in "a/b.txt"; they are created first because ofstream
  // does not make them.
  fs::create_directories(fs::path(file(name)).parent_path());
  std::ofstream(file(name), std::ios::binary) << content;
}

std::string TempDir::read(const std::string& name) const { return readFile(file(name)); }

// A file that does not exist or cannot be opened reads as "", which lets callers poll for output
// before it is there.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Later steps win: inherited variables, then removals, then opt.env. A name in both unset and env
// therefore ends up set.
std::vector<std::string> buildEnv(const ProcOptions& opt) {
  std::map<std::string, std::string> env;
  if (!opt.cleanEnv) {
    for (char** e = environ; *e; ++e) {
      std::string s(*e);
      // Only the first '=' separates, so "A=b=c" gives the name A and the value "b=c".
      size_t eq = s.find('=');
      env[s.substr(0, eq)] = eq == std::string::npos ? "" : s.substr(eq + 1);
    }
  } else if (const char* p = std::getenv("PATH")) {
    env["PATH"] = p;
  }
  for (const auto& u : opt.unset) {
    env.erase(u);
  }
  for (const auto& [k, v] : opt.env) {
    env[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) {
    out.push_back(k + "=" + v);
  }
  return out;
}

// Forks and execs; stdin from inFd, stdout/stderr to the given descriptors.
pid_t spawn(const std::vector<std::string>& argv, const ProcOptions& opt, int inFd, int outFd, int errFd) {
  // Strings and pointer arrays are prepared before the fork, because in a process with several
  // threads the child must not allocate memory before exec. env has to outlive cenv, which points
  // into it.
  std::vector<std::string> env = buildEnv(opt);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) {
    cargv.push_back(const_cast<char*>(a.c_str()));
  }
  cargv.push_back(nullptr);
  for (const auto& e : env) {
    cenv.push_back(const_cast<char*>(e.c_str()));
  }
  cenv.push_back(nullptr);
  // The child becomes the leader of its own process group, so that a kill of -pid also reaches the
  // processes it started.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // A blocked signal mask survives exec; emptying it lets a later SIGTERM reach the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    // A failed chdir ends with 127, the same status as a program that cannot be executed.
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) {
      ::_exit(127);
    }
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  return pid;
}

// An exit with 3 gives 3, and an end by SIGKILL (9) gives 128 + 9 = 137.
int decode(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

}  // namespace

// Output goes to files instead of pipes, so a program that prints a lot never blocks on a reader.
// Past the timeout the whole process group is killed, and what was written until then is still
// returned.
RunResult run(const std::vector<std::string>& argv, const ProcOptions& opt, std::chrono::milliseconds timeout) {
  TempDir dir;
  std::string inPath = dir.file("in"), outPath = dir.file("out"), errPath = dir.file("err");
  std::ofstream(inPath) << opt.input.value_or("");
  int in = ::open(opt.input ? inPath.c_str() : "/dev/null", O_RDONLY);
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = spawn(argv, opt, in, out, err);
  ::close(in);
  ::close(out);
  ::close(err);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.status = decode(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.status = decode(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const ProcOptions& opt) {
  int in = -1;
  // O_CLOEXEC keeps the writing end out of the executed program; otherwise that program would hold
  // its own input open and never see its end after input_ is closed. The dup2 onto descriptor 0
  // does not carry the flag over.
  if (int p[2]; opt.input && ::pipe2(p, O_CLOEXEC) == 0) {
    in = p[0];
    input_ = p[1];
    // Texts of tests fit the pipe's buffer.
    (void)!::write(input_, opt.input->data(), opt.input->size());
  } else {
    in = ::open("/dev/null", O_RDONLY);
  }
  int out = ::open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_ = spawn(argv, opt, in, out, err);
  ::close(in);
  ::close(out);
  ::close(err);
}

Child::~Child() {
  if (input_ >= 0) {
    ::close(input_);
  }
  // Once the process is reaped its pid may belong to another one, so the kill happens only while
  // no status is stored.
  if (pid_ > 0 && status_ < 0) {
    ::kill(-pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::string Child::out() const { return readFile(dir_.file("out")); }
std::string Child::err() const { return readFile(dir_.file("err")); }

bool Child::running() {
  if (status_ >= 0) {
    return false;
  }
  int st = 0;
  // This call reaps the process, and its status can be fetched only once, so it is kept in status_
  // for stop() and the destructor.
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = decode(st);
    return false;
  }
  return true;
}

bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return out().find(text) != std::string::npos; }, timeout);
}

void Child::signal(int sig) { ::kill(pid_, sig); }

// The signal goes to the process alone, but the SIGKILL after the timeout goes to its whole group.
// For a process that has already ended, the stored status is returned and nothing is sent.
int Child::stop(int sig, std::chrono::milliseconds timeout) {
  if (!running()) {
    return status_;
  }
  ::kill(pid_, sig);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = decode(st);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check covers a condition that came true during the final sleep, and gives a zero
  // timeout one evaluation.
  return condition();
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TakenPort::TakenPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
    throw std::runtime_error("cannot hold port " + std::to_string(port) + ": " + std::strerror(errno));
  }
  // With port 0 the kernel picks the port at bind, so the real number has to be read back from the
  // socket.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

TakenPort::~TakenPort() { ::close(fd_); }

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace bn::test
