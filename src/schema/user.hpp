#pragma once
// The user details of a subscription, as the OAuth2 mode's user-details call answers them.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bn::schema {

struct UserDetail {
  std::string FullName;            // "fullName"
  std::string Country;             // "country"
  std::string DNS;                 // "dns"
  std::string Email;               // "email"
  std::string Locality;            // "locality"
  std::string Organization;        // "organization"
  std::string OrganizationalUnit;  // "organizationalUnit"
  std::string PostalCode;          // "postalCode"
  std::string Province;            // "province"
  std::string StreetAddress;       // "streetAddress"
  std::string UserId;              // "userid"
  std::string Role;                // "role"
  std::string Env;                 // "env"
  std::string Scope;               // "scope"
};

std::string ToJson(const UserDetail& v);
Result<> ParseJson(std::string_view text, UserDetail& out);

}  // namespace bn::schema
