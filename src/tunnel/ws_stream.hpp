#pragma once
// How every WebSocket stream of the agent reads and writes: message and buffer limits and the
// deflate offer. Kept apart from wsocket.hpp so that only code holding a Beast stream includes Beast.
#include <boost/beast/websocket/option.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>

namespace bn::tunnel {

// Room for a 64 KiB message and its frame header, so a relayed message leaves in one write.
inline constexpr std::size_t WS_WRITE_BUFFER_BYTES = 64 * 1024 + 16;
// The largest message read (after inflation); a larger one ends the connection.
inline constexpr std::size_t WS_READ_MESSAGE_MAX = 16 * 1024 * 1024;

// Beast takes deflate levels 0..9: -1 is zlib's default and Huffman-only coding is not offered, so
// -2 uses the fastest level (the peer inflates either the same).
inline int deflateLevel(int level) {
  if (level == -1) {
    return 6;
  }
  if (level == -2) {
    return 1;
  }
  return level;
}

inline boost::beast::websocket::permessage_deflate deflateOption(int level, bool offer) {
  boost::beast::websocket::permessage_deflate pmd;
  pmd.server_enable = true;
  pmd.client_enable = offer;
  pmd.compLevel = deflateLevel(level);
  return pmd;
}

template <class NextLayer>
void ConfigureStream(boost::beast::websocket::stream<NextLayer>& ws) {
  ws.auto_fragment(false);
  ws.write_buffer_bytes(WS_WRITE_BUFFER_BYTES);
  ws.read_message_max(WS_READ_MESSAGE_MAX);
}

}  // namespace bn::tunnel
