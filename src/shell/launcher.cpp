/*
 * Opens addresses and local paths with their default handler through
 * g_app_info_launch_default_for_uri, turning each GError into the Status message.
 */
#include "shell/launcher.h"

#include <gio/gio.h>

namespace vesperon {

namespace {

Status launch_uri(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    Status failed = make_error(error != nullptr ? error->message : "The item could not be opened");
    g_clear_error(&error);
    return failed;
  }
  return {};
}

}  // namespace

Status open_web_address(const std::string& address) {
  gchar* scheme = g_uri_parse_scheme(address.c_str());
  const bool web = scheme != nullptr && (g_ascii_strcasecmp(scheme, "https") == 0 ||
                                         g_ascii_strcasecmp(scheme, "http") == 0);
  g_free(scheme);
  if (!web) return make_error("Only web addresses can be opened");
  return launch_uri(address.c_str());
}

Status open_local_path(const std::filesystem::path& path) {
  GError* error = nullptr;
  // GLib refuses a relative path here with an error, so only absolute paths reach the launcher.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    Status failed = make_error(error != nullptr ? error->message : "The item could not be opened");
    g_clear_error(&error);
    return failed;
  }
  Status result = launch_uri(uri);
  g_free(uri);
  return result;
}

}  // namespace vesperon
