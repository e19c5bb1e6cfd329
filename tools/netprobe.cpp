// netprobe: a small TCP resource and load generator for the demo and the benchmarks.
//
//   netprobe serve <host:port>                  a resource; prints "netprobe listening on <port>"
//   netprobe echo <host:port> <bytes>           sends bytes, reads the echo, checks it, prints MiB/s
//   netprobe up <host:port> <bytes>             consumer -> resource throughput (MiB/s)
//   netprobe down <host:port> <bytes>           resource -> consumer throughput (MiB/s)
//   netprobe rtt <host:port> <size> <count>     round trips of size bytes: median and p99 in ms
//   netprobe setup <host:port> <count>          connect until the first echoed byte: median, p99 ms
//   netprobe parallel <host:port> <conns> <bytes>  conns echo streams at once: MiB/s, failures
//   netprobe pingpong <host:port> <conns> <size> <seconds>
//                                               conns echo connections, each in its own thread
//                                               writing size bytes and reading the whole echo back,
//                                               again and again for the given seconds; prints
//                                               MiB/s (bytes sent plus bytes received by all
//                                               connections, over the time from the start of the
//                                               exchanges until the last connection's final round
//                                               trip; connecting is not timed), round trips per
//                                               second and failures (connections that broke,
//                                               stalled for 10 s or echoed other bytes)
//   netprobe hold <host:port> <want> <total> [seconds]
//                                               opens total echo connections one after another and
//                                               keeps them (idle for the seconds, after printing
//                                               "holding <n>"); reports how many worked and still work
//   netprobe idle <host:port>                   connects, sends nothing, waits for the peer to close
//   netprobe race <host:port,...> <conns> <seconds>
//                                               conns echo connections opened at once, spread over
//                                               the addresses in turn; each one echoed within 15 s
//                                               is served and held for the given seconds, each
//                                               one the peer ends is refused; prints "race: <s>
//                                               served, <r> refused, <u> unanswered, slowest
//                                               refusal <ms> ms, <b> broken while held"
//   netprobe streams <host:port> <conns> <seconds>
//                                               conns echo connections at a modest pace, each with
//                                               a pattern of its own: prints "streams open" once
//                                               every one has echoed its first chunk, goes on for
//                                               the given seconds, then prints one line per stream
//                                               and "streams <n>: <i> intact, <b> broken, <s>
//                                               stalled, <c> corrupt" (broken: the peer ended the
//                                               connection; stalled: no echo for 10 s; corrupt:
//                                               other bytes came back). Fails on stalled or corrupt.
//
// A connection to the resource starts with one byte that picks its behaviour: 'E' echo, 'S' sink
// (reads an 8-byte count, takes that many bytes, answers the count), 'D' download (reads an 8-byte
// count, sends that many bytes). No mode relies on a half-closed connection.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 256 * 1024;

std::pair<std::string, std::string> splitAddr(const std::string& a) {
  size_t c = a.rfind(':');
  if (c == std::string::npos) {
    throw std::runtime_error("address must be host:port");
  }
  return {a.substr(0, c), a.substr(c + 1)};
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int dial(const std::string& addr) {
  auto [host, port] = splitAddr(addr);
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) {
    throw std::runtime_error("cannot resolve " + addr);
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM, 0);
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    ::freeaddrinfo(res);
    ::close(fd);
    throw std::runtime_error("cannot connect to " + addr);
  }
  ::freeaddrinfo(res);
  noDelay(fd);
  return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) {
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

char pattern(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

void serveConn(int fd) {
  char mode = 0;
  if (!readAll(fd, &mode, 1)) {
    ::close(fd);
    return;
  }
  std::vector<char> buf(kChunk);
  if (mode == 'E') {
    for (;;) {
      ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0 || !writeAll(fd, buf.data(), static_cast<size_t>(r))) {
        break;
      }
    }
  } else if (mode == 'S') {
    uint64_t n = 0, total = 0;
    if (readAll(fd, reinterpret_cast<char*>(&n), sizeof n)) {
      while (total < n) {
        ssize_t r = ::recv(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), n - total)), 0);
        if (r <= 0) {
          break;
        }
        total += static_cast<uint64_t>(r);
      }
    }
    writeAll(fd, reinterpret_cast<char*>(&total), sizeof total);
  } else if (mode == 'D') {
    uint64_t n = 0;
    if (readAll(fd, reinterpret_cast<char*>(&n), sizeof n)) {
      for (uint64_t sent = 0; sent < n;) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - sent));
        if (!writeAll(fd, buf.data(), k)) {
          break;
        }
        sent += k;
      }
    }
  }
  ::close(fd);
}

