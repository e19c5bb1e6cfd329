#pragma once
// The text of a failure carried by an exception_ptr, whatever was thrown.
#include <exception>
#include <string>

namespace bn::util {

// "unknown error" for what carries no text.
std::string FailureText(const std::exception_ptr& e);

}  // namespace bn::util
