// Decoding and checking of what the agents post: the XML-RPC call
// corvel(function, json_text) on /RPC2 and the JSON posts on the three REST
// paths. Pure functions from request bytes to a plain Post or an error
// that the listener turns into an answer; nothing here touches the network
// or the store. Safe to call from any thread (init_ingest() first).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records.h"

namespace corvel {

// Sets up the XML parser for use from many threads; call once, before any
// other thread exists.
void init_ingest();

enum class Function { rank_info, group_info, deadlock };

// "rank_info", "group_info", "deadlock" -> Function.
std::optional<Function> function_from_name(std::string_view name);
// The REST path of each function under the agents' base path.
const char* rest_path(Function f);

// XML-RPC fault codes of the common interoperability convention.
constexpr int FAULT_PARSE = -32700;
constexpr int FAULT_INVALID_REQUEST = -32600;
constexpr int FAULT_NO_METHOD = -32601;
constexpr int FAULT_INVALID_PARAMS = -32602;
constexpr int FAULT_INTERNAL = -32603;

// The result of decoding one request: a post, or why there is none.
struct Decoded {
  std::optional<Post> post;
  int fault = 0;  // XML-RPC fault code when there is no post
  std::string error;
};

// Decodes a methodCall document. Only method "corvel" with exactly two
// string parameters (a function name and its JSON text) is accepted;
// documents with a DTD are refused.
Decoded decode_rpc(std::string_view body, const std::string& node, double now);
// Decodes the JSON text posted to the REST path of `f`.
Decoded decode_rest(Function f, std::string_view body, const std::string& node, double now);
// Checks the JSON text of `f`'s payload and fills *post's payload. False
// with *error naming the first fault found; nothing is kept then.
bool decode_payload(Function f, std::string_view json_text, Post* post, std::string* error);

// A task name as the agents check it: 1-64 of A-Z a-z 0-9 _ + - ( ) .,
// not starting with ".".
bool valid_task_name(std::string_view name);

// methodResponse documents: the value true, or a fault.
std::string rpc_success();
std::string rpc_fault(int code, const std::string& message);

}  // namespace corvel

namespace httplib {
class Server;
}

namespace corvel {

// Keeps a decoded post; false with *error set when it could not be kept.
using PostSink = std::function<bool(const Post&, std::string*)>;

// Installs the agents' endpoints on `server`: POST /RPC2 (XML-RPC) and POST
// on the three REST paths, answering what the agents count as success (the
// value true, or a 2xx status) only once the post is kept, and a fault or a
// 4xx status with the reason otherwise. The node of a post is the address it
// came from.
void install_agent_routes(httplib::Server& server, PostSink sink);

}  // namespace corvel
