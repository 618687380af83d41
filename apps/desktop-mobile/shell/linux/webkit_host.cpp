/*
 * Runs the application's windows on Linux, each a GTK window around one WebKit webview, and
 * answers the URI schemes those webviews load from. The host builds one ephemeral web context, one
 * script manager and the command bridge, and the windows made later share them. A page's ipc
 * request is matched to its window by its webview, admitted by the bridge, read in chunks on the
 * main loop and then dispatched; the reply goes back through finish_request. Work posted from
 * elsewhere waits in a locked queue that an idle source drains on the main loop, which is how
 * emitted events reach the pages. GTK can destroy a window before its C++ object goes, so lookups
 * by label also test the destroyed flag.
 */
#include "vantrel/shell/linux/webkit_host.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/context/page_policy.hpp"

namespace vantrel::shell::linux_host {
namespace {

constexpr std::string_view kHostLogTarget = "vantrel::shell::host";
// Upper size of one body chunk, and the size of the buffer the reference handler reuses.
constexpr gsize kReadChunk = gsize{1} << 20;

std::string_view scheme_only(std::string_view uri) {
  const auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string_view("none") : uri.substr(0, colon);
}

// A blob: address made by a page of the interface carries the interface's origin: only the
// interface's own script can make one (a mail body's sandboxed frame loads one).
bool is_interface_blob(std::string_view uri) {
  // The text after "blob:" must itself begin with the interface's base, so a blob made by another
  // origin fails.
  constexpr std::string_view kBlob = "blob:";
  return uri.starts_with(kBlob) && uri.substr(kBlob.size()).starts_with(host::kInterfaceBase);
}

}  // namespace

class GtkHostWindow;

// State shared by the host, its windows and the request handlers. Its raw address is the user data
// of WebKit and GLib callbacks, so it has to stay in one place for the host's whole life.
struct WebkitWindowHost::Impl {
  WebkitWindowHost* self = nullptr;
  // Borrowed: the context handed to the constructor must outlive the host, since each interface
  // request reads it.
  const AppContext* context = nullptr;
  WebkitHostOptions options;
  WebKitWebContext* web = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<host::CommandBridge> bridge;
  std::shared_ptr<host::HostApp> app;
  // Owns the windows by label. One that GTK has destroyed stays here, marked, until a new window
  // takes its label or the host goes.
  std::map<std::string, std::unique_ptr<GtkHostWindow>, std::less<>> windows;
  // Non-owning index for the request handlers, which are given a webview and need its window.
  // on_destroy removes the entry.
  std::map<WebKitWebView*, GtkHostWindow*> by_view;
  // The schemes served on the web context: the interface's, the bridge's and those registered.
  std::set<std::string, std::less<>> schemes{"vantrel-ui", "ipc"};
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  // The signal sources of `run` when the options ask for them.
  struct QuitSignal {
    Impl* impl = nullptr;
    int number = 0;
    const char* name = "";
    guint source = 0;
  };
  // run() hands out the addresses of these entries as callback data, so they live here and not on
  // its stack.
  QuitSignal quit_signals[2] = {{nullptr, SIGTERM, "SIGTERM", 0}, {nullptr, SIGINT, "SIGINT", 0}};

  // Guards queue, idle_pending and idle_source together; post_to_main and drain both rely on the
  // three changing as one.
  std::mutex queue_m;
  std::deque<std::move_only_function<void()>> queue;
  // True from the post that adds the idle source until drain finds the queue empty, so there is
  // one source at a time however many posts come.
  bool idle_pending = false;
  guint idle_source = 0;

  GtkHostWindow* window_of(WebKitWebView* view) const {
    auto it = by_view.find(view);
    return it == by_view.end() ? nullptr : it->second;
  }
  void drain();
};

// One GTK window holding one webview, labelled as the window.
class GtkHostWindow final : public host::Window {
 public:
  // The load starts last, once the signals are connected, so the policy and load handlers see the
  // first navigation too.
  GtkHostWindow(WebkitWindowHost::Impl& host, const WindowSettings& s,
                host::WindowOptions options = {})
      : host_(host), label_(s.label), navigation_(std::move(options.navigation)) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // A reference of our own keeps window_ a valid pointer after GTK destroys the widget; the
    // destructor gives it back.
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, s.title.c_str());
    // The role names the window by its label (the dialogs find their parent by it).
    gtk_window_set_role(window_, s.label.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(s.width), static_cast<int>(s.height));
    // One bound is enough to set the hint. The missing one becomes 0, so a minimum width of 400
    // alone gives 400 by 0, which leaves the height free.
    if (s.min_width || s.min_height) {
      GdkGeometry g{};
      g.min_width = static_cast<int>(s.min_width.value_or(0));
      g.min_height = static_cast<int>(s.min_height.value_or(0));
      gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window_, s.resizable);
    gtk_window_set_decorated(window_, s.decorations);
    gtk_window_set_focus_on_map(window_, s.focus);
    gtk_window_set_accept_focus(window_, s.focusable);
    if (host.context && host.context->default_window_icon)
      set_icon(*host.context->default_window_icon);

