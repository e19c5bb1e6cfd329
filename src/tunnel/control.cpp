/*
 * Writes and reads the JSON text of control messages, and sends it as ping payloads.
 * ComposeControl builds the text by hand, while DecodeControl accepts only an object whose values
 * are all strings.
 */
#include "tunnel/control.hpp"

#include <nlohmann/json.hpp>

#include "util/log.hpp"

namespace bn::tunnel {

const std::string& ControlMessage::operator[](const std::string& key) const {
  static const std::string kEmpty;
  auto it = m_.find(key);
  return it == m_.end() ? kEmpty : it->second;
}

namespace {
void appendQuoted(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 15];
          out += kHex[c & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}
}  // namespace

// Members a1 = b2 and a2 = k give {"a1":"b2","a2":"k"}. An empty list gives {}.
std::string ComposeControl(std::initializer_list<Member> members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) {
      out += ',';
    }
    first = false;
    appendQuoted(out, k);
    out += ':';
    appendQuoted(out, v);
  }
  out += '}';
  return out;
}

Result<ControlMessage> DecodeControl(std::string_view payload) {
  // With exceptions turned off, malformed text comes back as a discarded value, which must be
  // tested before anything else.
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded()) {
    return err("invalid character in control message: " + std::string(payload.substr(0, 64)));
  }
  if (!j.is_object()) {
    return err("json: cannot unmarshal " + std::string(j.type_name()) + " into a control message");
  }
  ControlMessage m;
  for (const auto& [k, v] : j.items()) {
    // One value of another type rejects the whole message, so handlers never see part of one.
    if (!v.is_string()) {
      return err("json: cannot unmarshal " + std::string(v.type_name()) + " into control message member " + k);
    }
    m.set(k, v.get<std::string>());
  }
  return m;
}

void ReportControlSend(const Result<>& r, const std::string& sentLine) {
  if (!r) {
    util::ErrLog("failed to send the control message:", r.error().msg);
  } else if (!sentLine.empty()) {
    util::InfoLog(sentLine);
  }
}

Task<Result<>> SendControl(WSocket& ws, const std::string& message) {
  auto r = co_await ws.WriteMessage(MessageType::Ping, message);
  ReportControlSend(r);
  co_return r;
}

}  // namespace bn::tunnel
