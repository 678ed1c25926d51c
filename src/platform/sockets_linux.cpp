#include "platform/sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace vt::platform {

void keepFromChildProcesses(socketHandle socket) {
  if (!socket.valid()) return;
  const int fd = static_cast<int>(socket.native());
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

long sendNow(socketHandle socket, std::span<const std::string_view> parts) {
  if (!socket.valid()) return -1;
  iovec iov[8];
  size_t n = 0;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (n == sizeof iov / sizeof iov[0]) break;
    iov[n].iov_base = const_cast<char*>(p.data());
    iov[n].iov_len = p.size();
    ++n;
  }
  if (n == 0) return 0;
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = n;
  for (;;) {
    ssize_t sent = ::sendmsg(static_cast<int>(socket.native()), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
    return -1;
  }
}

}  // namespace vt::platform
