#include "app/uninstall_command.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/support/fake_app.h"
#include "app/support/service_home.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "support/rerun_in_child.h"
#include "support/scoped_env.h"
#include "support/unprivileged.h"
#include "sync/run_flags.h"
#include "sync/support/wait_until.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A signed-in computer: the application folder with its token, database and thumbnails, a sync
// folder with files, and a folder outside the home that links may point at.
class UninstallTest : public ::testing::Test {
 public:
  UninstallTest() {
    reset_status();
    QUIT_REQUESTED.exchange(false);
    token_ = env_.sign_in();
    write(app_folder_path() / "sync.db", "db");
    write(app_folder_path() / "thumbs" / "a.png", "png");
    write(sync_path() / "Docs" / "report.txt", "report");
    write(sync_path() / "top.txt", "top");
    write(outside() / "keep.txt", "keep");
  }
  ~UninstallTest() override {
    QUIT_REQUESTED.exchange(false);
    UNINSTALL_STARTED.exchange(false);
    reset_status();
  }

  fs::path home() { return env_.home().home(); }
  fs::path app_folder_path() { return env_.home().app_folder(); }
  fs::path sync_path() { return env_.home().sync_folder(); }
  fs::path outside() { return env_.home().root() / "outside"; }

  std::optional<CommandReply> uninstall(bool delete_files) {
    return dispatch_command("uninstall",
                            delete_files ? R"({"deleteFiles":true})" : R"({"deleteFiles":false})",
                            app_);
  }

  // Every refusal says first what did happen, in one sentence that holds on each path: the
  // token is gone, and nothing syncs again in this process.
  static void expect_signed_out_first(const std::string& sentence) {
    EXPECT_TRUE(sentence.starts_with("This computer is signed out of VESPERON, and no new sync "
                                     "starts until you start VESPERON again and sign in. "))
        << sentence;
  }

  // The sentence of a rejected call; fails the test for a resolved one.
  static std::string rejection(const std::optional<CommandReply>& reply) {
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    EXPECT_FALSE(reply->resolved) << reply->json;
    return json::parse(reply->json).get<std::string>();
  }

  // Every command of the table as the page would queue it behind the uninstall; gives the
  // status that `desktop_status` answered.
  json call_every_command() {
    json status;
    for (const CommandSpec& row : command_table()) {
      if (row.name == "uninstall" || row.name == "quit_app") continue;
      json args = json::object();
      for (const ArgSpec& arg : row.args) {
        if (arg.kind == ArgKind::kText) args[std::string(arg.key)] = "x";
        if (arg.kind == ArgKind::kTextList) args[std::string(arg.key)] = json::array({"x"});
        if (arg.kind == ArgKind::kBool) args[std::string(arg.key)] = false;
      }
      if (row.name == "sign_in") args = {{"email", "user@example.com"}, {"password", "password"}};
      auto reply = dispatch_command(row.name, args.dump(), app_);
      EXPECT_TRUE(reply) << row.name;
      if (row.name == "desktop_status" && reply && reply->resolved) {
        status = json::parse(reply->json);
      }
    }
    return status;
  }

  testing::ServiceHome env_;
  testing::FakeApp app_;
  std::string token_;
};

// The page asks for the status every second on a lane of its own, which never waits for the
// uninstall; once the uninstall has begun, the status and Sign out are answered from memory
// (signed out) without a look at the disk, and the other commands, on whatever lane they waited,
// are refused but for quit, the version and the uninstall itself. None of them brings back what
// it removed.
TEST_F(UninstallTest, CommandsQueuedBehindItBringNothingBack) {
  for (const bool delete_files : {false, true}) {
    SCOPED_TRACE(delete_files ? "delete files" : "keep files");
    UNINSTALL_STARTED.exchange(false);
    token_ = env_.sign_in();
    write(app_folder_path() / "sync.db", "db");
    write(sync_path() / "top.txt", "top");
    const auto logins = env_.requests("login").size();

    auto reply = uninstall(delete_files);
    ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
    const json status = call_every_command();
    EXPECT_EQ(status.value("signedIn", true), false) << status;
    EXPECT_EQ(status.value("phase", ""), "signedout") << status;
    EXPECT_FALSE(present(app_folder_path()));
    EXPECT_EQ(present(sync_path()), !delete_files);
    EXPECT_EQ(env_.requests("login").size(), logins) << "a sign-in went out behind the uninstall";
    EXPECT_EQ(rejection(dispatch_command("sync_folder", "{}", app_)), kUninstalling);
    EXPECT_EQ(app_.sync_requests.size(), 0u);
  }
}

