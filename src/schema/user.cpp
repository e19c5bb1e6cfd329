/*
 * Writes a user's details as one flat JSON object and reads them back from such a text. Both
 * directions pair the same fourteen keys with the same fields, so a new field needs an entry in
 * each list.
 */
#include "schema/user.hpp"

#include "schema/gojson.hpp"

namespace bn::schema {

std::string ToJson(const UserDetail& v) {
  OJson j{{"fullName", v.FullName},
          {"country", v.Country},
          {"dns", v.DNS},
          {"email", v.Email},
          {"locality", v.Locality},
          {"organization", v.Organization},
          {"organizationalUnit", v.OrganizationalUnit},
          {"postalCode", v.PostalCode},
          {"province", v.Province},
          {"streetAddress", v.StreetAddress},
          {"userid", v.UserId},
          {"role", v.Role},
          {"env", v.Env},
          {"scope", v.Scope}};
  // Invalid UTF-8 in a field is replaced by U+FFFD, since strict handling would throw.
  return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

Result<> ParseJson(std::string_view text, UserDetail& out) {
  auto j = parseJson(text);
  if (!j) {
    return j.error();
  }
  if (!j->is_object()) {
    return err("json: cannot unmarshal " + std::string(j->type_name()) + " into Go value of type UserDetail");
  }
  GoReader r(*j, "UserDetail");
  // The first element spells out std::pair so that the list's type can be deduced from it. Fields
  // are read one at a time, so an error leaves earlier ones filled and later ones untouched.
  for (auto [name, field] : {std::pair{"fullName", &out.FullName}, {"country", &out.Country}, {"dns", &out.DNS},
                             {"email", &out.Email}, {"locality", &out.Locality},
                             {"organization", &out.Organization}, {"organizationalUnit", &out.OrganizationalUnit},
                             {"postalCode", &out.PostalCode}, {"province", &out.Province},
                             {"streetAddress", &out.StreetAddress}, {"userid", &out.UserId}, {"role", &out.Role},
                             {"env", &out.Env}, {"scope", &out.Scope}}) {
    if (auto got = r.get(name, *field); !got) {
      return got;
    }
  }
  return ok();
}

}  // namespace bn::schema
