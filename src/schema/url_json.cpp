/*
 * Converts a URL record to a JSON object and back, member by member. The round trip keeps every
 * part except the user information, of which only the presence survives.
 */
#include "schema/url_json.hpp"

namespace bn::schema {

OJson UrlJson(const Url& u) {
  OJson j = OJson::object();
  j["Scheme"] = u.Scheme;
  j["Opaque"] = u.Opaque;
  // User names and passwords never travel: a Go writer cannot see them either.
  j["User"] = u.User ? OJson::object() : OJson(nullptr);
  j["Host"] = u.Host;
  j["Path"] = u.Path;
  j["RawPath"] = u.RawPath;
  j["ForceQuery"] = u.ForceQuery;
  j["RawQuery"] = u.RawQuery;
  j["Fragment"] = u.Fragment;
  return j;
}

Result<Url> UrlFromJson(const OJson& j) {
  if (!j.is_object()) {
    return err("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type url.URL");
  }
  GoReader r(j, "URL");
  Url u;
  // All eight reads run before the loop looks at their results; the first error in this order is
  // returned and the partly filled record is dropped.
  for (auto res : {r.get("Scheme", u.Scheme), r.get("Opaque", u.Opaque), r.get("Host", u.Host), r.get("Path", u.Path),
                   r.get("RawPath", u.RawPath), r.get("ForceQuery", u.ForceQuery), r.get("RawQuery", u.RawQuery),
                   r.get("Fragment", u.Fragment)}) {
    if (!res) {
      return res.error();
    }
  }
  if (const OJson* user = r.member("User")) {
    if (!user->is_object()) {
      return r.typeError("User", *user, "url.Userinfo");
    }
    // Whatever the object holds is ignored, leaving an empty name and no password.
    u.User = UrlUser{};
  }
  return u;
}

}  // namespace bn::schema
