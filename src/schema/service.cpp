/*
 * Turns token and gateway records into JSON text and back. Reading goes through parseObject, which
 * yields a JSON object or an error, and then a GoReader that copies members into the record;
 * writing builds a JSON value and hands it to dumpText. A member that fails does not stop the
 * others from being read, so the caller's record may be partly filled when an error comes back.
 */
#include "schema/service.hpp"

#include "schema/gojson.hpp"
#include "util/base64.hpp"

namespace bn::schema {
namespace {

using Json = OJson;

// Each member is read on its own, so one of the wrong kind leaves only its own field unset.
Result<> firstError(std::initializer_list<Result<>> results) {
  // The braced list at the call is evaluated in full, left to right, before this loop runs. All
  // the reads have therefore happened, and the loop merely picks the error to report: the first in
  // list order.
  for (const auto& r : results) {
    if (!r) {
      return r;
    }
  }
  return ok();
}

Result<> readTokenStatus(const Json& v, TokenStatus& s) {
  if (!v.is_object()) {
    return err("json: cannot unmarshal " + std::string(v.type_name()) + " into Go value of type TokenStatus");
  }
  GoReader r(v, "TokenStatus");
  return firstError({r.get("status", s.Status), r.get("code", s.Code), r.get("DevId", s.DevId)});
}

Result<> readGatewayInfo(const Json& v, GatewayInfo& g) {
  if (!v.is_object()) {
    return err("json: cannot unmarshal " + std::string(v.type_name()) + " into Go value of type GatewayInfo");
  }
  GoReader r(v, "GatewayInfo");
  return firstError({r.get("gtwId", g.GatewayID), r.get("zone", g.Zone), r.get("refId", g.ReferenceID),
                     r.get("timeCreated", g.TimeCreated), r.get("active", g.Active),
                     r.get("CFRoutingURL", g.CFRoutingURL), r.get("CFURL", g.CFURL)});
}

// Bytes that are not valid UTF-8 become U+FFFD; with the library's default handler dump would
// throw. The -1 keeps the text on one line.
std::string dumpText(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The text as a JSON object, for a record of the named type.
Result<Json> parseObject(std::string_view text, const char* type) {
  auto j = parseJson(text);
  if (j && !j->is_object()) {
    return err("json: cannot unmarshal " + std::string(j->type_name()) + " into Go value of type " + type);
  }
  return j;
}

Json toJsonValue(const TokenStatus& v) { return Json{{"status", v.Status}, {"code", v.Code}, {"DevId", v.DevId}}; }

}  // namespace

Result<> ParseJson(std::string_view text, TokenStatus& out) {
  auto j = parseObject(text, "TokenStatus");
  if (!j) {
    return j.error();
  }
  return readTokenStatus(*j, out);
}

Result<> ParseJson(std::string_view text, Token& out) {
  auto j = parseObject(text, "Token");
  if (!j) {
    return j.error();
  }
  GoReader r(*j, "Token");
  Result<> status = ok();
  if (const Json* st = r.member("TokenStatus")) {
    status = readTokenStatus(*st, out.TokenStatus);
  }
  // The nested status was read first but stands last here, so an error in a flat member is
  // reported ahead of one inside it.
  return firstError({r.get("access_token", out.AccessToken), r.get("token_type", out.TokenType),
                     r.get("expires_in", out.ExpiresIn), r.get("scope", out.Scope), r.get("jti", out.JTI), status});
}

Result<> ParseJson(std::string_view text, GatewayReport& out) {
  auto j = parseObject(text, "GatewayReport");
  if (!j) {
    return j.error();
  }
  GoReader r(*j, "GatewayReport");
  Result<> list = ok(), data = ok();
  if (const Json* gl = r.member("glist")) {
    if (!gl->is_object()) {
      list = r.typeError("glist", *gl, "map[string]GatewayInfo");
    } else {
      // A fresh map replaces whatever out held before, and a "glist" of {} gives an empty map
      // rather than nullopt.
      out.GatewayList.emplace();
      for (const auto& [key, info] : gl->items()) {
        // The entry is created before the reader fills it, so a value that is no object still
        // leaves its key in the map with default values. Later errors do not replace the first.
        if (auto g = readGatewayInfo(info, (*out.GatewayList)[key]); !g && list) {
          list = g;
        }
      }
    }
  }
  if (const Json* d = r.member("data")) {
    // A value that is not text and a text that does not decode end in the same type error; the
    // inner message is dropped.
    auto bytes = d->is_string() ? util::Base64Decode(d->get<std::string>()) : Result<std::string>(err("not text"));
    if (bytes) {
      out.EncryptedData = std::move(*bytes);
    } else {
      data = r.typeError("data", *d, "[]uint8");
    }
  }
  return firstError({list, data});
}

std::string ToJson(const TokenStatus& v) { return dumpText(toJsonValue(v)); }

std::string ToJson(const Token& v) {
  return dumpText(Json{{"access_token", v.AccessToken},
                       {"token_type", v.TokenType},
                       {"expires_in", v.ExpiresIn},
                       {"scope", v.Scope},
                       {"jti", v.JTI},
                       {"TokenStatus", toJsonValue(v.TokenStatus)}});
}

std::string ToJson(const GatewayReport& v) {
  Json j = Json::object();
  if (v.GatewayList) {
    // Starting from an object writes an empty map as {}; a default-constructed value would come
    // out as null.
    Json list = Json::object();
    for (const auto& [key, g] : *v.GatewayList) {
      list[key] = Json{{"gtwId", g.GatewayID},   {"zone", g.Zone},
                       {"refId", g.ReferenceID}, {"timeCreated", g.TimeCreated},
                       {"active", g.Active},     {"CFRoutingURL", g.CFRoutingURL},
                       {"CFURL", g.CFURL}};
    }
    j["glist"] = std::move(list);
  } else {
    j["glist"] = nullptr;
  }
  j["data"] = v.EncryptedData.empty() ? Json(nullptr) : Json(util::Base64Encode(v.EncryptedData));
  return dumpText(j);
}

}  // namespace bn::schema
