/*
 * Loads the web module and binds its two exported functions. The client owns the library handle
 * and closes it when destroyed, and the two wrappers pass their strings on as C texts.
 */
#include "HTTPSClient.h"

#include <dlfcn.h>

namespace agent {

std::unique_ptr<HTTPSClient> HTTPSClient::load(const std::string& path, std::string* error) {
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at the
  // first post.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    *error = "Failed to load the web module " + path + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  std::unique_ptr<HTTPSClient> client(new HTTPSClient());
  // Set before the lookups, so that returning null below destroys the client and closes the
  // library.
  client->handle_ = handle;
  client->set_info_ = reinterpret_cast<bool (*)(const char*, int, const char*)>(
      ::dlsym(handle, "SetInfo"));
  client->post_to_corvel_ =
      reinterpret_cast<bool (*)(const char*, const char*)>(::dlsym(handle, "PostToCorvel"));
  if (!client->set_info_ || !client->post_to_corvel_) {
    *error = "The web module " + path + " lacks SetInfo or PostToCorvel";
    return nullptr;
  }
  return client;
}

HTTPSClient::~HTTPSClient() {
  if (handle_) ::dlclose(handle_);
}

bool HTTPSClient::SetInfo(const std::string& ip, int port, const std::string& workDir) {
  return set_info_(ip.c_str(), port, workDir.c_str());
}

bool HTTPSClient::PostToCorvel(const std::string& url, const std::string& data) {
  return post_to_corvel_(url.c_str(), data.c_str());
}

}  // namespace agent
