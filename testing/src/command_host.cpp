// vantrel-command-host <root>: the whole program without a window. The states and commands are
// put together by the program's own `assemble_program`, the set-up step runs as the program runs
// it (the deployment from VANTREL_DEPLOYMENT or the service variables, the preferences, the
// session slot with its event pumps and idle lock, the onboarding state), and the commands are
// dispatched through `ipc_invoke_handler` after the program's access check. The app data folder
// lives under <root> (XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_STATE_HOME are set to
// <root>/data, config, cache and state), so every host started on its own root is an installation
// of its own.
//
// Input, one JSON line each:
//   {"id":..,"window":"main","command":"..","args":{..}}        an invocation
//   {"id":..,"window":..,"command":..,"body_file":path,"headers":{name:value,..}}  a raw body
//   {"deep_link":"vantrel://.."}                                    a link, as the program gets it
//   {"dialog":path|null}                                            the next file dialog's answer
//   {"notification_tap":"<message id>"}                             a click on a mail notification
//   "quit"                                                          locks the session and exits 0
// Output, one JSON line each: {"id":..,"ok":json} or {"id":..,"error":json} for every reply (a
// byte reply: {"id":..,"ok":{"bytes":n}}), {"event":name,"payload":json} for every event
// emitted to window "main", {"notification":{"title","body","messageId"}} for every
// notification shown, and, with VANTREL_HOST_OPENER=lines, {"opened":url} for every address the
// program opens in the desktop's browser (a path it opens: {"opened_path":path}); without it the
// host has no desktop opener. The end of the input is "quit".
//
// VANTREL_HOST_PAUSE=<step>: when adding or joining a device or deleting the account reaches
// that step (the names of `api::set_device_step_hook`), or a compose call's store job reaches it
// ("commit", "persist": the steps `api::compose::set_compose_fault_hook` names), the host writes
// the empty file <root>/paused-<step> and that step never goes on: the test kills the process
// there.
//
// VANTREL_HOST_TPM=<tcti>: the account's security chip is the TPM at that tpm2-tss TCTI (a test's
// swtpm, "swtpm:host=127.0.0.1,port=P"), its key files under <root>/data/vantrel/chip-keys as the
// program keeps them, in place of the machine's own /dev/tpmrm0.
//
// VANTREL_HOST_ENROL_WAIT=<seconds>: the wait for each message of a device enrolment this host
// runs (the enrolment transport's `message_wait`; at least 1 s), in place of the 60 s the
// program's settings give it. The tests that kill a peer mid-enrolment wait that long for the
// silence to end the run.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/devices/enrol_device.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/access/authority.hpp"
#include "vantrel/shell/context/app_context.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"
#include "vantrel/shell/host/window_host.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/startup/allocator.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/shell/startup/program_services.hpp"
#include "vantrel/shell/startup/setup.hpp"
#include "vantrel/shell/vantrel/background.hpp"
#include "vantrel/shell/vantrel/notifications.hpp"

