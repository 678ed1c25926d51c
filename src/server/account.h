#pragma once
// Text rules of the account endpoints.
#include <string>
#include <string_view>

namespace vt::srv {

// Blanks trimmed, lower case.
std::string normEmail(std::string_view s);
// One plain address: local part, "@", a domain; no blanks, control characters or list punctuation.
bool validEmail(const std::string& email);
// A public name: control characters removed, blanks trimmed, at most 32 characters.
std::string cleanName(std::string_view s);

}  // namespace vt::srv
