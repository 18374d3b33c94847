/*
 * Rank lookups, path and directory helpers, socket checks and UTF-8 handling, all stateless apart
 * from ATTACH_PID, which get_pid reads. The rank functions pass lists of launcher variables to
 * resolve_chain, which reads each through get_env and to_integer. Directory removal works on file
 * descriptors opened with O_NOFOLLOW, so it never follows a link. The UTF-8 functions share
 * sequence_length and decode_at; decode_at checks nothing, so is_valid_utf8 checks continuation
 * bytes and ranges before it trusts a decoded value.
 */
#include "utils.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "log.h"

namespace fs = std::filesystem;

namespace agent {

long ATTACH_PID = -1;

namespace {

// The first variable of the chain that is set and not empty, read as a
// rank: absent when it is not an integer from 0 to INT32_MAX.
std::optional<long> resolve_chain(std::initializer_list<const char*> chain) {
  // The first set, non-empty variable decides even when its text is bad: OMPI_COMM_WORLD_RANK=abc
  // gives no rank instead of falling through to the next name.
  for (const char* var : chain) {
    auto value = get_env(var);
    if (value && !value->empty()) {
      auto rank = to_integer(value);
      // to_integer has already turned non-integers into absent; this also refuses integers outside
      // a rank's range, such as -1.
      if (rank && (*rank < 0 || *rank > INT32_MAX)) return std::nullopt;
      return rank;
    }
  }
  return std::nullopt;
}

// Removes everything below the directory open at `dir` (taken over and
// closed), never following a link, and goes on past what cannot be removed.
void remove_contents(int dir) {
  // On success fdopendir takes over dir, and closedir at the end closes it; on failure it must be
  // closed here.
  DIR* stream = ::fdopendir(dir);
  if (!stream) {
    ::close(dir);
    return;
  }
  // Names first: removing while reading leaves it open whether later
  // entries are still listed.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(stream)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  const int fd = ::dirfd(stream);
  for (const std::string& name : names) {
    // Without AT_REMOVEDIR, unlinkat removes files, links and sockets; only EISDIR leads on to the
    // directory case, and any other failure leaves the entry in place.
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno != EISDIR) continue;
    // O_NOFOLLOW refuses an entry that has become a link since it was listed. If the open fails,
    // the rmdir-style unlinkat below succeeds only on an empty directory.
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) remove_contents(sub);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(stream);
}

}  // namespace