    // Under automation the driver reaches window "main" and the compose windows, which show
    // the interface too.
    const bool automated =
        host.options.automation && (label_ == "main" || label_.starts_with("compose-"));
    // These properties can be set only while the view is being constructed, so they are passed
    // here and not through setters afterwards.
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", host.web, "user-content-manager", host.content,
        "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
    // The view was made without settings, so this object belongs to it alone: turning script off
    // for one window leaves the others as they are.
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The variable only has to exist; an empty value turns the console output on as well.
    webkit_settings_set_enable_write_console_messages_to_stdout(
        settings, g_getenv("VANTREL_PAGE_CONSOLE") != nullptr);
    if (s.javascript_disabled) webkit_settings_set_enable_javascript(settings, FALSE);
    // Drag and drop off: the webview is no drop target.
    if (!s.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    // The callbacks get this as a raw pointer, so the object must not move: it is held by
    // unique_ptr and never copied into the map.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkHostWindow::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkHostWindow::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkHostWindow::on_load_changed), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkHostWindow::on_delete), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkHostWindow::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkHostWindow::on_focus_out), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkHostWindow::on_window_state),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkHostWindow::on_destroy), this);

    std::string start = std::string(host::kInterfaceBase);
    if (navigation_ && !options.url.empty()) {
      // A window with a rule of its own starts where it is told; the rule is asked first.
      start = std::move(options.url);
    } else if (s.start_page.kind == StartPageKind::App) {
      // The page is joined straight to the base, so its leading slashes are taken off first:
      // "//a.html" adds "a.html". For another kind of start page the base stays as it is.
      std::string_view page = s.start_page.value;
      while (!page.empty() && page.front() == '/') page.remove_prefix(1);
      start += page;
    }
    // An external start page is refused by the navigation policy: the interface is our own.
    start_ = start;
    webkit_web_view_load_uri(view_, start.c_str());
  }

  // destroyed_ is set before the widget is destroyed, so on_destroy returns at its first test: no
  // Destroyed event is raised and no host state is touched from a window that is being deleted.
  ~GtkHostWindow() override {
    if (window_ && !destroyed_) {
      destroyed_ = true;
      gtk_widget_destroy(GTK_WIDGET(window_));
    }
    if (window_) g_object_unref(window_);
  }

  WebKitWebView* view() const noexcept { return view_; }
  GtkWindow* gtk_window() const noexcept { return window_; }
  bool loaded() const noexcept { return loaded_; }
  bool destroyed() const noexcept { return destroyed_; }
  // Holds one address at a time: a second call before the first is used replaces it. The policy
  // handler compares the whole text and clears it on the match.
  void allow_once(std::string uri) { allowed_once_ = std::move(uri); }

