// The report client of mode "cli": XML-RPC documents, and RpcClient against
// a real mutual-TLS test server (certificates made for each test process)
// and against a collection socket.
#include "rpc_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils_fd.h"

// Tests the XML-RPC helpers (xmlrpc_parse_response, xmlrpc_request) and RpcClient in both of its
// modes. With OMPI_COMM_WORLD_LOCAL_RANK "0" it posts over mutual TLS to a Python test server;
// with "1" it writes to a Unix socket. RpcClientTls builds two PKIs once per process with shell
// scripts. Before each test it lays out a fresh root holding the client credentials, the password
// library and a link to the transport module. start_server launches the server on port 0, polls
// its port file, and leaves a JSON-lines record file that records() reads back. Tests that need
// other credentials change files in the root after lay_out_root and before building the client,
// because RpcClient does its TLS and module setup when it is constructed.
extern char** environ;

namespace fs = std::filesystem;

namespace agent {
namespace {

// ------------------------------------------------------------- XML-RPC

// A one-value methodResponse laid out the way the server writes it.
std::string response_with(const std::string& value) {
  // The fixed prefix "<?xml version='1.0'?>\n" is 22 characters, which is why the entity documents
  // below cut it with substr(22) and put a DOCTYPE in its place.
  return "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value>" + value +
         "</value>\n</param>\n</params>\n</methodResponse>\n";
}

// A fault with code 1 and string "test fault", which the parser must report as "fault 1: test
// fault".
const char* const kFault =
    "<?xml version='1.0'?>\n<methodResponse>\n<fault>\n<value><struct>\n"
    "<member>\n<name>faultCode</name>\n<value><int>1</int></value>\n</member>\n"
    "<member>\n<name>faultString</name>\n<value><string>test fault</string></value>\n"
    "</member>\n</struct></value>\n</fault>\n</methodResponse>\n";

// error_part is matched as a substring of the parser's error text. It is "" for parsed cases,
// where the error must come back empty.
struct TruthCase {
  const char* name;
  std::string document;
  bool parsed;
  bool truth;
  const char* error_part;  // expected in the error when not parsed
};

// Zero numbers (including "-000"), empty strings, bare empty text, nil and empty arrays or structs
// are false. Any other value is true. Faults, unknown types, a boolean other than 0 or 1,
// malformed or truncated XML and documents with a DOCTYPE all fail to parse.
TEST(XmlRpcResponse, TruthOfTheResultValue) {
  // The document declares a harmless internal entity; it must be refused like the external one,
  // with an error naming the document type.
  const std::string entity_doc =
      "<?xml version='1.0'?>\n<!DOCTYPE methodResponse [<!ENTITY one \"1\">]>\n" +
      response_with("<boolean>&one;</boolean>").substr(22);
  const std::string external_doc =
      "<?xml version='1.0'?>\n<!DOCTYPE methodResponse [<!ENTITY e SYSTEM "
      "\"file:///etc/hostname\">]>\n" +
      response_with("<string>&e;</string>").substr(22);
  // The truncated case keeps 60 characters, which ends inside the document, so the XML itself is
  // malformed.
  const TruthCase cases[] = {
      {"boolean 1", response_with("<boolean>1</boolean>"), true, true, ""},
      {"boolean 0", response_with("<boolean>0</boolean>"), true, false, ""},
      {"int", response_with("<int>7</int>"), true, true, ""},
      {"int zero", response_with("<int>0</int>"), true, false, ""},
      {"i4 negative", response_with("<i4>-3</i4>"), true, true, ""},
      {"i8 zero", response_with("<i8>-000</i8>"), true, false, ""},
      {"double", response_with("<double>0.5</double>"), true, true, ""},
      {"double zero", response_with("<double>0.0</double>"), true, false, ""},
      {"string", response_with("<string>ok</string>"), true, true, ""},
      {"empty string", response_with("<string></string>"), true, false, ""},
      {"bare text", response_with("ok"), true, true, ""},
      {"bare empty", response_with(""), true, false, ""},
      {"nil", response_with("<nil/>"), true, false, ""},
      {"array", response_with("<array><data><value><int>0</int></value></data></array>"), true,
       true, ""},
      {"empty array", response_with("<array><data></data></array>"), true, false, ""},
      {"struct",
       response_with("<struct><member><name>a</name><value>x</value></member></struct>"), true,
       true, ""},
      {"empty struct", response_with("<struct></struct>"), true, false, ""},
      {"fault", kFault, false, false, "fault 1: test fault"},
      {"bad boolean", response_with("<boolean>2</boolean>"), false, false, "bad boolean"},
      {"unknown type", response_with("<float>1</float>"), false, false, "unknown value type"},
      {"not XML", "HTTP/1.1 200 OK", false, false, "malformed"},
      {"truncated", response_with("<boolean>1</boolean>").substr(0, 60), false, false,
       "malformed"},
      {"a call, not a response",
       "<methodCall><methodName>x</methodName><params/></methodCall>", false, false,
       "methodResponse"},
      {"no value", "<methodResponse><params></params></methodResponse>", false, false,
       "one param"},
      {"internal entity", entity_doc, false, false, "document type"},
      {"external entity", external_doc, false, false, "document type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs start with values the parser must overwrite: truth starts opposite to the
    // expected result, and error starts as "stale". On success error must be cleared to "", and on
    // failure truth must be false.
    bool truth = !c.truth;  // must be overwritten
    std::string error = "stale";
    EXPECT_EQ(xmlrpc_parse_response(c.document, &truth, &error), c.parsed);
    EXPECT_EQ(truth, c.truth);
    if (c.parsed)
      EXPECT_EQ(error, "");
    else
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

TEST(XmlRpcRequest, IsAMethodCallWithTwoEscapedStrings) {
  const std::string p1 = "rank_info";
  // The second parameter holds every character XML treats specially, plus "]]>".
  const std::string p2 = R"({"msg": "a<b && c>d ]]> 'q' \"x\"", "n": 1})";
  const std::string text = xmlrpc_request("corvel", p1, p2);

  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
  // Neither the raw "a<b" nor "]]>" may appear in the text. Escaping is therefore required, and a
  // CDATA section, which "]]>" would end, is ruled out.
  EXPECT_EQ(text.find("a<b"), std::string::npos) << text;
  EXPECT_EQ(text.find("]]>"), std::string::npos) << text;

