// Free functions: rank identity, paths and removals, and the small helpers of
// the debug server launch and the RPC transport.
//
// Rank identity reads the environment afresh at every call; nothing is cached.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// Process-wide attach pid: -1 until the debug server launch accepts one.
// Written and read on the main thread only.
extern long ATTACH_PID;

std::optional<std::string> get_env(const std::string& var);
// Base-10 integer with surrounding white space and one sign allowed;
// absent for absent input or text that is not such an integer.
std::optional<long> to_integer(const std::optional<std::string>& text);

std::optional<long> get_local_rank();
std::optional<long> get_global_rank();
// A rank is an integer from 0 to INT32_MAX; a variable whose text is not
// one makes the rank absent.
// Global rank minus local rank (a missing local rank counts as 0); absent
// when the global rank is absent or below the local rank.
std::optional<long> get_local_master();
bool is_master_rank(std::optional<long> rank);
bool is_local_master();
// The host name as the system reports it; "" (and an ERROR line) on failure.
std::string get_hostname();
// ATTACH_PID when set (>= 0), else the agent's own process id.
long get_pid();

// Directory of the running executable, links resolved. "" (with *error
// set, when given) when /proc/self/exe cannot be resolved or the file at its
// path is no longer the running one.
std::string get_executable_directory(std::string* error = nullptr);
// The agent root: the parent of get_executable_directory(); "" (with
// *error set) on its failure.
std::string get_work_directory(std::string* error = nullptr);
// The directory that holds `path`, trailing slashes ignored: "/" for the
// root and for a name in it, "" for a name without a slash.
std::string parent_directory(std::string path);
// Makes the directory `path` and those above it that are missing, each with
// mode 0777 less the umask, like "mkdir -p": 0 when `path` is a directory
// (also one that was there already or is reached through a link), else the
// errno of the failure (ENOTDIR when something else is in the way).
int make_directories(const std::string& path);
// Joins path components with exactly one "/" between them.
std::string join_path(const std::string& a, const std::string& b);

// Removes a directory tree without following links. An entry that cannot be
// removed stays, and so do the directories above it; everything else goes.
// Does nothing when `path` is not a directory (a link to one included).
void delete_dir(const std::string& path);
// Removes one regular file or Unix-domain socket; refusals and failures are
// only logged.
void delete_file(const std::string& path);
// True when no component of the path as given (".." components included,
// the path itself too) nor, for a directory, anything in its tree is a
// symbolic link.
bool check_soft_links(const std::string& path);

// True when binding an IPv4 TCP socket to host:port fails.
bool check_port_is_used(int port, const std::string& host = "localhost");
// A close-on-exec, non-blocking IPv4 TCP socket listening on all interfaces
// at `port` (address reuse on, as the debug server's own listener has it).
// -1 with *error set on failure.
int listen_on_port(int port, std::string* error);
// True for a text of one or more decimal digits whose value is a pid: above
// 0 and at most INT32_MAX.
bool check_pid(const std::string& pid_str);

// Calls GetChar of the key-password library at so_path with work_path
// (a "/" appended when missing). Returns all command_len bytes of the buffer
// on success, an empty string otherwise (library missing or refusing).
std::string decrypt_key_password(std::string work_path, const std::string& so_path,
                                 int command_len = 64);

// Escapes bytes outside printable ASCII (and the backslash) as \xNN so that a
// raw byte string stays on one log line.
std::string escape_bytes(const std::string& raw);

}  // namespace agent

namespace agent {

// Trims, at both ends of a UTF-8 text, every character with the Unicode
// White_Space property and the separators U+001C..U+001F.
std::string_view trim_text(std::string_view text);
// Trims the six ASCII white-space bytes (space, \t, \n, \v, \f, \r).
std::string_view trim_bytes(std::string_view bytes);
// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace agent
