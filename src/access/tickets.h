#pragma once
// Local tickets and the local cookie: how the program's own windows prove that they are its own.
#include <string>
#include <string_view>

namespace vt {

// `n` secure random bytes as 2·n lower-case hexadecimal characters.
std::string randHex(int n);
// The local cookie value (64 hexadecimal characters), made on first call, kept for the process's life.
std::string localCookieValue();
// Whether the local cookie value has been made yet.
bool hasLocalCookie();
// Whether `value` is the local cookie value: false while none has been made or when the lengths differ;
// otherwise a constant-time comparison.
bool isLocalCookie(std::string_view value);
// A new single-use ticket of 48 hexadecimal characters, valid for 120 s.
std::string localTicket();
// `address` with "lt=<ticket>" appended as a query parameter (and "/" after a bare host).
std::string withTicket(const std::string& address);
// Spends a ticket: true only for a known, unexpired ticket of exactly 48 characters. A known ticket is
// spent even when it has expired.
bool useTicket(const std::string& ticket);
// Constant-time comparison of two texts of equal length (false when the lengths differ).
bool constantTimeEquals(std::string_view a, std::string_view b);

// Tests: the number of tickets held, and forgetting the tickets and the local cookie value.
size_t ticketCount();
void resetTickets();

}  // namespace vt