class UninstallKeepOrDelete : public UninstallTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UninstallKeepOrDelete, RemovesTheDataAndAskedForFilesOnlyAfterTheSyncHasStopped) {
  const bool delete_files = GetParam();
  // What stop_sync finds: the quit flag up, the logout done, the token gone, and the folders
  // still there for a run that is ending.
  struct Seen {
    bool quitting = false, logged_out = false, token_gone = false, folders_there = false;
  } seen;
  app_.on_stop_sync = [&] {
    seen.quitting = QUIT_REQUESTED.load();
    seen.logged_out = !env_.service().store().caller_for_token(token_).has_value();
    seen.token_gone = !read_device_token().has_value();
    seen.folders_there = present(app_folder_path() / "sync.db") && present(sync_path() / "top.txt");
  };

  auto reply = uninstall(delete_files);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->resolved) << reply->json;
  EXPECT_EQ(reply->json, "null");
  EXPECT_EQ(app_.sync_stops, 1);
  EXPECT_TRUE(seen.quitting);
  EXPECT_TRUE(seen.logged_out);
  EXPECT_TRUE(seen.token_gone);
  EXPECT_TRUE(seen.folders_there);
  EXPECT_EQ(app_.exit_codes, std::vector<int>{0});
  const auto logouts = env_.requests("logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0]["method"], "POST");

  EXPECT_FALSE(present(app_folder_path()));
  EXPECT_EQ(present(sync_path()), !delete_files);
  EXPECT_EQ(present(sync_path() / "Docs" / "report.txt"), !delete_files);
  EXPECT_TRUE(present(home()));
  EXPECT_TRUE(present(outside() / "keep.txt"));
}

