#pragma once
// Control messages: JSON objects of strings carried as the payload of ping frames.
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "tunnel/wsocket.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace bn::tunnel {

// Operation codes a client declares in "op".
inline constexpr const char* TCP_REQUEST = "b0";
inline constexpr const char* FTP_REQUEST_UPLOAD = "c0";
inline constexpr const char* FTP_REQUEST_DWLOAD = "c1";
inline constexpr const char* TERMINAL_REQUEST = "e0";

// Member keys.
inline constexpr const char* MSG_CODE = "a1";
inline constexpr const char* BIND_ID = "a2";
inline constexpr const char* SESSION_ID = "a3";
inline constexpr const char* CLIENT_ID = "a4";
inline constexpr const char* GATEWAY_KEY = "a5";
inline constexpr const char* RESPNSE_DATA = "a6";
inline constexpr const char* RESOURCE_ADDR = "a7";

// Message codes.
inline constexpr const char* CONN_REQUEST = "b1";       // gateway -> client: bind id issued
inline constexpr const char* CONN_ACK = "b2";           // client -> gateway
inline constexpr const char* CONN_ESTABLISHED = "b3";   // gateway -> client: session id
inline constexpr const char* BIND_REQUEST = "b4";       // gateway -> server: open a bind connection
inline constexpr const char* SESSION_READY = "b5";      // gateway -> server: session description
inline constexpr const char* SERVER_STANDBY = "b6";     // gateway -> server: no client for the bind
inline constexpr const char* SERVER_ACK = "b7";         // server -> gateway: resource connected
inline constexpr const char* FTP_REQUEST = "c2";
inline constexpr const char* FTP_ACK = "c3";
inline constexpr const char* FTP_ESTABLISHED = "c4";
inline constexpr const char* FTP_BIND_UPLOAD = "c5";
inline constexpr const char* FTP_SESSION_READY = "c6";
inline constexpr const char* FTP_STANDBY = "c7";
inline constexpr const char* FTP_SERVER_ACK = "c8";
inline constexpr const char* FTP_BIND_DOWNLOAD = "c9";
inline constexpr const char* FILE_NAME_INQUIRY = "d0";
inline constexpr const char* FILE_NAME = "d1";
inline constexpr const char* FILE_SIZE_INQUIRY = "d2";
inline constexpr const char* FILE_SIZE = "d3";
inline constexpr const char* FTP_RESPNSE_FILE_NAME_UPLOAD = "d4";
inline constexpr const char* FTP_RESPNSE_FILE_NAME_DWLOAD = "d5";
inline constexpr const char* FILE_OPEN_FAILED = "e1";
inline constexpr const char* FILE_RENAMED = "e2";

// A decoded message; an absent key reads as "".
class ControlMessage {
 public:
  const std::string& operator[](const std::string& key) const;
  void set(const std::string& key, std::string value) { m_[key] = std::move(value); }
  const std::map<std::string, std::string>& members() const { return m_; }

 private:
  std::map<std::string, std::string> m_;
};

using Member = std::pair<std::string_view, std::string_view>;
// The message text: members in the given order, compact, values JSON-escaped.
std::string ComposeControl(std::initializer_list<Member> members);
// Decodes a JSON object whose members are all strings.
Result<ControlMessage> DecodeControl(std::string_view payload);
// Hands each of the connection's control messages, decoded, to handle, on the connection's
// executor in arrival order; one that is not a JSON object of strings is logged and dropped.
template <class Handler>
void HandleControl(WSocket& ws, Handler handle) {
  ws.SetControlSink([handle = std::move(handle)](std::string payload) mutable {
    auto m = DecodeControl(payload);
    if (!m) {
      util::ErrLog(m.error());
      return;
    }
    handle(std::move(*m));
  });
}
// Ends the handling of a connection's control messages when the scope that reads it ends: the
// handler may refer to that scope.
struct ControlScope {
  WSocket& ws;
  ~ControlScope() { ws.SetControlSink(nullptr); }
};
// Logs how sending a control message ended: a failure to the error log, else sentLine (if any).
void ReportControlSend(const Result<>& r, const std::string& sentLine = {});
// Sends a control message as a ping; a failed send (a message over 125 bytes included) is
// written to the error log and returned.
Task<Result<>> SendControl(WSocket& ws, const std::string& message);

}  // namespace bn::tunnel