  // The unique_ptr frees the document with xmlFreeDoc. XML_PARSE_NONET stops libxml2 from fetching
  // anything over the network.
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET),
      xmlFreeDoc);
  ASSERT_TRUE(doc);
  // Collects only element children, skipping the whitespace text nodes between elements.
  auto elements = [](xmlNode* n) {
    std::vector<xmlNode*> out;
    for (xmlNode* c = n->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) out.push_back(c);
    return out;
  };
  auto name = [](xmlNode* n) { return std::string(reinterpret_cast<const char*>(n->name)); };
  // xmlNodeGetContent returns a decoded copy that must be freed with xmlFree. Because the content
  // is decoded, equality with p1 and p2 proves the escaping round-trips.
  auto content = [](xmlNode* n) {
    xmlChar* c = xmlNodeGetContent(n);
    std::string s(reinterpret_cast<const char*>(c));
    xmlFree(c);
    return s;
  };
  xmlNode* root = xmlDocGetRootElement(doc.get());
  ASSERT_EQ(name(root), "methodCall");
  auto top = elements(root);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(name(top[0]), "methodName");
  EXPECT_EQ(content(top[0]), "corvel");
  ASSERT_EQ(name(top[1]), "params");
  auto params = elements(top[1]);
  ASSERT_EQ(params.size(), 2u);
  const std::string expected[] = {p1, p2};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(name(params[i]), "param");
    auto value = elements(params[i]);
    ASSERT_EQ(value.size(), 1u);
    ASSERT_EQ(name(value[0]), "value");
    auto str = elements(value[0]);
    ASSERT_EQ(str.size(), 1u);
    EXPECT_EQ(name(str[0]), "string");
    EXPECT_EQ(content(str[0]), expected[i]);
  }
}

