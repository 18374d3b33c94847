/*
 * Opens a Unix stream connection to a node's collection socket in the constructor and sends whole
 * messages over it through write. The Fd member owns the socket, so a constructor that throws
 * leaves no descriptor behind.
 */
#include "uds_client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace agent {

UDSClient::UDSClient(std::string path) : path_(std::move(path)) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating zero, so a path of exactly sizeof sun_path
  // bytes is refused as well.
  if (path_.size() >= sizeof addr.sun_path)
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "socket");
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw std::system_error(errno, std::generic_category(), "connect " + path_);
  // The socket moves into the member only after connect succeeded; on any throw above, the local
  // fd still owns it and closes it.
  client_socket_ = std::move(fd);
}

bool UDSClient::write(std::string_view msg) {
  size_t off = 0;
  while (off < msg.size()) {
    // MSG_NOSIGNAL: a vanished peer gives EPIPE, never SIGPIPE.
    ssize_t n = ::send(client_socket_.get(), msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A partial send only moves the offset on; the loop sends the rest.
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace agent