std::optional<std::string> get_env(const std::string& var) {
  const char* v = std::getenv(var.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<long> to_integer(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const char* ws = " \t\n\v\f\r";
  size_t b = text->find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  size_t e = text->find_last_not_of(ws);
  std::string t = text->substr(b, e - b + 1);
  // One leading sign is allowed, but a digit must follow it: " 42 " gives 42, while "+", "4 2" and
  // "1e3" give absent.
  size_t digits = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (digits == t.size()) return std::nullopt;
  for (size_t i = digits; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  // strtol sees only checked digits, so overflow is the one way it can fail; errno is cleared
  // first because strtol sets it only then.
  errno = 0;
  long v = std::strtol(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

std::optional<long> get_local_rank() {
  return resolve_chain({"OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID"});
}

std::optional<long> get_global_rank() {
  // PMI_RANK and PMIX_RANK: MPICH's hydra sets no other global-rank variable, and
  // inside a Slurm allocation its proxies run with SLURM_PROCID=0 for every rank.
  // PMI_ID: hydra's global rank in its -pmi-port mode, which sets no PMI_RANK.
  return resolve_chain({"OMPI_COMM_WORLD_RANK", "MPI_RANKID", "PMI_RANK", "PMIX_RANK", "PMI_ID",
                        "SLURM_PROCID"});
}

std::optional<long> get_local_master() {
  auto global = get_global_rank();
  if (!global) return std::nullopt;
  // With a global rank of 13 and a local rank of 1, the node's first rank is 12; a local rank
  // above the global one gives a negative value, which is reported as absent.
  const long master = *global - get_local_rank().value_or(0);
  if (master < 0) return std::nullopt;
  return master;
}

// An absent rank counts as master, so a process started without any launcher variables acts as
// rank 0.
bool is_master_rank(std::optional<long> rank) { return !rank || *rank == 0; }

bool is_local_master() { return is_master_rank(get_local_rank()); }

std::string get_hostname() {
  char buf[HOST_NAME_MAX + 1] = {};  // the longest name and its terminating zero
  if (::gethostname(buf, sizeof buf) != 0) {
    LOG_ERROR("Failed to get hostname. details: %s", std::strerror(errno));
    return "";
  }
  return buf;
}

long get_pid() { return ATTACH_PID >= 0 ? ATTACH_PID : static_cast<long>(::getpid()); }

// With plain calls rather than std::filesystem: every rank runs this, and
// the pages of that part of the C++ runtime would stay resident in each.
std::string get_executable_directory(std::string* error) {
  std::string why;
  char link[PATH_MAX];
  // readlink does not terminate its result. A count that fills the buffer may be a truncated path,
  // so it is reported as ENAMETOOLONG.
  const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link);
  std::string resolved;
  if (n < 0 || static_cast<size_t>(n) >= sizeof link) {
    why = std::string("cannot resolve /proc/self/exe: ") +
          std::strerror(n < 0 ? errno : ENAMETOOLONG);
  } else {
    const std::string exe(link, static_cast<size_t>(n));
    // With a null buffer, realpath allocates its result, which is freed once copied. If realpath
    // fails, resolved stays empty and the check below reports the executable as removed or
    // replaced.
    char* real = ::realpath(exe.c_str(), nullptr);
    if (real) {
      resolved = real;
      std::free(real);
    }
    // The running file and the file at its path must be one: a binary
    // removed or replaced since it started shows as "<path> (deleted)".
    struct stat running, named;
    // stat on /proc/self/exe reaches the running file even after its path is gone; a different
    // device or inode at the resolved path means the binary was replaced.
    if (resolved.empty() || ::stat("/proc/self/exe", &running) != 0 ||
        ::stat(resolved.c_str(), &named) != 0 || running.st_dev != named.st_dev ||
        running.st_ino != named.st_ino) {
      std::string shown = exe;
      const std::string deleted = " (deleted)";
      if (shown.size() > deleted.size() &&
          shown.compare(shown.size() - deleted.size(), deleted.size(), deleted) == 0)
        shown.resize(shown.size() - deleted.size());
      why = "the agent's executable " + shown + " was removed or replaced";
    }
  }
  if (!why.empty()) {
    if (error) *error = why;
    return "";
  }
  // resolved is absolute, so a parent always exists: /opt/a/bin/agent gives /opt/a/bin.
  return parent_directory(resolved);
}

std::string get_work_directory(std::string* error) {
  const std::string directory = get_executable_directory(error);
  if (directory.empty()) return "";
  // Continuing that example, /opt/a/bin gives /opt/a.
  return parent_directory(directory);
}

std::string parent_directory(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int make_directories(const std::string& path) {
  // The directory itself is tried first, so a tree that already exists costs a single mkdir.
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    // A parent is missing: make it, then try again.
    const std::string parent = parent_directory(path);
    // The recursion stops at the root, or at a relative name without a slash (parent ""), and
    // returns the ENOENT.
    if (parent.empty() || parent == "/") return err;
    if (const int parent_err = make_directories(parent)) return parent_err;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  struct stat st;
  // EEXIST counts as success only when a directory is there; stat follows links, so a link to a
  // directory counts too.
  if (err == EEXIST) return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return err;
}

std::string join_path(const std::string& a, const std::string& b) {
  // An empty first part returns b unchanged, so no "/" is put in front of it.
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

void delete_dir(const std::string& path) {
  // O_NOFOLLOW: a link at `path` is left alone, with what it points to.
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  remove_contents(dir);
  ::rmdir(path.c_str());
}

bool check_soft_links(const std::string& path) {
  std::error_code ec;
  // fs::absolute prepends the current directory without resolving links or "..", so the walk below
  // sees every component as written.
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return false;
  // Each component as given, ".." included: a link anywhere on the way
  // counts, also one that a ".." after it would lead back out of.
  fs::path prefix;
  for (const fs::path& part : absolute) {
    if (part.empty()) continue;  // a trailing "/"
    prefix /= part;
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) {
      // Below a missing component nothing exists that could be a link, so the path counts as free
      // of links.
      if (errno == ENOENT) break;  // nothing further down exists
      return false;
    }
    // lstat does not follow the link, so the link itself shows here.
    if (S_ISLNK(st.st_mode)) return false;
  }
  // Links were ruled out above, so is_directory looks at the real path; a file or a missing path
  // ends here with true.
  if (!fs::is_directory(absolute, ec)) return true;
  // By default the iterator does not descend through directory links, and it skips unreadable
  // directories; later errors are cleared and skipped, so only a link actually seen gives false.
  fs::recursive_directory_iterator it(absolute, fs::directory_options::skip_permission_denied, ec);
  if (ec) return true;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    if (it->is_symlink(ec)) return false;
  }
  return true;
}

void delete_file(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a regular file passes this test and check_soft_links then
  // refuses it.
  if (::stat(path.c_str(), &st) != 0) {
    LOG_ERROR("path %s not exist.", path.c_str());
    return;
  }
  if (!S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode)) {
    LOG_ERROR("path %s is not a file.", path.c_str());
    return;
  }
  if (!check_soft_links(path)) {
    LOG_ERROR("The %s is soft links", path.c_str());
    return;
  }
  if (::unlink(path.c_str()) != 0) LOG_DEBUG("%s", std::strerror(errno));
}

bool check_port_is_used(int port, const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  struct addrinfo hints = {}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  bool used = true;
  // Only the first IPv4 address that host resolves to is tried; a failed lookup leaves used true.
  // The socket is closed without listening, so a free port stays free.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
    struct sockaddr_in addr;
    std::memcpy(&addr, res->ai_addr, sizeof addr);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A port outside 0..65535 counts as used, and bind is not called for it.
    used = port < 0 || port > 65535 ||
           ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0;
    ::freeaddrinfo(res);
  }
  ::close(fd);
  return used;
}

int listen_on_port(int port, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A bad port is refused before bind and reported as "no such port"; otherwise *error holds the
  // errno of bind or listen, whichever failed. The backlog is 16.
  if (port < 0 || port > 65535 ||
      ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    *error = port < 0 || port > 65535 ? "no such port" : std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool check_pid(const std::string& pid_str) {
  if (pid_str.empty()) return false;
  long value = 0;  // saturates above the largest pid
  for (char c : pid_str) {
    if (c < '0' || c > '9') return false;
    // Growth stops once value passes INT32_MAX, so a long digit string cannot overflow and is
    // still refused below; "0" and "000" give 0 and are refused too.
    if (value <= INT32_MAX) value = value * 10 + (c - '0');
  }
  return value > 0 && value <= INT32_MAX;
}

std::string decrypt_key_password(std::string work_path, const std::string& so_path,
                                 int command_len) {
  if (work_path.empty() || work_path.back() != '/') work_path += '/';
  // GetChar writes into these command_len bytes. A missing symbol counts as failure (-1), and on
  // any failure the bytes are overwritten with '0' before the empty result is returned.
  std::string buffer(static_cast<size_t>(command_len), '\0');
  void* lib = ::dlopen(so_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return "";
  using GetCharFn = int (*)(const char*, char*, int);
  auto get_char = reinterpret_cast<GetCharFn>(::dlsym(lib, "GetChar"));
  int rc = get_char ? get_char(work_path.c_str(), buffer.data(), command_len) : -1;
  ::dlclose(lib);
  if (rc != 0) {
    std::fill(buffer.begin(), buffer.end(), '0');
    return "";
  }
  return buffer;
}

std::string escape_bytes(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  // The backslash is doubled so that an escape in the output cannot be confused with a literal
  // "\x" in the input: byte 0x0a gives \x0a and a backslash gives \\. buf holds the four
  // characters and the zero.
  for (unsigned char c : raw) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace agent

namespace agent {
namespace {

bool is_space_code_point(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence that starts with byte b (1 for stray bytes).
size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// Builds the code point from len bytes at i without checking continuation bits or range; for len 1
// or any other value it returns the byte itself. For example, C3 A9 gives 0xE9. The caller must
// make sure that i+len fits inside s.
char32_t decode_at(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return b(0);
  }
}

}  // namespace

std::string_view trim_text(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    // The length is cut to the bytes that remain, so a sequence cut short at the end is decoded
    // from the bytes present and nothing past the text is read.
    size_t len = std::min(sequence_length(static_cast<unsigned char>(text[begin])),
                          text.size() - begin);
    if (!is_space_code_point(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    // Steps back over continuation bytes to a possible lead byte, at most four bytes in all and
    // never before begin.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    size_t len = end - start;
    // When the lead byte does not announce exactly this span, the last byte is judged alone: in a
    // text ending E3 80, E3 expects 3 bytes over a span of 2, so 80 is tested by itself.
    if (sequence_length(static_cast<unsigned char>(text[start])) != len) len = 1, start = end - 1;
    if (!is_space_code_point(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_bytes(std::string_view bytes) {
  const char* ws = " \t\n\v\f\r";
  size_t b = bytes.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // b was found, so find_last_not_of also finds a byte at or after b.
  return bytes.substr(b, bytes.find_last_not_of(ws) - b + 1);
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t min;
    // C0 and C1 are refused as lead bytes, since they can only start overlong forms; F5 and above
    // would go past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000;
    } else {
      return false;
    }
    // The length is checked before the continuation bytes are read, so a truncated sequence at the
    // end is refused without reading past s.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    char32_t cp = decode_at(s, i, len);
    // min refuses overlong forms: E0 80 80 decodes to 0, below 0x800. D800..DFFF are UTF-16
    // surrogates, and F4 90 80 80 decodes past 0x10FFFF.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace agent
