// Link checks and removals (utils), the log file's lines (log), and the
// collection socket's sending end (uds_client).
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log.h"
#include "uds_client.h"
#include "utils.h"
#include "utils_fd.h"

namespace fs = std::filesystem;

namespace agent {
namespace {

// A fresh directory per test, links resolved, removed afterwards.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent_unit_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(tmpl, real), nullptr);
    dir_ = real;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void make_file(const std::string& rel) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << "data";
  }
  void make_link(const std::string& target, const std::string& rel) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    fs::create_symlink(target, path(rel));
  }
  // True when something (a dangling link included) is at rel.
  bool present(const std::string& rel) const {
    struct stat st;
    return ::lstat(path(rel).c_str(), &st) == 0;
  }

  std::string dir_;
};

// Listening Unix stream socket bound at `path`.
Fd listen_unix(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 4) != 0)
    ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
  return fd;
}

using CheckSoftLinksTest = TempDirTest;

TEST_F(CheckSoftLinksTest, FindsLinksAnywhere) {
  make_file("plain/a/b/file");
  fs::create_directories(path("plain/empty"));
  make_file("deep/a/b/c/file");
  make_link(path("plain/a/b/file"), "deep/a/b/c/link");
  make_link("missing", "dangling/a/link");
  make_link(path("plain"), "dirlink");
  make_link(path("plain/a/b/file"), "filelink");
  static const struct {
    const char* rel;
    bool no_links;
  } cases[] = {
      {"plain", true},
      {"plain/", true},
      {"plain/a/b/file", true},
      {"plain/empty", true},
      {"deep", false},            // a link deep below
      {"deep/a/b/c/file", true},  // a sibling's link does not matter
      {"dangling", false},        // even a dangling one
      {"dangling/a/link", false},
      {"dirlink", false},  // the path itself is a link
      {"filelink", false},
      {"dirlink/a", false},  // a parent is a link
      {"dirlink/a/b/file", false},
      // The path as given: a link that ".." leads back out of still counts.
      {"dirlink/../plain", false},
      {"dirlink/../plain/a/b/file", false},
      {"plain/a/../a/b/file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(check_soft_links(path(c.rel)), c.no_links);
  }
}

// Log records go to dir_/agent.log.
class LoggedTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    reset_logging_for_test();
    ASSERT_TRUE(config_logging(log_path(), false));
  }
  void TearDown() override {
    reset_logging_for_test();
    TempDirTest::TearDown();
  }

  std::string log_path() const { return path("agent.log"); }
  // The log text written since the last call.
  std::string new_log_text() {
    std::ifstream in(log_path());
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str().substr(read_);
    read_ += text.size();
    return text;
  }

 private:
  size_t read_ = 0;
};

using DeleteFileTest = LoggedTest;

TEST_F(DeleteFileTest, RemovesOnlyPlainFilesAndSockets) {
  Fd server = listen_unix(path("sock"));
  make_file("file");
  make_file("target");
  make_link(path("target"), "link");
  make_file("real/inner");
  make_link(path("real"), "reallink");
  fs::create_directories(path("adir"));
  make_link("missing", "dangling");
  static const struct {
    const char* rel;
    const char* message;  // logged ERROR text with %s for the path; "" for none
    const char* gone;     // what must be removed; "" for nothing
    const char* kept;     // what must stay
  } cases[] = {
      {"file", "", "file", "target"},
      {"sock", "", "sock", "target"},
      {"missing", "path %s not exist.", "", "target"},
      {"adir", "path %s is not a file.", "", "adir"},
      {"link", "The %s is soft links", "", "link"},
      {"link", "The %s is soft links", "", "target"},
      {"reallink/inner", "The %s is soft links", "", "real/inner"},
      {"dangling", "path %s not exist.", "", "dangling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    delete_file(path(c.rel));
    std::string log = new_log_text();
    if (c.message[0] == '\0') {
      EXPECT_EQ(log, "");
    } else {
      std::string msg = c.message;
      msg.replace(msg.find("%s"), 2, path(c.rel));
      EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
      const std::string tail = "] " + msg + "\n";
      EXPECT_TRUE(log.size() > tail.size() &&
                  log.compare(log.size() - tail.size(), std::string::npos, tail) == 0)
          << "log: " << log << "expected message: " << msg;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    if (c.gone[0]) {
      EXPECT_FALSE(present(c.gone));
    }
    EXPECT_TRUE(present(c.kept));
  }
}

TEST_F(DeleteFileTest, LineFormat) {
  delete_file(path("missing"));
  std::string log = new_log_text();
  ASSERT_FALSE(log.empty());
  ASSERT_EQ(log.back(), '\n');
  log.pop_back();
  static const std::regex line(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] \[ERROR\] \[processID:(\d+)\] \[MainThread\] )"
      R"(\[utils:delete_file:\d+\] path .* not exist\.$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log, m, line)) << log;
  EXPECT_EQ(m[1].str(), std::to_string(getpid()));
}

TEST_F(LoggedTest, LevelsReachingTheFile) {
  LOG_INFO("info without debug");
  LOG_DEBUG("debug without debug");
  std::string log = new_log_text();
  EXPECT_NE(log.find("[INFO] "), std::string::npos) << log;
  EXPECT_NE(log.find("] info without debug\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("debug without debug"), std::string::npos) << log;

  reset_logging_for_test();
  ASSERT_TRUE(config_logging(log_path(), true));
  testing::internal::CaptureStdout();
  LOG_DEBUG("debug with debug");
  std::string out = testing::internal::GetCapturedStdout();
  log = new_log_text();
  EXPECT_NE(log.find("[DEBUG] "), std::string::npos) << log;
  EXPECT_NE(log.find("] debug with debug\n"), std::string::npos) << log;
  EXPECT_NE(out.find("] debug with debug\n"), std::string::npos) << out;
}

using DeleteDirTest = TempDirTest;

TEST_F(DeleteDirTest, DoesNotFollowLinks) {
  make_file("tree/a/b/file");
  make_file("outside/file");
  make_link(path("outside"), "tree/a/dirlink");
  make_link(path("outside/file"), "tree/filelink");
  make_file("linked/file");
  make_link(path("linked"), "treelink");

  delete_dir(path("tree"));
  EXPECT_FALSE(present("tree"));
  EXPECT_TRUE(present("outside/file"));

  delete_dir(path("treelink"));
  EXPECT_TRUE(present("treelink"));
  EXPECT_TRUE(present("linked/file"));

  delete_dir(path("outside/file"));  // not a directory
  EXPECT_TRUE(present("outside/file"));
}

// The log is opened only as a file of its own, never through a link, and
// what a link points to is left as it is.
TEST_F(TempDirTest, LogIsNeverOpenedThroughALink) {
  make_file("target");
  make_link(path("target"), "to_file");
  make_link(path("missing"), "dangling");
  for (const char* link : {"to_file", "dangling"}) {
    SCOPED_TRACE(link);
    reset_logging_for_test();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config_logging(path(link), false));
    LOG_INFO("not for the link");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open log file " + path(link) + ": it is a symbolic link"),
              std::string::npos)
        << err;
  }
  reset_logging_for_test();
  std::ifstream in(path("target"));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "data");
  EXPECT_FALSE(present("missing"));
}