namespace {

using namespace vantrel;
using shell::host::EventTarget;
using shell::host::WindowEvent;
using shell::host::WindowEventArgs;

// Every output line goes out whole and at once.
std::mutex g_out_mutex;
void write_line(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The desktop's browser and file opener: what the program opens is a line for the test, after
// the checks every opener makes.
class LineOpener final : public shell::host::Opener {
 public:
  std::expected<void, shell::host::OpenError> open_url(std::string_view url) override {
    return opened("opened", url, shell::host::check_open_url(url));
  }
  std::expected<void, shell::host::OpenError> open_path(std::string_view path) override {
    return opened("opened_path", path, shell::host::check_open_path(path));
  }

 private:
  static std::expected<void, shell::host::OpenError> opened(
      std::string_view kind, std::string_view what, std::optional<shell::host::OpenError> refused) {
    if (refused) return std::unexpected(std::move(*refused));
    std::string line = "{";
    ipc::append_json_string(line, kind);
    line += ':';
    ipc::append_json_string(line, what);
    write_line(line + "}");
    return {};
  }
};

class HeadlessWindow final : public shell::host::Window {
 public:
  explicit HeadlessWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const noexcept override { return label_; }
  void show() override { visible_ = true; }
  void hide() override { visible_ = false; }
  void unminimize() override {}
  void focus() override {}
  bool is_visible() const override { return visible_; }
  void set_decorated(bool decorated) override { decorated_ = decorated; }
  bool is_decorated() const override { return decorated_; }
  void minimize() override {}
  void toggle_maximize() override { maximized_ = !maximized_; }
  bool is_maximized() const override { return maximized_; }
  void close() override {
    WindowEventArgs args{WindowEvent::CloseRequested, false};
    for (auto& h : handlers_) h(args);
    if (!args.prevented) destroy();
  }
  void destroy() override {
    if (destroyed_) return;
    destroyed_ = true;
    WindowEventArgs args{WindowEvent::Destroyed, false};
    for (auto& h : handlers_) h(args);
  }
  void start_dragging() override {}
  bool set_capture_protection(bool) override { return false; }
  void set_icon(const shell::RgbaImage&) override {}
  void on_event(shell::host::WindowEventHandler handler) override {
    handlers_.push_back(std::move(handler));
  }
  bool destroyed() const noexcept { return destroyed_; }

 private:
  std::string label_;
  bool visible_ = false, decorated_ = true, maximized_ = false, destroyed_ = false;
  std::vector<shell::host::WindowEventHandler> handlers_;
};

// The window host without a display: events to "main" (or to every page) become output lines,
// and the main thread is the loop of `run`.
class HeadlessHost final : public shell::host::WindowHost {
 public:
  shell::host::Window* create_window(const shell::WindowSettings& settings) override {
    if (windows_.count(settings.label)) return nullptr;
    auto& w = windows_[settings.label];
    w = std::make_unique<HeadlessWindow>(settings.label);
    return w.get();
  }
  shell::host::Window* find(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() || it->second->destroyed() ? nullptr : it->second.get();
  }
  void emit(std::string event, std::string payload_json, EventTarget to) override {
    if (to.window && *to.window != "main") return;
    ipc::JsonWriter w;
    w.begin_object();
    w.key("event");
    w.string(event);
    w.key("payload");
    w.raw_value(payload_json.empty() ? std::string_view("null") : std::string_view(payload_json));
    w.end_object();
    write_line(w.take());
  }
  void post_to_main(std::move_only_function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
  }
  void set_spell_checking(bool, std::vector<std::string>) override {}

  // Runs what is posted until `quit`; the exit code.
  int run() {
    for (;;) {
      std::move_only_function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty() || code_.has_value(); });
        if (queue_.empty()) return *code_;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
      std::lock_guard lock(mutex_);
      if (code_) return *code_;
    }
  }
  void quit(int code) {
    {
      std::lock_guard lock(mutex_);
      if (!code_) code_ = code;
    }
    wake_.notify_all();
  }

 private:
  std::map<std::string, std::unique_ptr<HeadlessWindow>> windows_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::optional<int> code_;
};

// The value as compact JSON text.
void write_json(ipc::JsonWriter& w, ipc::JsonRef v) {
  switch (v.type()) {
    case ipc::JsonType::Null:
      w.null();
      return;
    case ipc::JsonType::Bool:
      w.boolean(v.as_bool());
      return;
    case ipc::JsonType::Int:
      w.integer(v.as_int());
      return;
    case ipc::JsonType::Uint:
      w.unsigned_integer(v.as_uint());
      return;
    case ipc::JsonType::Double:
      w.number(v.as_double());
      return;
    case ipc::JsonType::String:
      w.string(v.as_string());
      return;
    case ipc::JsonType::Array:
      w.begin_array();
      for (std::uint32_t i = 0; i < v.size(); ++i) write_json(w, v.element(i));
      w.end_array();
      return;
    case ipc::JsonType::Object: {
      w.begin_object();
      ipc::JsonRef k = v.first_child();
      for (std::uint32_t m = 0; m < v.size(); ++m) {
        const ipc::JsonRef value = k.next();
        w.key(k.as_string());
        write_json(w, value);
        k = value.next();
      }
      w.end_object();
      return;
    }
  }
}
std::string json_of(ipc::JsonRef v) {
  ipc::JsonWriter w;
  write_json(w, v);
  return w.take();
}

