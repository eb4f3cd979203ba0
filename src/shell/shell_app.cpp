#include "shell/shell_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#ifdef VESPERON_TEST_SEAMS
#include <fstream>
#endif

#include "app/dispatcher.h"
#include "app/permission.h"
#include "app/status_commands.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "platform/broken_pipe.h"
#include "platform/desktop_launch.h"
#include "platform/free_memory.h"
#include "shell/app_context.h"
#include "shell/background_jobs.h"
#include "shell/command_line.h"
#include "shell/command_worker.h"
#include "shell/main_loop.h"
#include "shell/tray_indicator.h"
#include "shell/web_view.h"
#include "sync/engine.h"
#include "sync/folder_state.h"

namespace vesperon {

namespace {

constexpr int kExitFailure = 101;
constexpr int kExitUsage = 2;  // a command line the program does not take
constexpr int kExitWriteFailed = 1;  // the answer of --help or --version did not get out

// After a quit the process ends within kQuitLimit whatever the sync engine is doing: the engine
// gets kEngineStopLimit to end its run, and the process then ends under a run still going, as
// a kill would end it (every step of a run is safe to cut: partial files, records written only
// for what is durable, SQLite's journal). A last resort ends it at kQuitLimit should anything
// else on the way out hang (the session bus, a standard stream).
constexpr std::chrono::milliseconds kQuitLimit{5000};
constexpr std::chrono::milliseconds kEngineStopLimit{4000};
// A logout already on its way when Quit comes (Sign out, then Quit at once) is waited for until
// then, counted from the quit, beside the engine's stop: cut, it would leave the token live at
// the service.
constexpr std::chrono::milliseconds kBackgroundLimit{4500};

// No static destructors: threads that are never joined may still run (the engine cut off, the
// command workers), and what they use must stay. Standard output and error are all this
// process writes through buffers of its own; the token and the database are written through
// to the disk as they go, and the page's storage belongs to WebKit's own processes.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// Arms the last resort once, from the first quit request on.
void arm_quit_limit(int code) {
  static std::once_flag armed;
  std::call_once(armed, [code] {
    try {
      std::thread([code] {
        std::this_thread::sleep_for(kQuitLimit);
        std::_Exit(code);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the engine's own limit below still holds.
    }
  });
}

// Writes the answer of --help or --version; its exit code: 0 once all of it is out, else 1
// with the reason on standard error (a full device would otherwise pass for an answer).
int answer(const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) == 0 && written && std::ferror(stdout) == 0) return 0;
  const int failure = errno;
  std::fprintf(stderr, "vesperon: the answer could not be written: %s\n", std::strerror(failure));
  return kExitWriteFailed;
}

[[noreturn]] void fatal_stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(kExitFailure);
}

struct Shell {
  AppContext context;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // The page's calls, each on the thread of its lane (command_lane).
  CommandLanes lanes;
  TrayIndicator tray;
  // The sync worker and the folder-watch loop; stopped before the process ends after a quit,
  // or cut off by that end when they take too long (kEngineStopLimit).
  SyncEngine engine;
  // Requests nobody waits for (a sign-out's logout); the end waits for them (kBackgroundLimit).
  BackgroundJobs background;
  int exit_code = 0;
  std::optional<std::chrono::steady_clock::time_point> quit_asked;
#ifdef VESPERON_TEST_SEAMS
  // Test seam, only in builds with VESPERON_TEST_SEAMS: VESPERON_TEST_REPORT names a file that
  // receives one line per answered command, so the smoke test can watch
  // the bridge from outside.
  std::string TEST_report_path;
  // Test seam: started by WebKitWebDriver with --automation.
  bool TEST_automation = false;
#endif
};

Shell* g_shell = nullptr;

#ifdef VESPERON_TEST_SEAMS
bool TEST_reporting() { return !g_shell->TEST_report_path.empty(); }
void TEST_report(const std::string& line) {
  if (!TEST_reporting()) return;
  std::ofstream out(g_shell->TEST_report_path, std::ios::app);
  out << line << '\n';
}
#else
// Also keeps the shipped program from writing out a copy of every answer for nobody.
constexpr bool TEST_reporting() { return false; }
void TEST_report(const std::string& /*line*/) {}
#endif

// --- window operations (main thread) -------------------------------------------------------

void show_main_window() {
  if (g_shell->window == nullptr) return;
  gtk_widget_show(GTK_WIDGET(g_shell->window));
  gtk_window_deiconify(g_shell->window);
  gtk_window_present(g_shell->window);
}

gboolean hide_on_close(GtkWidget* window, GdkEvent* /*event*/, gpointer /*data*/) {
  gtk_widget_hide(window);
  return TRUE;  // the close is prevented; sync goes on until Quit
}

// The window and the tray go at once; the process ends once the sync engine has stopped
// (run_shell): a run going ends at its next safe point, its transfers cut, or is cut off where
// it is when it takes too long (kQuitLimit).
void request_quit(int code) {
  g_shell->exit_code = code;
  if (!g_shell->quit_asked) g_shell->quit_asked = std::chrono::steady_clock::now();
  arm_quit_limit(code);
  if (g_shell->window != nullptr) gtk_widget_hide(GTK_WIDGET(g_shell->window));
  g_shell->tray.hide();
  // The main loop ends next and draws nothing more: the hiding goes out to the display now,
  // not with the exit, so no blank window stays on screen while the engine stops.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  g_application_quit(G_APPLICATION(g_shell->app));
}

void emit_event(std::string_view event, std::string_view payload_json) {
  if (g_shell->view != nullptr) emit_to_page(g_shell->view, event, payload_json);
}

// --- the command bridge ----------------------------------------------------------------------

// Set on the thread that serves a page call while its body runs.
thread_local bool t_serving = false;
// Requests a body makes of the application wait until its answer has gone out.
thread_local std::vector<std::function<void()>> t_after_answer;
// What the answer of the call being served stands for; let go once it has gone out.
thread_local std::vector<std::shared_ptr<void>> t_kept;

void after_answer(std::function<void()> work) {
  if (t_serving) {
    t_after_answer.push_back(std::move(work));
  } else {
    run_on_main(std::move(work));
  }
}

class ShellHandle : public AppHandle {
 public:
  void request_exit(int code) override {
    after_answer([code] { request_quit(code); });
  }
  void show_main_window() override {
    after_answer([] { vesperon::show_main_window(); });
  }
  void emit_event(std::string_view event) override {
    after_answer([name = std::string(event)] { vesperon::emit_event(name, "null"); });
  }
  void request_sync(bool by_user) override {
    if (by_user) {
      g_shell->engine.request_user_sync();
    } else {
      g_shell->engine.request_sync();
    }
  }
  DesktopLauncher& launcher() override { return desktop_launcher(); }
  void keep_until_answered(std::shared_ptr<void> held) override {
    if (t_serving) t_kept.push_back(std::move(held));
  }
  void in_background(std::function<void()> job) override {
    // No thread to spare: what it would have sent is dropped, as its outcome would be.
    (void)g_shell->background.start(std::move(job));
  }
  bool stop_sync(std::chrono::milliseconds limit) override {
    return g_shell->engine.stop_within(limit);
  }
};

ShellHandle g_handle;

// For a call that waited too long for the desktop's lane: the body answers its own failure
// without handing anything to the desktop.
class LateHandle final : public ShellHandle {
 public:
  DesktopLauncher& launcher() override { return timed_out_launcher(); }
};

LateHandle g_late_handle;

CommandReply run_command(const std::string& command, const std::string& args,
                         std::uint64_t asked, AppHandle& app = g_handle) {
  try {
    if (auto reply = dispatch_command(command, args, app, asked)) return *std::move(reply);
    return {false, nlohmann::json("Command " + command + " not found").dump()};
  } catch (const std::exception& e) {
    // Bodies return errors as values; this only keeps "one answer per call" if one throws.
    return {false, nlohmann::json(std::string(e.what())).dump()};
  }
}

void on_page_call(std::string command, std::string args, CallOrigin origin, PageReply reply) {
  if (!command_allowed(command, origin)) {
    TEST_report("refused " + command);
    reply.reject(command_refusal(command));
    return;
  }
  auto pending = std::make_shared<PageReply>(std::move(reply));
  const CommandLane lane = command_lane(command, args);
  const std::uint64_t asked = next_call_order();
  auto serve = [lane, asked, command = std::move(command), args = std::move(args),
                pending = std::move(pending)](AppHandle& app) mutable {
    t_serving = true;
    CommandReply answer = run_command(command, args, asked, app);
    t_serving = false;
    // The reply object is answered and let go on the main loop, with what the answer stands
    // for; a call served there is answered at once.
    auto deliver = [command, answer = std::move(answer), pending = std::move(pending),
                    kept = std::exchange(t_kept, {})]() mutable {
      if (TEST_reporting()) {
        TEST_report(std::string(answer.resolved ? "resolved " : "rejected ") + command + " " +
                    answer.json);
      }
      pending->answer(answer.resolved, std::move(answer.json), std::move(kept));
    };
    if (lane == CommandLane::kAtOnce) {
      deliver();
    } else {
      run_on_main(std::move(deliver));
    }
    for (auto& work : std::exchange(t_after_answer, {})) run_on_main(std::move(work));
  };
  // One of the two runs, once; the other is let go with the job.
  auto shared = std::make_shared<decltype(serve)>(std::move(serve));
  g_shell->lanes.post(lane, [shared] { (*shared)(g_handle); },
                      [shared] { (*shared)(g_late_handle); });
}

// A call of the tray's, in turn with the page's calls of the same command; its answer is
// dropped (the status shows the outcome, and a failure of Open Folder shows nothing).
void tray_call(const char* command) {
  const std::uint64_t asked = next_call_order();
  g_shell->lanes.post(
      command_lane(command, "{}"), [command, asked] { (void)run_command(command, "{}", asked); },
      [command, asked] { (void)run_command(command, "{}", asked, g_late_handle); });
}

// --- tray ------------------------------------------------------------------------------------

void on_tray_action(TrayAction action) {
  switch (action) {
    case TrayAction::kNone:
      return;
    case TrayAction::kShowWindow:
      show_main_window();
      return;
    case TrayAction::kQuit:
      request_quit(0);
      return;
    case TrayAction::kOpenOnline:
      // On the desktop's lane: the browser's start may hold its caller.
      if (auto address = online_app_address()) {
        g_shell->lanes.post(
            CommandLane::kDesktop,
            [address = *address] { (void)desktop_launcher().open_address(address); }, [] {});
      }
      return;
    case TrayAction::kSignOut:
      tray_call("sign_out");
      return;
    case TrayAction::kShowUninstall:
      show_main_window();
      emit_event(kShowUninstallEvent, "true");
      return;
    case TrayAction::kOpenFolder:
      tray_call("reveal_sync_folder");
      return;
  }
}

// --- start-up --------------------------------------------------------------------------------

// The setup step, once, after the window exists. An error is the caller's fatal stop.
Status setup_app() {
  if (auto folder = ensure_sync_folder(); !folder) return std::move(folder).take_error();
  desktop_status_body();
  if (!g_shell->context.default_icon) fatal_stop("VESPERON icon");
  if (auto built = g_shell->tray.build(*g_shell->context.default_icon, on_tray_action); !built)
    return built;
  if (auto started = g_shell->tray.start_refresh(); !started)
    fatal_stop("VESPERON could not start the tray thread: " + started.error());
  if (auto started = g_shell->engine.start_watch_loop(); !started)
    fatal_stop("VESPERON could not start: " + started.error());
  desktop_status_body();
  if (status_snapshot().signedIn) {
    g_shell->engine.request_sync();
  } else {
    // Only makes sure that the two folders exist: quick, so no thread of its own.
    set_folder_status("plain");
  }
  return {};
}

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(image.width),
                                                static_cast<int>(image.height),
                                                static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

void create_main_window(GtkApplication* app) {
  const WindowSettings& settings = g_shell->context.window;
  auto data_folder = app_folder();
  if (!data_folder) fatal_stop("VESPERON failed to start: " + data_folder.error());

  WebViewOptions options;
  options.data_folder = *data_folder;
  options.on_call = on_page_call;
  options.background_rgba = settings.background_rgba;
#ifdef VESPERON_TEST_SEAMS
  options.TEST_console_to_stdout = !g_shell->TEST_report_path.empty();
  options.TEST_automation = g_shell->TEST_automation;
#endif
  auto view = create_web_view(std::move(options));
  if (!view) fatal_stop("VESPERON failed to start: " + view.error());
  g_shell->view = *view;

  GtkWidget* window = gtk_application_window_new(app);
  g_shell->window = GTK_WINDOW(window);
  gtk_window_set_title(g_shell->window, settings.title.c_str());
  gtk_window_set_default_size(g_shell->window, settings.width, settings.height);
  GdkGeometry limits{};
  limits.min_width = settings.min_width;
  limits.min_height = settings.min_height;
  gtk_window_set_geometry_hints(g_shell->window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (settings.centred) gtk_window_set_position(g_shell->window, GTK_WIN_POS_CENTER);
  if (g_shell->context.default_icon) {
    GdkPixbuf* icon = pixbuf_of(*g_shell->context.default_icon);
    gtk_window_set_icon(g_shell->window, icon);
    g_object_unref(icon);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(hide_on_close), nullptr);
#ifdef VESPERON_TEST_SEAMS
  if (g_shell->TEST_automation) {
    // The driver ends its session by closing the view: end as Quit does.
    g_signal_connect(g_shell->view, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer) { request_quit(0); }), nullptr);
  }
#endif
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_shell->view));
  gtk_widget_show_all(window);
  load_page(g_shell->view, settings.page);
}