  const std::string& label() const noexcept override { return label_; }
  void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
  void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
  void unminimize() override { gtk_window_deiconify(window_); }
  // Presenting also shows a hidden window and restores a minimized one; it does more than move the
  // focus.
  void focus() override { gtk_window_present(window_); }
  // This is the widget's own flag, so a minimized or covered window still counts as visible.
  bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
  void set_decorated(bool d) override { gtk_window_set_decorated(window_, d); }
  bool is_decorated() const override { return gtk_window_get_decorated(window_); }
  void minimize() override { gtk_window_iconify(window_); }
  // The test reads the state GTK last heard of. The change is a request to the window manager, and
  // on_window_state tells the page once it has happened.
  void toggle_maximize() override {
    if (gtk_window_is_maximized(window_))
      gtk_window_unmaximize(window_);
    else
      gtk_window_maximize(window_);
  }
  bool is_maximized() const override { return gtk_window_is_maximized(window_); }
  // Asks the handlers first, and one that prevents the event keeps the window open. A handler may
  // also destroy the window itself; destroy() then finds the flag set and does nothing.
  void close() override {
    if (destroyed_) return;
    if (raise(host::WindowEvent::CloseRequested)) return;
    destroy();
  }
  // Destroys without asking. The flag is not set here but in on_destroy, which GTK calls from
  // inside gtk_widget_destroy; the C++ object stays in the host's map.
  void destroy() override {
    if (destroyed_) return;
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  // Hands the move over to the window manager as a drag with button 1 from the pointer's present
  // place on the screen. Without a seat or a pointer nothing happens.
  void start_dragging() override {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
  }
  // The wish is stored, but false tells the caller that it has no effect here.
  bool set_capture_protection(bool enabled) override {
    capture_protection_ = enabled;
    return false;  // X11 offers no such protection
  }
  // The pixels must be packed at 4 bytes each without row padding: a 32 by 32 icon has exactly
  // 4096 bytes. The product is computed in size_t, and an icon of another size is ignored, since
  // the pixbuf would read past its end.
  void set_icon(const RgbaImage& icon) override {
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
      return;
    // g_bytes_new copies the pixels, so the caller's image may go as soon as this returns.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pix =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(window_, pix);
    // The window keeps its own reference to the pixbuf, and the pixbuf one to the bytes, so both
    // local references can go.
    g_object_unref(pix);
    g_bytes_unref(bytes);
  }
  // GDK counts in application pixels; the scale factor turns them into physical ones.
  std::optional<host::ScreenRect> outer_rect() const override {
    // There is no GDK window until the widget is realised, so before that the answer is empty.
    // With a scale of 2, a frame of 800 by 600 at (100, 50) is reported as 1600 by 1200 at (200,
    // 100).
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk == nullptr) return std::nullopt;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const std::int64_t scale = gdk_window_get_scale_factor(gdk);
    return host::ScreenRect{frame.x * scale, frame.y * scale, frame.width * scale,
                            frame.height * scale};
  }
  std::vector<host::ScreenRect> monitor_work_areas() const override {
    std::vector<host::ScreenRect> out;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    const int n = display ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (monitor == nullptr) continue;
      GdkRectangle area{};
      // The work area leaves out what panels and docks take. Each area is scaled by its own
      // monitor's factor, which may differ from that of the window.
      gdk_monitor_get_workarea(monitor, &area);
      const std::int64_t scale = gdk_monitor_get_scale_factor(monitor);
      out.push_back({area.x * scale, area.y * scale, area.width * scale, area.height * scale});
    }
    return out;
  }
  bool set_outer_size(std::int64_t width, std::int64_t height) override {
    // GTK sizes the inside of the window: the frame's part is taken off the outer size.
    const auto outer = outer_rect();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!outer || gdk == nullptr) return false;
    const std::int64_t scale = gdk_window_get_scale_factor(gdk);
    int inner_w = 0, inner_h = 0;
    gtk_window_get_size(window_, &inner_w, &inner_h);
    // Example with scale 2: an outer width of 1640 is 820 in application pixels, and an inner
    // width of 800 leaves 20 for the frame. Asking for 2000 then gives 1000 - 20 = 980 inside. The
    // division drops the remainder, so 2001 gives the same result.
    const std::int64_t frame_w = outer->width / scale - inner_w;
    const std::int64_t frame_h = outer->height / scale - inner_h;
    const std::int64_t w = width / scale - frame_w, h = height / scale - frame_h;
    // A size no larger than the frame leaves nothing inside and is refused. The upper bound keeps
    // the casts to int valid.
    if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return false;
    gtk_window_resize(window_, static_cast<int>(w), static_cast<int>(h));
    return true;
  }
  bool move_to(std::int64_t x, std::int64_t y) override {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // A window that is not realised yet has no scale factor to ask for, so the point is then taken
    // with a scale of 1.
    const std::int64_t scale = gdk ? gdk_window_get_scale_factor(gdk) : 1;
    const std::int64_t gx = x / scale, gy = y / scale;
    // Negative positions are valid, as a monitor may lie left of or above the origin; the range is
    // checked only for the cast to int.
    if (gx < INT32_MIN || gx > INT32_MAX || gy < INT32_MIN || gy > INT32_MAX) return false;
    // The frame's top-left goes to the point asked.
    gtk_window_set_gravity(window_, GDK_GRAVITY_NORTH_WEST);
    gtk_window_move(window_, static_cast<int>(gx), static_cast<int>(gy));
    return true;
  }
  // Marks this window as belonging to the owner, which lets the window manager keep it above that
  // one.
  void set_owner(GtkHostWindow& owner) { gtk_window_set_transient_for(window_, owner.window_); }
  void on_event(host::WindowEventHandler handler) override {
    handlers_.push_back(std::move(handler));
  }

 private:
  // Runs the handlers in the order they were added. One that prevents the event does not stop
  // those after it; the result is known once all have run.
  bool raise(host::WindowEvent event) {
    host::WindowEventArgs args{event, false};
    // Handlers added while one runs wait for the next event.
    const std::size_t n = handlers_.size();
    for (std::size_t i = 0; i < n; ++i) handlers_[i](args);
    return args.prevented;
  }

  // Returning FALSE leaves the decision to WebKit, which then goes on with the load; TRUE says it
  // was made here. Responses are left alone, since the address was judged when the navigation
  // began.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_c = webkit_uri_request_get_uri(request);
    const std::string_view uri = uri_c ? uri_c : "";
    // A request for a new window is of neither kind tested here, so it passes both branches and
    // ends in the refusal below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->navigation_) {
      // A window with a rule of its own: the rule alone decides.
      if (!self->allowed_once_.empty() && uri == self->allowed_once_) {
        // The allowance is spent on the first match: loading the same address again has to pass
        // the rule.
        self->allowed_once_.clear();
        return FALSE;
      }
      if (self->navigation_(uri)) return FALSE;
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      // Frames of the interface's pages start blank, from their srcdoc or from a blob: the
      // interface's own pages made (a mail body's sandboxed frame); the page policy decides what
      // else a frame may load.
      if (uri.starts_with(host::kInterfaceBase) || uri == "about:blank" || uri == "about:srcdoc" ||
          is_interface_blob(uri))
        return FALSE;
      if (!self->allowed_once_.empty() && uri == self->allowed_once_) {
        self->allowed_once_.clear();
        return FALSE;
      }
    }
    VANTREL_EVENT(rt::log::Level::Warn, kHostLogTarget, "navigation_refused",
                  rt::log::Field("window", self->label_),
                  rt::log::Field("scheme", scheme_only(uri)));
    // The two go together: ignore cancels the navigation, and TRUE keeps WebKit's default handler
    // from deciding again.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // WebKit asks here for a view when a page opens a new window. Returning null gives it none, so
  // each such request is only logged.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    VANTREL_EVENT(rt::log::Level::Warn, kHostLogTarget, "navigation_refused",
                  rt::log::Field("window", self->label_),
                  rt::log::Field("scheme", scheme_only(uri ? uri : "")));
    return nullptr;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    // Cleared at the start of each load, so page_loaded does not answer for the page that is being
    // left.
    if (event == WEBKIT_LOAD_STARTED) self->loaded_ = false;
    // WebKit reports the end of a failed load in the same way, so the flag says that loading is
    // over, not that it succeeded.
    if (event == WEBKIT_LOAD_FINISHED) self->loaded_ = true;
    // The policy admits a blank document or an interface blob for the page's frames, and its
    // decision does not tell the frames apart: here the top frame's load is known. A window
    // without a rule of its own does not leave the interface for one: the load is stopped, and
    // one that committed already is replaced by the window's start page.
    if (self->navigation_ || (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED))
      return;
    const char* uri_c = webkit_web_view_get_uri(view);
    const std::string_view uri = uri_c ? uri_c : "";
    if (uri != "about:blank" && uri != "about:srcdoc" && !is_interface_blob(uri)) return;
    VANTREL_EVENT(rt::log::Level::Warn, kHostLogTarget, "navigation_refused",
                  rt::log::Field("window", self->label_),
                  rt::log::Field("scheme", scheme_only(uri)));
    // start_ begins with the interface's base for such a window, so loading it does not meet this
    // test again and the replacement cannot loop.
    if (event == WEBKIT_LOAD_STARTED)
      webkit_web_view_stop_loading(view);
    else
      webkit_web_view_load_uri(view, self->start_.c_str());
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    // TRUE stops GTK's default, which would destroy the window. On FALSE GTK destroys it and
    // on_destroy does the rest.
    return self->raise(host::WindowEvent::CloseRequested) ? TRUE : FALSE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkHostWindow*>(data)->raise(host::WindowEvent::FocusGained);
    // FALSE passes the event on to GTK's own focus handling, which the webview needs to take the
    // keyboard.
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkHostWindow*>(data)->raise(host::WindowEvent::FocusLost);
    return FALSE;
  }
  // The window manager applies a maximize or a restore when it gets to it, which on a busy
  // desktop can be seconds after the request: the page learns the new state from this event
  // instead of reading it again on a schedule of its own.
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    // The event also comes for other state changes, such as minimizing or focus; only a change of
    // the maximized bit is sent to the page.
    if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) == 0 || self->view_ == nullptr)
      return FALSE;
    const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    // Only the literals true and false are put into the script, so nothing has to be escaped.
    const std::string script =
        std::string(
            "window.dispatchEvent(new CustomEvent('vantrel-window-state', {detail: "
            "{maximized: ") +
        (maximized ? "true" : "false") + "}}));";
    webkit_web_view_evaluate_javascript(self->view_, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    // GTK may emit destroy more than once for a widget; the flag lets the steps below run a single
    // time.
    if (self->destroyed_) return;
    self->destroyed_ = true;
    self->host_.by_view.erase(self->view_);
    self->host_.bridge->listeners().drop_window(self->label_);
    // Raised last: the handlers find the window already out of by_view and without listeners, and
    // a call to close() or destroy() from them returns at once.
    self->raise(host::WindowEvent::Destroyed);
  }

  WebkitWindowHost::Impl& host_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  // Borrowed from the GTK window that contains it, so it must not be used once destroyed_ is set.
  WebKitWebView* view_ = nullptr;
  std::vector<host::WindowEventHandler> handlers_;
  // Empty for the windows of create_window. When set, it replaces the interface's navigation
  // policy for this window and lets it start at options.url.
  host::NavigationRule navigation_;
  bool destroyed_ = false;
  bool loaded_ = false;
  bool capture_protection_ = false;
  std::string allowed_once_;
  std::string start_;  // the page the window was opened on
};

