// asset-test-server as page tests use it: started on a free loopback port, stopped by its pid.
#include <httplib.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this; it is handed to posix_spawn so that the child
// gets the same environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the server as a child process with its standard output on a pipe. The constructor waits for
// the first line or the end of output, so afterwards either the port is known or first_line() is
// empty. The destructor stops a child that is still running.
class TestServer {
 public:
  explicit TestServer(std::vector<std::string> args) {
    args.insert(args.begin(), VEXAMORA_ASSET_TEST_SERVER);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // null added after them ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The pid is unspecified after a failed spawn, so it is set back to the value that stop()
    // takes as not running.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end, or the read below would never see the end of output
    // when the child exits without a word.
    close(out[1]);
    // The first line says where it listens; EOF instead means it failed to start.
    if (FILE* f = fdopen(out[0], "r")) {
      char line[128] = {};
      if (std::fgets(line, sizeof line, f)) first_line_ = line;
      std::fclose(f);
    } else {
      close(out[0]);
    }
  }
  ~TestServer() { stop(); }

  // Asks the server to stop and answers its exit status (-1 if it was not running).
  int stop() {
    // Guards kill(), where 0 means the caller's own process group and -1 nearly every process it
    // may signal.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    // Collects the child so that no zombie is left. Clearing pid_ afterwards makes the
    // destructor's call harmless after an explicit stop().
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // Death by the signal itself gives 128 + 15 = 143, so it cannot pass for a clean exit with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& first_line() const { return first_line_; }
  int port() const {
    const auto colon = first_line_.rfind(':');
    return colon == std::string::npos ? 0 : std::stoi(first_line_.substr(colon + 1));
  }

 private:
  pid_t pid_ = -1;
  std::string first_line_;
};

TEST(AssetTestServer, ServesTheBuiltInTableWithPolicy) {
  // Port 0 lets the system choose a free port, so tests can run side by side.
  TestServer server({"--port", "0"});
  ASSERT_TRUE(server.first_line().starts_with("listening on http://127.0.0.1:"))
      << server.first_line();
  httplib::Client client("127.0.0.1", server.port());

  auto page = client.Get("/login");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  const std::string csp = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self' 'nonce-"), std::string::npos) << csp;
  const auto at = page->body.find("nonce=\"");
  ASSERT_NE(at, std::string::npos);
  // Skips the 7 characters of nonce=" and takes what stands before the closing quote. The header
  // must name this same nonce, or the browser would refuse the script.
  const std::string nonce = page->body.substr(at + 7, page->body.find('"', at + 7) - at - 7);
  EXPECT_NE(csp.find("'nonce-" + nonce + "'"), std::string::npos);
  EXPECT_EQ(page->body.find("__VEXAMORA_"), std::string::npos);

  // The table is whichever pages the build embedded: follow the page to its script.
  const auto src = page->body.find(" src=\"");
  ASSERT_NE(src, std::string::npos);
  const std::string script_path =
      page->body.substr(src + 6, page->body.find('"', src + 6) - src - 6);
  auto script = client.Get(script_path);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript");
  EXPECT_FALSE(script->has_header("Content-Security-Policy"));

  auto escaped = client.Get("/text%2Dassistant/icon.html");
  ASSERT_TRUE(escaped);
  EXPECT_NE(escaped->body.find("id=\"icon\""), std::string::npos);

  EXPECT_EQ(server.stop(), 0) << "the server should stop cleanly when asked";
}

TEST(AssetTestServer, ServesAFolderAndAnswersNotFound) {
  // The process id keeps test runs at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("asset-server-" + std::to_string(getpid()));
  fs::create_directories(dir / "sub");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server starts.
  std::ofstream(dir / "sub" / "page.html") << "<script>1</script>";
  {
    // The inner scope ends the server before its folder is removed.
    TestServer server({"--port", "0", "--assets", dir.string()});
    ASSERT_TRUE(server.first_line().starts_with("listening on")) << server.first_line();
    httplib::Client client("127.0.0.1", server.port());

    auto page = client.Get("/sub/page");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<script>1</script>");
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("'sha256-"),
              std::string::npos);

    auto missing = client.Get("/missing%20page?x=1");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // The message shows the path without its query and with "%20" decoded.
    EXPECT_EQ(missing->body, "asset not found: /missing page");
  }
  fs::remove_all(dir);
}

TEST(AssetTestServer, RefusesAFolderThatIsNotThere) {
  TestServer server({"--port", "0", "--assets", "/nonexistent/pages"});
  // A server that cannot start prints nothing on standard output, so the end of the pipe leaves
  // the line empty.
  EXPECT_EQ(server.first_line(), "");
}

}  // namespace
