#pragma once
// What each mode needs beyond the defaults, for people: the lines -h ends with, and the list of
// every required setting a failed validation found missing (the validation itself stops at the
// first, with its own text).
#include <functional>
#include <string>
#include <string_view>

#include "settings/flags.hpp"

namespace bn::settings {

// One line per mode: the flags its validation requires and what it needs besides. available says
// whether this build runs the mode; the others are marked.
std::string ModeHelp(const std::function<bool(std::string_view mode)>& available);

// "missing for -mod <mode>: -hst -aid" listing every required setting of the mode that agt leaves
// empty; "" when none is (or the mode is not known).
std::string MissingFor(std::string_view mode, const ConfMap& agt);

}  // namespace bn::settings