namespace {

// A response's body lives in a heap copy of the response until WebKit has read it.
void finish_request(WebKitURISchemeRequest* request, host::BridgeResponse&& r) {
  auto* owned = new host::BridgeResponse(std::move(r));
  // The pointer is taken from the heap copy, after the move: a short string keeps its characters
  // inside the object, so an address taken before the move would be stale.
  const void* data = owned->binary ? static_cast<const void*>(owned->bytes.data())
                                   : static_cast<const void*>(owned->text.data());
  const gsize size = owned->body_size();
  // The bytes are not copied. The GBytes points into the heap copy, and its free function deletes
  // that copy when the last reference goes.
  GBytes* bytes = g_bytes_new_with_free_func(
      data, size, [](gpointer p) { delete static_cast<host::BridgeResponse*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(owned->status), nullptr);
  if (!owned->content_type.empty())
    webkit_uri_scheme_response_set_content_type(response, owned->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!owned->content_type.empty())
    soup_message_headers_replace(headers, "Content-Type", owned->content_type.c_str());
  // Appending keeps a name that occurs several times; replacing would leave only its last value.
  for (const auto& h : owned->headers)
    soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  // Once this reference is gone WebKit alone keeps the body alive, so owned must not be used from
  // here on.
  g_bytes_unref(bytes);
}

// One bridge request whose body is being read. Each read fills a chunk of its own (small at first,
// then 1 MiB, never zero-filled); a full chunk joins the body as it is, so the body reaches the
// command in the chunks it was read into and is never copied on the way. The stream WebKit hands
// over is not seekable and carries no length, so the size is known only at its end.
// Chunks are mapped pages of their own, so releasing one gives its memory back at once (the
// allocator would keep it for later); each is filled whole, so its pages are made present when it
// is mapped, in one step rather than one fault per page.
std::uint8_t* map_chunk(std::size_t room) {
  void* p = ::mmap(nullptr, room, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

// room has to be the length that was mapped, not the bytes filled, or the tail of a partly filled
// chunk would stay mapped.
void unmap_chunk(void*, std::uint8_t* data, std::size_t room) noexcept { ::munmap(data, room); }

// Created by on_bridge_request and passed from read to read as callback data. Only one read runs
// at a time, so there is a single owner, and it ends either in dispatch_read or in one of the
// failure paths of on_read.
struct PendingBody {
  WebkitWindowHost::Impl* host = nullptr;
  WebKitURISchemeRequest* request = nullptr;  // referenced
  GInputStream* stream = nullptr;             // referenced
  host::BridgeRequest bridge_request;
  host::AdmittedRequest admitted;
  BodyBytes body;  // the full chunks
  // The chunk being filled.
  std::uint8_t* chunk = nullptr;
  std::size_t room = 0;
  std::size_t filled = 0;
  // Size of the chunk to be mapped next; read_more raises it as the body grows.
  std::size_t next_room = 0;

  std::size_t total() const noexcept { return body.size() + filled; }
  // The chunk being filled joins the body (an empty one is released).
  void close_chunk() {
    if (chunk == nullptr) return;
    // The exchanges hand the chunk to the body and clear it here in the same step, so the
    // destructor cannot unmap it a second time.
    body.append(std::exchange(chunk, nullptr), std::exchange(filled, 0), room, nullptr,
                &unmap_chunk);
  }

  ~PendingBody() {
    // A chunk is still here only when the request ended early, by a failed read or a body over the
    // limit; the full ones belong to body.
    if (chunk) ::munmap(chunk, room);
    if (stream) g_object_unref(stream);
    if (request) g_object_unref(request);
  }
};

// Used when no usable length was announced, as most of a large chunk would be wasted on a small
// body.
constexpr std::size_t kFirstChunk = 16 * 1024;

// Takes ownership of p and frees it on return, though the answer may come later. The reply
// therefore holds a reference of its own to the request, which it drops after answering, so it has
// to be called once.
void dispatch_read(PendingBody* p) {
  std::unique_ptr<PendingBody> own(p);
  // The last, partly filled chunk has to join the body before the body is moved away, or the end
  // of the request would be lost.
  p->close_chunk();
  WebKitURISchemeRequest* request = p->request;
  g_object_ref(request);
  p->host->bridge->dispatch(p->bridge_request, std::move(p->admitted), std::move(p->body),
                            [request](host::BridgeResponse&& r) {
                              finish_request(request, std::move(r));
                              g_object_unref(request);
                            });
}

void read_more(PendingBody* p);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<PendingBody*>(data);
  GError* error = nullptr;
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  // A negative count is an error, 0 the end of the stream, and anything else the bytes added to
  // the chunk.
  if (n < 0) {
    VANTREL_EVENT(rt::log::Level::Warn, kHostLogTarget, "ipc_body_unreadable",
                  rt::log::Field("error", error ? error->message : "unknown"));
    if (error) g_error_free(error);
    // The inner quotes make the message a JSON string.
    finish_request(p->request, host::CommandBridge::failure("\"request body unreadable\""));
    delete p;
    return;
  }
  if (n == 0) {
    dispatch_read(p);
    return;
  }
  p->filled += static_cast<std::size_t>(n);
  // Checked after each read and before another chunk is mapped, so a body can exceed the limit by
  // one read at most. A body of exactly the limit passes.
  if (p->total() > p->admitted.limit) {
    finish_request(p->request, host::CommandBridge::too_large());
    delete p;
    return;
  }
  read_more(p);
}

void read_more(PendingBody* p) {
  // A full chunk is closed first, so the read below has room for at least one byte. With no room
  // it would return 0, which on_read takes for the end of the body.
  if (p->chunk != nullptr && p->filled == p->room) p->close_chunk();
  if (p->chunk == nullptr) {
    p->room = p->next_room;
    p->chunk = map_chunk(p->room);
    // From 16 KiB the chunks grow to 64 KiB, 256 KiB and 1 MiB, then stay there. A body of 100 KiB
    // fills the first two and puts its last 20 KiB into the third.
    p->next_room = std::min(p->next_room * 4, kReadChunk);
  }
  g_input_stream_read_async(p->stream, p->chunk + p->filled, p->room - p->filled,
                            G_PRIORITY_DEFAULT, nullptr, &on_read, p);
}

void on_bridge_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<WebkitWindowHost::Impl*>(data);
  host::BridgeRequest req;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // A request whose view belongs to no known window keeps an empty label, and the bridge's admit
  // judges it as such.
  if (GtkHostWindow* w = host->window_of(view)) {
    req.label = w->label();
    // The document's address is read from the view itself, not from anything the request says
    // about its sender.
    const char* uri = webkit_web_view_get_uri(view);
    req.document_url = uri ? uri : "";
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  req.path = path ? path : "";
  // A request to another host under the ipc scheme loses its label again, so it is not treated as
  // coming from the window.
  if (!uri || !std::string_view(uri).starts_with("ipc://localhost/")) req.label.reset();
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<std::vector<Header>*>(out)->push_back({name, value});
        },
        &req.headers);
  }
  // Admission comes before the body is touched: a request answered here costs no read and no
  // chunk.
  auto admitted = host->bridge->admit(req);
  if (auto* now = std::get_if<host::BridgeResponse>(&admitted)) {
    finish_request(request, std::move(*now));
    return;
  }
  auto& a = std::get<host::AdmittedRequest>(admitted);
  std::size_t announced = 0;
  if (auto length = req.header("content-length")) {
    const auto* end = length->data() + length->size();
    // 0 stands for an unknown length. "12x" is reset to it because parsing stops before the end,
    // and a number too large for size_t leaves the 0 untouched; the limit is then applied while
    // reading.
    if (std::from_chars(length->data(), end, announced).ptr != end) announced = 0;
    // An early answer for a length that already exceeds the limit. The header is only a claim, so
    // on_read counts the real bytes as well.
    if (announced > a.limit) {
      finish_request(request, host::CommandBridge::too_large());
      return;
    }
  }
  auto* p = new PendingBody;
  // The extra byte saves a chunk: 5000 announced bytes get 5001 of room, so the chunk is not full
  // after them and the read that meets the end needs no new one.
  p->next_room = announced > 0 ? std::min(announced + 1, kReadChunk) : kFirstChunk;
  p->host = host;
  // The handler returns long before the body is read, so the request is kept alive by a reference.
  p->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  p->bridge_request = std::move(req);
  p->admitted = std::move(a);
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);  // transfer full
  if (!stream) {
    dispatch_read(p);
    return;
  }
  p->stream = stream;
  read_more(p);
}

