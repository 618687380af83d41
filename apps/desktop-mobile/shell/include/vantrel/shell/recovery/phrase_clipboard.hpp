#pragma once
// The clipboard guard of a copied recovery phrase. Every copy is numbered; the latest is
// remembered by the clipboard it went to, a fresh random key and the HMAC-SHA256 of the text
// under that key (never the text itself). The clear step of a copy wipes the clipboard only while
// it still holds that text, so something the user copied since is left alone. The program runs
// the clear step for the latest copy when it exits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "vantrel/api/account/copied_text.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/shell/shell_app.hpp"

namespace vantrel::shell {

class PhraseClipboard : public std::enable_shared_from_this<PhraseClipboard> {
 public:
  // How long a copied phrase stays on the clipboard.
  static constexpr std::chrono::seconds kClearDelay{60};

  // Remembers `text`, just put on `clipboard`, as the latest copy (replacing an earlier one):
  // its copy number, or none when no key could be drawn.
  std::optional<std::uint64_t> remember_copy(std::shared_ptr<host::Clipboard> clipboard,
                                             std::string_view text);
  // The clear step of copy `number`: nothing when no copy is waiting or a later one has taken
  // over; otherwise the waiting copy is dropped and the answer is whether the clipboard was
  // cleared (false when its text could not be read or is no longer the copied one). Logged
  // "recovery_phrase_clipboard_expired" with cleared.
  std::optional<bool> clear(std::uint64_t number);
  // The number of the latest copy; 0 before the first.
  std::uint64_t latest() const;
  // Starts the clear step of copy `number` after `clear_delay`: `schedule_clear` when set
  // (tests), else a thread "phrase-clipboard" that sleeps the delay and holds only a weak
  // reference to the guard meanwhile. False when it cannot start.
  bool start_clear(std::uint64_t number);

  // The desktop's clipboard that copies go to; set once at start-up.
  std::shared_ptr<host::Clipboard> clipboard;
  std::function<bool(std::uint64_t)> schedule_clear;
  // The clear thread's delay (kClearDelay; tests of the thread itself shorten it).
  std::chrono::milliseconds clear_delay = kClearDelay;

 private:
  struct Pending {
    std::shared_ptr<host::Clipboard> clipboard;
    std::uint64_t number = 0;
    api::CopiedTextMark mark;
  };
  // One lock for the count and the pending copy, so the latest number is always the pending
  // copy's.
  mutable std::mutex m_;
  std::uint64_t copies_ = 0;
  std::optional<Pending> pending_;
};

// At exit: runs the clear step for the latest copy, when the state is registered.
void clear_copied_phrase(ShellApp& app);

}  // namespace vantrel::shell
