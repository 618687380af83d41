#pragma once
// One account's whole program, `vantrel-command-host <root>` in a process of its own, driven by
// its JSON lines: commands and their replies, the events it emits, links and file dialogs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/ipc/json/value.hpp"
#include "vantrel/testing/child_process.hpp"

namespace vantrel::testing {

// One reply or event line of a host, parsed.
struct HostLine {
  std::string text;
  ipc::Value value;
};

class CommandHostClient {
 public:
  CommandHostClient(std::filesystem::path program, std::filesystem::path root);
  ~CommandHostClient();
  CommandHostClient(const CommandHostClient&) = delete;
  CommandHostClient& operator=(const CommandHostClient&) = delete;

  // Starts the program on its root; its log goes to this process's standard error.
  bool start();
  // "quit", then waits for the end of its output; a host that does not end is stopped.
  void quit();
  // SIGKILL: nothing of it runs its shutdown.
  void crash();
  // The running host's process id: a test that waits on a call in another thread kills it by
  // this id (SIGKILL) and lets the waiting call see the host gone.
  pid_t pid() const noexcept { return process_.pid(); }

  // Sends the command and reads lines until its reply: "ok:<json>" or "error:<json>", or
  // "timeout" (or "gone" when the host has ended). Events and notifications read on the way are
  // kept.
  std::string call(const std::string& command, const std::string& args = "{}",
                   std::chrono::seconds limit = std::chrono::seconds(120));
  // Sends the command and answers its id at once, before any reply: other commands may be
  // called while it runs, and `reply` reads its answer (as `call` answers it) later.
  std::string send(const std::string& command, const std::string& args = "{}");
  std::string reply(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(120));
  // A raw-body invoke: the body is the file's bytes, `headers` a JSON object.
  std::string call_raw(const std::string& command, const std::filesystem::path& body_file,
                       const std::string& headers,
                       std::chrono::seconds limit = std::chrono::seconds(120));

  // The compose steps of one message: the draft saved (its id, or none), a file attached to it
  // (the reply), and the draft, with its id, sent after `undo_secs` (the reply).
  std::optional<std::string> save_draft(const std::string& draft);
  std::string attach(const std::string& draft_id, const std::filesystem::path& file,
                     const std::string& name, const std::string& mime);
  std::string send_draft(const std::string& draft_id, const std::string& draft,
                         std::uint32_t undo_secs);

  // What to do with each address the program opens in the desktop's browser (a host started
  // with VANTREL_HOST_OPENER=lines writes them), run as its line
  // is read (within a call, too: a command that waits for the browser gets its answer while the
  // call reads on). The lines are kept as events {"opened":url} besides.
  void on_opened(std::function<void(const std::string&)> browser) { browser_ = std::move(browser); }

  // A link, as the program receives it from the system.
  bool deep_link(const std::string& url);
  // The answer of the next file dialog the program opens.
  bool answer_dialog(const std::filesystem::path& path);

  // Whether an event `name` whose line contains `part` came, or comes before `limit`.
  bool saw_event(const std::string& name, const std::string& part,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Whether a notification line whose text contains `part` came, or comes before `limit`; a
  // click on the notification of message `message_id`.
  bool saw_notification(const std::string& part,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool tap_notification(const std::string& message_id);
  // How many kept events `name` have a line holding every one of `parts`.
  std::size_t events_with(const std::string& name, const std::vector<std::string>& parts) const;
  // Reads and keeps the events and notifications that come within `limit`.
  void read_events_for(std::chrono::milliseconds limit);
  // Forgets the events and notifications read so far: saw_event then waits for new ones.
  void forget_events() { events_.clear(); }

 private:
  std::string send_invoke(const std::string& command, const std::string& rest,
                          std::chrono::seconds limit);
  // The command's line written: its id, or none when the host is gone.
  std::optional<std::string> write_invoke(const std::string& command, const std::string& rest);
  std::optional<HostLine> next(std::chrono::steady_clock::time_point until);
  // A kept or coming line with the member `kind` (equal to `name` unless that is empty) whose
  // text contains `part`.
  bool saw_line(std::string_view kind, const std::string& name, const std::string& part,
                std::chrono::milliseconds limit);

  std::filesystem::path program_;
  std::filesystem::path root_;
  ChildProcess process_;
  std::uint64_t next_id_ = 0;
  std::vector<HostLine> events_;
  std::map<std::string, std::string> replies_;  // read while waiting for another id's
  std::function<void(const std::string&)> browser_;
};

// The replies of an account's onboarding through the commands, in their order, and the user id
// the begin step named ("" when a step failed before it).
struct OnboardingReplies {
  std::string status;
  std::string check;
  std::string begin;
  std::string phrase;
  std::size_t words = 0;
  std::string confirm;
  std::string finish;
  std::string user_id;
};

// Onboards `handle` with a password: status, handle check, begin, the phrase and the asked words
// confirmed, finish. Stops at the first step that does not answer ok.
OnboardingReplies onboard_with_password(CommandHostClient& host, const std::string& handle,
                                        const std::string& secret);

// The text member `key` of `v`, or "" when there is none.
std::string text_member(const ipc::Value& v, std::string_view key);

// `object` (a JSON object's text) with the member "id" first.
std::string with_id(const std::string& id, const std::string& object);

}  // namespace vantrel::testing
