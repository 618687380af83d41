/*
 * Implements each desktop interface in memory, so a test can drive the shell without a desktop
 * session. A test sets the public result, answer or error fields, lets the shell call through the
 * interface, then reads back what was kept. Events go the other way: the shell installs a handler,
 * and launch, choose, click_icon or act runs it directly on the calling thread, or does nothing
 * while none is installed. Link parsing and the opener's refusals use the shared host rules, so
 * tests meet the same decisions.
 */
#pragma once
// Recording fakes of the desktop services for unit tests: every call is kept, results are set by
// the test, and the handlers the shell installs can be raised as the platform would.

#include <deque>
#include <mutex>

#include "vantrel/shell/host/desktop_services.hpp"

namespace vantrel::shell::testing {

class FakeSingleInstance final : public host::SingleInstance {
 public:
  std::expected<host::InstanceRole, std::string> claim(
      const std::vector<std::string>& arguments, const std::string& working_directory) override {
    // Only the latest claim is kept, and it is recorded whatever `result` holds, so the arguments
    // can be checked for a Handed or failed claim too.
    claimed_arguments = arguments;
    claimed_directory = working_directory;
    return result;
  }
  void on_second_instance(host::SecondInstanceHandler handler) override {
    handler_ = std::move(handler);
  }
  // A later launch, as the platform reports it on the main loop.
  void launch(std::vector<std::string> arguments, std::string working_directory = "/") {
    if (handler_) handler_(std::move(arguments), std::move(working_directory));
  }
  bool has_handler() const noexcept { return static_cast<bool>(handler_); }
  // Only raises the flag: launch() does not look at it and still reaches the handler afterwards.
  void stop_taking_launches() override { stopped = true; }

  std::expected<host::InstanceRole, std::string> result = host::InstanceRole::First;
  std::vector<std::string> claimed_arguments;
  std::string claimed_directory;
  bool stopped = false;

 private:
  host::SecondInstanceHandler handler_;
};

class FakeDeepLinks final : public host::DeepLinks {
 public:
  // These schemes decide only what links_in() accepts; register_schemes() neither reads nor
  // changes them.
  explicit FakeDeepLinks(std::vector<std::string> schemes = {"vantrel"})
      : schemes_(std::move(schemes)) {}
  std::expected<void, std::string> register_schemes(
      const std::vector<std::string>& schemes) override {
    for (const auto& s : schemes) {
      // Stops at the first failing scheme and keeps the earlier ones: with fail_scheme "b",
      // registering {"a", "b", "c"} leaves "a" in `registered`, answers "cannot register b" and
      // never reaches "c".
      if (fail_scheme && *fail_scheme == s) return std::unexpected("cannot register " + s);
      registered.push_back(s);
    }
    return {};
  }
  std::vector<std::string> links_in(const std::vector<std::string>& arguments) const override {
    return host::links_in(arguments, schemes_);
  }

  // Grows across calls, so a scheme registered twice appears twice.
  std::vector<std::string> registered;
  std::optional<std::string> fail_scheme;

 private:
  std::vector<std::string> schemes_;
};

class FakeAutostart final : public host::Autostart {
 public:
  std::expected<bool, std::string> enabled() override {
    if (error) return std::unexpected(*error);
    return on;
  }
  std::expected<void, std::string> set(bool value) override {
    // A set error fails the query and the switch alike, and a failed switch leaves `on` as it was.
    if (error) return std::unexpected(*error);
    on = value;
    return {};
  }
  bool on = false;
  std::optional<std::string> error;
};

class FakeTray final : public host::Tray {
 public:
  explicit FakeTray(host::TraySpec spec) : spec_(std::move(spec)) {}
  void set_item_text(std::string_view id, std::string text) override {
    // An unknown id finds no item and the call is dropped, as the interface requires.
    if (auto* i = item(id)) i->text = std::move(text);
  }
  void set_item_enabled(std::string_view id, bool enabled) override {
    if (auto* i = item(id)) i->enabled = enabled;
  }
  void set_title(std::string title) override { spec_.title = std::move(title); }
  void set_visible(bool visible) override { visible_ = visible; }
  void on_menu(host::TrayMenuHandler handler) override { menu_ = std::move(handler); }
  void on_icon_click(std::function<void()> handler) override { click_ = std::move(handler); }

  // The user picks item `id` / clicks the icon.
  void choose(std::string_view id) {
    if (menu_) menu_(id);
  }
  void click_icon() {
    if (click_) click_();
  }
  const host::TraySpec& spec() const noexcept { return spec_; }
  const host::TrayItem* find(std::string_view id) const {
    for (const auto& i : spec_.items)
      if (i.id == id) return &i;
    return nullptr;
  }
  bool visible() const noexcept { return visible_; }

