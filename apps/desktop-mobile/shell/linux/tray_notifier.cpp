// The tray on libayatana-appindicator3 with a GTK menu, and notifications on libnotify.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/shell/linux/desktop_services.hpp"
#include "vantrel/shell/linux/main_call.hpp"
#include "vantrel/shell/shell/files.hpp"

namespace vantrel::shell::linux_host {

namespace {

std::atomic<std::thread::id> g_main_thread{};

// Whether a status-notifier host is registered with the watcher on the session bus.
bool status_notifier_host_registered() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&err);
    return false;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  const bool on =
      g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return on;
}

std::filesystem::path cache_dir(std::string_view identifier) {
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c != nullptr && c[0] == '/')
    return std::filesystem::path(c) / identifier;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/')
    return std::filesystem::path(h) / ".cache" / identifier;
  return std::filesystem::temp_directory_path() / identifier;
}

class IndicatorTray final : public host::Tray {
 public:
  IndicatorTray(std::string identifier, host::TraySpec spec, const std::string& icon_dir,
                const std::string& icon_name)
      : spec_(std::move(spec)) {
    indicator_ = app_indicator_new(identifier.c_str(), icon_name.c_str(),
                                   APP_INDICATOR_CATEGORY_COMMUNICATIONS);
    if (!icon_dir.empty()) app_indicator_set_icon_theme_path(indicator_, icon_dir.c_str());
    app_indicator_set_icon_full(indicator_, icon_name.c_str(), spec_.title.c_str());
    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    for (const auto& item : spec_.items) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      auto* id = new std::string(item.id);
      g_object_set_data_full(G_OBJECT(w), "vantrel-item", id,
                             [](gpointer p) { delete static_cast<std::string*>(p); });
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         auto* t = static_cast<IndicatorTray*>(self);
                         auto* item_id = static_cast<std::string*>(
                             g_object_get_data(G_OBJECT(mi), "vantrel-item"));
                         if (t->menu_handler_ && item_id != nullptr) t->menu_handler_(*item_id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      gtk_widget_show(w);
      widgets_.emplace(item.id, w);
    }
    app_indicator_set_menu(indicator_, menu_);
    set_title(spec_.title);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~IndicatorTray() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }

  void set_item_text(std::string_view id, std::string text) override {
    if (auto it = widgets_.find(std::string(id)); it != widgets_.end())
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  }
  void set_item_enabled(std::string_view id, bool enabled) override {
    if (auto it = widgets_.find(std::string(id)); it != widgets_.end())
      gtk_widget_set_sensitive(it->second, enabled);
  }
  // The indicator has no tooltip of its own: its title stands for it.
  void set_title(std::string title) override {
    spec_.title = std::move(title);
    app_indicator_set_title(indicator_, spec_.title.c_str());
  }
  void set_visible(bool visible) override {
    app_indicator_set_status(indicator_,
                             visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }
  void on_menu(host::TrayMenuHandler handler) override { menu_handler_ = std::move(handler); }
  // The indicator reports no click on the icon itself: the handler is kept and never raised.
  void on_icon_click(std::function<void()> handler) override { click_ = std::move(handler); }

 private:
  host::TraySpec spec_;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::map<std::string, GtkWidget*> widgets_;
  host::TrayMenuHandler menu_handler_;
  std::function<void()> click_;
};

class LibnotifyNotifier final : public host::Notifier {
 public:
  LibnotifyNotifier(std::string product_name, host::MainPoster post)
      : product_(std::move(product_name)), post_(std::move(post)) {}
  ~LibnotifyNotifier() override {
    for (auto* n : live_) g_object_unref(n);
  }

