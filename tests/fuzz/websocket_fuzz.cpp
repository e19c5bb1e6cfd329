// Bytes a peer sends on a gateway's WebSocket: the upgrade request, then frames, read by a server-side
// stream with the agent's own stream settings (message limit, deflate) the way a connection reads:
// data messages in a loop, control payloads of pings through the control-message decoder. The first
// byte picks the deflate level and whether the upgrade asks for permessage-deflate. Every message
// read must stay within the message limit (a deflate bomb included); a ping's payload within 125 bytes.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <string>

#include "tunnel/control.hpp"
#include "tunnel/ws_stream.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  std::string_view in = bn::fuzz::text(data, size);
  std::uint8_t sel = bn::fuzz::takeByte(in);
  bool offerDeflate = sel & 1;
  int level = (sel >> 1) % 12 - 2;

  std::string bytes =
      "GET /agent HTTP/1.1\r\nHost: gw.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (offerDeflate) {
    bytes += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
  }
  bytes += "\r\n";
  bytes.append(in);

  boost::asio::io_context io;
  beast::test::stream peer(io);
  websocket::stream<beast::test::stream> ws(io);
  ws.next_layer().connect(peer);
  ws.next_layer().append(bytes);
  ws.next_layer().close_remote();  // the reader sees the end after the bytes; its answers still go out

  bn::tunnel::ConfigureStream(ws);
  ws.set_option(bn::tunnel::deflateOption(level, false));
  size_t pings = 0;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    FUZZ_CHECK(payload.size() <= 125, "control payload of %zu bytes", payload.size());
    if (kind == websocket::frame_type::ping && !payload.empty()) {
      ++pings;
      (void)bn::tunnel::DecodeControl(std::string_view(payload.data(), payload.size()));
    }
  });
  beast::error_code ec;
  ws.accept(ec);
  if (ec) {
    return 0;
  }
  for (int i = 0; i < 10000; ++i) {
    beast::flat_buffer buf(bn::tunnel::WS_READ_MESSAGE_MAX);  // as the connections read
    ws.read(buf, ec);
    if (ec) {
      break;
    }
    FUZZ_CHECK(buf.size() <= bn::tunnel::WS_READ_MESSAGE_MAX, "message of %zu bytes", buf.size());
  }
  return 0;
}
