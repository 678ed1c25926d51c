#include "platform/sockets.h"

#include <winsock2.h>
#include <windows.h>

namespace vt::platform {

void keepFromChildProcesses(socketHandle socket) {
  if (!socket.valid()) return;
  SetHandleInformation(reinterpret_cast<HANDLE>(socket.native()), HANDLE_FLAG_INHERIT, 0);
}

long sendNow(socketHandle socket, std::span<const std::string_view> parts) {
  if (!socket.valid()) return -1;
  const SOCKET s = static_cast<SOCKET>(socket.native());
  WSABUF bufs[8];
  DWORD n = 0;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (n == sizeof bufs / sizeof bufs[0]) break;
    bufs[n].buf = const_cast<char*>(p.data());
    bufs[n].len = static_cast<ULONG>(p.size());
    ++n;
  }
  if (n == 0) return 0;
  // Windows sends have no "don't wait" flag: the socket itself is made non-blocking, which the network
  // library's overlapped reads and writes on it do not mind.
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) return -1;
  DWORD sent = 0;
  if (WSASend(s, bufs, n, &sent, 0, nullptr, nullptr) == 0) return static_cast<long>(sent);
  const int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAENOBUFS || e == WSAEINTR) return 0;
  return -1;
}

}  // namespace vt::platform