  std::expected<void, std::string> show(const host::Notification& note) override {
    return call_on_main<std::expected<void, std::string>>(
        post_, [&]() -> std::expected<void, std::string> {
          if (!notify_is_initted() && !notify_init(product_.c_str()))
            return std::unexpected("the notification service could not be set up");
          NotifyNotification* n =
              notify_notification_new(note.title.c_str(), note.body.c_str(), nullptr);
          std::string extra = "{";
          for (std::size_t i = 0; i < note.extra.size(); ++i) {
            if (i != 0) extra += ',';
            extra += ipc::to_json(note.extra[i].first) + ":" + ipc::to_json(note.extra[i].second);
            const std::string hint = "x-vantrel-" + note.extra[i].first;
            notify_notification_set_hint_string(n, hint.c_str(), note.extra[i].second.c_str());
          }
          extra += '}';
          auto* held = new Held{this, std::move(extra)};
          notify_notification_add_action(
              n, "default", "Open",
              +[](NotifyNotification*, char*, gpointer data) {
                auto* h = static_cast<Held*>(data);
                if (h->self->handler_) h->self->handler_("tap", h->extra);
              },
              held, +[](gpointer data) { delete static_cast<Held*>(data); });
          g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* nn, gpointer self) {
                             static_cast<LibnotifyNotifier*>(self)->forget(nn);
                           }),
                           this);
          GError* err = nullptr;
          if (!notify_notification_show(n, &err)) {
            std::string why = err != nullptr ? err->message : "the notification was not shown";
            g_clear_error(&err);
            g_object_unref(n);
            return std::unexpected(std::move(why));
          }
          live_.push_back(n);
          return {};
        });
  }

  void on_action(host::NotificationHandler handler) override { handler_ = std::move(handler); }

 private:
  struct Held {
    LibnotifyNotifier* self;
    std::string extra;
  };
  void forget(NotifyNotification* n) {
    for (auto it = live_.begin(); it != live_.end(); ++it)
      if (*it == n) {
        live_.erase(it);
        // Released after the signal's own handlers ran.
        g_idle_add(
            +[](gpointer p) {
              g_object_unref(p);
              return G_SOURCE_REMOVE;
            },
            n);
        return;
      }
  }

  std::string product_;
  host::MainPoster post_;
  host::NotificationHandler handler_;
  std::vector<NotifyNotification*> live_;
};

}  // namespace

void remember_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() {
  if (g_main_thread.load() == std::this_thread::get_id()) return true;
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

host::TrayBuilder make_tray_builder(std::string identifier) {
  return
      [identifier](host::TraySpec spec) -> std::expected<std::unique_ptr<host::Tray>, std::string> {
        if (!status_notifier_host_registered()) return std::unexpected("no status notifier host");
        std::string icon_dir, icon_name = "mail-unread";
        if (!spec.icon_png.empty()) {
          const auto dir = cache_dir(identifier) / "tray";
          const auto file = dir / (identifier + "-tray.png");
          std::error_code ec;
          const auto size = std::filesystem::file_size(file, ec);
          if (ec || size != spec.icon_png.size()) {
            ec = write_file_atomically(
                file, std::string_view(reinterpret_cast<const char*>(spec.icon_png.data()),
                                       spec.icon_png.size()));
          }
          if (!ec) {
            icon_dir = dir.string();
            icon_name = identifier + "-tray";
          }
        }
        return std::make_unique<IndicatorTray>(identifier, std::move(spec), icon_dir, icon_name);
      };
}

std::unique_ptr<host::Notifier> make_notifier(std::string product_name, host::MainPoster post) {
  remember_main_thread();
  return std::make_unique<LibnotifyNotifier>(std::move(product_name), std::move(post));
}

host::DesktopServices make_desktop_services(const DesktopOptions& o) {
  remember_main_thread();
  host::DesktopServices s;
  s.single_instance = make_single_instance(instance_dir(o.identifier), o.post);
  s.deep_links = make_deep_links(o.identifier, o.program, o.schemes);
  s.autostart = make_autostart(o.identifier, o.program);
  s.build_tray = make_tray_builder(o.identifier);
  s.notifier = make_notifier(o.product_name, o.post);
  s.dialogs = make_dialogs(o.post);
  s.message_box = make_message_box();
  s.clipboard = make_clipboard(o.post);
  s.opener = make_opener();
  s.locale = make_locale();
  return s;
}

}  // namespace vantrel::shell::linux_host
