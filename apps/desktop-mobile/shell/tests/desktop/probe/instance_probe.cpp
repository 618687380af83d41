// A program for the single-instance tests: the first instance prints "first" and then one line
// per event its links emit ("event <name> <json>") and "shown" when the main window is shown; a
// later launch hands its arguments over and prints "handed". It ends when its standard input
// closes. The instance folder is the identifier "vantrel-probe" under XDG_RUNTIME_DIR.

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "vantrel/shell/links/links.hpp"
#include "vantrel/shell/linux/desktop_services.hpp"

namespace {

using namespace vantrel::shell;

// A queue of closures that any thread may fill and one thread drains, so posted work runs one
// piece at a time on the thread inside run(). An empty function is the stop sign, not work.
class Loop {
 public:
  void post(std::move_only_function<void()> fn) {
    std::lock_guard lk(m_);
    q_.push_back(std::move(fn));
    cv_.notify_one();
  }
  void run() {
    for (;;) {
      std::move_only_function<void()> fn;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return !q_.empty(); });
        // Moved out under the lock but called after it is released, so a closure may itself call
        // post() without deadlocking on m_.
        fn = std::move(q_.front());
        q_.pop_front();
      }
      // Functions queued behind the empty one are left unrun.
      if (!fn) return;
      fn();
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> q_;
};

// std::endl flushes each line, so a reader at the other end of a pipe gets it at once.
void say(const std::string& line) { std::cout << line << std::endl; }

class PrintWindow final : public host::Window {
 public:
  const std::string& label() const noexcept override { return label_; }
  void show() override { say("shown"); }
  void hide() override {}
  void unminimize() override {}
  void focus() override {}
  bool is_visible() const override { return true; }
  void set_decorated(bool) override {}
  bool is_decorated() const override { return true; }
  void minimize() override {}
  void toggle_maximize() override {}
  bool is_maximized() const override { return false; }
  void close() override {}
  void destroy() override {}
  void start_dragging() override {}
  bool set_capture_protection(bool) override { return false; }
  void set_icon(const RgbaImage&) override {}
  void on_event(host::WindowEventHandler) override {}

 private:
  std::string label_ = "main";
};

class PrintHost final : public host::WindowHost {
 public:
  explicit PrintHost(Loop& loop) : loop_(loop) {}
  host::Window* create_window(const WindowSettings&) override { return nullptr; }
  host::Window* find(std::string_view label) override { return label == "main" ? &main_ : nullptr; }
  void emit(std::string event, std::string payload, host::EventTarget) override {
    say("event " + event + " " + payload);
  }
  void post_to_main(std::move_only_function<void()> fn) override { loop_.post(std::move(fn)); }
  void set_spell_checking(bool, std::vector<std::string>) override {}

 private:
  Loop& loop_;
  PrintWindow main_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Loop loop;
  PrintHost host(loop);
  auto instance = linux_host::make_single_instance(
      linux_host::instance_dir("vantrel-probe"),
      [&loop](std::move_only_function<void()> fn) { loop.post(std::move(fn)); });
  char cwd[4096];
  // Falls back to the root folder when the working directory cannot be read or its path does not
  // fit the buffer.
  const std::string dir = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
  auto role = instance->claim(args, dir);
  if (!role) {
    say("error " + role.error());
    return 2;
  }
  if (*role == host::InstanceRole::Handed) {
    say("handed");
    return 0;
  }
  auto deep = linux_host::make_deep_links("vantrel-probe", args[0], {"vantrel"});
  links::PendingLink pending;
  links::LinkContext ctx{host, pending, deep.get(), {}, std::optional<std::string>{}, {}};
  // The handler keeps a reference to ctx, so ctx has to stay alive for as long as the loop runs.
  instance->on_second_instance([&ctx](std::vector<std::string> a, std::string wd) {
    links::on_second_instance(ctx, a, wd);
  });
  // Printed before this launch's own links are emitted. Work posted to the loop waits for
  // loop.run(), so it cannot print ahead of this line either.
  say("first");
  links::emit_deep_link_urls(ctx, deep->links_in(args));
  // read gives 0 at the end of input and a negative value on failure, and both end the loop. The
  // nullptr turns into an empty function, so run() returns once the work queued before it is done.
  std::thread stdin_watch([&loop] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    loop.post(nullptr);
  });
  loop.run();
  // The stop sign is the last thing this thread posts, so once run() has returned the join has
  // next to nothing to wait for.
  stdin_watch.join();
  return 0;
}
