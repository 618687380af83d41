// A stand-in for NetworkManager on a private bus: owns org.freedesktop.NetworkManager and answers
// the "Metered" property of /org/freedesktop/NetworkManager.
//   fake-networkmanager ADDRESS u N    Metered is the u32 N
//   fake-networkmanager ADDRESS s      Metered is a string (the wrong type)
//   fake-networkmanager ADDRESS silent every call is left unanswered
// Prints "ready" once the name is owned; runs until SIGTERM.

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char kIntrospection[] =
    "<node><interface name='org.freedesktop.NetworkManager'>"
    "<property name='Metered' type='u' access='read'/>"
    "</interface></node>";
const char kWrongType[] =
    "<node><interface name='org.freedesktop.NetworkManager'>"
    "<property name='Metered' type='s' access='read'/>"
    "</interface></node>";

std::string g_mode;
guint32 g_metered = 0;

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError** error, gpointer) {
  if (std::string(name) != "Metered") {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
    return nullptr;
  }
  if (g_mode == "s") return g_variant_new_string("yes");
  return g_variant_new_uint32(g_metered);
}

// The silent mode answers nothing: the invocation is kept and never completed.
gboolean on_silent(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    const char* dest = g_dbus_message_get_destination(message);
    if (dest != nullptr && std::string(dest) == "org.freedesktop.NetworkManager") return FALSE;
  }
  return TRUE;
}

GDBusMessage* filter(GDBusConnection* c, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (g_mode == "silent" && on_silent(c, message, incoming, data) == FALSE) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_mode = argv[2];
  if (g_mode == "u") {
    if (argc < 4) return 2;
    g_metered = static_cast<guint32>(std::strtoul(argv[3], nullptr, 10));
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "connect: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node =
      g_dbus_node_info_new_for_xml(g_mode == "s" ? kWrongType : kIntrospection, nullptr);
  const GDBusInterfaceVTable vtable = {nullptr, get_property, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/NetworkManager", node->interfaces[0],
                                    &vtable, nullptr, nullptr, &error);
  g_dbus_connection_add_filter(bus, filter, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.NetworkManager", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (owned == nullptr) {
    std::fprintf(stderr, "name: %s\n", error->message);
    return 1;
  }
  g_variant_unref(owned);
  std::puts("ready");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