void on_activate(GtkApplication* app, gpointer /*data*/) {
  if (g_shell->window != nullptr) {
    // A second start of the program lands here: bring the running window back.
    show_main_window();
    return;
  }
  if (auto started = g_shell->lanes.start(); !started)
    fatal_stop("VESPERON could not start the command thread: " + started.error());
  create_main_window(app);
  if (auto done = setup_app(); !done) fatal_stop("VESPERON setup failed: " + done.error());
}

}  // namespace

void run_shell(int argc, char** argv) {
  // An answer to a closed pipe is a failed write (exit code 1), not a death by SIGPIPE.
  fail_writes_to_broken_pipes();
  const CommandLine line =
      read_command_line(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
  switch (line.action) {
    case CommandLine::Action::run:
      break;
    case CommandLine::Action::help:
      end_process(answer(help_text()));
    case CommandLine::Action::version:
      end_process(answer(version_line() + "\n"));
    case CommandLine::Action::refuse:
      std::fprintf(stderr, "%s\n%s\n", refusal_line(line).c_str(), usage_line().c_str());
      end_process(kExitUsage);
  }
  use_one_heap();
  map_large_blocks();
  auto context = build_app_context_on_startup_thread();
  if (!context) fatal_stop(context.error());

  static Shell shell;  // lives until the process ends; never destroyed (end_process)
  g_shell = &shell;
  shell.context = std::move(*context);
#ifdef VESPERON_TEST_SEAMS
  if (const char* report = std::getenv("VESPERON_TEST_REPORT")) shell.TEST_report_path = report;
  shell.TEST_automation = line.automation;
#endif

  g_set_prgname("vesperon");
  g_set_application_name(shell.context.product_name.c_str());
  shell.app = gtk_application_new(shell.context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (shell.app == nullptr) fatal_stop("VESPERON failed to start");
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), nullptr);
  // A session that ends asks politely first: end as Quit does.
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal_number, +[](gpointer) -> gboolean {
      request_quit(0);
      return G_SOURCE_REMOVE;
    }, nullptr);
  }

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell.app), nullptr, &error)) {
    const std::string text = error != nullptr ? error->message : "";
    g_clear_error(&error);
    fatal_stop("VESPERON failed to start: " + text);
  }
  // A second start only hands over to the first (GApplication activates it) and ends.
  const bool remote = g_application_get_is_remote(G_APPLICATION(shell.app));
  // The tray keeps the program alive while the window is hidden.
  if (!remote) g_application_hold(G_APPLICATION(shell.app));
  const int status = g_application_run(G_APPLICATION(shell.app), 0, nullptr);
  // Quit: no run starts from here on; a run going has its transfers cut and ends at its next
  // safe point, with what it did recorded, and both engine threads are joined; a run that does
  // not get there in time is cut off by the end of the process.
  const auto asked = shell.quit_asked.value_or(std::chrono::steady_clock::now());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      asked + kEngineStopLimit - std::chrono::steady_clock::now());
  if (!shell.engine.stop_within(std::max(left, std::chrono::milliseconds(0)))) {
    std::fputs("VESPERON: the sync run did not stop in time and ends with the program\n", stderr);
  }
  // A logout sent just before the quit reaches the service, unless it takes too long.
  (void)shell.background.wait_until(asked + kBackgroundLimit);
  end_process(remote ? status : shell.exit_code);
}

}  // namespace vesperon
