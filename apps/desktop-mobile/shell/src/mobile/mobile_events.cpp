/*
 * Carries out mobile events (shared content, replies, mark-as-read, push tokens, background runs)
 * against the running session. `mobile_event_task` is the entry point: with a session it
 * dispatches by event type, and without one it queues the events that need a session in
 * `Mobile::deferred`, from where `mobile_replay_deferred` spawns them again. Shares and replies
 * take the same path: build a `DraftInput`, save it through `save_mobile_draft`, then open the
 * saved draft by id. Mail lookups and file reads go through `rt::spawn_blocking`, so they do not
 * hold up the coroutine's thread. The queue is guarded by `events_mutex` and the push token by
 * `push_mutex`.
 */
#include "vantrel/shell/mobile/mobile_events.hpp"

#include <fstream>
#include <system_error>
#include <utility>

#include "vantrel/api/actions/quote.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/mail/mail_jobs.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/session_activity.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/compose/compose.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/mobile/mobile.hpp"
#include "vantrel/shell/session/events.hpp"
#include "vantrel/shell/shell/files.hpp"
#include "vantrel/shell/shell/shell_app.hpp"
#include "vantrel/shell/vantrel/background.hpp"
#include "vantrel/shell/vantrel/mail_summary.hpp"

namespace vantrel::shell {

namespace {

using proto::ErrorKind;
namespace fs = std::filesystem;

constexpr std::string_view kMobileTarget = "vantrel::shell::mobile";
// Counted in code points that are kept, not in bytes, so a subject at the limit can be longer than
// 998 bytes.
constexpr std::size_t kSubjectMaxChars = 998;

// The code point starting at `s[i]` and its length; a stray byte reads as itself, one byte long.
std::pair<char32_t, std::size_t> next_char(std::string_view s, std::size_t i) {
  // The caller must pass `i < s.size()`; there is no check for an empty view here.
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 0x6, so two bytes. A continuation
  // byte such as 0xA9 matches none of the patterns and counts as one byte.
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // inside the view.
  if (i + n > s.size()) n = 1;
  if (n == 1) return {b, 1};
  // Masks off the length bits of the lead byte, then adds six bits per following byte. For C3 A9:
  // 0xC3 & (0x7F >> 2) = 0x03, then (0x03 << 6) | 0x29 = 0xE9, length 2.
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

// Covers 0x00 to 0x1F, 0x7F and 0x80 to 0x9F. Tab, CR and LF are in the first range, so the text
// functions below drop them from inside a line. A stray byte from 0x80 to 0x9F is dropped the same
// way.
bool control_char(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Returns a view into `s`, so the result is valid only as long as the text behind it. Blank-only
// input gives an empty view.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Each outcome event is its own log call site: a site keeps the name it was first called with.
#define MOBILE_OK(event, ok) \
  VANTREL_EVENT(rt::log::Level::Info, kMobileTarget, event, rt::log::Field("ok", ok))
#define MOBILE_FAILED(event, code)                          \
  VANTREL_EVENT(rt::log::Level::Warn, kMobileTarget, event, \
                rt::log::Field("code", std::string(code)))

// The draft saved as the compose window saves one; answers the draft's id.
rt::awaitable<std::expected<std::string, std::string>> save_mobile_draft(App& app,
                                                                         ipc::DraftInput input) {
  Drafts* drafts = mobile_app_state<Drafts>(app);
  if (drafts == nullptr)
    co_return std::unexpected(std::string(proto::error_code(ErrorKind::Internal)));
  // The op owns a copy of the input, so it does not depend on this coroutine's parameter while it
  // is queued or running.
  ComposeOp<ipc::DraftSaved> save = [input](api::compose::ComposeStore& s, std::uint64_t now) {
    return api::compose::save_draft(s, input, now);
  };
  auto saved = co_await run_compose<ipc::DraftSaved>(*drafts, std::move(save));
  if (!saved) co_return std::unexpected(saved.error().code);
  co_return saved->id;
}

// The files attached to the saved draft `id`. A file the draft refuses (too large for the policy,
// a blocked type) is left out.
rt::awaitable<void> attach_shared_files(App& app, std::string id, std::vector<TakenFile> files) {
  Drafts* drafts = mobile_app_state<Drafts>(app);
  if (drafts == nullptr) co_return;
  for (auto& f : files) {
    // The op owns the id and the file. The bytes are moved out of the capture when it runs, which
    // is why the lambda is mutable.
    ComposeOp<ipc::DraftAttachmentView> attach =
        [id, f = std::move(f)](api::compose::ComposeStore& s, std::uint64_t) mutable {
          return api::compose::attachment_from_bytes(s, id, f.name, f.mime, std::move(f.content),
                                                     false);
        };
    // Files are attached one at a time, in the order given. A refusal is logged and the loop goes
    // on, so one bad file does not cost the others.
    auto attached = co_await run_compose<ipc::DraftAttachmentView>(*drafts, std::move(attach));
    if (!attached)
      VANTREL_EVENT(rt::log::Level::Warn, kMobileTarget, "share_file_refused",
                    rt::log::Field("code", attached.error().code));
  }
}

// The draft is saved first: a save that fails leaves the shared files untouched. Then the files
// are read and deleted (`take_shared_files`) and attached to it.
rt::awaitable<void> share_task(App& app, mobile_event::Share share) {
  if (share.files_too_large > 0)
    VANTREL_EVENT(rt::log::Level::Warn, kMobileTarget, "share_files_too_large",
                  rt::log::Field("count", static_cast<std::uint64_t>(share.files_too_large)));
  // Text and subject may both be absent; the draft is then saved with an empty subject and body,
  // and still serves to hold the files.
  auto saved = co_await save_mobile_draft(app, share_draft_input(share.text, share.subject));
  if (!saved) {
    MOBILE_FAILED("share_failed", saved.error());
    co_return;
  }
  if (!share.files.empty()) {
    const ShellApp* shell = shell_app(app);
    // Without a shell or a data directory the files are skipped, but the draft is still opened
    // below.
    if (auto dir = shell ? shared_files_dir(shell->identifier()) : std::nullopt) {
      auto job = [entries = std::move(share.files), dir = *dir] {
        return take_shared_files(entries, dir);
      };
      std::vector<TakenFile> files = co_await rt::spawn_blocking(std::move(job));
      // The id is copied here because `*saved` is still needed for `mobile_open`. Opening waits
      // until the attachments are done.
      co_await attach_shared_files(app, *saved, std::move(files));
    }
  }
  mobile_open(app, std::move(*saved));
}

rt::awaitable<void> reply_task(App& app, mobile_event::Reply reply) {
  auto id = api::parse_id_text(reply.message_id);
  Mail* mail = mobile_app_state<Mail>(app);
  // Two failures share this branch: an id that does not parse is reported as NotFound, a missing
  // mail state as Internal.
  if (!id || mail == nullptr) {
    MOBILE_FAILED("reply_failed",
                  proto::error_code(id ? ErrorKind::Internal : ErrorKind::NotFound));
    co_return;
  }
  auto job = [mail, message = *id] { return reply_draft_input(*mail, message); };
  auto input = co_await rt::spawn_blocking(std::move(job));
  if (!input) {
    MOBILE_FAILED("reply_failed", proto::error_code(input.error()));
    co_return;
  }
  auto saved = co_await save_mobile_draft(app, std::move(*input));
  if (!saved) {
    MOBILE_FAILED("reply_failed", saved.error());
    co_return;
  }
  mobile_open(app, std::move(*saved));
}

rt::awaitable<void> mark_read_task(App& app, mobile_event::MarkRead mark) {
  auto id = api::parse_id_text(mark.message_id);
  // An unreadable id leaves `running` null, so the lookup below is skipped and `*id` is not
  // touched. The outcome is then logged with ok=false, like a message that was not found.
  api::AppSessionHandle running = id ? mobile_running_session(app) : nullptr;
  Mail* mail = mobile_app_state<Mail>(app);
  std::optional<MessageSummary> found;
  if (running && mail != nullptr) {
    // Only a message the mailbox holds is marked (and announced as changed).
    auto job = [mail, message = *id] { return mail_message_summary(*mail, message); };
    found = co_await rt::spawn_blocking(std::move(job));
  }
  if (!found) {
    MOBILE_OK("notification_mark_read", false);
    co_return;
  }
  // `found` is set only when the id parsed and a session is running, so `*id` and `*running` are
  // valid from here on.
  std::vector<proto::Id16> ids(1, *id);
  auto marked =
      co_await api::engine_mark_read(api::session_engine(*running->session), std::move(ids));
  if (marked) {
    // The shell's own state is refreshed before the event goes out. Nothing is announced when
    // marking failed.
    if (ShellApp* shell = shell_app(app)) {
      vantrel_state_refresh(*shell);
      shell->emit_to_all("mail_changed", mail_changed_json("read"));
    }
  }
  MOBILE_OK("notification_mark_read", marked.has_value());
}

rt::awaitable<void> push_token_task(App& app, mobile_event::PushToken push) {
  // The token is kept before the session check, so one that arrives while signed out is still
  // remembered. The lock ends with this block and is not held across the `co_await` below.
  if (Mobile* m = mobile_app_state<Mobile>(app)) {
    std::lock_guard lock(m->push_mutex);
    m->push_token = push.token;
  }
  api::AppSessionHandle running = mobile_running_session(app);
  // An empty token replaces the stored one but is not registered.
  if (!running || push.token.empty()) co_return;
  auto registered = co_await api::register_push_token(*running->session, push.token);
  MOBILE_OK("push_registered", registered.has_value());
}

// Decides what `mobile_event_task` queues while no session runs. Push tokens, wakes and
// maintenance runs give false and are not queued.
bool needs_session(const MobileEvent& event) noexcept {
  return std::holds_alternative<mobile_event::Share>(event) ||
         std::holds_alternative<mobile_event::Reply>(event) ||
         std::holds_alternative<mobile_event::MarkRead>(event);
}

}  // namespace

// Copies whole code points, so a multi-byte character is not split at the limit. Control
// characters are removed without counting towards it: "a\tb" becomes "ab" and counts as two.
// Trimming comes after the cut, so the result can be shorter than the limit.
std::string draft_subject(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < kSubjectMaxChars;) {
    const auto [c, n] = next_char(text, i);
    if (!control_char(c)) {
      out.append(text.substr(i, n));
      ++chars;
    }
    i += n;
  }
  return std::string(trimmed(out));
}

// Turns plain text into one HTML paragraph per non-blank line, with the markup characters escaped.
// "a < b\n\nc" gives "<p>a &lt; b</p><p>c</p>". Missing text gives an empty body and a missing
// subject an empty subject.
ipc::DraftInput share_draft_input(const std::optional<std::string>& text,
                                  const std::optional<std::string>& subject) {
  ipc::DraftInput in;
  in.subject = subject ? draft_subject(*subject) : std::string();
  std::string_view rest = text ? std::string_view(*text) : std::string_view();
  while (!rest.empty()) {
    // On the last line `find` returns npos; `substr(0, npos)` then takes the remainder and `rest`
    // becomes empty, which ends the loop.
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    // The trailing-blank loop has already removed the CR of a CRLF ending. Leading spaces stay in
    // the paragraph, since `trimmed` is used here only to test for a blank line.
    if (trimmed(line).empty()) continue;
    in.html += "<p>";
    for (std::size_t i = 0; i < line.size();) {
      const auto [c, n] = next_char(line, i);
      switch (c) {
        case '"':
          in.html += "&quot;";
          break;
        case '&':
          in.html += "&amp;";
          break;
        case '<':
          in.html += "&lt;";
          break;
        case '>':
          in.html += "&gt;";
          break;
        default:
          if (!control_char(c)) in.html.append(line.substr(i, n));
      }
      i += n;
    }
    in.html += "</p>";
  }
  return in;
}

// Reads the mailbox through `mail_message_summary`, so `reply_task` calls it from a blocking job.
// A message the mailbox does not hold gives NotFound.
std::expected<ipc::DraftInput, ErrorKind> reply_draft_input(const Mail& mail,
                                                            const proto::Id16& message) {
  auto summary = mail_message_summary(mail, message);
  if (!summary) return std::unexpected(ErrorKind::NotFound);
  ipc::DraftInput in;
  in.to = {summary->sender_key};
  in.subject = draft_subject(api::reply_subject(summary->subject, api::ReplyKind::Reply));
  // Ties the draft to the message it answers. No body is set here.
  in.in_reply_to = api::id_text(message);
  return in;
}

// Gives the one directory that `take_shared_files` reads from and deletes in. The result is empty
// when the app has no data directory.
std::optional<fs::path> shared_files_dir(std::string_view identifier) {
  auto base = app_data_dir(identifier);
  if (!base) return std::nullopt;
  return *base / "shared";
}

// True only for a regular file directly inside `dir`. Both paths are made canonical first, so ".."
// and symbolic links are resolved before the parents are compared: a link in `dir` that points
// elsewhere fails, and so does a file in a subdirectory. A path that does not exist gives false,
// because `canonical` reports an error.
bool file_in_dir(const fs::path& dir, const fs::path& file) {
  std::error_code ec;
  const fs::path d = fs::canonical(dir, ec);
  if (ec) return false;
  const fs::path f = fs::canonical(file, ec);
  if (ec) return false;
  return f.parent_path() == d && fs::is_regular_file(f, ec) && !ec;
}

// Blocking file work, run as a job by `share_task`. An entry outside `dir` is neither read nor
// deleted. An entry inside it is removed whether or not its content could be taken, so refused
// files do not pile up.
std::vector<TakenFile> take_shared_files(const std::vector<mobile_event::SharedFile>& files,
                                         const fs::path& dir) {
  std::vector<TakenFile> out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& entry = files[i];
    if (!file_in_dir(dir, entry.path)) continue;
    std::error_code ec;
    const fs::path path = fs::canonical(entry.path, ec);
    if (ec) continue;
    const auto size = fs::file_size(path, ec);
    std::optional<std::vector<std::uint8_t>> content;
    // The size is checked before the buffer is allocated. `i` is the position in the list, so
    // skipped entries also use up places under `kSharedFilesMax`. An empty file passes and yields
    // empty content.
    if (i < kSharedFilesMax && !ec && size <= kSharedFileMaxBytes) {
      std::ifstream in(path, std::ios::binary);
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
      if (in && in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        content = std::move(bytes);
    }
    // `ec` is reused here and its result ignored: content already read is still returned if the
    // removal fails.
    fs::remove(path, ec);
    if (content)
      out.push_back({entry.name, entry.mime.empty() ? "application/octet-stream" : entry.mime,
                     std::move(*content)});
  }
  return out;
}

// Replayed events come through here too, so one that again finds no session goes back into the
// queue. `app` is held by reference and must outlive the task.
rt::awaitable<void> mobile_event_task(App& app, MobileEvent event) {
  api::AppSessionHandle running = mobile_running_session(app);
  if (!running) {
    if (!needs_session(event)) {
      if (auto* push = std::get_if<mobile_event::PushToken>(&event))
        co_await push_token_task(app, std::move(*push));
      co_return;  // a wake or maintenance run has nothing to refresh
    }
    if (Mobile* m = mobile_app_state<Mobile>(app)) {
      std::lock_guard lock(m->events_mutex);
      m->deferred.push_back(std::move(event));
    }
    VANTREL_EVENT(rt::log::Level::Info, kMobileTarget, "mobile_event_deferred");
    co_return;
  }
  if (auto* share = std::get_if<mobile_event::Share>(&event)) {
    co_await share_task(app, std::move(*share));
  } else if (auto* reply = std::get_if<mobile_event::Reply>(&event)) {
    co_await reply_task(app, std::move(*reply));
  } else if (auto* mark = std::get_if<mobile_event::MarkRead>(&event)) {
    co_await mark_read_task(app, std::move(*mark));
  } else if (std::holds_alternative<mobile_event::BackgroundWake>(event)) {
    VANTREL_EVENT(rt::log::Level::Info, kMobileTarget, "background_wake");
    co_await api::set_presence_activity(*running->session);
  } else if (std::holds_alternative<mobile_event::BackgroundMaintenance>(event)) {
    // Presence is set before the delivery pass, and the log reports the result of the pass alone.
    co_await api::set_presence_activity(*running->session);
    const bool passed = co_await api::session_delivery_pass(*running->session);
    MOBILE_OK("background_maintenance", passed);
  } else if (auto* push = std::get_if<mobile_event::PushToken>(&event)) {
    co_await push_token_task(app, std::move(*push));
  }
}

// Each queued event becomes its own task, so they may overlap and finish in another order than
// they arrived.
void mobile_replay_deferred(App& app) {
  Mobile* m = mobile_app_state<Mobile>(app);
  auto runtime = rt::Handle::current();
  // Checked before the queue is emptied, so without a runtime the events stay queued for a later
  // call.
  if (m == nullptr || !runtime) return;
  std::vector<MobileEvent> events;
  {
    std::lock_guard lock(m->events_mutex);
    // Swapping the queue out under the lock gives each event to exactly one replay. The tasks are
    // spawned after the lock is released, so an event being deferred meanwhile does not wait for
    // them.
    events = std::exchange(m->deferred, {});
  }
  for (auto& e : events) runtime->spawn("mobile_event", mobile_event_task(app, std::move(e)));
}

#undef MOBILE_OK
#undef MOBILE_FAILED

}  // namespace vantrel::shell
