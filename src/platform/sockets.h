#pragma once
// Sending on a connected socket from a thread other than the server's I/O thread, which keeps reading it.
// The live stream's sender writes each update straight away on its own thread, so the bytes need no
// hand-over to the I/O thread; whatever the socket cannot take at once is left to the I/O thread. The
// caller makes sure the socket stays open during the call and that no other write to it runs meanwhile.
#include <span>
#include <string_view>

namespace vt::platform {

// Sends as much of `parts` (at most 8 are looked at), in order, as the connected socket `socket` takes now
// without waiting. Returns the number of bytes sent (0 when none fit), or -1 when the connection is gone or
// failed.
long sendNow(int socket, std::span<const std::string_view> parts);

}  // namespace vt::platform