int serve(const std::string& addr) {
  auto [host, port] = splitAddr(addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ::inet_pton(AF_INET, host.empty() ? "127.0.0.1" : host.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
    std::fprintf(stderr, "cannot listen on %s\n", addr.c_str());
    return 1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("netprobe listening on %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) {
      continue;
    }
    noDelay(c);
    std::thread(serveConn, c).detach();
  }
}

double mib(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

// Sends n bytes of the pattern while a second thread reads the echo back and checks it.
bool echo(int fd, uint64_t n) {
  if (!writeAll(fd, "E", 1)) {
    return false;
  }
  std::atomic<bool> good{true};
  std::thread reader([&] {
    std::vector<char> buf(kChunk);
    for (uint64_t got = 0; got < n;) {
      ssize_t r = ::recv(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), n - got)), 0);
      if (r <= 0) {
        good = false;
        return;
      }
      for (ssize_t i = 0; i < r; ++i) {
        if (buf[static_cast<size_t>(i)] != pattern(got + static_cast<uint64_t>(i))) {
          good = false;
          return;
        }
      }
      got += static_cast<uint64_t>(r);
    }
  });
  std::vector<char> buf(kChunk);
  for (uint64_t sent = 0; sent < n && good;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - sent));
    for (size_t i = 0; i < k; ++i) {
      buf[i] = pattern(sent + i);
    }
    if (!writeAll(fd, buf.data(), k)) {
      good = false;
      break;
    }
    sent += k;
  }
  reader.join();
  return good;
}

// One request/response exchange: sends out and reads out.size() bytes back into in. Sends without
// blocking and reads whatever came back whenever the send would block, so a size larger than the
// socket buffers on the way cannot wedge both ends. Gives up after 10 s without progress.
bool roundTrip(int fd, const std::vector<char>& out, std::vector<char>& in) {
  size_t n = out.size(), sent = 0, got = 0;
  while (got < n) {
    if (sent < n) {
      ssize_t w = ::send(fd, out.data() + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        sent += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
      }
    } else {
      return readAll(fd, in.data() + got, n - got);  // all sent: plain blocking read of the rest
    }
    pollfd p{fd, static_cast<short>(POLLIN | POLLOUT), 0};
    if (::poll(&p, 1, 10000) <= 0) {
      return false;
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t r = ::recv(fd, in.data() + got, n - got, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return false;
      }
      got += r > 0 ? static_cast<size_t>(r) : 0;
    }
  }
  return true;
}

std::pair<double, double> medianP99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

