#pragma once
// The JSON form of a URL record, as a Go program writes its URL: nine members in a fixed order,
// "User" null without user information and an empty object with it (its fields are not exported).
#include "schema/gojson.hpp"
#include "schema/url.hpp"

namespace bn::schema {

OJson UrlJson(const Url& u);
// Reads the members back; unknown members are ignored, a member of the wrong type is an error.
Result<Url> UrlFromJson(const OJson& j);

}  // namespace bn::schema
