#pragma once
// Local tickets and the local cookie: how the program's own windows prove that they are its own.
#include <string>

namespace vt {

// `n` secure random bytes as 2·n lower-case hexadecimal characters.
std::string randHex(int n);
// The local cookie value (64 hexadecimal characters), made on first call, kept for the process's life.
std::string localCookieValue();
// Whether the local cookie value has been made yet.
bool hasLocalCookie();
// A new single-use ticket of 48 hexadecimal characters, valid for 120 s.
std::string localTicket();
// `address` with "lt=<ticket>" appended as a query parameter (and "/" after a bare host).
std::string withTicket(const std::string& address);
// Spends a ticket: true only for a known, unexpired ticket of exactly 48 characters.
bool useTicket(const std::string& ticket);
// Constant-time comparison of two texts of equal length (false when the lengths differ).
bool constantTimeEquals(const std::string& a, const std::string& b);

}  // namespace vt
