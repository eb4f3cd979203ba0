#include "platform/desktop_launch.h"

#include <gio/gio.h>

#include <memory>

namespace vesperon {

namespace {

constexpr const char* kCouldNotOpen = "The item could not be opened";
// D-Bus activation of a file manager that is not running yet can take a few seconds.
constexpr int kShowItemsTimeoutMs = 10000;

Status gio_failure(GError* error, const char* fallback) {
  Status failed = make_error(error != nullptr ? error->message : fallback);
  g_clear_error(&error);
  return failed;
}

struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFree>;

GText file_uri(const std::filesystem::path& path, GError** error) {
  return GText(g_filename_to_uri(path.c_str(), nullptr, error));
}

Status launch_uri(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    return gio_failure(error, kCouldNotOpen);
  }
  return {};
}

Status open_local(const std::filesystem::path& path) {
  GError* error = nullptr;
  GText uri = file_uri(path, &error);
  if (!uri) return gio_failure(error, kCouldNotOpen);
  return launch_uri(uri.get());
}

// Asks the session's file manager to show `uri` selected; false when none answers.
bool show_items(const char* uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

class GioLauncher final : public DesktopLauncher {
 public:
  Status open_path(const std::filesystem::path& path) override { return open_local(path); }

  Status show_item(const std::filesystem::path& path) override {
    GError* error = nullptr;
    GText uri = file_uri(path, &error);
    if (!uri) return gio_failure(error, kCouldNotOpen);
    if (show_items(uri.get())) return {};
    std::filesystem::path parent = path.parent_path();
    return open_local(parent.empty() ? path : parent);
  }

  Status open_address(const std::string& address) override {
    GText scheme(g_uri_parse_scheme(address.c_str()));
    const bool web = scheme && (g_ascii_strcasecmp(scheme.get(), "https") == 0 ||
                                g_ascii_strcasecmp(scheme.get(), "http") == 0);
    if (!web) return make_error("Only web addresses can be opened");
    return launch_uri(address.c_str());
  }
};

}  // namespace

DesktopLauncher& desktop_launcher() {
  static GioLauncher launcher;
  return launcher;
}

}  // namespace vesperon
