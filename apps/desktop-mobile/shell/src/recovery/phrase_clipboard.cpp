/*
 * Takes a copied recovery phrase off the clipboard again after a delay. Each copy gets a number
 * and a mark to recognise its text by; the timer thread, or clear_copied_phrase, later clears by
 * that number. Only the newest copy is pending, so an older timer finds another number and does
 * nothing.
 */
#include "vantrel/shell/recovery/phrase_clipboard.hpp"

#include <pthread.h>

#include <string>
#include <thread>
#include <utility>

#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::shell {
namespace {

constexpr std::string_view kRecoveryTarget = "vantrel::shell::recovery";

}  // namespace

std::optional<std::uint64_t> PhraseClipboard::remember_copy(
    std::shared_ptr<host::Clipboard> clipboard, std::string_view text) {
  auto mark = api::CopiedTextMark::of(text);
  if (!mark) return std::nullopt;
  std::lock_guard lk(m_);
  const std::uint64_t number = ++copies_;
  // Built whole and moved in: emplace() with no arguments asks whether Pending is default
  // constructible, which clang decides while PhraseClipboard is still incomplete (before the
  // default member initialisers are parsed) and answers no.
  pending_ = Pending{std::move(clipboard), number, std::move(*mark)};
  return number;
}

std::optional<bool> PhraseClipboard::clear(std::uint64_t number) {
  std::optional<Pending> taken;
  {
    std::lock_guard lk(m_);
    // nullopt means there was nothing to do; false means the entry was used up but the clipboard
    // was not emptied.
    if (!pending_ || pending_->number != number) return std::nullopt;
    // Taken out under the lock, so only one caller handles a copy and the clipboard is used
    // unlocked.
    taken = std::exchange(pending_, std::nullopt);
  }
  Pending& entry = *taken;
  bool cleared = false;
  if (entry.clipboard) {
    if (std::optional<std::string> now = entry.clipboard->text()) {
      // Text copied since by the user does not match and is left alone.
      const bool same = entry.mark.matches(*now);
      proto::wipe_bytes(now->data(), now->size());
      if (same) cleared = entry.clipboard->set_text(std::string()).has_value();
    }
  }
  VANTREL_EVENT(rt::log::Level::Info, kRecoveryTarget, "recovery_phrase_clipboard_expired",
                rt::log::Field("cleared", cleared));
  return cleared;
}

std::uint64_t PhraseClipboard::latest() const {
  std::lock_guard lk(m_);
  return copies_;
}

bool PhraseClipboard::start_clear(std::uint64_t number) {
  if (schedule_clear) return schedule_clear(number);
  try {
    // The weak pointer lets the guard be destroyed while the thread sleeps.
    std::thread clearer([guard = weak_from_this(), number, delay = clear_delay] {
      pthread_setname_np(pthread_self(), "phrase-clipboard");
      std::this_thread::sleep_for(delay);
      if (auto held = guard.lock()) (void)held->clear(number);
    });
    clearer.detach();
    return true;
  } catch (...) {
    return false;
  }
}

void clear_copied_phrase(ShellApp& app) {
  if (auto* guard = app.states().find<PhraseClipboard>(); guard != nullptr)
    (void)guard->clear(guard->latest());
}

}  // namespace vantrel::shell