void write_reply(const std::string& id_json, shell::Reply&& reply) {
  std::string line = "{\"id\":" + id_json;
  if (const auto* s = std::get_if<shell::JsonSuccess>(&reply)) {
    line += ",\"ok\":" + (s->json.empty() ? std::string("null") : s->json);
  } else if (const auto* f = std::get_if<shell::Failure>(&reply)) {
    line += ",\"error\":" + (f->json.empty() ? std::string("null") : f->json);
  } else {
    line +=
        ",\"ok\":{\"bytes\":" + std::to_string(std::get<shell::BytesSuccess>(reply).bytes.size()) +
        "}";
  }
  line += "}";
  write_line(line);
}

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct HostWorld {
  shell::ProgramParts parts;
  shell::AppContext* context = nullptr;
  HeadlessHost* host = nullptr;
  std::shared_ptr<shell::host::HostApp> app;
  shell::testing::FakeDialogs* dialogs = nullptr;
};

void invoke(HostWorld& world, const ipc::Value& input) {
  const ipc::JsonRef root = input.root();
  const ipc::JsonRef id = root.find("id");
  const std::string id_json = id.valid() ? json_of(id) : std::string("null");
  const ipc::JsonRef window_ref = root.find("window");
  const std::string window = window_ref.valid() && window_ref.type() == ipc::JsonType::String
                                 ? std::string(window_ref.as_string())
                                 : std::string("main");
  const std::string command(root.find("command").as_string());
  auto grant = world.context->access.check(command, window, window, shell::access::Origin::local());
  if (!grant) {
    std::string text;
    ipc::append_json_string(text, grant.error().text());
    write_reply(id_json, shell::Failure{text});
    return;
  }
  shell::Responder responder(command,
                             [id_json](shell::Reply&& r) { write_reply(id_json, std::move(r)); });
  std::optional<shell::Invocation> inv;
  if (const ipc::JsonRef body_file = root.find("body_file"); body_file.valid()) {
    auto bytes = read_file(std::string(body_file.as_string()));
    if (!bytes) {
      write_reply(id_json, shell::Failure{"\"the body file cannot be read\""});
      return;
    }
    shell::RawBody raw;
    raw.bytes = std::move(*bytes);
    if (const ipc::JsonRef headers = root.find("headers");
        headers.valid() && headers.type() == ipc::JsonType::Object) {
      ipc::JsonRef k = headers.first_child();
      for (std::uint32_t m = 0; m < headers.size(); ++m) {
        const ipc::JsonRef value = k.next();
        std::string name(k.as_string());
        for (char& c : name)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        raw.headers.push_back({std::move(name), value.type() == ipc::JsonType::String
                                                    ? std::string(value.as_string())
                                                    : json_of(value)});
        k = value.next();
      }
    }
    inv.emplace(command, shell::Caller{window, window}, std::move(raw), world.parts.states,
                std::move(responder));
  } else {
    const ipc::JsonRef args = root.find("args");
    inv.emplace(command, shell::Caller{window, window},
                args.valid() ? json_of(args) : std::string("{}"), world.parts.states,
                std::move(responder));
  }
  inv->set_app(world.app);
  inv->set_grants(*grant);
  const shell::Responder answer = inv->responder();
  if (!world.parts.commands->ipc_invoke_handler(std::move(*inv))) {
    std::string text;
    ipc::append_json_string(text, "command " + command + " not found");
    answer.answer(shell::Failure{text});
  }
}