// ------------------------------------------------- processes and files

// Starts argv[0] with its output discarded; returns the pid or -1.
pid_t spawn(const std::vector<std::string>& args) {
  // The argv entries point into args' strings and stay valid only while args is alive, which
  // covers the spawn call.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdout goes to /dev/null; stderr stays with the test process.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn takes argv[0] as a path with no PATH search, and passes this process's environ so
  // children inherit the variables the tests set.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno, so any nonzero rc becomes -1.
  return rc == 0 ? pid : -1;
}

int run(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal and a failed spawn both give -1, so callers that compare with 0
  // count them as failures.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string make_temp_dir() {
  char tmpl[] = "/tmp/agent_rpc_XXXXXX";
  // mkdtemp fills in the X's of tmpl in place and returns null on failure, which gives "" here.
  if (!::mkdtemp(tmpl)) return "";
  // fs::canonical gives the absolute path with any symbolic links in it resolved.
  return fs::canonical(tmpl).string();
}

// A file that does not exist reads as "", which start_server relies on while it polls for the port
// file.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  // The temporary stream truncates the file and writes every byte of text, embedded zero bytes
  // included.
  std::ofstream(path, std::ios::trunc) << text;
}

// ------------------------------------------------------- TLS end to end

// Per test: an agent root laid out as the agent finds it,
//   <root>/velkor/{debugger_client.pem, client.key, debugger_ca.pem,
//                  client_passwd/key_password}
//   <root>/libnuvark_crypto.so
//   <root>/librpc_transport.so, a link to the staged transport module
// and at most one test server. Certificates come from two independent
// test PKIs made once per process ("pki" is the one the root trusts, with
// the certificates of the trust cases added).
class RpcClientTls : public testing::Test {
 protected:
  // Runs once for the whole suite. Everything afterwards depends on pki_dir_/pki, with the trust/
  // certificates added by the second script.
  static void SetUpTestSuite() {
    pki_dir_ = make_temp_dir();
    ASSERT_FALSE(pki_dir_.empty());
    ASSERT_TRUE(make_pki("pki"));
    ASSERT_EQ(run({"/bin/bash", std::string(AGENT_SOURCE_DIR) + "/standins/pki/add_trust_cases.sh",
                   pki_dir_ + "/pki"}),
              0);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(pki_dir_, ec);
  }

  void SetUp() override {
    root_ = make_temp_dir();
    ASSERT_FALSE(root_.empty());
    lay_out_root();
    ::setenv("OMPI_COMM_WORLD_LOCAL_RANK", "0", 1);
    ::setenv("OMPI_COMM_WORLD_RANK", "5", 1);
    RpcClient::set_timeouts_for_test(10, 30);
  }

  // (Re)creates the velkor directory and the password library in root_.
  void lay_out_root() {
    // Overwriting lets a test call this again to undo the files an earlier case replaced.
    const auto overwrite = fs::copy_options::overwrite_existing;
    fs::create_directories(velkor("client_passwd"));
    // The password directory is limited to its owner, and the password file below to owner read
    // and write.
    fs::permissions(velkor("client_passwd"), fs::perms::owner_all);
    // client_plain.key is copied too: set_key_password re-encrypts from it, and one setup case
    // uses it as the key.
    for (const char* f : {"debugger_client.pem", "client.key", "debugger_ca.pem",
                          "client_plain.key", "client_passwd/key_password"})
      fs::copy_file(pki("velkor/") + f, velkor(f), overwrite);
    fs::permissions(velkor("client_passwd/key_password"),
                    fs::perms::owner_read | fs::perms::owner_write);
    fs::copy_file(std::string(AGENT_STAGE_DIR) + "/libnuvark_crypto.so",
                  root_ + "/libnuvark_crypto.so", overwrite);
    // A link, as installations lay it out: the module stays loaded once
    // loaded, and a file written over in place would change under it.
    const std::string module = root_ + "/" + RPC_TRANSPORT_FILE;
    // The link is made only once per root. A second lay_out_root in the same test keeps it, where
    // create_symlink would throw on an existing path.
    if (!fs::is_symlink(module))
      fs::create_symlink(std::string(AGENT_STAGE_DIR) + "/" + RPC_TRANSPORT_FILE, module);
  }

