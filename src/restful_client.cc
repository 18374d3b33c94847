/*
 * Sends each report payload as JSON text: on the local master through the web module's
 * PostToCorvel, and on other ranks over a socket to the local master that the constructor opens,
 * retrying without limit.
 */
#include "restful_client.h"

#include <chrono>
#include <thread>

#include "log.h"
#include "utils.h"

namespace agent {

RestfulClient::RestfulClient(std::string ip, std::string port, std::string server_path,
                             std::string task_name, std::shared_ptr<HTTPSClient> module)
    : CorvelClient(std::move(ip), std::move(port), std::move(server_path), std::move(task_name)),
      module_(std::move(module)) {
  // The local master posts through module_ only, so it opens no socket.
  if (is_local_master()) return;
  for (;;) {
    try {
      uds_client = std::make_unique<UDSClient>(this->server_path);
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

bool RestfulClient::post_to_corvel(const std::string& interface, const Json& data) {
  const std::string text = json_text(data);
  LOG_DEBUG("Post to corvel; url: %s, data: %s.", interface.c_str(), text.c_str());
  if (is_local_master()) {
    if (!module_) {
      LOG_ERROR("Post to corvel failed: the web module is not loaded");
      return false;
    }
    if (module_->PostToCorvel(interface, text)) return true;
    LOG_ERROR("Post to corvel failed; url: %s", interface.c_str());
    return false;
  }
  // False when no socket was opened; otherwise the write's own result.
  return uds_client && uds_client->write(text);
}

}  // namespace agent
