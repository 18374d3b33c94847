// Binding to the web module, the native library that posts JSON texts to
// the corvel server over HTTPS in mode "web". The module exports
//   bool SetInfo(const char* ip, int port, const char* workDir);
//   bool PostToCorvel(const char* url, const char* data);
// and is safe to call from several threads at once.
#pragma once

#include <memory>
#include <string>

namespace agent {

class HTTPSClient {
 public:
  static constexpr const char* LIBRARY_FILE = "libHTTPSClient.so";

  // Loads the module at `path`. Returns null and sets *error (naming the
  // file and the loader's reason) when it cannot be loaded or lacks one of
  // the two functions.
  static std::unique_ptr<HTTPSClient> load(const std::string& path, std::string* error);
  ~HTTPSClient();
  HTTPSClient(const HTTPSClient&) = delete;
  HTTPSClient& operator=(const HTTPSClient&) = delete;

  // Forward the arguments and the result unchanged.
  bool SetInfo(const std::string& ip, int port, const std::string& workDir);
  bool PostToCorvel(const std::string& url, const std::string& data);

 private:
  HTTPSClient() = default;
  void* handle_ = nullptr;
  bool (*set_info_)(const char*, int, const char*) = nullptr;
  bool (*post_to_corvel_)(const char*, const char*) = nullptr;
};

}  // namespace agent