  void TearDown() override {
    stop_server();
    // Restores the defaults from SetUp, since StalledServerGivesUpAtTheTimeLimit lowers them.
    RpcClient::set_timeouts_for_test(10, 30);
    ::unsetenv("OMPI_COMM_WORLD_LOCAL_RANK");
    ::unsetenv("OMPI_COMM_WORLD_RANK");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::string pki(const std::string& rel) { return pki_dir_ + "/pki/" + rel; }
  // The second PKI is made on first use.
  static std::string other(const std::string& rel) {
    // A function-local static, so the second PKI is made at most once per process, on first call.
    // A failure stays recorded and is reported at every later call. It relies on pki_dir_ already
    // being set by SetUpTestSuite.
    static const bool made = make_pki("other");
    EXPECT_TRUE(made);
    return pki_dir_ + "/other/" + rel;
  }
  static bool make_pki(const std::string& name) {
    return run({"/bin/bash", std::string(AGENT_SOURCE_DIR) + "/standins/pki/make_pki.sh",
                pki_dir_ + "/" + name}) == 0;
  }
  std::string velkor(const std::string& rel) const { return root_ + "/velkor/" + rel; }

  // Starts the test server with `cert`/`key` (default: the right ones);
  // returns its port as text, "" when it did not come up.
  std::string start_server(const std::vector<std::string>& extra,
                           const std::string& cert = pki("server/server.pem"),
                           const std::string& key = pki("server/server.key")) {
    // "--port 0" lets the server choose a free port, which it writes to the port file. "--record"
    // names the file records() reads.
    std::vector<std::string> args = {
        "/usr/bin/python3", std::string(AGENT_SOURCE_DIR) + "/standins/corvel_server/corvel_server.py",
        "--cert", cert, "--key", key, "--ca", pki("ca/ca.pem"),
        "--record", root_ + "/record.jsonl", "--port", "0", "--port-file", root_ + "/port"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::error_code ec;
    // Removes the files of any earlier server, so polling cannot read its port and records()
    // cannot read its records.
    fs::remove(root_ + "/record.jsonl", ec);
    fs::remove(root_ + "/port", ec);
    server_ = spawn(args);
    if (server_ < 0) return "";
    // Polls for up to 200 × 50 ms = 10 s. The port counts only once its trailing newline has been
    // written, so a half-written file is not taken. A server that has already exited ends the wait
    // at once with "".
    for (int i = 0; i < 200; ++i) {
      std::string port = read_file(root_ + "/port");
      if (!port.empty() && port.back() == '\n') return port.substr(0, port.size() - 1);
      int status;
      if (::waitpid(server_, &status, WNOHANG) == server_) {
        server_ = -1;
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  void stop_server() {
    // server_ is -1 when no server is running. Excluding 0 as well keeps kill from signalling the
    // whole process group.
    if (server_ <= 0) return;
    ::kill(server_, SIGTERM);
    int status;
    // Waits up to 100 × 50 ms = 5 s for SIGTERM to work, then falls back to SIGKILL and a blocking
    // wait.
    for (int i = 0; i < 100 && ::waitpid(server_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(server_, &status, WNOHANG) == 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, &status, 0);
    }
    server_ = -1;
  }

  // Re-encrypts the client key with `password` (every byte of it) and
  // stores that password where the password library finds it.
  bool set_key_password(const std::string& password) {
    // Reads the unencrypted key through an OpenSSL BIO. Both unique_ptrs release their objects
    // with the matching free functions.
    std::unique_ptr<BIO, int (*)(BIO*)> in(BIO_new_file(velkor("client_plain.key").c_str(), "r"),
                                           BIO_free);
    if (!in) return false;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<BIO, int (*)(BIO*)> out(BIO_new_file(velkor("client.key").c_str(), "w"),
                                            BIO_free);
    // The length is passed explicitly, so every byte of password, zeros included, becomes the
    // PKCS#8 passphrase under AES-256-CBC.
    if (!key || !out ||
        PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), password.data(),
                                      static_cast<int>(password.size()), nullptr, nullptr) != 1)
      return false;
    write_file(velkor("client_passwd/key_password"), password);
    return true;
  }

  // The server's records of `kind` ("" for all), in order.
  std::vector<Json> records(const std::string& kind = "rpc") const {
    // Each line of the record file is one JSON object. The default kind "rpc" selects completed
    // calls, while "" also returns records such as "tls_error" or "refused".
    std::vector<Json> out;
    std::istringstream lines(read_file(root_ + "/record.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      Json record = Json::parse(line);
      if (kind.empty() || record["kind"] == kind) out.push_back(record);
    }
    return out;
  }

  std::unique_ptr<RpcClient> client(const std::string& port) {
    // The arguments are host, port, the socket path for other local ranks, the task name "job1"
    // (seen in the payloads), and the credentials directory.
    return std::make_unique<RpcClient>("127.0.0.1", port, root_ + "/agent.sock", "job1",
                                       root_ + "/velkor");
  }

  // inline static: a single PKI directory shared by every test in the suite.
  inline static std::string pki_dir_;
  std::string root_;
  pid_t server_ = -1;
};

// Only the "true" answer makes update_rank_info return true. A false value, a fault and an HTTP
// 500 all give false, yet the call is recorded each time.
TEST_F(RpcClientTls, DeliversRankInfoAndReturnsTheServersAnswer) {
  const struct {
    const char* answer;
    bool result;
  } cases[] = {{"true", true}, {"false", false}, {"fault", false}, {"http500", false}};
  // The raw JSON keeps this key order. Its port 4711 comes from the first argument and its rank 5
  // from OMPI_COMM_WORLD_RANK set in SetUp. msg keeps <, & and the quotes as JSON escapes inside
  // the XML.
  const std::string expected = "{\"task_name\": \"job1\", \"rank_info_list\": [{\"port\": 4711, "
                               "\"rank\": 5, \"pid\": " + std::to_string(::getpid()) +
                               ", \"status\": 1, \"msg\": \"<ok> & \\\"fine\\\"\"}]}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string port = start_server({"--answer", c.answer});
    ASSERT_NE(port, "");
    auto rpc = client(port);
    EXPECT_EQ(rpc->update_rank_info(Json(4711), "<ok> & \"fine\""), c.result);
    auto got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["method"], "corvel");
    EXPECT_EQ(got[0]["func"], "rank_info");
    EXPECT_EQ(got[0]["raw"], expected);
    EXPECT_EQ(got[0]["path"], "/RPC2");
    EXPECT_EQ(got[0]["content_type"], "text/xml");
    // The peer's CN shows that the client certificate was presented in the handshake.
    EXPECT_EQ(got[0]["peer_cert_subject"]["CN"], "debugger client");
    EXPECT_FALSE(got[0].contains("error")) << got[0].dump();
    // Stopping the server in each case makes the next start_server begin with a new port and an
    // empty record file.
    stop_server();
  }
}

TEST_F(RpcClientTls, EachPostUsesItsOwnConnection) {
  std::string port = start_server({});
  ASSERT_NE(port, "");
  auto rpc = client(port);
  EXPECT_TRUE(rpc->update_group_info());
  // Several threads post at once.
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after every join.
  bool results[4] = {};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { results[i] = rpc->update_deadlock_info(Json{{"x", i}}); });
  for (auto& t : threads) t.join();
  for (bool r : results) EXPECT_TRUE(r);

  auto got = records();
  // One group_info post plus four deadlock posts make 5 records, and 5 distinct conn_id values
  // show that no connection was shared.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]["func"], "group_info");
  // With no arguments, update_group_info sends an empty string as group_info_list.
  EXPECT_EQ(got[0]["raw"], "{\"task_name\": \"job1\", \"group_info_list\": \"\"}");
  std::set<std::string> raws;
  std::set<int> connections;
  for (const auto& r : got) {
    connections.insert(r["conn_id"].get<int>());
    if (r["func"] == "deadlock") raws.insert(r["raw"].get<std::string>());
  }
  EXPECT_EQ(connections.size(), 5u);
  // Compared as a set, since the threads may post in any order.
  EXPECT_EQ(raws, (std::set<std::string>{"{\"x\": 0}", "{\"x\": 1}", "{\"x\": 2}", "{\"x\": 3}"}));
}

// A post after the first resumes the TLS session on its own fresh
// connection, still showing the client certificate; a server that no longer
// knows the session (restarted) gets a full handshake and the post.
TEST_F(RpcClientTls, LaterPostsResumeTheTlsSessionOnFreshConnections) {
  std::string port = start_server({});
  ASSERT_NE(port, "");
  auto rpc = client(port);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first server" : "restarted server");
    if (round == 1) {
      stop_server();
      // The server restarts on the same port, so the client dials the same address. The new server
      // does not know the old session, so its first post again shows session_reused false and the
      // two after it show true.
      ASSERT_EQ(start_server({"--port", port}), port);
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rpc->update_deadlock_info(Json{{"x", i}}));
    auto got = records();
    ASSERT_EQ(got.size(), 3u);
    std::set<int> connections;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]["session_reused"].get<bool>(), i > 0) << i;
      EXPECT_EQ(got[i]["peer_cert_subject"]["CN"], "debugger client");
      connections.insert(got[i]["conn_id"].get<int>());
    }
    EXPECT_EQ(connections.size(), 3u);
  }
}

