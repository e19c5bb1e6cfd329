#include "schema/service.hpp"

#include "schema/jsonkeys.hpp"
#include "util/base64.hpp"

namespace bn::schema {
namespace {

using json::Json;

std::function<bool(const Json&)> tokenStatus(TokenStatus& s) {
  return [&s](const Json& v) {
    return json::readObject(v, {{"status", json::text(s.Status)}, {"code", json::text(s.Code)},
                                {"DevId", json::text(s.DevId)}});
  };
}

std::function<bool(const Json&)> gatewayInfo(GatewayInfo& g) {
  return [&g](const Json& v) {
    return json::readObject(v, {{"gtwId", json::text(g.GatewayID)},
                                {"zone", json::text(g.Zone)},
                                {"refId", json::text(g.ReferenceID)},
                                {"timeCreated", json::int64(g.TimeCreated)},
                                {"active", json::boolean(g.Active)},
                                {"CFRoutingURL", json::text(g.CFRoutingURL)},
                                {"CFURL", json::text(g.CFURL)}});
  };
}

Result<Json> parse(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return err("invalid JSON text");
  }
  return j;
}

Result<> fitted(bool fits) { return fits ? ok() : Result<>(err("a JSON member has the wrong kind")); }

Json toJsonValue(const TokenStatus& v) { return Json{{"status", v.Status}, {"code", v.Code}, {"DevId", v.DevId}}; }

}  // namespace

Result<> ParseJson(std::string_view text, TokenStatus& out) {
  auto j = parse(text);
  if (!j) {
    return j.error();
  }
  return fitted(tokenStatus(out)(*j));
}

Result<> ParseJson(std::string_view text, Token& out) {
  auto j = parse(text);
  if (!j) {
    return j.error();
  }
  return fitted(json::readObject(*j, {{"access_token", json::text(out.AccessToken)},
                                      {"token_type", json::text(out.TokenType)},
                                      {"expires_in", json::int64(out.ExpiresIn)},
                                      {"scope", json::text(out.Scope)},
                                      {"jti", json::text(out.JTI)},
                                      {"TokenStatus", tokenStatus(out.TokenStatus)}}));
}

Result<> ParseJson(std::string_view text, GatewayReport& out) {
  auto j = parse(text);
  if (!j) {
    return j.error();
  }
  auto glist = [&out](const Json& v) {
    if (!v.is_object()) {
      return false;
    }
    if (!out.GatewayList) {
      out.GatewayList.emplace();
    }
    bool fits = true;
    for (const auto& [key, info] : v.items()) {
      fits = gatewayInfo((*out.GatewayList)[key])(info) && fits;
    }
    return fits;
  };
  auto data = [&out](const Json& v) {
    if (!v.is_string()) {
      return false;
    }
    auto bytes = util::Base64Decode(v.get<std::string>());
    if (!bytes) {
      return false;
    }
    out.EncryptedData = std::move(*bytes);
    return true;
  };
  return fitted(json::readObject(*j, {{"glist", glist}, {"data", data}}));
}

std::string ToJson(const TokenStatus& v) { return toJsonValue(v).dump(); }

std::string ToJson(const Token& v) {
  return Json{{"access_token", v.AccessToken}, {"token_type", v.TokenType}, {"expires_in", v.ExpiresIn},
              {"scope", v.Scope},             {"jti", v.JTI},              {"TokenStatus", toJsonValue(v.TokenStatus)}}
      .dump();
}

std::string ToJson(const GatewayReport& v) {
  Json j = Json::object();
  if (v.GatewayList) {
    Json list = Json::object();
    for (const auto& [key, g] : *v.GatewayList) {
      list[key] = Json{{"gtwId", g.GatewayID},         {"zone", g.Zone},   {"refId", g.ReferenceID},
                       {"timeCreated", g.TimeCreated}, {"active", g.Active}, {"CFRoutingURL", g.CFRoutingURL},
                       {"CFURL", g.CFURL}};
    }
    j["glist"] = std::move(list);
  } else {
    j["glist"] = nullptr;
  }
  j["data"] = v.EncryptedData.empty() ? Json(nullptr) : Json(util::Base64Encode(v.EncryptedData));
  return j.dump();
}

}  // namespace bn::schema
