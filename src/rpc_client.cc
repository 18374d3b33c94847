#include "rpc_client.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "constant.h"
#include "log.h"
#include "utils.h"

namespace agent {
namespace {

// Overwrites a secret in place; the volatile stores are not optimised away
// even though the buffer is released right after.
void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = '0';
}

std::atomic<long> g_connect_timeout_s{10};
std::atomic<long> g_total_timeout_s{30};

// The entry point of the transport module at `path`, loaded on first use.
// The module is never unloaded: the TLS and HTTP libraries that it brings
// keep process-wide state, exit handlers included, that must not outlive
// their code. Throws std::runtime_error naming the module and the loader's
// reason.
RpcTransportEntry load_transport_module(const std::string& path) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw std::runtime_error("Failed to load the RPC transport module " + path + ": " +
                             (why ? why : "unknown error"));
  }
  void* entry = ::dlsym(handle, RPC_TRANSPORT_ENTRY);
  if (!entry)
    throw std::runtime_error("The RPC transport module " + path + " lacks " +
                             RPC_TRANSPORT_ENTRY + " (a module of another version?)");
  return reinterpret_cast<RpcTransportEntry>(entry);
}

}  // namespace

void RpcClient::set_timeouts_for_test(long connect_s, long total_s) {
  g_connect_timeout_s = connect_s;
  g_total_timeout_s = total_s;
}

RpcClient::RpcClient(std::string ip, std::string port, std::string server_path,
                     std::string task_name, std::string velkor_path)
    : CorvelClient(std::move(ip), std::move(port), std::move(server_path), std::move(task_name)),
      _cert_dir(std::move(velkor_path)) {
  rank_info_interface = AgentConstants::RANK_INFO_FUNC;
  group_info_interface = AgentConstants::GROUP_INFO_FUNC;
  deadlock_info_interface = AgentConstants::DEADLOCK_INFO_FUNC;
  if (is_local_master()) {
    context = _get_ssl_context();
    return;
  }
  // The local master creates the socket; wait for it as long as it takes.
  for (;;) {
    try {
      uds_client = std::make_unique<UDSClient>(this->server_path);
      return;
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

RpcClient::~RpcClient() = default;

std::unique_ptr<RpcTransport> RpcClient::_get_ssl_context() {
  std::string parent = parent_directory(_cert_dir);
  if (parent.empty()) parent = ".";
  // The module first: without it the key password is not even asked for.
  const RpcTransportEntry make_transport =
      load_transport_module(join_path(parent, RPC_TRANSPORT_FILE));
  std::string password =
      decrypt_key_password(join_path(_cert_dir, AgentConstants::KEY_PASSWD_PATH),
                           join_path(parent, "libnuvark_crypto.so"));
  struct Wiper {
    std::string& secret;
    ~Wiper() { wipe(secret); }
  } wiper{password};
  std::string error;
  std::unique_ptr<RpcTransport> transport(make_transport(
      _cert_dir, password, RpcTimeouts{g_connect_timeout_s.load(), g_total_timeout_s.load()},
      &error));
  if (!transport) throw TlsSetupError(error);
  return transport;
}

bool RpcClient::post_to_corvel(const std::string& func, const Json& data) {
  try {
    const std::string text = json_text(data);
    LOG_DEBUG("Post to corvel; func: %s, data: %s.", func.c_str(), text.c_str());
    if (!is_local_master()) {
      if (!uds_client) {
        LOG_ERROR("Failed to post to corvel; func: %s. details: no collection connection",
                  func.c_str());
        return false;
      }
      return uds_client->write(text);
    }
    if (!context) {
      LOG_ERROR("Failed to post to corvel; func: %s. details: no TLS context", func.c_str());
      return false;
    }
    bool truth = false;
    std::string error;
    if (!context->call(ip + ":" + port, func, text, &truth, &error)) {
      LOG_ERROR("Failed to post to corvel; func: %s. details: %s", func.c_str(), error.c_str());
      return false;
    }
    return truth;
  } catch (const std::exception& e) {
    LOG_ERROR("Failed to post to corvel; func: %s. details: %s", func.c_str(), e.what());
  } catch (...) {
    LOG_ERROR("Failed to post to corvel; func: %s. details: unknown error", func.c_str());
  }
  return false;
}

}  // namespace agent