int run(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: see the comment at the top of netprobe.cpp\n");
    return 2;
  }
  std::string cmd = argv[1], addr = argv[2];
  auto num = [&](int i) { return std::stoull(argv[i]); };
  if (cmd == "serve") {
    return serve(addr);
  }
  if (cmd == "echo") {
    uint64_t n = num(3);
    int fd = dial(addr);
    auto t0 = Clock::now();
    bool ok = echo(fd, n);
    auto d = Clock::now() - t0;
    ::close(fd);
    std::printf("echo %s: %llu bytes back identical: %s, %.1f MiB/s each way\n", addr.c_str(),
                static_cast<unsigned long long>(n), ok ? "yes" : "NO", mib(n, d));
    return ok ? 0 : 1;
  }
  if (cmd == "up") {
    uint64_t n = num(3);
    int fd = dial(addr);
    std::vector<char> buf(kChunk, 'u');
    auto t0 = Clock::now();
    writeAll(fd, "S", 1);
    writeAll(fd, reinterpret_cast<char*>(&n), sizeof n);
    for (uint64_t sent = 0; sent < n;) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - sent));
      writeAll(fd, buf.data(), k);
      sent += k;
    }
    uint64_t counted = 0;
    bool ok = readAll(fd, reinterpret_cast<char*>(&counted), sizeof counted) && counted == n;
    auto d = Clock::now() - t0;
    ::close(fd);
    std::printf("up %.1f MiB/s%s\n", mib(n, d), ok ? "" : " (INCOMPLETE)");
    return ok ? 0 : 1;
  }
  if (cmd == "down") {
    uint64_t n = num(3);
    int fd = dial(addr);
    std::vector<char> buf(kChunk);
    auto t0 = Clock::now();
    writeAll(fd, "D", 1);
    writeAll(fd, reinterpret_cast<char*>(&n), sizeof n);
    uint64_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) {
        break;
      }
      got += static_cast<uint64_t>(r);
    }
    auto d = Clock::now() - t0;
    ::close(fd);
    std::printf("down %.1f MiB/s%s\n", mib(got, d), got == n ? "" : " (INCOMPLETE)");
    return got == n ? 0 : 1;
  }
  if (cmd == "rtt") {
    size_t size = num(3);
    int count = static_cast<int>(num(4));
    int fd = dial(addr);
    writeAll(fd, "E", 1);
    std::vector<char> out(size, 'r'), in(size);
    std::vector<double> ms;
    for (int i = 0; i < count + 10; ++i) {
      auto t0 = Clock::now();
      if (!writeAll(fd, out.data(), size) || !readAll(fd, in.data(), size)) {
        std::printf("rtt failed\n");
        return 1;
      }
      if (i >= 10) {  // warm-up
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }
    ::close(fd);
    auto [med, p99] = medianP99(ms);
    std::printf("rtt %zu B: median %.3f ms, p99 %.3f ms\n", size, med, p99);
    return 0;
  }
  if (cmd == "setup") {
    int count = static_cast<int>(num(3));
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      auto t0 = Clock::now();
      int fd = dial(addr);
      char c = 'x';
      bool ok = writeAll(fd, "E", 1) && writeAll(fd, &c, 1) && readAll(fd, &c, 1);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ::close(fd);
      if (!ok) {
        std::printf("setup failed at connection %d\n", i);
        return 1;
      }
    }
    auto [med, p99] = medianP99(ms);
    std::printf("setup: median %.3f ms, p99 %.3f ms\n", med, p99);
    return 0;
  }
  if (cmd == "parallel") {
    int conns = static_cast<int>(num(3));
    uint64_t each = num(4);
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    auto t0 = Clock::now();
    for (int i = 0; i < conns; ++i) {
      ts.emplace_back([&] {
        try {
          int fd = dial(addr);
          if (!echo(fd, each)) {
            ++failures;
          }
          ::close(fd);
        } catch (...) {
          ++failures;
        }
      });
    }
    for (auto& t : ts) {
      t.join();
    }
    auto d = Clock::now() - t0;
    std::printf("parallel %d x %llu B: %.1f MiB/s aggregate each way, %d failures\n", conns,
                static_cast<unsigned long long>(each), mib(each * static_cast<uint64_t>(conns), d), failures.load());
    return failures ? 1 : 0;
  }
  if (cmd == "pingpong") {
    if (argc < 6 || num(4) == 0) {
      std::fprintf(stderr, "usage: netprobe pingpong <host:port> <conns> <size> <seconds>\n");
      return 2;
    }
    int conns = static_cast<int>(num(3));
    size_t size = num(4);
    double seconds = std::stod(argv[5]);
    std::atomic<int> failures{0};
    std::atomic<uint64_t> trips{0};
    // Every connection is open and in echo mode before the clock starts.
    std::vector<int> fds;
    timeval tv{10, 0};
    for (int i = 0; i < conns; ++i) {
      try {
        int fd = dial(addr);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (writeAll(fd, "E", 1)) {
          fds.push_back(fd);
        } else {
          ::close(fd);
          ++failures;
        }
      } catch (...) {
        ++failures;
      }
    }
    auto t0 = Clock::now();
    auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> ts;
    for (size_t c = 0; c < fds.size(); ++c) {
      ts.emplace_back([&, fd = fds[c], c] {
        std::vector<char> out(size), in(size);
        for (size_t i = 0; i < size; ++i) {
          out[i] = pattern((c << 32) + i);
        }
        uint64_t k = 0;
        do {
          // The round number at both ends of the message, so that a stale echo does not pass.
          std::memcpy(out.data(), &k, std::min(size, sizeof k));
          if (size >= 2 * sizeof k) {
            std::memcpy(out.data() + size - sizeof k, &k, sizeof k);
          }
          if (!roundTrip(fd, out, in) || std::memcmp(out.data(), in.data(), size) != 0) {
            ++failures;
            break;
          }
          ++k;
        } while (Clock::now() < deadline);
        trips += k;
      });
    }
    for (auto& t : ts) {
      t.join();
    }
    auto d = Clock::now() - t0;
    for (int fd : fds) {
      ::close(fd);
    }
    double s = std::chrono::duration<double>(d).count();
    std::printf("pingpong %d x %zu B: %.1f MiB/s (%.0f rt/s), %d failures\n", conns, size,
                mib(2 * size * trips.load(), d), static_cast<double>(trips.load()) / s, failures.load());
    return failures ? 1 : 0;
  }
  if (cmd == "streams") {
    const int conns = static_cast<int>(num(3));
    const double seconds = std::stod(argv[4]);
    constexpr size_t kStreamChunk = 4096;
    enum Outcome { Intact, Broken, Stalled, Corrupt };
    const char* const names[] = {"intact", "broken", "stalled", "corrupt"};
    std::vector<Outcome> outcome(static_cast<size_t>(conns), Broken);
    std::vector<uint64_t> echoed(static_cast<size_t>(conns), 0);
    std::atomic<int> opened{0}, failedToOpen{0};
    std::atomic<bool> started{false};
    Clock::time_point deadline;
    std::vector<std::thread> ts;
    for (int c = 0; c < conns; ++c) {
      ts.emplace_back([&, c] {
        const size_t i = static_cast<size_t>(c);
        int fd = -1;
        try {
          fd = dial(addr);
        } catch (...) {
          ++failedToOpen;
          return;
        }
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<char> out(kStreamChunk), in(kStreamChunk);
        uint64_t offset = 0;
        auto next = [&] {
          for (size_t k = 0; k < kStreamChunk; ++k) {
            out[k] = pattern((uint64_t(c + 1) << 40) + offset + k);
          }
        };
        // One exchange; sorts a failure out into how the stream ended.
        auto exchange = [&]() -> bool {
          next();
          const auto t0 = Clock::now();
          if (!roundTrip(fd, out, in)) {
            // roundTrip gives up after 10 s without progress; anything sooner is the peer ending it
            outcome[i] = Clock::now() - t0 >= std::chrono::milliseconds(9500) ? Stalled : Broken;
            return false;
          }
          if (std::memcmp(out.data(), in.data(), kStreamChunk) != 0) {
            outcome[i] = Corrupt;
            return false;
          }
          offset += kStreamChunk;
          echoed[i] = offset;
          return true;
        };
        if (!writeAll(fd, "E", 1) || !exchange()) {
          ++failedToOpen;
          ::close(fd);
          return;
        }
        ++opened;
        while (!started) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (;;) {
          if (Clock::now() >= deadline) {
            outcome[i] = Intact;
            break;
          }
          if (!exchange()) {
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(fd);
      });
    }
    while (opened + failedToOpen < conns) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    started = true;
    std::printf("streams open: %d of %d\n", opened.load(), conns);
    std::fflush(stdout);
    for (auto& t : ts) {
      t.join();
    }
    int count[4] = {0, 0, 0, 0};
    for (int c = 0; c < conns; ++c) {
      ++count[outcome[static_cast<size_t>(c)]];
      std::printf("stream %d: %s after %llu bytes\n", c, names[outcome[static_cast<size_t>(c)]],
                  static_cast<unsigned long long>(echoed[static_cast<size_t>(c)]));
    }
    std::printf("streams %d: %d intact, %d broken, %d stalled, %d corrupt\n", conns, count[Intact], count[Broken],
                count[Stalled], count[Corrupt]);
    return count[Stalled] || count[Corrupt] ? 1 : 0;
  }
  if (cmd == "hold") {
    int want = static_cast<int>(num(3)), total = static_cast<int>(num(4));
    std::vector<int> held;
    int refused = 0;
    timeval tv{5, 0};
    for (int i = 0; i < total; ++i) {
      int fd = dial(addr);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char c = 'h';
      if (writeAll(fd, "E", 1) && writeAll(fd, &c, 1) && readAll(fd, &c, 1)) {
        held.push_back(fd);
      } else {
        ++refused;
        ::close(fd);
      }
    }
    if (argc > 5) {
      // kept open (and idle) for a while before the check: a measurer samples meanwhile
      std::printf("holding %zu\n", held.size());
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(argv[5])));
    }
    int working = 0;
    for (int fd : held) {
      char c = 'w';
      working += writeAll(fd, &c, 1) && readAll(fd, &c, 1) && c == 'w';
    }
    for (int fd : held) {
      ::close(fd);
    }
    std::printf("held %zu, refused %d, still working %d\n", held.size(), refused, working);
    return static_cast<int>(held.size()) == want && refused == total - want && working == want ? 0 : 1;
  }
  if (cmd == "race") {
    std::vector<std::string> addrs;
    for (size_t at = 0; at <= addr.size();) {
      size_t comma = addr.find(',', at);
      if (comma == std::string::npos) {
        comma = addr.size();
      }
      addrs.push_back(addr.substr(at, comma - at));
      at = comma + 1;
    }
    const int conns = static_cast<int>(num(3));
    const double seconds = std::stod(argv[4]);
    enum Outcome { Unanswered, Served, Refused };
    std::vector<Outcome> outcome(static_cast<size_t>(conns), Unanswered);
    std::vector<long> refusedAfter(static_cast<size_t>(conns), 0);
    std::atomic<int> broken{0}, ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int c = 0; c < conns; ++c) {
      ts.emplace_back([&, c] {
        const size_t i = static_cast<size_t>(c);
        ++ready;
        while (!go) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto t0 = Clock::now();
        int fd = -1;
        try {
          fd = dial(addrs[i % addrs.size()]);
        } catch (...) {
          outcome[i] = Refused;
          return;
        }
        timeval tv{15, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char b = 'r';
        errno = 0;
        if (writeAll(fd, "E", 1) && writeAll(fd, &b, 1) && readAll(fd, &b, 1)) {
          outcome[i] = Served;
          // held, and still echoing at the end
          const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
          bool ok = true;
          while (ok && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            b = 'h';
            ok = writeAll(fd, &b, 1) && readAll(fd, &b, 1) && b == 'h';
          }
          broken += !ok;
        } else {
          const bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
          if (!timedOut) {
            outcome[i] = Refused;
            refusedAfter[i] = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
          }
        }
        ::close(fd);
      });
    }
    while (ready < conns) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    go = true;
    for (auto& t : ts) {
      t.join();
    }
    int count[3] = {0, 0, 0};
    long slowest = 0;
    for (size_t i = 0; i < outcome.size(); ++i) {
      ++count[outcome[i]];
      slowest = std::max(slowest, refusedAfter[i]);
    }
    std::printf("race: %d served, %d refused, %d unanswered, slowest refusal %ld ms, %d broken while held\n",
                count[Served], count[Refused], count[Unanswered], slowest, broken.load());
    return 0;
  }
  if (cmd == "idle") {
    int fd = dial(addr);
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    ssize_t r = ::recv(fd, &c, 1, 0);
    ::close(fd);
    std::printf(r == 0 ? "closed by the peer\n" : "still open\n");
    return r == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "netprobe: %s\n", e.what());
    return 1;
  }
}
