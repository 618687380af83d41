#pragma once
// The events a mobile build's platform layer hands the core, each processed by one task: files
// or text shared into the program and a reply typed into a notification become drafts offered
// for opening (never sent from here), a notification marks a message read, a background wake or
// maintenance run refreshes the running session, and a new push token is kept. Share, reply and
// mark read wait in the `Mobile` state while no session runs and are started again when the next
// session is installed. This desktop build has no producer of these events.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/ipc/compose/drafts.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

struct Mail;

namespace mobile_event {
struct SharedFile {
  std::filesystem::path path;
  std::string name;
  std::string mime;  // empty: "application/octet-stream"
  friend bool operator==(const SharedFile&, const SharedFile&) = default;
};
struct Share {
  std::vector<SharedFile> files;
  std::optional<std::string> text;
  std::optional<std::string> subject;
  std::uint32_t files_too_large = 0;  // shared files the platform layer dropped for their size
  friend bool operator==(const Share&, const Share&) = default;
};
struct Reply {
  std::string message_id;  // 32 hexadecimal digits
  friend bool operator==(const Reply&, const Reply&) = default;
};
struct MarkRead {
  std::string message_id;
  friend bool operator==(const MarkRead&, const MarkRead&) = default;
};
struct BackgroundWake {
  friend bool operator==(const BackgroundWake&, const BackgroundWake&) = default;
};
struct BackgroundMaintenance {
  friend bool operator==(const BackgroundMaintenance&, const BackgroundMaintenance&) = default;
};
struct PushToken {
  std::string token;
  friend bool operator==(const PushToken&, const PushToken&) = default;
};
}  // namespace mobile_event
using MobileEvent = std::variant<mobile_event::Share, mobile_event::Reply, mobile_event::MarkRead,
                                 mobile_event::BackgroundWake, mobile_event::BackgroundMaintenance,
                                 mobile_event::PushToken>;

// At most this many of a share's entries are attached; the files of later entries inside the
// shared-files folder are deleted unread.
inline constexpr std::size_t kSharedFilesMax = 20;
// A shared file above this size is deleted without being attached.
inline constexpr std::uint64_t kSharedFileMaxBytes = 104'857'600;

// Control characters (U+0000-U+001F, U+007F-U+009F) dropped, at most 998 characters kept, white
// space trimmed at both ends.
std::string draft_subject(std::string_view text);
// A new message's draft: no recipients, the subject through `draft_subject`, the text's
// non-blank lines each as one escaped paragraph (trailing white space removed, leading kept).
ipc::DraftInput share_draft_input(const std::optional<std::string>& text,
                                  const std::optional<std::string>& subject);
// The reply to the message: its sender as the one recipient, "Re: " before its subject unless
// it already begins with "re:" in any case, the message as the reference; not_found when the
// mailbox has no such message. Blocks: runs on the blocking pool.
std::expected<ipc::DraftInput, proto::ErrorKind> reply_draft_input(const Mail& mail,
                                                                   const proto::Id16& message);

// The folder "shared" in the application's data folder; none when that has no place.
std::optional<std::filesystem::path> shared_files_dir(std::string_view identifier);
// Whether `file` names a file lying directly in `dir`, both resolved to canonical paths; any
// failure to resolve is false.
bool file_in_dir(const std::filesystem::path& dir, const std::filesystem::path& file);

// A shared file taken to be attached.
struct TakenFile {
  std::string name;
  std::string mime;
  std::vector<std::uint8_t> content;
};
// The share's files: of the first `kSharedFilesMax` entries each one lying directly in `dir` is
// read, then deleted, and taken when it is at most `kSharedFileMaxBytes` (a larger one is deleted
// unread); the files of later entries lying in `dir` are deleted; entries elsewhere are left
// alone. Blocks: runs on the blocking pool.
std::vector<TakenFile> take_shared_files(const std::vector<mobile_event::SharedFile>& files,
                                         const std::filesystem::path& dir);

// Processes one event to its end; no answer (the outcome events of the log record it).
rt::awaitable<void> mobile_event_task(App& app, MobileEvent event);
// Starts `mobile_event_task` for each event the `Mobile` state held, in arrival order.
void mobile_replay_deferred(App& app);

}  // namespace vantrel::shell
