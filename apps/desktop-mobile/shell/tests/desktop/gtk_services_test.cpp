// The tray and the notifier against real peers: a private session bus with a status-notifier
// watcher double and python3-dbusmock's notification daemon, and GTK on a private X display. The
// display and the bus are shared by the suites of this file.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "desktop_env.hpp"
#include "vantrel/shell/linux/desktop_services.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/private_bus.hpp"
#include "vantrel/testing/python.hpp"
#include "vantrel/testing/xvfb_display.hpp"

namespace {

using namespace vantrel::shell;
namespace vt = vantrel::testing;

// Runs the default main context until `done` holds; false after `limit`.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

host::MainPoster idle_poster() {
  return [](std::move_only_function<void()> fn) {
    auto* held = new std::move_only_function<void()>(std::move(fn));
    g_idle_add(
        +[](gpointer p) {
          auto* f = static_cast<std::move_only_function<void()>*>(p);
          (*f)();
          delete f;
          return G_SOURCE_REMOVE;
        },
        held);
  };
}

// A session-bus call answered while this thread keeps running the main context (the peer may be
// this process itself); the reply or none.
GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
               GVariant* params, const char* reply_type = nullptr) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  struct Out {
    bool done = false;
    GVariant* reply = nullptr;
  } out;
  g_dbus_connection_call(
      bus, dest, path, iface, method, params,
      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        o->done = true;
      },
      &out);
  pump_until([&] { return out.done; });
  g_object_unref(bus);
  return out.reply;
}

struct World {
  vt::XvfbDisplay display;
  vt::PrivateBus bus;
  std::string skip;
  // The interpreters that import gi and dbusmock (Debian's modules are the system python's).
  std::string gi_python, dbusmock_python;
};

World* world() {
  static World* w = [] {
    auto* out = new World;
    auto gi = vt::find_python_with("gi");
    auto mock = vt::find_python_with("dbusmock");
    if (!vt::XvfbDisplay::available() || !vt::program_installed("dbus-daemon") || !gi || !mock) {
      out->skip =
          "Xvfb, dbus-daemon, python3-gi or python3-dbusmock is missing (scripts/install-deps)";
      return out;
    }
    out->gi_python = *gi;
    out->dbusmock_python = *mock;
    if (!out->display.start() || !out->bus.start()) {
      out->skip = "Xvfb or the private bus did not start";
      return out;
    }
    // The world lives until the process ends; its display and bus are stopped by their PIDs then
    // (and the bus by its watchdog when the process is killed). GLib's shared session-bus
    // connection ends the process with SIGTERM when its bus closes: not at this exit.
    static World* started = out;
    std::atexit([] {
      if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(session, FALSE);
        g_object_unref(session);
      }
      started->bus.stop();
      started->display.stop();
    });
    out->display.export_to_environment();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", out->bus.address().c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) out->skip = "GTK did not open the private display";
    return out;
  }();
  return w;
}

#define NEED_WORLD()                          \
  if (!world()->skip.empty()) {               \
    if (vt::in_ci()) FAIL() << world()->skip; \
    GTEST_SKIP() << world()->skip;            \
  }

std::string menu_labels(GVariant* layout) {
  // (u(ia{sv}av)): the root's children, each "label[:disabled]" joined by '|'.
  std::string out;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(item, 1);
    const char* label = nullptr;
    gboolean enabled = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "enabled", "b", &enabled);
    gint32 id = 0;
    g_variant_get_child(item, 0, "i", &id);
    if (!out.empty()) out += '|';
    out +=
        std::to_string(id) + "=" + (label != nullptr ? label : "") + (enabled ? "" : ":disabled");
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