void on_interface_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<WebkitWindowHost::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedAsset> asset;
  if (uri && std::string_view(uri).starts_with(host::kInterfaceBase) && path)
    asset = host->context->serve(path, system_random());
  host::BridgeResponse r;
  // An address outside the interface's base and a path with no asset get the same answer.
  if (!asset) {
    r.status = 404;
    r.content_type = "text/plain; charset=utf-8";
    r.text = "not found";
  } else {
    r.status = 200;
    r.content_type = asset->content_type;
    // Makes finish_request send bytes instead of text, so the asset goes out unchanged.
    r.binary = true;
    r.bytes.assign(asset->bytes.begin(), asset->bytes.end());
    if (asset->policy) r.headers.push_back({"Content-Security-Policy", *asset->policy});
  }
  finish_request(request, std::move(r));
}

// A scheme served by a handler of the program: the request's answer, 404 when the handler drops
// the responder unanswered.
struct OwnScheme {
  WebkitWindowHost::Impl* host = nullptr;
  host::SchemeHandler handler;
};

host::BridgeResponse scheme_answer(host::SchemeResponse&& r) {
  host::BridgeResponse out;
  out.status = r.status;
  for (auto& h : r.headers) {
    // Header names ignore case. The type moves to its own field because finish_request writes that
    // header from there; left in the list it would be sent twice.
    if (g_ascii_strcasecmp(h.name.c_str(), "Content-Type") == 0)
      out.content_type = std::move(h.value);
    else
      out.headers.push_back(std::move(h));
  }
  out.text = std::move(r.body);
  return out;
}