 private:
  // The first item with the id wins. The pointer stays good for the tray's life, because nothing
  // adds or removes items after construction.
  host::TrayItem* item(std::string_view id) {
    for (auto& i : spec_.items)
      if (i.id == id) return &i;
    return nullptr;
  }
  host::TraySpec spec_;
  // A new tray counts as visible before any set_visible() call.
  bool visible_ = true;
  host::TrayMenuHandler menu_;
  std::function<void()> click_;
};

// A builder that makes FakeTrays (kept in `built`, owned by the caller) or fails with `error`.
struct FakeTrayBuilder {
  std::optional<std::string> error;
  std::vector<FakeTray*> built;
  host::TrayBuilder builder() {
    // The function holds a pointer to this object, which must therefore stay in place for as long
    // as the function may be called. `error` is read at each build, so a test can change the
    // outcome between two builds.
    return [this](host::TraySpec spec) -> std::expected<std::unique_ptr<host::Tray>, std::string> {
      if (error) return std::unexpected(*error);
      auto t = std::make_unique<FakeTray>(std::move(spec));
      // Noted before ownership passes to the caller; the pointer may be used only while the caller
      // still holds that tray.
      built.push_back(t.get());
      return t;
    };
  }
};

class FakeNotifier final : public host::Notifier {
 public:
  std::expected<void, std::string> show(const host::Notification& n) override {
    // show() may come from any thread, so the list is guarded.
    std::lock_guard lk(m_);
    // Checked before recording, so shown() lists only the notifications that succeeded.
    if (error) return std::unexpected(*error);
    shown_.push_back(n);
    return {};
  }
  void on_action(host::NotificationHandler handler) override { handler_ = std::move(handler); }
  // The user acts on a notification.
  void act(std::string_view action, std::string extra_json) {
    if (handler_) handler_(action, std::move(extra_json));
  }
  std::vector<host::Notification> shown() const {
    // Hands out a copy, so the test can walk it while other threads go on showing.
    std::lock_guard lk(m_);
    return shown_;
  }
  std::optional<std::string> error;

 private:
  mutable std::mutex m_;
  std::vector<host::Notification> shown_;
  host::NotificationHandler handler_;
};

class FakeDialogs final : public host::Dialogs {
 public:
  std::optional<std::string> save_file(std::string proposed_name,
                                       host::FileFilter filter) override {
    std::lock_guard lk(m_);
    // The request is recorded even when the answer is a cancel.
    saves.push_back({std::move(proposed_name), std::move(filter)});
    return save_answer;
  }
  std::optional<std::vector<std::string>> open_files(
      std::vector<host::FileFilter> filters) override {
    std::lock_guard lk(m_);
    opens.push_back(std::move(filters));
    return open_answer;
  }
  // Both answers start empty, which reads as the user cancelling. They are copied out, so one
  // setting serves every later call.
  std::optional<std::string> save_answer;
  std::optional<std::vector<std::string>> open_answer;
  std::vector<std::pair<std::string, host::FileFilter>> saves;
  std::vector<std::vector<host::FileFilter>> opens;

 private:
  std::mutex m_;
};

class FakeMessageBox final : public host::MessageBox {
 public:
  void show_error(std::string_view title, std::string_view message) override {
    // Returns at once instead of waiting for a user; the views are copied because they need not
    // outlive the call.
    shown.emplace_back(std::string(title), std::string(message));
  }
  std::vector<std::pair<std::string, std::string>> shown;
};

class FakeClipboard final : public host::Clipboard {
 public:
  std::expected<void, std::string> set_text(std::string t) override {
    std::lock_guard lk(m_);
    text_ = std::move(t);
    // A plain write after a secret one clears the mark, so it describes the current text only.
    history_excluded_ = false;
    return {};
  }
  std::expected<void, std::string> set_secret_text(std::string t) override {
    std::lock_guard lk(m_);
    text_ = std::move(t);
    history_excluded_ = true;
    return {};
  }
  // Whether the last write carried the history-exclusion hint.
  bool history_excluded() const {
    std::lock_guard lk(m_);
    return history_excluded_;
  }
  std::optional<std::string> text() override {
    std::lock_guard lk(m_);
    return text_;
  }

 private:
  mutable std::mutex m_;
  // None until the first write; writing "" afterwards gives an empty string, not none.
  std::optional<std::string> text_;
  bool history_excluded_ = false;
};

// Records what would be opened; refuses as the real opener does (same argument rules).
class FakeOpener final : public host::Opener {
 public:
  std::expected<void, host::OpenError> open_url(std::string_view url) override;
  std::expected<void, host::OpenError> open_path(std::string_view path) override;
  std::vector<std::string> opened() const {
    std::lock_guard lk(m_);
    return opened_;
  }
  // When set, every start fails with this text (after the argument checks).
  std::optional<std::string> start_error;

 private:
  std::expected<void, host::OpenError> record(std::string what);
  mutable std::mutex m_;
  std::vector<std::string> opened_;
};

class FakeLocale final : public host::Locale {
 public:
  explicit FakeLocale(std::optional<std::string> language = std::nullopt)
      : language_(std::move(language)) {}
  std::optional<std::string> first_language() const override { return language_; }

 private:
  std::optional<std::string> language_;
};

}  // namespace vantrel::shell::testing

namespace vantrel::shell::testing {
// Defined outside the class in a header, so `inline` is needed for several units to include it.
inline std::expected<void, host::OpenError> FakeOpener::record(std::string what) {
  std::lock_guard lk(m_);
  // A failed start returns before the push, so opened() holds only successful starts, URLs and
  // paths together in call order.
  if (start_error)
    return std::unexpected(host::OpenError{host::OpenError::Kind::StartFailed, *start_error});
  opened_.push_back(std::move(what));
  return {};
}
inline std::expected<void, host::OpenError> FakeOpener::open_url(std::string_view url) {
  // The argument rule comes first: a URL beginning with "-" gets its refusal even while
  // start_error is set, and nothing is recorded.
  if (auto e = host::check_open_url(url)) return std::unexpected(std::move(*e));
  return record(std::string(url));
}
inline std::expected<void, host::OpenError> FakeOpener::open_path(std::string_view path) {
  if (auto e = host::check_open_path(path)) return std::unexpected(std::move(*e));
  return record(std::string(path));
}
}  // namespace vantrel::shell::testing
