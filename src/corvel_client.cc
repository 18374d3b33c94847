/*
 * Turns JSON values into compact ASCII wire text, counts their nesting without recursion, and
 * builds the report payloads of CorvelClient. json_text walks the value recursively and escapes
 * each string one code point at a time. The constructor stores three destination paths taken from
 * AgentConstants. Each update method either builds a payload or passes its argument through, then
 * hands it with one of those paths to post_to_corvel. The base post_to_corvel returns false, so
 * every update returns false unless a subclass overrides it.
 */
#include "corvel_client.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "constant.h"
#include "log.h"
#include "utils.h"

namespace agent {
namespace {

// Decodes one code point at s[i], advancing i; invalid sequences give
// U+FFFD and consume one byte.
char32_t next_code_point(const std::string& s, size_t& i) {
  // Reading through unsigned char keeps comparisons against 0x80 and above correct whether plain
  // char is signed or not.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len;
  char32_t cp, min;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms. Example:
  // "é" is C3 A9, so len=2, cp=0x03, and after the loop cp=(0x03<<6)|0x29=0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A multi-byte sequence cut off by the end of the string becomes U+FFFD, and decoding resumes at
  // the next byte.
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // This rejects overlong forms such as E0 80 80, which decodes to 0, below the minimum 0x800. It
  // also rejects F4 sequences above U+10FFFF and UTF-16 surrogate values.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void append_u_escape(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

void write_string(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp > 0xFFFF) {
      // Example: U+1F600 gives v=0xF600, so the high half is 0xD800+0x3D=0xD83D and the low half
      // is 0xDC00+0x200=0xDE00.
      char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

void write_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // Json is ordered_json, so keys come out in insertion order.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::null:
    // A discarded value is written as null, so the output is always valid JSON text.
    case Json::value_t::discarded:
      out += "null";
      return;
    default:  // booleans and numbers
      out += v.dump();
      return;
  }
}

}  // namespace

std::string json_text(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

size_t json_depth(const Json& value) {
  size_t deepest = 0;
  // An explicit stack replaces recursion. Example: [[1]] gives the outer array depth 1, the inner
  // one depth 2, and the scalar 1 adds nothing, so the result is 2.
  std::vector<std::pair<const Json*, size_t>> pending = {{&value, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Json& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

CorvelClient::CorvelClient(std::string ip_, std::string port_, std::string server_path_,
                           std::string task_name_)
    : ip(std::move(ip_)),
      port(std::move(port_)),
      server_path(std::move(server_path_)),
      task_name(std::move(task_name_)),
      rank_info_interface(AgentConstants::RANK_INFO_URL),
      group_info_interface(AgentConstants::GROUP_INFO_URL),
      deadlock_info_interface(AgentConstants::DEADLOCK_INFO_URL) {}

bool CorvelClient::update_rank_info(const Json& lldb_server_port, const std::string& msg,
                                    int status) {
  Json entry = Json::object();
  entry["port"] = lldb_server_port;
  auto rank = get_global_rank();
  // The rank is sent as null when get_global_rank() yields nothing.
  entry["rank"] = rank ? Json(*rank) : Json(nullptr);
  entry["pid"] = get_pid();
  entry["status"] = status;
  entry["msg"] = msg;
  Json payload = Json::object();
  payload[AgentConstants::TASK_NAME] = task_name;
  payload[AgentConstants::RANK_INFO_LIST] = Json::array({entry});
  return post_to_corvel(rank_info_interface, payload);
}

bool CorvelClient::batch_update_rank_info(const Json& data) {
  LOG_DEBUG("%s", json_text(data).c_str());
  return post_to_corvel(rank_info_interface, data);
}

bool CorvelClient::update_deadlock_info(const Json& data) {
  LOG_DEBUG("%s", json_text(data).c_str());
  return post_to_corvel(deadlock_info_interface, data);
}

bool CorvelClient::update_group_info(const std::optional<Json>& body_list) {
  Json payload = Json::object();
  payload[AgentConstants::TASK_NAME] = task_name;
  // An absent list, a non-array or an empty array is each sent as "" in place of a list.
  if (body_list && body_list->is_array() && !body_list->empty())
    payload[AgentConstants::GROUP_INFO_LIST] = *body_list;
  else
    payload[AgentConstants::GROUP_INFO_LIST] = "";
  return post_to_corvel(group_info_interface, payload);
}

bool CorvelClient::post_to_corvel(const std::string& /*interface*/, const Json& /*data*/) {
  // The parameters go unused; nothing is sent, and every caller receives false.
  return false;
}

}  // namespace agent
