#include "shell/tray_indicator.h"

#include <libayatana-appindicator/app-indicator.h>

#include "shell/app_context.h"
#include "shell/main_loop.h"

namespace vesperon {

namespace {

// The pictures' description for screen readers. The name is a literal, so its view ends in NUL.
const char* icon_description() { return kProductName.data(); }

struct ItemData {
  TrayIndicator::ActionHandler* on_action;
  std::string id;
};

void on_item_activate(GtkMenuItem* /*item*/, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  (*item->on_action)(tray_menu_action(item->id));
}

}  // namespace

Status TrayIndicator::build(const RgbaImage& idle_icon, ActionHandler on_action) {
  on_action_ = std::move(on_action);
  remove_stale_tray_icon_folders();
  auto folder = make_tray_icon_folder();
  if (!folder) return std::move(folder).take_error();
  auto files = write_tray_icons(*folder, render_spinner_frames(), idle_icon);
  if (!files) return std::move(files).take_error();
  files_ = std::move(*files);

  menu_ = gtk_menu_new();
  for (const auto& entry : tray_menu_entries(initial_tray_lines())) {
    GtkWidget* widget = nullptr;
    if (entry.separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(widget, entry.enabled);
      auto* data = new ItemData{&on_action_, entry.id};
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), data,
                            [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); },
                            GConnectFlags{});
      items_.emplace(entry.id, widget);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
  }
  gtk_widget_show_all(menu_);

  const std::string id(kTrayIconId);
  const std::string idle = files_.idle_name.value_or(files_.frame_names[0]);
  indicator_ = app_indicator_new(id.c_str(), idle.c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator_ == nullptr) return make_error("The notification-area icon could not be made");
  // Without a tray host AppIndicator falls back to a status icon, and when the folder is not
  // yet on the icon theme's search path its lookup reads past the end of that list. Listed
  // first, the lookup finds it and stops.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), files_.folder.c_str());
  app_indicator_set_icon_theme_path(indicator_, files_.folder.c_str());
  app_indicator_set_icon_full(indicator_, idle.c_str(), icon_description());
  app_indicator_set_title(indicator_, std::string(kFirstTooltip).c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  if (auto show = items_.find(kItemShow); show != items_.end())
    app_indicator_set_secondary_activate_target(indicator_, show->second);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

Status TrayIndicator::start_refresh() {
  return refresh_.start([this](const TrayUpdate& update) {
    // Waits until the main loop has carried it out, so ticks do not pile up behind a busy
    // loop; the limit only matters while the process ends.
    run_on_main_and_wait([this, update] { apply(update); }, std::chrono::seconds(5));
  });
}

void TrayIndicator::hide() {
  if (indicator_ != nullptr) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  if (!files_.folder.empty()) remove_tray_icon_folder(files_.folder);
}

void TrayIndicator::apply(const TrayUpdate& update) {
  const auto set_label = [this](std::string_view id, const std::optional<std::string>& text) {
    if (!text) return;
    if (auto item = items_.find(id); item != items_.end())
      gtk_menu_item_set_label(GTK_MENU_ITEM(item->second), text->c_str());
  };
  set_label(kItemAccountEmail, update.account_text);
  set_label(kItemAccountPlan, update.plan_text);
  set_label(kItemAccountSpace, update.space_text);
  set_label(kItemSyncStatus, update.activity_text);
  if (update.tooltip && indicator_ != nullptr)
    app_indicator_set_title(indicator_, update.tooltip->c_str());
  if (update.sign_out_enabled) {
    if (auto item = items_.find(kItemSignOut); item != items_.end())
      gtk_widget_set_sensitive(item->second, *update.sign_out_enabled);
  }
  if (indicator_ == nullptr) return;
  switch (update.picture) {
    case TrayPicture::kUnchanged:
      break;
    case TrayPicture::kSpinnerFrame:
      app_indicator_set_icon_full(indicator_,
                                  files_.frame_names[update.frame % kSpinnerFrameCount].c_str(),
                                  icon_description());
      break;
    case TrayPicture::kIdle:
      app_indicator_set_icon_full(
          indicator_, files_.idle_name.value_or(files_.frame_names[0]).c_str(),
          icon_description());
      break;
  }
}

}  // namespace vesperon
