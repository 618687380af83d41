/*
 * Lets tests drive windows, events and command requests in one process and read back the results.
 * A request passes through the bridge's admit and dispatch, and its reply lands in the response
 * list; an emitted event waits in the main-thread queue and becomes a script for each target
 * window. Queued work runs when the test calls run_pending, so a test that expects a script must
 * drain the queue first. The queue, the responses and each window's call list have locks, while
 * the window and webview maps have none and belong to one thread.
 */
#pragma once
// A window host without a display: windows that record every call, webviews known by an id with
// the document they show, a main-thread queue the test drains, and the command bridge driven as
// the real host drives it (admission, the body within its limit, dispatch, the reply on the main
// thread).

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/shell/host/bridge.hpp"
#include "vantrel/shell/host/window_host.hpp"

namespace vantrel::shell::testing {

// m_ guards the call list, the outer rectangle and the monitors. The state flags and the handlers
// are not guarded, so those are to be used from one thread.
class FakeWindow final : public host::Window {
 public:
  // Takes just the label and the decorations from the settings; a new window is hidden and has no
  // outer rectangle until one is set.
  explicit FakeWindow(const WindowSettings& s) : label_(s.label), decorated_(s.decorations) {}

  const std::string& label() const noexcept override { return label_; }
  void show() override { record("show"), visible_ = true; }
  void hide() override { record("hide"), visible_ = false; }
  void unminimize() override { record("unminimize"), minimized_ = false; }
  void focus() override { record("focus"); }
  bool is_visible() const override { return visible_; }
  void set_decorated(bool d) override {
    record(d ? "set_decorated:true" : "set_decorated:false"), decorated_ = d;
  }
  bool is_decorated() const override { return decorated_; }
  void minimize() override { record("minimize"), minimized_ = true; }
  void toggle_maximize() override { record("toggle_maximize"), maximized_ = !maximized_; }
  bool is_maximized() const override { return maximized_; }
  // Without a handler that prevents it, a close leaves "close" and then "destroy" in calls(); a
  // prevented close leaves "close" alone and the window lives on.
  void close() override {
    record("close");
    if (!raise(host::WindowEvent::CloseRequested)) destroy();
  }
  // The flag is set before the event is raised, so a handler that calls destroy again returns at
  // once and Destroyed is raised one time.
  void destroy() override {
    if (destroyed_) return;
    record("destroy");
    destroyed_ = true;
    raise(host::WindowEvent::Destroyed);
  }
  void start_dragging() override { record("start_dragging"); }
  // Answers false whichever value is asked for; the request shows up in calls() only.
  bool set_capture_protection(bool enabled) override {
    record(enabled ? "set_capture_protection:true" : "set_capture_protection:false");
    return false;
  }
  void set_icon(const RgbaImage& icon) override {
    record("set_icon:" + std::to_string(icon.width) + "x" + std::to_string(icon.height));
  }
  std::optional<host::ScreenRect> outer_rect() const override {
    std::lock_guard lk(m_);
    return outer_;
  }
  std::vector<host::ScreenRect> monitor_work_areas() const override {
    std::lock_guard lk(m_);
    return monitors_;
  }
  // record takes m_ itself, so it has to come before the lock here: a std::mutex is not recursive,
  // and the other order would deadlock. Without an outer rectangle the size is dropped, yet the
  // answer is still true. move_to works the same way.
  bool set_outer_size(std::int64_t w, std::int64_t h) override {
    record("set_outer_size:" + std::to_string(w) + "x" + std::to_string(h));
    std::lock_guard lk(m_);
    if (outer_) outer_->width = w, outer_->height = h;
    return true;
  }
  bool move_to(std::int64_t x, std::int64_t y) override {
    record("move_to:" + std::to_string(x) + "," + std::to_string(y));
    std::lock_guard lk(m_);
    if (outer_) outer_->x = x, outer_->y = y;
    return true;
  }
  void on_event(host::WindowEventHandler handler) override {
    handlers_.push_back(std::move(handler));
  }

  // What the placement reads: the outer rectangle (none: the read fails) and the monitors.
  void set_outer_rect(std::optional<host::ScreenRect> r) {
    std::lock_guard lk(m_);
    outer_ = r;
  }
  void set_monitors(std::vector<host::ScreenRect> work_areas) {
    std::lock_guard lk(m_);
    monitors_ = std::move(work_areas);
  }

  // Raises `event` as the platform would; true when a handler prevented the close.
  bool raise(host::WindowEvent event) {
    // The handlers run in the order they were added and share one args object, so a later one
    // sees, and can change, what an earlier one put in `prevented`. A handler must not call
    // on_event on this window, since growing the vector would invalidate this loop.
    host::WindowEventArgs args{event, false};
    for (auto& h : handlers_) h(args);
    return args.prevented;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }
  bool destroyed() const noexcept { return destroyed_; }
  bool minimized() const noexcept { return minimized_; }

