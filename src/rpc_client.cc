#include "rpc_client.h"
namespace agent {
struct TlsContext::Impl {};
TlsContext::TlsContext(const std::string&, const std::string&) {}
TlsContext::~TlsContext() = default;
bool TlsContext::apply(void*) const { return false; }
RpcClient::RpcClient(std::string ip, std::string port, std::string server_path, std::string task_name, std::string velkor_path)
    : CorvelClient(ip, port, server_path, task_name), _cert_dir(velkor_path) {}
RpcClient::~RpcClient() = default;
bool RpcClient::post_to_corvel(const std::string&, const Json&) { return false; }
}  // namespace agent
