// The tray on libayatana-appindicator3 with a GTK menu, and notifications on libnotify.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/shell/linux/desktop_services.hpp"
#include "vantrel/shell/linux/main_call.hpp"
#include "vantrel/shell/shell/files.hpp"

namespace vantrel::shell::linux_host {

namespace {

// Puts up the tray icon with its menu, shows notifications, and assembles the desktop services. A
// tray is built only when the session bus reports a host to show it; the tray then watches its own
// registration on a timer and completes it over D-Bus if needed. Notifications are created through
// call_on_main and kept alive until they close, so that a click can still reach the handler. The
// thread recorded here by the factories is one of two ways in which on_main_thread recognises the
// main thread.
std::atomic<std::thread::id> g_main_thread{};

// Whether a status-notifier host is registered with the watcher on the session bus.
bool status_notifier_host_registered() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return false;
  }
  // Blocks for up to 2 seconds. NO_AUTO_START makes the call fail when no watcher is running
  // instead of having the bus start one. The call consumes the floating parameter variant.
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
  // The reply boxes the property in a variant, so its type is checked before it is read as a
  // boolean.
  const bool on =
      g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return on;
}

// Takes the first absolute base folder; relative or empty values are passed over. With
// XDG_CACHE_HOME set to "cache" and HOME to "/home/u", the identifier "app" gives
// "/home/u/.cache/app".
std::filesystem::path cache_dir(std::string_view identifier) {
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c != nullptr && c[0] == '/')
    return std::filesystem::path(c) / identifier;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/')
    return std::filesystem::path(h) / ".cache" / identifier;
  return std::filesystem::temp_directory_path() / identifier;
}

// The menu signals, the timer and the bus callbacks hold a raw pointer to this object, so it must
// stay at one address and be destroyed on the main loop's thread. Its setters call GTK directly
// without call_on_main and belong on that thread too.
class IndicatorTray final : public host::Tray {
 public:
  IndicatorTray(std::string identifier, host::TraySpec spec, std::string icon_dir,
                std::string icon_name)
      : spec_(std::move(spec)),
        identifier_(std::move(identifier)),
        icon_dir_(std::move(icon_dir)),
        icon_name_(std::move(icon_name)) {
    menu_ = GTK_MENU(gtk_menu_new());
    // Turns the floating reference into one owned here, so the menu lasts until the destructor
    // releases it.
    g_object_ref_sink(menu_);
    for (const auto& item : spec_.items) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      // The id travels with the widget, where the activate callback finds it again, and is deleted
      // when the widget drops its data.
      auto* id = new std::string(item.id);
      g_object_set_data_full(G_OBJECT(w), "vantrel-item", id,
                             [](gpointer p) { delete static_cast<std::string*>(p); });
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         auto* t = static_cast<IndicatorTray*>(self);
                         auto* item_id = static_cast<std::string*>(
                             g_object_get_data(G_OBJECT(mi), "vantrel-item"));
                         // The handler is looked up at the click, so on_menu may be called after
                         // construction; clicks before that do nothing.
                         if (t->menu_handler_ && item_id != nullptr) t->menu_handler_(*item_id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      gtk_widget_show(w);
      // With a repeated id the map keeps the first widget, so later changes by id reach that one,
      // while both entries report the same id when clicked.
      widgets_.emplace(item.id, w);
    }
    // Comes after the menu is filled because it attaches menu_ to the indicator.
    make_indicator();
    watch_registration();
  }