 private:
  void record(std::string call) {
    std::lock_guard lk(m_);
    calls_.push_back(std::move(call));
  }

  std::string label_;
  std::optional<host::ScreenRect> outer_;
  std::vector<host::ScreenRect> monitors_;
  bool visible_ = false, decorated_ = true, minimized_ = false, maximized_ = false;
  bool destroyed_ = false;
  std::vector<host::WindowEventHandler> handlers_;
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

struct FakeRequest {
  std::string method = "POST";
  // Written without a leading slash; request() adds it to form the path.
  std::string key;
  std::string body;
  std::vector<Header> headers{{"Content-Type", "application/json"}};
};

// `thread` is the thread that delivered the reply, which lets a test check that it came on the one
// draining the queue.
struct DeliveredResponse {
  host::BridgeResponse response;
  std::thread::id thread;
};

class FakeWindowHost final : public host::WindowHost {
 public:
  // The bridge's app input is this host itself unless `config` names another.
  explicit FakeWindowHost(host::BridgeConfig config) {
    // Done in the constructor's body, when the other members already exist, because both the
    // application and the bridge receive a reference to this host.
    if (!config.app) config.app = std::make_shared<host::HostApp>(*this);
    bridge_ = std::make_unique<host::CommandBridge>(*this, std::move(config));
  }

  host::Window* create_window(const WindowSettings& settings) override {
    // A label stays taken after its window is destroyed, because the entry remains in the map;
    // create_window_at removes such an entry before it comes here.
    if (windows_.count(settings.label)) return nullptr;
    auto w = std::make_unique<FakeWindow>(settings);
    auto* raw = w.get();
    const std::string label = settings.label;
    // Added before a test can add its own handler, so the window's event listeners are already
    // gone when the test's handler sees Destroyed.
    raw->on_event([this, label](host::WindowEventArgs& e) {
      if (e.event == host::WindowEvent::Destroyed) bridge_->listeners().drop_window(label);
    });
    windows_[label] = std::move(w);
    webviews_[next_webview_] = {label, std::string(host::kInterfaceBase) + "index.html"};
    ++next_webview_;
    return raw;
  }
  // A window of its own rule: made as create_window makes one, at `options.url`, with the outer
  // size its settings ask (the rule is kept for navigation_allowed).
  host::Window* create_window_at(const WindowSettings& settings,
                                 host::WindowOptions options) override {
    // Refuses a window without a navigation rule, and one whose parent is not a live window.
    if (!options.navigation || (settings.parent && find(*settings.parent) == nullptr))
      return nullptr;
    // Frees the label of a destroyed window for reuse. This deletes the old FakeWindow, so
    // pointers to it that a test still holds become invalid.
    if (auto it = windows_.find(settings.label); it != windows_.end() && it->second->destroyed())
      windows_.erase(it);
    auto* raw = static_cast<FakeWindow*>(create_window(settings));
    if (raw == nullptr) return nullptr;
    // create_window leaves the outer rectangle empty, which reads as a failed query; this puts the
    // window at 0,0 with the size it asked for.
    raw->set_outer_rect(host::ScreenRect{0, 0, static_cast<std::int64_t>(settings.width),
                                         static_cast<std::int64_t>(settings.height)});
    // create_window has already advanced the counter, so the new webview is one below it: with id
    // 2 just made, next_webview_ is 3.
    webviews_[next_webview_ - 1].url = options.url;
    made_at_[settings.label] = {settings, std::move(options.navigation)};
    return raw;
  }
  // The settings a window of create_window_at was made with, and its rule's answer for `url`.
  const WindowSettings* settings_of(std::string_view label) const {
    // Gives nullptr for a window made by create_window alone. The entry outlasts the window's
    // destruction, so its settings can still be read then.
    auto it = made_at_.find(std::string(label));
    return it == made_at_.end() ? nullptr : &it->second.settings;
  }
  bool navigation_allowed(std::string_view label, std::string_view url) const {
    auto it = made_at_.find(std::string(label));
    return it != made_at_.end() && it->second.navigation(url);
  }

  // A destroyed window counts as missing although its object is still in the map.
  host::Window* find(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() || it->second->destroyed() ? nullptr : it->second.get();
  }
  // The cast holds because windows_ stores nothing but FakeWindow objects; a null result stays
  // null.
  FakeWindow* fake(std::string_view label) { return static_cast<FakeWindow*>(find(label)); }

  void emit(std::string event, std::string payload_json, host::EventTarget to) override {
    // The strings are moved into the closure because it runs after emit has returned. Targets are
    // looked up when the queue is drained, so a window destroyed in between gets no script.
    post_to_main(
        [this, event = std::move(event), payload = std::move(payload_json), to = std::move(to)] {
          for (const auto& label : bridge_->listeners().targets(event, to))
            scripts_.push_back({label, host::event_dispatch_script(event, payload)});
        });
  }
  void post_to_main(std::move_only_function<void()> fn) override {
    std::lock_guard lk(queue_m_);
    queue_.push_back(std::move(fn));
  }
  void set_spell_checking(bool enabled, std::vector<std::string> languages) override {
    spell_enabled_ = enabled;
    spell_languages_ = std::move(languages);
  }