// Every CA of debugger_ca.pem is trusted, and the intermediates that follow
// the client certificate in debugger_client.pem are sent with it (the
// server trusts only the root).
TEST_F(RpcClientTls, TrustsEveryCaAndSendsTheClientChain) {
  const struct {
    const char* name;
    const char* file;  // velkor file replaced
    std::string with;
  } cases[] = {
      {"CA bundle in rotation: retired CA first, the server's CA second", "debugger_ca.pem",
       pki("trust/rotated_ca.pem")},
      {"client certificate issued by an intermediate", "debugger_client.pem",
       pki("trust/chain_client.pem")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the files the previous case replaced before this case replaces its own.
    lay_out_root();
    fs::copy_file(c.with, velkor(c.file), fs::copy_options::overwrite_existing);
    std::string port = start_server({});
    ASSERT_NE(port, "");
    auto rpc = client(port);
    EXPECT_TRUE(rpc->update_rank_info(Json(1), "x"));
    auto got = records();
    // On failure prints every record, including TLS errors, to show what the server saw.
    EXPECT_EQ(got.size(), 1u) << Json(records("")).dump();
    if (!got.empty()) {
      EXPECT_EQ(got[0]["peer_cert_subject"]["CN"], "debugger client");
    }
    stop_server();
  }
}

// The client trusts exactly its CA (besides the system's) and checks that
// the server's certificate names the address it dialled among its subject
// alternative names.
TEST_F(RpcClientTls, RefusesServersItCannotVerify) {
  // Each case must make update_rank_info return false. server_sees is the one record kind the
  // server must log for the attempt: "tls_error" when the handshake fails, or "refused" when the
  // server closes the connection first.
  const struct {
    const char* name;
    std::string cert, key;
    std::vector<std::string> extra;
    std::string velkor_ca;  // replaces debugger_ca.pem when set
    const char* server_sees;  // the record the server makes of the attempt
  } cases[] = {
      // The address is checked in the handshake, which the client breaks off.
      {"certificate for another address", pki("server/wrongip.pem"), pki("server/wrongip.key"),
       {}, "", "tls_error"},
      {"address only in the common name", pki("trust/cn_only.pem"), pki("trust/cn_only.key"),
       {}, "", "tls_error"},
      {"certificate of an unknown CA", other("server/server.pem"), other("server/server.key"),
       {}, "", "tls_error"},
      {"client trusts another CA", pki("server/server.pem"), pki("server/server.key"), {},
       other("ca/ca.pem"), "tls_error"},
      {"connection closed before TLS", pki("server/server.pem"), pki("server/server.key"),
       {"--refuse-handshake"}, "", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lay_out_root();
    if (!c.velkor_ca.empty())
      fs::copy_file(c.velkor_ca, velkor("debugger_ca.pem"), fs::copy_options::overwrite_existing);
    std::string port = start_server(c.extra, c.cert, c.key);
    ASSERT_NE(port, "");
    auto rpc = client(port);
    EXPECT_FALSE(rpc->update_rank_info(Json(1), "x"));
    auto seen = records("");
    // The server may write its record only after the client has given up, so this polls for up to
    // 40 × 50 ms = 2 s.
    for (int i = 0; i < 40 && seen.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seen = records("");
    }
    // Stops the server before checking, so a failed assertion cannot leave it running into the
    // next case.
    stop_server();
    EXPECT_EQ(seen.size(), 1u) << Json(seen).dump();
    if (!seen.empty()) {
      EXPECT_EQ(seen[0]["kind"], c.server_sees) << seen[0].dump();
    }
  }
}

TEST_F(RpcClientTls, StalledServerGivesUpAtTheTimeLimit) {
  // The server holds its answer far longer than the client's limit; the
  // limit leaves room for a slow handshake on a loaded machine.
  std::string port = start_server({"--stall", "60"});
  ASSERT_NE(port, "");
  // Lowers the client's limits for this test only. TearDown puts back (10, 30).
  RpcClient::set_timeouts_for_test(10, 4);
  auto rpc = client(port);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rpc->update_rank_info(Json(1), "x"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The server recorded the call before stalling, so the post arrived even though no answer came.
  EXPECT_EQ(records().size(), 1u);  // it was delivered, the answer never came
}

TEST_F(RpcClientTls, SetupFailuresNameTheFile) {
  const std::string key = velkor("client.key");
  // Each case changes the root in one way, then builds a client. An empty expected_file means
  // construction must succeed; otherwise TlsSetupError must name that file followed by ":" and
  // contain reason. Without the password library the encrypted key fails, while the plain key
  // builds. The zero-byte password is 5 + 59 = 64 bytes.
  const struct {
    const char* name;
    std::string remove;           // file removed
    std::string replace, with;    // file overwritten with text
    std::string plain_key;        // client.key replaced by the unencrypted key
    std::string password;         // client.key re-encrypted with this password
    std::string expected_file;    // "" when the client must build
    const char* reason;           // part of the message ("" for any)
  } cases[] = {
      {"missing key", key, "", "", "", "", key, "No such file or directory"},
      {"missing certificate", velkor("debugger_client.pem"), "", "", "", "",
       velkor("debugger_client.pem"), "No such file or directory"},
      {"CA file not a certificate", "", velkor("debugger_ca.pem"), "garbage\n", "", "",
       velkor("debugger_ca.pem"), "no start line"},
      {"wrong password", "", velkor("client_passwd/key_password"), std::string(64, 'x'), "", "",
       key, "bad decrypt"},
      {"no password library", root_ + "/libnuvark_crypto.so", "", "", "", "", key, ""},
      {"no password library, plain key", root_ + "/libnuvark_crypto.so", "", "", "yes", "", "",
       ""},
      // The password is all 64 bytes, not a C string.
      {"password with zero bytes", "", "", "", "", std::string("ab\0cd", 5) + std::string(59, '\0'),
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lay_out_root();
    if (!c.remove.empty()) {
      // ASSERT rather than ignore: removing a file that is not there would leave the case testing
      // nothing.
      ASSERT_TRUE(fs::remove(c.remove));
    }
    if (!c.replace.empty()) write_file(c.replace, c.with);
    if (!c.plain_key.empty())
      fs::copy_file(velkor("client_plain.key"), key, fs::copy_options::overwrite_existing);
    if (!c.password.empty()) {
      ASSERT_TRUE(set_key_password(c.password));
    }
    // Port "1" has no server behind it. All setup happens in the constructor, so each case passes
    // or throws without any connection being made.
    try {
      auto rpc = client("1");
      EXPECT_EQ(c.expected_file, "") << "built without error";
    } catch (const TlsSetupError& e) {
      const std::string what = e.what();
      EXPECT_NE(c.expected_file, "") << what;
      EXPECT_NE(what.find(c.expected_file + ":"), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
}

// The local master cannot go on without the transport module; the error
// names the module.
TEST_F(RpcClientTls, ModuleThatCannotLoadIsNamed) {
  // Each case replaces the module link, either with nothing or with a library that lacks the entry
  // point. Construction must then throw a std::runtime_error that names the module path, not a
  // TlsSetupError.
  const std::string module = root_ + "/" + RPC_TRANSPORT_FILE;
  const struct {
    const char* name;
    std::string link_to;  // "" for no module at all
    const char* reason;
  } cases[] = {
      {"no module", "", "Failed to load the RPC transport module "},
      {"a library without the entry point", std::string(AGENT_STAGE_DIR) + "/libnuvark_crypto.so",
       "lacks agent_rpc_transport_v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself; the staged module it points to stays in place.
    fs::remove(module);
    if (!c.link_to.empty()) fs::create_symlink(c.link_to, module);
    // TlsSetupError is caught before std::runtime_error, so that a TLS error which is also a
    // runtime_error counts as a failure rather than a pass.
    try {
      auto rpc = client("1");
      ADD_FAILURE() << "built without the module";
    } catch (const TlsSetupError& e) {
      ADD_FAILURE() << "taken for a TLS error: " << e.what();
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(module), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
}

// --------------------------------------------------- other ranks: socket

TEST(RpcClientOtherRank, WaitsForTheSocketAndWritesOnlyTheJsonText) {
  const std::string dir = make_temp_dir();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/agent.sock";
  ::setenv("OMPI_COMM_WORLD_LOCAL_RANK", "1", 1);

  // The socket appears only after the client started trying.
  Fd listener;
  // The listener appears 300 ms after this thread starts, while the client is being constructed.
  // It is assigned on this thread and read only after join.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // snprintf cuts the path to fit sun_path and always ends it with a zero byte.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd.get(), 4) == 0)
      listener = std::move(fd);
  });
  // Local rank 1 and a credentials directory that does not exist: this mode needs no TLS files.
  auto rpc = std::make_unique<RpcClient>("127.0.0.1", "1", path, "job1", dir + "/no-velkor");
  late.join();
  ASSERT_TRUE(listener.valid());
  EXPECT_TRUE(rpc->update_deadlock_info(Json{{"a", "x/y"}, {"b", nullptr}}));
  // Closing the client's end makes the read loop below stop at end of file. The connection waits
  // in the listen backlog, so it can still be accepted afterwards with its data.
  rpc.reset();  // closes the connection: the reader sees the end

  Fd conn(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(conn.valid());
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(conn.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  // Only the compact JSON text arrives, with no XML-RPC envelope and no trailing newline.
  EXPECT_EQ(got, "{\"a\": \"x/y\", \"b\": null}");

  ::unsetenv("OMPI_COMM_WORLD_LOCAL_RANK");
  // Cleanup errors are ignored through ec.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace agent