// An entry that cannot be removed stays (with the directories above it);
// everything else goes, whatever order the directory lists it in. The
// removal runs on a thread whose file-system user is "nobody", for whom a
// directory of root's is closed.
TEST_F(DeleteDirTest, GoesOnPastWhatCannotBeRemoved) {
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  fs::create_directories(path("rank0"));
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    make_file("rank0/file" + n);
    make_file("rank0/stuck" + n + "/inner");  // root's directory: stays
    make_file("rank0/sub" + n + "/deep/file");
  }
  make_file("rank0/agent.log");
  for (const auto& e : fs::recursive_directory_iterator(path("rank0"))) {
    const std::string rel = e.path().string().substr(dir_.size() + 1);
    if (rel.find("/stuck") == std::string::npos) {
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << rel;
    }
  }
  ASSERT_EQ(::chown(path("rank0").c_str(), kNobody, kNobody), 0);

  std::thread([&] {
    // Per thread, and the file-system capabilities go with it.
    ::setfsgid(kNobody);
    ::setfsuid(kNobody);
    delete_dir(path("rank0"));
    ::setfsuid(0);
    ::setfsgid(0);
  }).join();

  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(path("rank0")))
    left.push_back(e.path().string().substr(dir_.size() + 1));
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    expected.push_back("rank0/stuck" + std::to_string(i));
    expected.push_back("rank0/stuck" + std::to_string(i) + "/inner");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// Like "mkdir -p": missing directories are made from the top down, one
// that is there (also through a link) is fine, and anything else in the way
// is an error, with nothing made below it.
TEST_F(TempDirTest, MakeDirectories) {
  make_file("file");
  fs::create_directories(path("there/already"));
  make_link(path("there"), "link");
  const struct {
    const char* rel;
    int expected;
  } cases[] = {
      {"a", 0},
      {"b/c/d", 0},
      {"b/c/e/", 0},
      {"there/already", 0},
      {"link/new", 0},
      {"link", 0},
      {"file", ENOTDIR},
      {"file/below", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(make_directories(path(c.rel)), c.expected);
    struct stat st;
    EXPECT_EQ(::stat(path(c.rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode), c.expected == 0);
  }
  // The mode is 0777 less the umask.
  const mode_t old_mask = ::umask(027);
  EXPECT_EQ(make_directories(path("masked/inner")), 0);
  ::umask(old_mask);
  for (const char* rel : {"masked", "masked/inner"}) {
    struct stat st;
    ASSERT_EQ(::stat(path(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 0777, 0750u) << rel;
  }
}

using UDSClientTest = TempDirTest;

TEST_F(UDSClientTest, ConnectToMissingPathThrows) {
  EXPECT_THROW(UDSClient client(path("nothing")), std::system_error);
}

TEST_F(UDSClientTest, SendsBytesUnchangedAndSurvivesClosedPeer) {
  Fd server = listen_unix(path("sock"));
  UDSClient client(path("sock"));
  Fd peer(::accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(peer.valid());

  EXPECT_TRUE(client.write(""));
  const std::string text = "trace h\xc3\xa9 \xe4\xb8\xad \xff\x80 end\x01";
  ASSERT_TRUE(client.write(text));
  std::string got;
  while (got.size() < text.size()) {
    char buf[256];
    ssize_t n = ::read(peer.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, text);

  peer.reset();
  server.reset();
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) failed = !client.write(std::string(4096, 'x'));
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace agent
