// Binary-message throughput of one WSocket pair on loopback, with and without compression.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "tunnel/wsocket.hpp"
#include "net/http_server.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;
using namespace bn;
using namespace bn::tunnel;

namespace {

// Holds both ends of one loopback connection and the runtime that serves them. The constructor
// returns only once both ends exist, and the destructor closes them before it stops the runtime
// they run on.
struct Pair {
  util::Runtime rt{2};
  net::Router router;
  WSocketPtr client, server;

  explicit Pair(int level) {
    util::SetConsoleSink([](std::string_view) {});
    rt.start();
    std::promise<WSocketPtr> accepted;
    router.handle("/agent", [this, &accepted, level](net::HttpExchange& ex) -> Task<void> {
      // Both ends get the same level: it is passed here for the server and through DialOptions for
      // the client.
      auto ws = co_await AcceptWebSocket(ex, level, rt.next().get_executor());
      accepted.set_value(ws ? *ws : nullptr);
    });
    // Port 0 lets the system pick a free port, which is read back below for the client's URL.
    auto acc = net::Listen(rt.io().get_executor(), "127.0.0.1:0");
    int port = acc->local_endpoint().port();
    util::spawnTask(rt.io().get_executor(), net::Serve(std::move(*acc), router));
    DialOptions o;
    o.compressionLevel = level;
    client = *asio::co_spawn(rt.io(),
                             DialWebSocket(rt.io().get_executor(), "ws://127.0.0.1:" + std::to_string(port) + "/agent", o),
                             asio::use_future)
                  .get();
    // Blocks until the handler has delivered the server end, so the local promise it refers to is
    // still there when it is set.
    server = accepted.get_future().get();
  }
  ~Pair() {
    client->Close();
    server->Close();
    rt.stop();
  }
};

// The sender writes `count` messages while the receiver reads them; one iteration = one batch.
void throughput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  Pair p(level);
  std::string payload(size, 'x');
  for (size_t i = 0; i < size; ++i) {
    payload[i] = static_cast<char>((i * 31 + i / 7) & 0xff);  // compressible but not trivially
  }
  // Aims at 8 MiB per batch: 64 KiB messages give 128 of them, 1 KiB messages give 8192. The lower
  // bound of one keeps sizes above 8 MiB from giving an empty batch.
  const int batch = static_cast<int>(std::max<size_t>(1, (8u << 20) / size));
  for (auto _ : state) {
    // Both coroutines capture locals by reference, which holds because the iteration waits for
    // both futures before it ends.
    auto reader = asio::co_spawn(
        p.server->executor(),
        [&]() -> Task<size_t> {
          size_t n = 0;
          for (int i = 0; i < batch; ++i) {
            auto r = co_await p.server->ReadMessage();
            if (!r) {
              co_return n;
            }
            n += r->size();
          }
          co_return n;
        },
        asio::use_future);
    auto writer = asio::co_spawn(
        p.client->executor(),
        [&]() -> Task<void> {
          for (int i = 0; i < batch; ++i) {
            co_await p.client->WriteMessage(MessageType::Binary, std::string_view(payload));
          }
        },
        asio::use_future);
    writer.get();
    benchmark::DoNotOptimize(reader.get());
  }
  // Counts payload bytes once per message, before compression, so the rates of different levels
  // compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * batch * static_cast<int64_t>(size));
}

}  // namespace

// Wall-clock time is used because the work runs on the runtime's threads while the benchmark
// thread mostly waits.
BENCHMARK(throughput)
    ->ArgNames({"bytes", "level"})
    ->Args({64 << 10, 0})
    ->Args({1 << 10, 0})
    ->Args({64 << 10, 1})
    ->Args({1 << 10, 1})
    ->Args({64 << 10, 9})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