// VANTREL_HOST_ENROL_WAIT, when set, becomes the enrolment wait of every configuration the session
// slot builds: its builder is wrapped before the first command can call it.
void use_enrol_wait(HostWorld& world) {
  const char* text = std::getenv("VANTREL_HOST_ENROL_WAIT");
  if (text == nullptr || *text == 0) return;
  char* end = nullptr;
  const unsigned long secs = std::strtoul(text, &end, 10);
  if (*end != 0 || secs == 0) {
    std::fprintf(stderr,
                 "vantrel-command-host: VANTREL_HOST_ENROL_WAIT is not a number of "
                 "seconds: %s\n",
                 text);
    std::_Exit(2);
  }
  auto* slot = world.parts.states->find<api::SessionSlot>();
  if (slot == nullptr || !slot->config_builder) return;
  slot->config_builder = [inner = std::move(slot->config_builder),
                          wait = std::chrono::seconds(secs)](const api::Account& account) {
    api::SessionConfig config = inner(account);
    config.endpoint.enrol_wait = wait;
    return config;
  };
}

// VANTREL_HOST_TPM, when set, is the TCTI of the account's chip.
void use_tpm(const std::filesystem::path& root) {
  const char* tcti = std::getenv("VANTREL_HOST_TPM");
  if (tcti == nullptr || *tcti == 0) return;
  api::set_key_platform(
      {[tcti = std::string(tcti),
        keys = root / "data" / "vantrel" / "chip-keys"]() -> std::unique_ptr<platform::SecureChip> {
         auto chip = platform::open_secure_chip_at(tcti, keys);
         if (!chip) return nullptr;
         return std::make_unique<platform::TpmChip>(std::move(*chip));
       },
       {}});
}