TEST(TrayE2e, RegistersServesItsMenuAndReportsChoices) {
  NEED_WORLD();
  vantrel::shell::testing::ScratchDesktop cache;
  vt::ChildProcess watcher;
  ASSERT_TRUE(
      watcher.start({world()->gi_python, vantrel::testing::beside_test(VANTREL_SN_WATCHER)}));
  ASSERT_EQ(watcher.read_line(std::chrono::seconds(10)), "ready");

  host::TraySpec spec{"Quenvale",
                      {{"status", "Locked", false},
                       {"open", "Open", true},
                       {"lock", "Lock now", true},
                       {"quit", "Quit", true}},
                      {}};
  auto built = linux_host::make_tray_builder("vantrel-tray-test")(spec);
  ASSERT_TRUE(built) << built.error();
  std::vector<std::string> chosen;
  (*built)->on_menu([&](std::string_view id) { chosen.emplace_back(id); });

  std::optional<std::string> line;
  ASSERT_TRUE(pump_until([&] {
    line = watcher.read_line(std::chrono::milliseconds(20));
    return line.has_value();
  }));
  ASSERT_TRUE(line->starts_with("registered ")) << *line;
  const std::string rest = line->substr(11);
  const std::string sender = rest.substr(0, rest.find(' '));
  const std::string item_path = rest.substr(rest.find(' ') + 1);
  ASSERT_TRUE(item_path.starts_with("/")) << item_path;

  GVariant* menu_prop =
      call(sender.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
  ASSERT_NE(menu_prop, nullptr);
  GVariant* v = nullptr;
  g_variant_get(menu_prop, "(v)", &v);
  const std::string menu_path = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(menu_prop);

  auto layout = [&] {
    GVariant* r =
        call(sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    std::string out = r != nullptr ? menu_labels(r) : "";
    if (r != nullptr) g_variant_unref(r);
    return out;
  };
  const std::string first = layout();
  // "id=label" entries: the ids are the menu's own.
  auto labels_of = [](const std::string& s) {
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
      auto end = s.find('|', pos);
      auto entry = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (!out.empty()) out += '|';
      out += entry.substr(entry.find('=') + 1);
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return out;
  };
  EXPECT_EQ(labels_of(first), "Locked:disabled|Open|Lock now|Quit");

  const auto quit_at = first.rfind('|') + 1;
  const int quit_id = std::stoi(first.substr(quit_at, first.find('=', quit_at) - quit_at));
  GVariant* ev = call(sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u));
  if (ev != nullptr) g_variant_unref(ev);
  ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit"}));

  (*built)->set_item_text("status", "3 unread");
  EXPECT_TRUE(pump_until([&] { return labels_of(layout()).starts_with("3 unread:disabled|"); }));

  watcher.stop();
  auto none = linux_host::make_tray_builder("vantrel-tray-test")(spec);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no status notifier host");
}

TEST(NotifierE2e, ShowsThroughTheDaemonAndReportsTheClick) {
  NEED_WORLD();
  vt::ChildProcess daemon;
  ASSERT_TRUE(daemon.start(
      {world()->dbusmock_python, "-m", "dbusmock", "--template", "notification_daemon"}));
  ASSERT_TRUE(pump_until([&] {
    GVariant* r =
        call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"), "(b)");
    gboolean owned = FALSE;
    if (r != nullptr) {
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
    }
    return owned == TRUE;
  }));

  auto notifier = linux_host::make_notifier("Quenvale", idle_poster());
  std::vector<std::pair<std::string, std::string>> actions;
  notifier->on_action([&](std::string_view a, std::string extra) {
    actions.emplace_back(std::string(a), std::move(extra));
  });
  // From another thread: the show runs on the main loop and the caller waits for it.
  std::optional<std::expected<void, std::string>> shown;
  std::thread t([&] {
    shown = notifier->show({"New message", "From Alice", {{"messageId", "m-42"}}});
  });
  ASSERT_TRUE(pump_until([&] { return shown.has_value(); }));
  t.join();
  ASSERT_TRUE(*shown) << shown->error();

  GVariant* calls = call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.DBus.Mock", "GetCalls", nullptr, "(a(tsav))");
  ASSERT_NE(calls, nullptr);
  gchar* text = g_variant_print(calls, FALSE);
  const std::string printed = text;
  g_free(text);
  g_variant_unref(calls);
  EXPECT_NE(printed.find("'Notify'"), std::string::npos) << printed;
  EXPECT_NE(printed.find("'New message'"), std::string::npos) << printed;
  EXPECT_NE(printed.find("'From Alice'"), std::string::npos) << printed;
  EXPECT_NE(printed.find("'m-42'"), std::string::npos) << printed;

  // The daemon numbers notifications from 1.
  GVariant* args[] = {g_variant_new_variant(g_variant_new_uint32(1)),
                      g_variant_new_variant(g_variant_new_string("default"))};
  GVariant* r = call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     "org.freedesktop.DBus.Mock", "EmitSignal",
                     g_variant_new("(sss@av)", "org.freedesktop.Notifications", "ActionInvoked",
                                   "us", g_variant_new_array(G_VARIANT_TYPE_VARIANT, args, 2)));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  ASSERT_TRUE(pump_until([&] { return !actions.empty(); }));
  EXPECT_EQ(actions[0].first, "tap");
  EXPECT_EQ(actions[0].second, "{\"messageId\":\"m-42\"}");

  daemon.stop();
  auto failed = notifier->show({"Again", "x", {}});
  EXPECT_FALSE(failed);
}

