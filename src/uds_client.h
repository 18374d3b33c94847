// Sending end of a node's collection socket. Used by one thread only.
#pragma once

#include <string>
#include <string_view>

#include "utils_fd.h"

namespace agent {

class UDSClient {
 public:
  // Connects to the Unix stream socket at `path` (blocking, no time limit).
  // Throws std::system_error when the connection cannot be made; the socket
  // created for the attempt is released.
  explicit UDSClient(std::string path);

  // Sends every byte of msg. True when all were handed to the connection,
  // false on any error (the peer gone included); never throws, and never
  // raises SIGPIPE.
  bool write(std::string_view msg);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Fd client_socket_;
};

}  // namespace agent