// Shared by all copies of the responder a handler is given. When the last copy goes without an
// answer, the destructor gives one, so the page's request does not hang.
struct SchemeAnswer {
  WebKitURISchemeRequest* request = nullptr;  // referenced
  bool answered = false;
  ~SchemeAnswer() {
    if (!answered) finish_request(request, scheme_answer(host::SchemeResponse{}));
    g_object_unref(request);
  }
};

void on_own_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* own = static_cast<OwnScheme*>(data);
  host::SchemeRequest req;
  if (GtkHostWindow* w = own->host->window_of(webkit_uri_scheme_request_get_web_view(request)))
    req.webview = w->label();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  req.uri = uri ? uri : "";
  req.path = path ? path : "";
  auto answer = std::make_shared<SchemeAnswer>();
  answer->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  own->handler(req, [answer](host::SchemeResponse r) {
    // The first answer counts; later calls through any copy of the responder are dropped.
    if (std::exchange(answer->answered, true)) return;
    finish_request(answer->request, scheme_answer(std::move(r)));
  });
}

// The reference handler: reads the body into one reused buffer and answers the JSON null.
struct DrainedBody {
  WebKitURISchemeRequest* request = nullptr;  // referenced
  GInputStream* stream = nullptr;             // referenced
  // Each read overwrites the same bytes, so the memory used stays at 1 MiB however long the body
  // is.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReadChunk);
  ~DrainedBody() {
    if (stream) g_object_unref(stream);
    if (request) g_object_unref(request);
  }
};

host::BridgeResponse reference_answer() {
  host::BridgeResponse r;
  r.status = 200;
  r.content_type = "application/json";
  r.text = "null";
  // The interface's pages are of another origin than this scheme, so without these headers they
  // could not read the answer.
  r.headers.push_back({"Access-Control-Allow-Origin", std::string(host::kInterfaceOrigin)});
  r.headers.push_back({"Access-Control-Allow-Methods", "POST"});
  r.headers.push_back({"Access-Control-Allow-Headers", "content-type, x-mail-import"});
  return r;
}

void drain_more(DrainedBody* d) {
  g_input_stream_read_async(
      d->stream, d->buffer.data(), d->buffer.size(), G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* d = static_cast<DrainedBody*>(data);
        const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
        // Each finished read starts the next. The end of the body and a read error both leave this
        // branch, get the same answer and free d.
        if (n > 0) {
          drain_more(d);
          return;
        }
        finish_request(d->request, reference_answer());
        delete d;
      },
      d);
}

void on_reference_request(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) {
    finish_request(request, reference_answer());
    return;
  }
  auto* d = new DrainedBody;
  d->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  d->stream = stream;
  drain_more(d);
}

gboolean drain_queue(gpointer data) {
  static_cast<WebkitWindowHost::Impl*>(data)->drain();
  // The source runs once. drain has cleared idle_pending by now, so work posted from here on adds
  // a new source.
  return G_SOURCE_REMOVE;
}

// The driver asks for a new view but is given that of window "main"; before it exists, or after it
// is destroyed, it gets none.
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
  auto* host = static_cast<WebkitWindowHost::Impl*>(data);
  auto it = host->windows.find("main");
  if (it == host->windows.end() || it->second->destroyed()) return nullptr;
  return it->second->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "vantrel");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&automation_view), data);
}

}  // namespace

void WebkitWindowHost::Impl::drain() {
  for (;;) {
    std::move_only_function<void()> fn;
    {
      // The lock covers only taking one item out. The work runs without it, so it may call
      // post_to_main itself, and what it posts runs in this same loop.
      std::lock_guard lk(queue_m);
      // The test and the reset share one lock: a post comes either before it and is taken here, or
      // after it, finds the flag false and adds a source. None is left waiting.
      if (queue.empty()) {
        idle_pending = false;
        idle_source = 0;
        return;
      }
      fn = std::move(queue.front());
      queue.pop_front();
    }
    fn();
  }
}