// Answers the file chooser titled `title` as a person does, from another thread: the name field
// takes the whole path (Ctrl+A, then typing) and Return saves, or Escape cancels. The keys go to
// the dialog given the input focus (this display has no window manager).
std::thread answer_dialog(std::string title, std::optional<std::string> path) {
  return std::thread([title = std::move(title), path = std::move(path)] {
    std::string steps = "id=$(timeout 20 xdotool search --sync --onlyvisible --name '^" + title +
                        "$' | tail -n 1) && [ -n \"$id\" ] && xdotool windowfocus \"$id\"";
    if (path)
      steps += " && xdotool key --clearmodifiers ctrl+a && xdotool type --delay 5 '" + *path +
               "' && xdotool key Return";
    else
      steps += " && xdotool key Escape";
    (void)std::system(steps.c_str());
  });
}

TEST(FileDialogsE2e, ATypedPathIsAnsweredAndEscapeAnswersNone) {
  NEED_WORLD();
  if (!vt::program_installed("xdotool")) {
    if (vt::in_ci()) FAIL() << "xdotool is not installed (scripts/install-deps)";
    GTEST_SKIP() << "xdotool is not installed (scripts/install-deps)";
  }
  char folder_template[] = "/tmp/vantrel-dialogs-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path folder = folder_template;
  const std::string path = (folder / "saved-mail.eml").string();
  auto dialogs = linux_host::make_dialogs(idle_poster());

  // Called off the main thread, as the commands call it; the main loop runs the dialog.
  const auto save = [&](std::optional<std::string> typed) {
    std::optional<std::string> answer;
    std::atomic<bool> done = false;
    std::thread caller([&] {
      answer = dialogs->save_file("mail.eml", {"Mail", {"eml"}});
      done = true;
    });
    std::thread person = answer_dialog("Save", typed);
    const bool answered = pump_until([&] { return done.load(); }, std::chrono::seconds(40));
    if (!answered) {
      // Unblock the caller before failing: close whatever dialog is left.
      (void)std::system("xdotool key Escape");
      pump_until([&] { return done.load(); }, std::chrono::seconds(10));
    }
    person.join();
    caller.join();
    EXPECT_TRUE(answered);
    return answer;
  };
  EXPECT_EQ(save(path), path);
  EXPECT_EQ(save(std::nullopt), std::nullopt);
  std::filesystem::remove_all(folder);
}

// The recovery phrase's copy as another program on the display reads it: the text under the usual
// text targets, and beside it the hint that keeps it out of clipboard histories; a plain copy
// carries no hint.
TEST(ClipboardE2e, ASecretTextCarriesTheHistoryHintAndAPlainTextNone) {
  NEED_WORLD();
  auto clipboard = linux_host::make_clipboard(idle_poster());
  // Another X client: GTK in python prints the targets, the hint's bytes and the text. Only its
  // standard output is read: GTK's warnings (an accessibility bus that does not answer in time on
  // a loaded machine) go to the test's own error stream, where a failure shows them.
  const std::string reader =
      "NO_AT_BRIDGE=1 " + world()->gi_python +
      " -c \"import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk; "
      "c = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD); ok, t = c.wait_for_targets(); "
      "names = sorted(str(a) for a in t) if ok else []; "
      "h = c.wait_for_contents(Gdk.Atom.intern('x-kde-passwordManagerHint', False)); "
      "print('hint=' + (h.get_data().decode() if h is not None else '-')); "
      "print('has_hint=' + str('x-kde-passwordManagerHint' in names)); "
      "print('utf8=' + str('UTF8_STRING' in names)); "
      "print('text=' + (c.wait_for_text() or ''))\"";
  const auto read_back = [&] {
    std::string out;
    std::atomic<bool> done = false;
    std::thread other([&] {
      if (FILE* p = ::popen(reader.c_str(), "r")) {
        char buf[256];
        while (::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
      }
      done = true;
    });
    // This process owns the selection: it answers the reader's requests from its main loop.
    EXPECT_TRUE(pump_until([&] { return done.load(); }, std::chrono::seconds(30)));
    other.join();
    return out;
  };
  ASSERT_TRUE(clipboard->set_secret_text("maple orbit candle river"));
  EXPECT_EQ(read_back(), "hint=secret\nhas_hint=True\nutf8=True\ntext=maple orbit candle river\n");
  ASSERT_TRUE(clipboard->set_text("a plain line"));
  EXPECT_EQ(read_back(), "hint=-\nhas_hint=False\nutf8=True\ntext=a plain line\n");
}

}  // namespace

#undef NEED_WORLD
