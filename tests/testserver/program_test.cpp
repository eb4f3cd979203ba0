// The vesperon-testserver program and a service started with a seed folder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "testserver/support/service_fixture.h"

namespace vesperon::testserver::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(ProgramTest, PrintsWhereItListensServesAndStopsOnSigterm) {
  TempDir dir;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string data = (dir.path / "data").string();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's stdout goes into the pipe, and the original descriptors are closed so that only
    // stdout holds the write end.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    // Port 0 lets the system pick a free port, which the program reports in its first output line.
    execl(VESPERON_TESTSERVER_BIN, VESPERON_TESTSERVER_BIN, "--data", data.c_str(), "--port", "0", "--email",
          "demo@example.com", "--password", "demo password", nullptr);
    // Reached only if execl fails, so the child never runs on into the rest of the test body.
    _exit(127);
  }
  // The parent closes its write end so that fgets ends at end of file if the child exits before
  // printing.
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char line[256] = {};
  const bool got_line = fgets(line, sizeof(line), lines) != nullptr;
  fclose(lines);
  ASSERT_TRUE(got_line);
  const std::string text = line;
  const std::string prefix = "listening on http://127.0.0.1:";
  // rfind from position 0 is a starts-with check, and the line read is shown on failure.
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  // stoi reads the digits after the prefix and stops at the trailing newline.
  const int port = std::stoi(text.substr(prefix.size()));

  httplib::Client client("127.0.0.1", port);
  const auto login = client.Post(
      "/api/desktop.php",
      json{{"action", "login"}, {"device", "PC"}, {"email", "demo@example.com"}, {"password", "demo password"}}.dump(),
      "application/json");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200) << login->body;

  // SIGTERM must end the program with a normal exit of status 0, not a death by the signal.
  ASSERT_EQ(kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProgramTest, RefusesToStartWithoutADataFolder) {
  // Without --data the program must exit non-zero, and its complaint on stderr is discarded.
  const std::string command = std::string(VESPERON_TESTSERVER_BIN) + " --port 0 2>/dev/null";
  EXPECT_NE(std::system(command.c_str()), 0);
}

TEST(SeedTest, ImportsTheSeedOnceAndSkipsLinks) {
  TempDir dir;
  const auto seed = dir.path / "seed";
  fs::create_directories(seed / "Docs" / "Deep");
  std::ofstream(seed / "Docs" / "a.txt") << "alpha";
  std::ofstream(seed / "Docs" / "Deep" / "b.txt") << "beta";
  // The link points outside the seed and must not appear among the imported nodes.
  fs::create_symlink("/etc/hostname", seed / "link.txt");

  // The second run reopens the same data folder, so getting the same four paths shows the seed is
  // not imported twice.
  for (int run = 0; run < 2; ++run) {
    ServiceConfig config;
    config.data_dir = dir.path / "data";
    config.seed_dir = seed;
    Service service(config);
    ASSERT_TRUE(service.start().ok());
    const auto nodes = service.control("nodes").value()["nodes"];
    std::vector<std::string> paths;
    for (const auto& n : nodes) paths.push_back(n["path"]);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"Docs", "Docs/Deep", "Docs/Deep/b.txt", "Docs/a.txt"})) << run;
    EXPECT_EQ(service.node_at("Docs/a.txt").value().size, 5u);
  }
}

}  // namespace
}  // namespace vesperon::testserver::testing