bool WebkitWindowHost::display_available() {
  // GTK is initialised once per process, on the first call, and that result is kept for the later
  // ones.
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

WebkitWindowHost::WebkitWindowHost(const AppContext& context, const CommandRegistry& registry,
                                   WebkitHostOptions options)
    : impl_(std::make_unique<Impl>()) {
  // Called for its effect: GTK has to be initialised before windows and webviews are made.
  display_available();
  impl_->self = this;
  impl_->context = &context;
  impl_->options = std::move(options);
  // Nothing of the interface is kept on disk: one ephemeral context for every webview.
  impl_->web = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(impl_->web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vantrel-ui");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  // A page of the interface calls ipc from another origin, which WebKit allows only for schemes
  // marked this way.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_web_context_register_uri_scheme(impl_->web, "vantrel-ui", &on_interface_request,
                                         impl_.get(), nullptr);
  webkit_web_context_register_uri_scheme(impl_->web, "ipc", &on_bridge_request, impl_.get(),
                                         nullptr);
  if (impl_->options.network_proxy) {
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new(impl_->options.network_proxy->c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(impl_->web), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
        proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  if (impl_->options.automation) {
    webkit_web_context_set_automation_allowed(impl_->web, TRUE);
    g_signal_connect(impl_->web, "automation-started", G_CALLBACK(&on_automation_started),
                     impl_.get());
  }

  impl_->content = webkit_user_content_manager_new();
  // Both parts go into one script, so the prefix has run by the time the bridge's part starts.
  std::string script(init_script_prefix());
  script += host::bridge_script();
  // The script goes into the top frame of interface pages alone and before their own scripts run.
  // Frames inside them, such as that of a mail body, do not get it.
  const char* allow[] = {"vantrel-ui://localhost/*", nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(impl_->content, user_script);
  webkit_user_script_unref(user_script);

  host::BridgeConfig config;
  config.access = &context.access;
  config.registry = &registry;
  config.states = impl_->options.states;
  // Moved out of the stored options, so impl_->options.app must not be read after this.
  host::HostAppSettings app_settings = std::move(impl_->options.app);
  // The host's states are shared with the app when it was given none of its own. The options hold
  // them as const, while the app needs to change them.
  if (!app_settings.states && impl_->options.states)
    app_settings.states = std::const_pointer_cast<StateRegistry>(impl_->options.states);
  // The identity from the configuration only fills what the caller left empty.
  if (app_settings.version.empty()) app_settings.version = context.config.identity.version;
  if (app_settings.identifier.empty()) app_settings.identifier = context.config.identity.identifier;
  impl_->app = std::make_shared<host::HostApp>(*this, std::move(app_settings));
  // The bridge's configuration holds the app, so the app has to be made before the bridge.
  config.app = impl_->app;
  impl_->bridge = std::make_unique<host::CommandBridge>(*this, std::move(config));
  context.assets->setup();
}

WebkitWindowHost::~WebkitWindowHost() {
  // The windows go first, while the web context, the script manager and the bridge they were built
  // on still exist.
  impl_->windows.clear();
  // Deleting a window leaves its entry here, as on_destroy returns early then, so the index is
  // emptied separately.
  impl_->by_view.clear();
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->web) g_object_unref(impl_->web);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  // Work posted after this point has nowhere to run; the pending drain is taken back.
  std::lock_guard lk(impl_->queue_m);
  impl_->queue.clear();
  // The source carries the Impl pointer and would otherwise run on freed memory.
  if (impl_->idle_pending && impl_->idle_source != 0) g_source_remove(impl_->idle_source);
  impl_->idle_pending = false;
}

// Returns null when a live window has the label; one already destroyed is dropped and its label
// used again.
host::Window* WebkitWindowHost::create_window(const WindowSettings& settings) {
  if (auto it = impl_->windows.find(settings.label); it != impl_->windows.end()) {
    if (!it->second->destroyed()) return nullptr;
    impl_->windows.erase(it);
  }
  auto w = std::make_unique<GtkHostWindow>(*impl_, settings);
  auto* raw = w.get();
  // Entered before control returns to the main loop, so the requests of the first page already
  // find their window.
  impl_->by_view[raw->view()] = raw;
  impl_->windows[settings.label] = std::move(w);
  if (settings.visible) raw->show();
  return raw;
}

host::Window* WebkitWindowHost::create_window_at(const WindowSettings& settings,
                                                 host::WindowOptions options) {
  // The rule is what sets these windows apart: without one the window would fall under the
  // interface's own policy and ignore options.url.
  if (!options.navigation) return nullptr;
  if (auto it = impl_->windows.find(settings.label); it != impl_->windows.end()) {
    if (!it->second->destroyed()) return nullptr;
    impl_->windows.erase(it);
  }
  GtkHostWindow* owner = nullptr;
  if (settings.parent) {
    owner = static_cast<GtkHostWindow*>(find(*settings.parent));
    // A parent that is named but not open fails the call before a window is built.
    if (owner == nullptr) return nullptr;
  }
  auto w = std::make_unique<GtkHostWindow>(*impl_, settings, std::move(options));
  auto* raw = w.get();
  if (owner != nullptr) raw->set_owner(*owner);
  // A window of the interface is realised before it is shown, so that it can be placed.
  if (!settings.visible) gtk_widget_realize(GTK_WIDGET(raw->gtk_window()));
  impl_->by_view[raw->view()] = raw;
  impl_->windows[settings.label] = std::move(w);
  if (settings.visible) raw->show();
  return raw;
}

bool WebkitWindowHost::register_scheme(const std::string& scheme, host::SchemeHandler handler) {
  // The insert both tests and claims the name. "vantrel-ui" and "ipc" are in the set from the
  // start, so a handler cannot take them over.
  if (scheme.empty() || !handler || !impl_->schemes.insert(scheme).second) return false;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // The registration owns the OwnScheme and deletes it through the last argument, so the handler
  // lives as long as WebKit may call it.
  webkit_web_context_register_uri_scheme(impl_->web, scheme.c_str(), &on_own_scheme_request,
                                         new OwnScheme{impl_.get(), std::move(handler)},
                                         [](gpointer p) { delete static_cast<OwnScheme*>(p); });
  return true;
}

// A destroyed window counts as not found, although its object may still be in the map.
host::Window* WebkitWindowHost::find(std::string_view label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end() || it->second->destroyed()) return nullptr;
  return it->second.get();
}

void WebkitWindowHost::emit(std::string event, std::string payload_json, host::EventTarget to) {
  Impl* impl = impl_.get();
  // The lambda holds Impl as a raw pointer. That holds because the destructor clears the queue and
  // removes the idle source before Impl goes.
  post_to_main(
      [impl, event = std::move(event), payload = std::move(payload_json), to = std::move(to)] {
        // The listeners are looked up when the work runs, not when emit was called, so one added
        // in between still gets the event.
        const auto targets = impl->bridge->listeners().targets(event, to);
        if (targets.empty()) return;
        const std::string script = host::event_dispatch_script(event, payload);
        for (const auto& label : targets) {
          auto it = impl->windows.find(label);
          if (it == impl->windows.end() || it->second->destroyed()) continue;
          webkit_web_view_evaluate_javascript(it->second->view(), script.c_str(),
                                              static_cast<gssize>(script.size()), nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
        }
      });
}

void WebkitWindowHost::post_to_main(std::move_only_function<void()> fn) {
  std::lock_guard lk(impl_->queue_m);
  impl_->queue.push_back(std::move(fn));
  // Only the post that turns the flag on adds a source: three posts before the loop runs give one
  // source and three items. The id is stored under the lock, so a drain on the main thread cannot
  // reset it before it is written.
  if (!std::exchange(impl_->idle_pending, true))
    impl_->idle_source = g_idle_add_full(G_PRIORITY_DEFAULT, &drain_queue, impl_.get(), nullptr);
}

void WebkitWindowHost::set_spell_checking(bool enabled, std::vector<std::string> languages) {
  webkit_web_context_set_spell_checking_enabled(impl_->web, enabled);
  std::vector<const char*> list;
  for (const auto& l : languages) list.push_back(l.c_str());
  // WebKit expects a list ended by null. Its pointers borrow from languages, which lives until the
  // call is done.
  list.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(impl_->web, list.data());
}

bool WebkitWindowHost::spell_checking_enabled() const {
  return webkit_web_context_get_spell_checking_enabled(impl_->web);
}

std::vector<std::string> WebkitWindowHost::spell_checking_languages() const {
  std::vector<std::string> out;
  if (const gchar* const* list = webkit_web_context_get_spell_checking_languages(impl_->web))
    for (; *list; ++list) out.emplace_back(*list);
  return out;
}

int WebkitWindowHost::run() {
  // The loop is kept for later runs, while the exit code starts again from 0 each time.
  if (!impl_->loop) impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->exit_code = 0;
  if (impl_->options.quit_on_signals) {
    for (auto& q : impl_->quit_signals) {
      q.impl = impl_.get();
      // GLib calls this from the main loop and not inside the signal handler itself, so it may log
      // and call quit like other code.
      q.source = g_unix_signal_add(
          q.number,
          [](gpointer data) -> gboolean {
            auto* quit = static_cast<Impl::QuitSignal*>(data);
            VANTREL_EVENT(rt::log::Level::Info, kHostLogTarget, "quit_signal",
                          rt::log::Field("signal", quit->name));
            quit->impl->self->quit(0);
            // Keeping the source makes its id valid for the removal after the loop has ended.
            return G_SOURCE_CONTINUE;
          },
          &q);
    }
  }
  g_main_loop_run(impl_->loop);
  // Removing a signal's last source gives the signal its default action back.
  for (auto& q : impl_->quit_signals) {
    if (q.source != 0) g_source_remove(q.source);
    // A zeroed id keeps a later run from removing the same source twice.
    q.source = 0;
  }
  return impl_->exit_code;
}

// run returns the code once the loop has stopped. A call before the first run only stores it, and
// run then sets it back to 0.
void WebkitWindowHost::quit(int code) {
  impl_->exit_code = code;
  if (impl_->loop) g_main_loop_quit(impl_->loop);
}

bool WebkitWindowHost::iterate_until(const std::function<bool()>& done,
                                     std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so even a timeout of 0 succeeds when it already
  // holds.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // Wakes at least every 10 ms to look at the clock.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    // The tick may have fired and removed itself, or another event may have woken the loop first;
    // looking it up destroys it only if it is still there.
    if (GSource* s = g_main_context_find_source_by_id(nullptr, tick)) g_source_destroy(s);
  }
  return true;
}

// Runs the text as the body of an async function, so a value needs a return: "return 1 + 1" gives
// "2". The result is empty when the window is missing, the script fails or the time runs out.
std::optional<std::string> WebkitWindowHost::evaluate(std::string_view label,
                                                      std::string_view function_body,
                                                      std::chrono::milliseconds timeout) {
  auto* w = static_cast<GtkHostWindow*>(find(label));
  if (!w) return std::nullopt;
  struct Result {
    bool done = false;
    std::optional<std::string> json;
  };
  auto result = std::make_shared<Result>();
  // The callback holds a share of its own. After a timeout this method has returned, and the late
  // answer is still written to live memory.
  auto* keep = new std::shared_ptr<Result>(result);
  const std::string body(function_body);
  webkit_web_view_call_async_javascript_function(
      w->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> r(static_cast<std::shared_ptr<Result>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          // undefined has no JSON form, so a script that returns nothing reports null, which sets
          // it apart from a failure.
          if (jsc_value_is_undefined(value)) {
            (*r)->json = "null";
          } else if (char* text = jsc_value_to_json(value, 0)) {
            (*r)->json = text;
            g_free(text);
          }
          g_object_unref(value);
        } else if (error) {
          VANTREL_EVENT(rt::log::Level::Warn, kHostLogTarget, "evaluate_failed",
                        rt::log::Field("error", error->message));
        }
        if (error) g_error_free(error);
        (*r)->done = true;
      },
      keep);
  // The main loop runs in here, so other callbacks run too and may even close the window; w is not
  // used after this.
  iterate_until([&] { return result->done; }, timeout);
  return result->json;
}

void WebkitWindowHost::load_uri_unchecked(std::string_view label, std::string_view uri) {
  auto* w = static_cast<GtkHostWindow*>(find(label));
  if (!w) return;
  // Stored before the load, as the policy handler looks for it when the navigation starts. The
  // text is compared as it stands, so uri has to be spelled as WebKit reports it.
  w->allow_once(std::string(uri));
  webkit_web_view_load_uri(w->view(), std::string(uri).c_str());
}

bool WebkitWindowHost::page_loaded(std::string_view label) const {
  auto it = impl_->windows.find(label);
  return it != impl_->windows.end() && !it->second->destroyed() && it->second->loaded();
}

unsigned long WebkitWindowHost::x11_window(std::string_view label) const {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end() || it->second->destroyed()) return 0;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(it->second->gtk_window()));
  // Under a display other than X11 there is no such id, and 0 is returned as for a window that is
  // missing or not realised.
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return gdk_x11_window_get_xid(gdk);
}

host::HostApp& WebkitWindowHost::app() noexcept { return *impl_->app; }
std::shared_ptr<host::HostApp> WebkitWindowHost::shared_app() const noexcept { return impl_->app; }

host::CommandBridge& WebkitWindowHost::bridge() noexcept { return *impl_->bridge; }

void WebkitWindowHost::add_reference_scheme(const std::string& scheme) {
  // Entered in the set so that register_scheme refuses this name afterwards.
  impl_->schemes.insert(scheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(impl_->web, scheme.c_str(), &on_reference_request, nullptr,
                                         nullptr);
}

}  // namespace vantrel::shell::linux_host