  // The webview id of window `label` (the first made has id 1).
  std::optional<int> webview_of(std::string_view label) const {
    for (const auto& [id, v] : webviews_)
      if (v.label == label) return id;
    return std::nullopt;
  }
  // An unknown id throws std::out_of_range, here and in url_of.
  void navigate(int webview, std::string url) { webviews_.at(webview).url = std::move(url); }
  const std::string& url_of(int webview) const { return webviews_.at(webview).url; }

  // Runs what was posted to the main thread (the calling thread); the number run.
  std::size_t run_pending() {
    // Each function is taken out under the lock but run without it, so it may post more work
    // without deadlock. That work runs in the same call and is counted: one function that posts a
    // second gives 2. A function that keeps posting itself would never let this return.
    std::size_t n = 0;
    for (;;) {
      std::move_only_function<void()> fn;
      {
        std::lock_guard lk(queue_m_);
        if (queue_.empty()) return n;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
      ++n;
    }
  }

  // Sends `r` from webview `webview` through the bridge; the reply lands in responses().
  void request(int webview, FakeRequest r) {
    host::BridgeRequest req;
    // An unknown webview id is not rejected here: the request goes to admit with no label or
    // document address filled in.
    if (auto it = webviews_.find(webview); it != webviews_.end()) {
      req.label = it->second.label;
      req.document_url = it->second.url;
    }
    req.method = std::move(r.method);
    req.path = "/" + r.key;
    req.headers = std::move(r.headers);
    auto admitted = bridge_->admit(req);
    auto deliver = [this](host::BridgeResponse&& resp) {
      std::lock_guard lk(responses_m_);
      responses_.push_back({std::move(resp), std::this_thread::get_id()});
    };
    // A request that admit answers itself is delivered at once on the calling thread; its body is
    // never built and dispatch is not reached.
    if (auto* now = std::get_if<host::BridgeResponse>(&admitted)) {
      deliver(std::move(*now));
      return;
    }
    auto& a = std::get<host::AdmittedRequest>(admitted);
    // The body in chunks of 4 KiB, as a host reads it from a stream.
    constexpr std::size_t kChunk = 4096;
    BodyBytes body;
    // A body of 10000 bytes becomes chunks of 4096, 4096 and 1808 bytes; an empty body adds no
    // chunk.
    for (std::size_t at = 0; at < r.body.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, r.body.size() - at);
      // Each chunk is handed to `body` together with the function that frees it, which must use
      // delete[] to match this new[].
      auto* chunk = new std::uint8_t[n];
      std::memcpy(chunk, r.body.data() + at, n);
      body.append(chunk, n, n, nullptr,
                  [](void*, std::uint8_t* data, std::size_t) noexcept { delete[] data; });
    }
    bridge_->dispatch(req, std::move(a), std::move(body), deliver);
  }

  // Empties the list under the lock, so a second call returns just the replies that came in
  // between; response_count looks without taking.
  std::vector<DeliveredResponse> take_responses() {
    std::lock_guard lk(responses_m_);
    return std::exchange(responses_, {});
  }
  std::size_t response_count() const {
    std::lock_guard lk(responses_m_);
    return responses_.size();
  }

  struct Script {
    std::string label;
    std::string text;
  };
  // Returns the live list, not a copy: a later run_pending can add to it and invalidate iterators
  // a test holds.
  const std::vector<Script>& scripts() const noexcept { return scripts_; }
  host::CommandBridge& bridge() noexcept { return *bridge_; }
  bool spell_enabled() const noexcept { return spell_enabled_; }
  const std::vector<std::string>& spell_languages() const noexcept { return spell_languages_; }

 private:
  struct Webview {
    std::string label;
    std::string url;
  };
  // Declared before the queue and so destroyed after it: functions still waiting are discarded,
  // without being run, while the bridge exists.
  std::unique_ptr<host::CommandBridge> bridge_;
  struct MadeAt {
    WindowSettings settings;
    host::NavigationRule navigation;
  };
  std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
  std::map<std::string, MadeAt> made_at_;
  std::map<int, Webview> webviews_;
  int next_webview_ = 1;
  std::mutex queue_m_;
  std::deque<std::move_only_function<void()>> queue_;
  // Separate from the queue's lock, and mutable so that the const response_count can take it.
  mutable std::mutex responses_m_;
  std::vector<DeliveredResponse> responses_;
  std::vector<Script> scripts_;
  bool spell_enabled_ = false;
  std::vector<std::string> spell_languages_;
};

}  // namespace vantrel::shell::testing