  ~IndicatorTray() override {
    // A timer left running would call into a destroyed object.
    if (watch_ != 0) g_source_remove(watch_);
    // Bus calls still under way finish later with a cancelled error, by which their callbacks know
    // not to touch this object.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }

  // An id that names no item is ignored, here and in set_item_enabled.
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
  // Passive hides the icon but keeps the indicator and its menu, so it can be shown again.
  void set_visible(bool visible) override {
    app_indicator_set_status(indicator_,
                             visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }
  void on_menu(host::TrayMenuHandler handler) override { menu_handler_ = std::move(handler); }
  // The indicator reports no click on the icon itself: the handler is kept and never raised.
  void on_icon_click(std::function<void()> handler) override { click_ = std::move(handler); }

 private:
  // The indicator asks for the session bus and watches for the status-notifier watcher at once;
  // when the watcher's answer comes before the bus (a loaded machine), the library makes its
  // watcher proxy on a connection it does not hold yet and never registers the item, although it
  // exports the item on the bus once the bus arrives. So an item still unregistered a second
  // after it was made is looked for at its path, and once it answers there it is registered with
  // the watcher here. A registration the library completes meanwhile ends the watch; a watcher
  // takes a repeated registration of the same item as one.
  static constexpr guint kWatchPeriodMs = 1000;
  // The timer looks for the item on ticks 1 to 25; tick 26 raises the count past the limit and
  // ends the watch, about 26 seconds after it began.
  static constexpr int kWatchTicks = 25;

  void make_indicator() {
    indicator_ = app_indicator_new(identifier_.c_str(), icon_name_.c_str(),
                                   APP_INDICATOR_CATEGORY_COMMUNICATIONS);
    // Lets the icon name resolve to the file that the tray builder wrote; with an empty folder the
    // name comes from the desktop's icon theme.
    if (!icon_dir_.empty()) app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator_, icon_name_.c_str(), spec_.title.c_str());
    app_indicator_set_menu(indicator_, menu_);
    app_indicator_set_title(indicator_, spec_.title.c_str());
    // A new indicator starts passive, that is, hidden.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  bool registered() const {
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    return connected != FALSE;
  }
  // The library's object path: its identifier with every byte outside [A-Za-z0-9_] as '_'.
  std::string item_path() const {
    std::string path = "/org/ayatana/NotificationItem/";
    // For example "my.app-1" gives "my_app_1". A non-ASCII letter yields one '_' for each of its
    // UTF-8 bytes.
    for (const char c : identifier_) path += (g_ascii_isalnum(c) || c == '_') ? c : '_';
    return path;
  }
  void watch_registration() {
    watch_ = g_timeout_add(
        kWatchPeriodMs,
        +[](gpointer self) -> gboolean {
          auto* t = static_cast<IndicatorTray*>(self);
          if (t->registered() || t->self_registered_ || ++t->ticks_ > kWatchTicks) {
            // Cleared because returning REMOVE destroys the source, and the destructor must not
            // remove it a second time.
            t->watch_ = 0;
            return G_SOURCE_REMOVE;
          }
          // While a lookup or registration is under way the tick only counts, so requests do not
          // overlap.
          if (!t->asking_) t->look_for_item();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // Whether a bus call of the tray succeeded; none when it was cancelled (the tray is gone).
  static std::optional<bool> call_finished(GObject* source, GAsyncResult* res) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&err);
    if (reply != nullptr) g_variant_unref(reply);
    // Tested after both the error and the reply are released, so no path leaks them. Below, reply
    // is merely compared with null and no longer read.
    if (cancelled) return std::nullopt;
    return reply != nullptr;
  }
  // Asks the item for its identifier at its path on this connection, then registers it.
  void look_for_item() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // asking_ is still false here, so the next tick tries again.
    if (bus == nullptr) return;
    asking_ = true;
    // Addressed to this process's own connection. It has to be asynchronous: the item is answered
    // for on the main loop, which a blocking call would hold up until the timeout.
    g_dbus_connection_call(
        bus, g_dbus_connection_get_unique_name(bus), item_path().c_str(),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, cancel_,
        +[](GObject* source, GAsyncResult* res, gpointer self) {
          const auto ok = call_finished(source, res);
          // No value means that the tray is gone and self dangles, so this return must come before
          // self is used.
          if (!ok) return;
          auto* t = static_cast<IndicatorTray*>(self);
          if (*ok) {
            // asking_ stays true, as the registration that starts here is part of the same
            // attempt; its own callback clears it.
            t->register_item(G_DBUS_CONNECTION(source));
          } else {
            t->asking_ = false;
          }
        },
        this);
    g_object_unref(bus);
  }
  // Uses the connection on which the item has just answered, since the path sent here means
  // something only together with that connection.
  void register_item(GDBusConnection* bus) {
    g_dbus_connection_call(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
        g_variant_new("(s)", item_path().c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
        cancel_,
        +[](GObject* source, GAsyncResult* res, gpointer self) {
          const auto ok = call_finished(source, res);
          if (!ok) return;
          auto* t = static_cast<IndicatorTray*>(self);
          t->asking_ = false;
          // Success ends the watch at the next tick. A failure leaves this false, so the next tick
          // starts over with the lookup while ticks remain.
          t->self_registered_ = *ok;
        },
        this);
  }

  host::TraySpec spec_;
  std::string identifier_;
  std::string icon_dir_;
  std::string icon_name_;
  GCancellable* cancel_ = g_cancellable_new();
  guint watch_ = 0;
  int ticks_ = 0;
  bool asking_ = false;
  bool self_registered_ = false;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  // Borrowed pointers: the menu owns the widgets, and they are gone once it is destroyed.
  std::map<std::string, GtkWidget*> widgets_;
  host::TrayMenuHandler menu_handler_;
  std::function<void()> click_;
};

// Holds one reference for each notification on show, taken when it was shown and given up when it
// closes or when this object goes. The callbacks carry a raw pointer to this object.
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
          // libnotify is set up at the first notification, and tried again at the next one if that
          // failed.
          if (!notify_is_initted() && !notify_init(product_.c_str()))
            return std::unexpected("the notification service could not be set up");
          NotifyNotification* n =
              notify_notification_new(note.title.c_str(), note.body.c_str(), nullptr);
          // Builds a JSON object for the handler and sets each pair as a hint as well: the pair
          // ("room", "7") gives {"room":"7"} and the hint "x-vantrel-room" with the value "7".
          // Without pairs the text is "{}".
          std::string extra = "{";
          for (std::size_t i = 0; i < note.extra.size(); ++i) {
            if (i != 0) extra += ',';
            extra += ipc::to_json(note.extra[i].first) + ":" + ipc::to_json(note.extra[i].second);
            const std::string hint = "x-vantrel-" + note.extra[i].first;
            notify_notification_set_hint_string(n, hint.c_str(), note.extra[i].second.c_str());
          }
          extra += '}';
          // Owned by the action: its free function deletes this together with the notification's
          // action, so it needs no cleanup on the failure path below.
          auto* held = new Held{this, std::move(extra)};
          // By the notification specification "default" is the action raised by clicking the
          // notification itself.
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
            // Not yet in live_, so this reference has to be dropped here.
            g_object_unref(n);
            return std::unexpected(std::move(why));
          }
          live_.push_back(n);
          return {};
        });
  }

  // Read without a lock when a notification is clicked, so it should be set on the main thread.
  void on_action(host::NotificationHandler handler) override { handler_ = std::move(handler); }

 private:
  struct Held {
    LibnotifyNotifier* self;
    std::string extra;
  };
  // Runs from the "closed" signal; a notification that is not in the list is ignored.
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
        // The erase has invalidated the iterator, so the loop must not go on.
        return;
      }
  }

  std::string product_;
  host::MainPoster post_;
  host::NotificationHandler handler_;
  std::vector<NotifyNotification*> live_;
};

}  // namespace

