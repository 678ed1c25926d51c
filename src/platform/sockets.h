#pragma once
// Sockets as the network library hands them out, and what the program does with them beyond that library.
#include <cstdint>
#include <span>
#include <string_view>

namespace vt::platform {

// A socket as the system names it: the native handle that the network library gives (a file descriptor
// here, a SOCKET on Windows), wrapped so that the code above this layer passes no bare descriptor around.
// It does not own the socket: whoever opened it closes it.
class socketHandle {
 public:
  socketHandle() = default;
  explicit socketHandle(std::intptr_t native) : native_(native) {}
  bool valid() const { return native_ >= 0; }
  std::intptr_t native() const { return native_; }

 private:
  std::intptr_t native_ = -1;
};

// Marks a socket as not passed on to programs started later (by us or by libraries such as the web
// engine, which start their helpers with every inheritable handle).
void keepFromChildProcesses(socketHandle socket);

// Sending on a connected socket from a thread other than the server's I/O thread, which keeps reading it.
// The live stream's sender writes each update straight away on its own thread, so the bytes need no
// hand-over to the I/O thread; whatever the socket cannot take at once is left to the I/O thread. The
// caller makes sure the socket stays open during the call and that no other write to it runs meanwhile.
//
// Sends as much of `parts` (at most 8 are looked at), in order, as the connected socket takes now without
// waiting. Returns the number of bytes sent (0 when none fit), or -1 when the connection is gone or failed.
long sendNow(socketHandle socket, std::span<const std::string_view> parts);

}  // namespace vt::platform