// A bind mount of the same file system keeps the device number. Keeping the files, the mount
// sits in the application folder; deleting them, in the sync folder. Either way the removal
// stops there with a sentence naming it, and what is mounted is untouched.
TEST_P(UninstallKeepOrDelete, NeverEntersABindMountInsideWhatItRemoves) {
  if (testing::rerun_in_own_mount_namespace()) return;
  const bool delete_files = GetParam();
  const fs::path mount_point = (delete_files ? sync_path() : app_folder_path()) / "Docs" / "bound";
  write(home() / "notes.txt", "mine");
  const struct Row {
    const char* name;
    fs::path mounted;
    const char* sentence;
  } rows[] = {
      {"a folder from outside", outside(), "is a mount point"},
      {"the home folder", home(), "which must stay"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(mount_point);
    testing::BindMount bound(row.mounted, mount_point);
    ASSERT_TRUE(bound.mounted());

    const std::string sentence = rejection(uninstall(delete_files));
    expect_signed_out_first(sentence);
    EXPECT_NE(sentence.find(mount_point.string()), std::string::npos) << sentence;
    EXPECT_NE(sentence.find(row.sentence), std::string::npos) << sentence;
    EXPECT_TRUE(app_.exit_codes.empty());
    EXPECT_TRUE(present(outside() / "keep.txt"));
    EXPECT_TRUE(present(home() / "notes.txt"));
    if (!delete_files) {
      EXPECT_TRUE(present(sync_path() / "top.txt"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Choice, UninstallKeepOrDelete, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& choice) {
                           return choice.param ? "Delete" : "Keep";
                         });

// A run held inside a pass (a file system that stops answering) may still write: after the
// bounded wait nothing is removed and the page gets a sentence that says what did happen (the
// computer is signed out), as does the status; once the run has ended, the uninstall asked
// again goes through.
TEST_F(UninstallTest, ARunThatDoesNotEndInTimeKeepsEverythingUntilAskedAgain) {
  app_.sync_still_running = true;
  set_syncing("Docs/report.txt", 2);
  const std::string refusal = rejection(uninstall(true));
  EXPECT_EQ(refusal, kSyncStillRunning);
  expect_signed_out_first(refusal);
  EXPECT_NE(refusal.find("Nothing was removed: a sync run is still busy"), std::string::npos)
      << refusal;
  EXPECT_EQ(env_.requests("logout").size(), 1u);
  // The run, still going, reports again: the status stays signed out all the same.
  set_syncing("Docs/report.txt", 1);
  auto status = dispatch_command("desktop_status", "{}", app_);
  ASSERT_TRUE(status && status->resolved);
  const json shown = json::parse(status->json);
  EXPECT_EQ(shown.value("signedIn", true), false) << shown;
  EXPECT_EQ(shown.value("phase", ""), "signedout") << shown;
  EXPECT_EQ(app_.stop_limits, std::vector<std::chrono::milliseconds>{kSyncStopWait});
  EXPECT_TRUE(app_.exit_codes.empty());
  EXPECT_TRUE(present(app_folder_path() / "sync.db"));
  EXPECT_TRUE(present(app_folder_path() / "thumbs" / "a.png"));
  EXPECT_TRUE(present(sync_path() / "Docs" / "report.txt"));
  // Signed out and stopped all the same.
  EXPECT_FALSE(read_device_token().has_value());
  EXPECT_TRUE(QUIT_REQUESTED.load());

  app_.sync_still_running = false;
  auto reply = uninstall(true);
  ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
  EXPECT_EQ(app_.sync_stops, 2);
  EXPECT_FALSE(present(app_folder_path()));
  EXPECT_FALSE(present(sync_path()));
  EXPECT_EQ(app_.exit_codes, std::vector<int>{0});
}

// Every way the uninstall refuses begins with the same sentence, and what it says holds after
// each: the token is gone, no run is asked for, and the sign-in that would start one is refused
// until the program starts again. The refusals where a removal stops part-way or meets a mount
// point need other privileges and are checked by their own tests with the same sentence.
TEST_F(UninstallTest, EveryRefusalBeginsWithTheSameTrueSentence) {
  const struct Row {
    const char* what;
    bool delete_files;
    std::function<void(UninstallTest&, std::optional<testing::ScopedEnv>&)> arrange;
    const char* reason;
  } rows[] = {
      {"a sync run still busy", true,
       [](UninstallTest& t, auto&) { t.app_.sync_still_running = true; },
       "Nothing was removed: a sync run is still busy with your files."},
      {"a sync folder that is a link to the home folder", true,
       [](UninstallTest& t, auto&) {
         fs::remove_all(t.sync_path());
         fs::create_directory_symlink(t.home(), t.sync_path());
       },
       "Nothing was removed: "},
      {"the application folder inside the sync folder", true,
       [](UninstallTest& t, std::optional<testing::ScopedEnv>& env) {
         env.emplace("XDG_DATA_HOME", (t.sync_path() / ".data").string());
       },
       "which must stay."},
      {"an older sync folder that cannot take the new name", false,
       [](UninstallTest& t, auto&) {
         fs::remove_all(t.sync_path());
         fs::create_directories(t.home() / "My VESPERON Files");
         fs::create_symlink(t.home() / "gone", t.sync_path());
       },
       "Nothing was removed: File exists"},
  };
  const std::string sign_in = R"({"email":"user@example.com","password":"password"})";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UNINSTALL_STARTED.exchange(false);
    QUIT_REQUESTED.exchange(false);
    app_.sync_still_running = false;
    fs::remove_all(sync_path());
    fs::remove_all(home() / "My VESPERON Files");
    write(sync_path() / "top.txt", "top");
    std::optional<testing::ScopedEnv> env;
    row.arrange(*this, env);
    token_ = env_.sign_in();
    const fs::path data = app_folder().value();
    write(data / "sync.db", "db");
    const auto logouts = env_.requests("logout").size();

    const std::string sentence = rejection(uninstall(row.delete_files));
    expect_signed_out_first(sentence);
    EXPECT_NE(sentence.find(row.reason), std::string::npos) << sentence;
    EXPECT_FALSE(read_device_token().has_value());
    EXPECT_EQ(env_.requests("logout").size(), logouts + 1);
    EXPECT_TRUE(present(data / "sync.db"));
    EXPECT_TRUE(app_.exit_codes.empty());
    EXPECT_EQ(rejection(dispatch_command("sign_in", sign_in, app_)), kUninstalling);
    EXPECT_TRUE(QUIT_REQUESTED.load());
    EXPECT_TRUE(app_.sync_requests.empty());
    EXPECT_FALSE(read_device_token().has_value());
  }
}

TEST_F(UninstallTest, WithoutATokenNothingIsSentAndTheRestRuns) {
  remove_device_token();
  const auto before = env_.request_names().size();
  auto reply = uninstall(false);
  ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
  EXPECT_EQ(env_.request_names().size(), before);
  EXPECT_FALSE(present(app_folder_path()));
  EXPECT_TRUE(present(sync_path() / "top.txt"));
  EXPECT_EQ(app_.exit_codes, std::vector<int>{0});
}

TEST_F(UninstallTest, ASyncFolderThatIsALinkLosesTheLinkNotWhatItPointsAt) {
  fs::remove_all(sync_path());
  write(outside() / "synced" / "a.txt", "a");
  fs::create_directory_symlink(outside() / "synced", sync_path());

  auto reply = uninstall(true);
  ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
  EXPECT_FALSE(present(sync_path()));
  EXPECT_TRUE(present(outside() / "synced" / "a.txt"));
}

TEST_F(UninstallTest, LinksInsideTheSyncFolderAreRemovedAsLinks) {
  fs::create_directory_symlink(outside(), sync_path() / "Docs" / "to-outside");
  fs::create_symlink(outside() / "keep.txt", sync_path() / "keep-link.txt");

  auto reply = uninstall(true);
  ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
  EXPECT_FALSE(present(sync_path()));
  EXPECT_TRUE(present(outside() / "keep.txt"));
}

// A sync folder that stands for the home folder, or for a folder above the home or the
// application folder: refused before anything is removed, and the program keeps running.
TEST_F(UninstallTest, ASyncFolderThatHoldsTheHomeOrTheDataIsRefusedAndNothingIsRemoved) {
  const struct Row {
    const char* name;
    std::function<void(UninstallTest&)> arrange;
  } rows[] = {
      {"a link to the home folder",
       [](UninstallTest& t) {
         fs::remove_all(t.sync_path());
         fs::create_directory_symlink(t.home(), t.sync_path());
       }},
      {"a link to the folder above the home",
       [](UninstallTest& t) {
         fs::remove_all(t.sync_path());
         fs::create_directory_symlink(t.home().parent_path(), t.sync_path());
       }},
      {"a link to the application folder",
       [](UninstallTest& t) {
         fs::remove_all(t.sync_path());
         fs::create_directory_symlink(t.app_folder_path(), t.sync_path());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange(*this);
    write(home() / "notes.txt", "mine");

    const std::string sentence = rejection(uninstall(true));
    expect_signed_out_first(sentence);
    EXPECT_NE(sentence.find("Nothing was removed"), std::string::npos) << sentence;
    EXPECT_TRUE(app_.exit_codes.empty());
    EXPECT_TRUE(present(home() / "notes.txt"));
    EXPECT_TRUE(present(app_folder_path() / "sync.db"));
    EXPECT_TRUE(present(app_folder_path() / "thumbs" / "a.png"));
    EXPECT_TRUE(present(outside() / "keep.txt"));
    EXPECT_TRUE(present(sync_path()));
  }
}

// The sign-out and the stop come first: the refusal says they happened.
TEST_F(UninstallTest, ASyncFolderHoldingTheApplicationFolderIsRefused) {
  testing::ScopedEnv data_env("XDG_DATA_HOME", (sync_path() / ".data").string());
  token_ = env_.sign_in();
  write(sync_path() / ".data" / "VESPERON" / "sync.db", "db");

  const std::string sentence = rejection(uninstall(true));
  expect_signed_out_first(sentence);
  EXPECT_NE(sentence.find("Nothing was removed: "), std::string::npos) << sentence;
  EXPECT_NE(sentence.find("which must stay."), std::string::npos) << sentence;
  EXPECT_EQ(env_.requests("logout").size(), 1u);
  EXPECT_FALSE(read_device_token().has_value());
  EXPECT_TRUE(QUIT_REQUESTED.load());
  EXPECT_TRUE(present(sync_path() / ".data" / "VESPERON" / "sync.db"));
  EXPECT_TRUE(present(sync_path() / "top.txt"));
  EXPECT_TRUE(app_.exit_codes.empty());
}

// A removal that stops part-way says that the computer is signed out, what was removed and
// what was not, and names the item with the system's text.
TEST_F(UninstallTest, AnItemThatCannotBeRemovedIsNamedAndTheProgramGoesOn) {
  if (testing::rerun_unprivileged()) return;
  const struct Row {
    const char* name;
    fs::path locked;
    std::string said;
    bool data_gone;
  } rows[] = {
      {"in the sync folder", sync_path() / "locked",
       "The application folder " + app_folder_path().string() + " was removed, but " +
           sync_path().string() + " was not removed completely: ",
       true},
      {"in the application folder", app_folder_path() / "locked",
       "The application folder " + app_folder_path().string() +
           " was not removed completely, and nothing of " + sync_path().string() +
           " was removed: ",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UNINSTALL_STARTED.exchange(false);
    token_ = env_.sign_in();
    write(app_folder_path() / "sync.db", "db");
    write(sync_path() / "top.txt", "top");
    write(row.locked / "inner.txt", "stays");
    ASSERT_EQ(::chmod(row.locked.c_str(), 0555), 0);

    const std::string sentence = rejection(uninstall(true));
    ::chmod(row.locked.c_str(), 0755);
    expect_signed_out_first(sentence);
    EXPECT_NE(sentence.find(row.said + (row.locked / "inner.txt").string()), std::string::npos)
        << sentence;
    EXPECT_NE(sentence.find("Permission denied"), std::string::npos) << sentence;
    EXPECT_TRUE(app_.exit_codes.empty());
    EXPECT_TRUE(present(row.locked / "inner.txt"));
    EXPECT_TRUE(present(sync_path() / "top.txt") || row.data_gone);
    // Signed out and stopped all the same; the data went first.
    EXPECT_FALSE(read_device_token().has_value());
    EXPECT_TRUE(QUIT_REQUESTED.load());
    if (row.data_gone) {
      EXPECT_FALSE(present(app_folder_path() / "sync.db"));
    }
    // The program goes on running, signed out: its status polls bring nothing back.
    const json status = call_every_command();
    EXPECT_EQ(status.value("signedIn", true), false) << status;
    EXPECT_EQ(present(app_folder_path()), !row.data_gone);
    fs::remove_all(row.locked);
  }
}

// "<dir>/link/.." is the folder above where the link points, as for every other use of HOME;
// the folder beside the link is someone else's.
TEST_F(UninstallTest, AHomeWithDotDotAfterALinkIsResolvedAsTheKernelDoes) {
  const fs::path root = env_.home().root();
  write(root / "real" / "deep" / "x.txt", "x");
  write(root / "real" / "Vesperon" / "synced.txt", "synced");
  write(root / "Vesperon" / "unrelated.txt", "unrelated");
  fs::create_directory_symlink(root / "real" / "deep", root / "link");
  testing::ScopedEnv home_env("HOME", (root / "link" / "..").string());

  auto reply = uninstall(true);
  ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
  EXPECT_FALSE(present(root / "real" / "Vesperon"));
  EXPECT_TRUE(present(root / "Vesperon" / "unrelated.txt"));
  EXPECT_TRUE(present(root / "real" / "deep" / "x.txt"));
}

// A logout that the service answers within its 20 s is heard before the program ends, though
// the removal was done long before.
TEST_F(UninstallTest, ASlowLogoutIsHeardBeforeTheEnd) {
  class ThreadedApp : public testing::FakeApp {
   public:
    explicit ThreadedApp(UninstallTest& test) : test_(test) {}
    ~ThreadedApp() override {
      for (std::thread& thread : threads_) thread.join();
    }
    void in_background(std::function<void()> job) override { threads_.emplace_back(job); }
    void request_exit(int code) override {
      logged_out_at_exit = !test_.env_.service().store().caller_for_token(test_.token_);
      FakeApp::request_exit(code);
    }
    bool logged_out_at_exit = false;

   private:
    UninstallTest& test_;
    std::vector<std::thread> threads_;
  } app(*this);
  ASSERT_TRUE(
      env_.service().inject(json{{"kind", "delay"}, {"match", "logout"}, {"ms", 3000}}).ok());

  auto reply = dispatch_command("uninstall", R"({"deleteFiles":false})", app);
  ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
  EXPECT_EQ(app.exit_codes, std::vector<int>{0});
  EXPECT_TRUE(app.logged_out_at_exit) << "the end came before the service had the logout";
}

// A service that does not answer the logout does not hold the removal; the end waits for the
// logout, which still carries the token.
TEST_F(UninstallTest, ALogoutTheServiceHoldsDoesNotHoldTheRemoval) {
  class HeldLogoutApp : public testing::FakeApp {
   public:
    void in_background(std::function<void()> job) override {
      std::lock_guard lock(mutex_);
      held_ = std::move(job);
    }
    std::function<void()> take() {
      std::lock_guard lock(mutex_);
      return std::exchange(held_, {});
    }

   private:
    std::mutex mutex_;
    std::function<void()> held_;
  } app;

  std::optional<CommandReply> reply;
  std::thread uninstalling(
      [&] { reply = dispatch_command("uninstall", R"({"deleteFiles":false})", app); });
  EXPECT_TRUE(testing::wait_until([&] { return !present(app_folder_path()); },
                                  std::chrono::seconds(30)));
  EXPECT_TRUE(env_.requests("logout").empty());
  std::function<void()> logout = app.take();
  ASSERT_TRUE(logout) << "no logout was handed to a thread of its own";
  logout();
  uninstalling.join();

  ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
  EXPECT_EQ(app.exit_codes, std::vector<int>{0});
  EXPECT_EQ(env_.requests("logout").size(), 1u);
  EXPECT_FALSE(env_.service().store().caller_for_token(token_).has_value());
}

}  // namespace
}  // namespace vesperon