// The latest caller wins, so calling this or a factory that uses it from another thread would move
// the record there.
void remember_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() {
  if (g_main_thread.load() == std::this_thread::get_id()) return true;
  // Also accepts the thread that is currently running the default main context, which covers calls
  // made before any thread was recorded.
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

// The host check runs each time a tray is built, not when the builder is made, so a later attempt
// can succeed once a host has appeared.
host::TrayBuilder make_tray_builder(std::string identifier) {
  return
      [identifier](host::TraySpec spec) -> std::expected<std::unique_ptr<host::Tray>, std::string> {
        if (!status_notifier_host_registered()) return std::unexpected("no status notifier host");
        // The themed fallback, kept when the spec has no picture or its file could not be written.
        std::string icon_dir, icon_name = "mail-unread";
        if (!spec.icon_png.empty()) {
          const auto dir = cache_dir(identifier) / "tray";
          const auto file = dir / (identifier + "-tray.png");
          std::error_code ec;
          const auto size = std::filesystem::file_size(file, ec);
          // A missing file sets ec, and a different length means another picture; either way the
          // file is written and ec takes the result of that write.
          if (ec || size != spec.icon_png.size()) {
            ec = write_file_atomically(
                file, std::string_view(reinterpret_cast<const char*>(spec.icon_png.data()),
                                       spec.icon_png.size()));
          }
          if (!ec) {
            icon_dir = dir.string();
            // Without ".png", because an icon is looked up by its name and not by its file name.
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

// Call on the main thread, which is recorded first. Nothing is claimed or shown yet: the single
// instance waits for claim, and the tray for a call to build_tray.
host::DesktopServices make_desktop_services(const DesktopOptions& o) {
  remember_main_thread();
  host::DesktopServices s;
  s.single_instance = make_single_instance(instance_dir(o.identifier), o.post);
  s.deep_links = make_deep_links(o.identifier, o.program, o.schemes, o.product_name);
  s.autostart = make_autostart(o.identifier, o.program, o.product_name);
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
