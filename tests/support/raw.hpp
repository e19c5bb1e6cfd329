#pragma once
// A raw loopback TCP connection for tests that speak bytes of their own to an agent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace bn::test {

// A loopback TCP connection with blocking reads bounded by 10 s; closed with the object.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Raw(Raw&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Sends c and reads one byte back: true when the echo came.
  bool echo(char c) {
    char back = 0;
    return connected_ && ::send(fd_, &c, 1, MSG_NOSIGNAL) == 1 && ::recv(fd_, &back, 1, 0) == 1 && back == c;
  }
  bool send(const std::string& s) {
    return connected_ && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  // Reads until the text shows up (true) or the connection ends or stays silent for 10 s.
  bool readUntil(const std::string& text, std::string& got) {
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        return false;
      }
      got.append(buf, size_t(n));
    }
    return true;
  }
  // Whether the peer ended the connection, reading and dropping what it still sends; false when it
  // stays open and silent for 10 s.
  bool endedByPeer() {
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        return true;
      }
      if (n < 0) {
        return false;
      }
    }
  }
  // Without waiting: whether the peer has ended the connection.
  bool endedNow() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) {
      return false;
    }
    char buf[1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace bn::test