void set_root_variables(const std::filesystem::path& root) {
  const std::pair<const char*, const char*> folders[] = {{"XDG_DATA_HOME", "data"},
                                                         {"XDG_CONFIG_HOME", "config"},
                                                         {"XDG_CACHE_HOME", "cache"},
                                                         {"XDG_STATE_HOME", "state"}};
  for (const auto& [variable, folder] : folders) {
    const auto path = root / folder;
    std::filesystem::create_directories(path);
    ::setenv(variable, path.c_str(), 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantrel-command-host <root>\n");
    return 2;
  }
  // The program's allocator policy, as its main sets it before any thread starts.
  vantrel::shell::set_allocator_policy();
  ::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path root = std::filesystem::absolute(argv[1]);
  set_root_variables(root);
  use_tpm(root);
  rt::log::install(rt::log::Filter::from_env(), {rt::log::stderr_layer()});
  if (const char* pause = std::getenv("VANTREL_HOST_PAUSE"); pause != nullptr && *pause != 0) {
    auto stop_at = [step = std::string(pause), root](std::string_view reached) {
      if (reached != step) return;
      std::ofstream(root / ("paused-" + step)).flush();
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    };
    api::set_device_step_hook(stop_at);
    api::compose::set_compose_fault_hook([stop_at](std::string_view reached) {
      stop_at(reached);
      return std::optional<proto::ErrorKind>{};
    });
  }

  rt::Runtime runtime;
  auto entered = runtime.handle().enter();

  HostWorld world;
  world.parts = shell::assemble_program();
  shell::AppContext context = shell::create_context(shell::embedded_interface());
  world.context = &context;
  HeadlessHost host;
  world.host = &host;

  auto autostart = std::make_shared<shell::testing::FakeAutostart>();
  shell::host::HostAppSettings settings;
  settings.version = context.config.identity.version;
  settings.identifier = context.config.identity.identifier;
  settings.states = world.parts.states;
  settings.autostart_enabled = [autostart] { return autostart->enabled(); };
  settings.set_autostart = [autostart](bool on) { return autostart->set(on); };
  settings.exit = [&host](int code) { host.quit(code); };
  world.app = std::make_shared<shell::host::HostApp>(host, std::move(settings));
  if (host.create_window(context.config.windows.front()) == nullptr) {
    std::fprintf(stderr, "vantrel-command-host: no main window\n");
    return 1;
  }

  shell::testing::FakeDeepLinks deep_links;
  auto dialogs = std::make_shared<shell::testing::FakeDialogs>();
  world.dialogs = dialogs.get();
  // The mail commands save attachments through the answered dialogs, as the program's do
  // through the desktop's.
  if (auto* mail = world.parts.states->find<shell::Mail>(); mail != nullptr) {
    mail->dialogs = dialogs;
    if (const char* opener = std::getenv("VANTREL_HOST_OPENER");
        opener != nullptr && std::string_view(opener) == "lines")
      mail->opener = std::make_shared<LineOpener>();
  }

  std::vector<std::string> args = {"vantrel-command-host"};
  shell::SetupServices services;
  services.register_url_scheme = [&deep_links](std::string_view scheme) {
    return deep_links.register_schemes({std::string(scheme)});
  };
  // A shown notification is a line {"notification":{"title","body","messageId"}}.
  services.install_notification_actions = [](shell::host::HostApp& app) {
    auto* v = app.states().find<shell::Vantrel>();
    if (v == nullptr || !v->notifier) return;
    v->notifier->show = [](const shell::ShownNotification& n) -> std::expected<void, std::string> {
      std::string line = R"({"notification":{"title":)";
      ipc::append_json_string(line, n.title);
      line += R"(,"body":)";
      ipc::append_json_string(line, n.body);
      line += R"(,"messageId":)";
      ipc::append_json_string(line, n.extra ? n.extra->second : std::string());
      write_line(line + "}}");
      return {};
    };
  };
  std::optional<rt::TaskHandle<void>> auto_lock;
  auto lock_listeners = std::make_shared<shell::SessionLockListeners>();
  shell::use_program_session(services, host, runtime.handle(), auto_lock, lock_listeners);
  shell::use_program_lock_and_sweep(services, lock_listeners, "");
  shell::use_program_updater(services, runtime.handle());
  shell::use_program_links(services, &deep_links, args);
  shell::setup_app(*world.app, services, shell::SetupInput{args});
  world.parts.states->close();
  use_enrol_wait(world);

  // Standard input is read on a thread of its own; each line is handled on the main loop.
  std::thread reader([&host, &world, &services, dialogs] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      if (line == "quit" || line == "\"quit\"") break;
      host.post_to_main([&world, &services, dialogs, line] {
        auto input = ipc::parse_payload(line);
        if (!input || input->root().type() != ipc::JsonType::Object) {
          write_line(R"({"id":null,"error":"not a JSON object"})");
          return;
        }
        const ipc::JsonRef root = input->root();
        if (const ipc::JsonRef link = root.find("deep_link"); link.valid()) {
          if (services.handle_link) services.handle_link(*world.app, link.as_string());
          return;
        }
        if (const ipc::JsonRef tap = root.find("notification_tap"); tap.valid()) {
          std::string extra = R"({"messageId":)";
          ipc::append_json_string(extra, tap.as_string());
          shell::on_notification_action(*world.app, "tap", extra + "}");
          return;
        }
        if (const ipc::JsonRef dialog = root.find("dialog"); dialog.valid()) {
          if (dialog.is_null()) {
            dialogs->save_answer.reset();
            dialogs->open_answer.reset();
          } else {
            dialogs->save_answer = std::string(dialog.as_string());
            dialogs->open_answer = std::vector<std::string>{std::string(dialog.as_string())};
          }
          return;
        }
        invoke(world, *input);
      });
    }
    host.post_to_main([&host] { host.quit(0); });
  });
  reader.detach();

  const int code = host.run();
  // The session is locked (its stores closed) before the process ends, as the program does.
  shell::stop_program_sessions(*world.parts.states, runtime.handle());
  runtime.shutdown();
  std::fflush(nullptr);
  // The set-up step's threads (notifications) run for the life of the process.
  std::_Exit(code);
}
