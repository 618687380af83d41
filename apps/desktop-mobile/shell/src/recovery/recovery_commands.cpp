/*
 * Serves the recovery phrase commands: revealing and copying the phrase, and the later check that
 * the user still has it. A reveal needs a confirmation or the account secret and marks the time in
 * Revealed; a copy from the settings is allowed only for a limited time after that mark, while a
 * copy during onboarding takes the pending phrase instead. Each copy is handed to PhraseClipboard
 * to be cleared later. The check commands change the account store and then answer with the status
 * read back from it.
 */
#include "vantrel/shell/recovery/recovery_commands.hpp"

#include <utility>

#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/recovery_check.hpp"
#include "vantrel/api/app/confirmation.hpp"
#include "vantrel/api/app/session_security.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/ipc/secret_args.hpp"
#include "vantrel/shell/ipc/ui_failure.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;
// Copies are logged under this target and reveals under the next one, so a log filter needs both
// to follow the phrase.
constexpr std::string_view kPhraseTarget = "vantrel::shell::recovery_phrase";
constexpr std::string_view kSessionPhraseTarget = "vantrel::api::recovery_phrase";

// The phrase text wiped when it goes.
struct PhraseText {
  std::string text;
  PhraseText() = default;
  explicit PhraseText(std::string t) : text(std::move(t)) {}
  PhraseText(PhraseText&& o) noexcept : text(std::move(o.text)) { o.text.clear(); }
  PhraseText& operator=(PhraseText&& o) noexcept {
    // The old text is wiped before the assignment, which may release or reuse its buffer.
    proto::wipe_bytes(text.data(), text.size());
    text = std::move(o.text);
    o.text.clear();
    return *this;
  }
  ~PhraseText() { proto::wipe_bytes(text.data(), text.size()); }
};

// The words in a list of their exact count: a growth would leave the words moved so far in the
// released block.
std::vector<std::string> phrase_words(std::string_view text) {
  // These views point into `text`, so the caller's phrase must stay alive until the words are
  // copied.
  const std::vector<std::string_view> views = api::recovery_phrase_words(text);
  std::vector<std::string> words;
  words.reserve(views.size());
  for (std::string_view w : views) words.emplace_back(w);
  return words;
}

// Runs `op(store)` on the running account's store from this (non-worker) thread.
template <class F>
auto on_account_store(api::AppSession& app, F op) {
  return api::run_blocking_store_read(
      *app.account, [&](api::Account& account) { return api::with_account_store(account, op); });
}

// Reads the store on the calling thread and blocks it. The reveal coroutine therefore runs this on
// a blocking thread, while the copy command calls it directly.
api::KindResult<PhraseText> recovery_phrase_text(api::AppSession& app) {
  auto phrase =
      on_account_store(app, [](store::Store& s) { return api::recovery_phrase_for_reveal(s); });
  if (!phrase) return std::unexpected(phrase.error());
  return PhraseText(std::string(phrase->text()));
}

ipc::RecoveryCheckView check_view(const api::RecoveryCheckStatus& s) {
  ipc::RecoveryCheckView v;
  // The cast relies on both enumerations giving the same number to the same state; a value added
  // to one must be added to the other at the same place.
  v.check = static_cast<ipc::RecoveryCheckState>(s.check);
  v.due_at = s.due_at;
  v.snoozed_until = s.snoozed_until;
  v.viewable = s.viewable;
  v.held_for_check = s.held_for_check;
  v.positions.assign(s.positions.begin(), s.positions.end());
  return v;
}

// Whole seconds, rounded down: 1999 ms gives 1.
std::uint64_t session_now_secs(const api::AppSession& app) {
  return api::app_session_now_ms(app) / 1000;
}

RecoveryResult<ipc::RecoveryCheckView> status_reply(api::AppSession& app) {
  const std::uint64_t now = session_now_secs(app);
  auto status =
      on_account_store(app, [now](store::Store& s) { return api::recovery_check_status(s, now); });
  if (!status) return ui_failure<ipc::RecoveryCheckView>(status.error());
  return check_view(*status);
}

// Runs `op` with the store and the current second, then reads the status in a second store access.
// If that read fails the caller gets an error although the change has been made.
template <class Op>
RecoveryResult<ipc::RecoveryCheckView> change_then_status(api::SessionSlot* slot, Op op) {
  api::AppSessionHandle app = slot ? api::slot_current(*slot) : nullptr;
  if (!app) return ui_failure<ipc::RecoveryCheckView>(ErrorKind::NotInitialized);
  const std::uint64_t now = session_now_secs(*app);
  // Capturing by reference is sound because the store call is finished before this function goes
  // on.
  auto changed = on_account_store(*app, [&](store::Store& s) { return op(s, now); });
  if (!changed) return ui_failure<ipc::RecoveryCheckView>(changed.error());
  return status_reply(*app);
}

// Gives the phrase only while it is pending and its words are not yet confirmed; after that the
// answer is NotFound. The lock is held until the text is copied, so the pending phrase cannot
// change halfway under another holder of the mutex.
api::KindResult<PhraseText> onboarding_phrase(Onboarding* o) {
  if (o == nullptr) return std::unexpected(ErrorKind::NotFound);
  std::lock_guard lock(o->pending_mutex);
  // Tested first, so a broken state is reported as Internal and not as a missing phrase.
  if (o->pending_broken) return std::unexpected(ErrorKind::Internal);
  if (!o->pending || api::recovery_words_confirmed(*o->pending))
    return std::unexpected(ErrorKind::NotFound);
  return PhraseText(std::string(api::text_field_view(*o->pending)));
}

}  // namespace

// A new reveal replaces the earlier time, so the copy window starts afresh.
void Revealed::mark() {
  std::lock_guard lk(m_);
  at_ = clock_();
}

void Revealed::forget() {
  std::lock_guard lk(m_);
  at_.reset();
}

// Without a mark nothing may be copied. An age of exactly kCopyWindow is already too old, and a
// clock set back by a second or more since the reveal gives a negative age, which is refused too.
bool Revealed::copy_allowed() const {
  std::lock_guard lk(m_);
  if (!at_) return false;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock_() - *at_);
  return since >= std::chrono::seconds(0) && since < kCopyWindow;
}

// Confirms the user first, by one of two ways, and reads the phrase only after that has succeeded.
// A failure on the way returns before the mark is set, so it opens no copy window.
rt::awaitable<RecoveryResult<ipc::RecoveryWordsView>> recovery_phrase_reveal_body(
    api::SessionSlot& slot, Revealed& revealed, std::optional<crypto::SecretBytes> secret_bytes) {
  using Result = RecoveryResult<ipc::RecoveryWordsView>;
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return ui_failure<ipc::RecoveryWordsView>(ErrorKind::NotInitialized);
  auto needed = co_await api::confirmation_needed(*app);
  if (!needed) co_return ui_failure<ipc::RecoveryWordsView>(needed.error());
  if (*needed) {
    // A fresh confirmation stands in for the secret, which is not looked at.
    auto confirmed = co_await api::ensure_confirmed(*app, api::SensitiveAction::ViewRecoveryPhrase);
    if (!confirmed) co_return ui_failure<ipc::RecoveryWordsView>(confirmed.error());
    VANTREL_EVENT(rt::log::Level::Info, kSessionPhraseTarget, "recovery_phrase_reveal",
                  rt::log::Field("ok", true));
  } else {
    // Only this branch needs the secret; when a confirmation is asked for, the caller may leave it
    // out.
    if (!secret_bytes) co_return ui_failure<ipc::RecoveryWordsView>(ErrorKind::PassphraseRequired);
    auto checked = co_await api::secret_check_job(std::move(*secret_bytes), app->account);
    // Logged before the result is tested, so a wrong secret leaves an event with ok false.
    VANTREL_EVENT(rt::log::Level::Info, kSessionPhraseTarget, "recovery_phrase_reveal",
                  rt::log::Field("ok", checked.has_value()));
    if (!checked) co_return ui_failure<ipc::RecoveryWordsView>(checked.error());
  }
  // The job holds its own reference to the app session, which keeps it alive on the blocking
  // thread. The store read would otherwise hold up the coroutine's thread.
  auto job = [app]() { return recovery_phrase_text(*app); };
  api::KindResult<PhraseText> phrase = co_await rt::spawn_blocking(std::move(job));
  if (!phrase) co_return ui_failure<ipc::RecoveryWordsView>(phrase.error());
  // Set only once the phrase has been read. This is what lets recovery_phrase_copy accept the
  // "settings" source.
  revealed.mark();
  co_return Result(ipc::RecoveryWordsView{phrase_words(phrase->text)});
}

// Picks the phrase by `source`, puts it on the clipboard, records the copy and starts its timed
// removal. The phrase goes to the clipboard only; the reply carries the delay.
RecoveryResult<ipc::RecoveryCopyView> recovery_phrase_copy_body(api::SessionSlot* slot,
                                                                Revealed& revealed,
                                                                PhraseClipboard& guard,
                                                                Onboarding* onboarding,
                                                                std::string_view source) {
  using View = ipc::RecoveryCopyView;
  // A starting value only: both known sources assign the result, and an unknown one returns.
  api::KindResult<PhraseText> phrase = std::unexpected(ErrorKind::Internal);
  if (source == "settings") {
    // Checked before the session and the store are touched. The refusal is UnlockFailed both when
    // nothing was revealed and when the window has passed.
    if (!revealed.copy_allowed()) return ui_failure<View>(ErrorKind::UnlockFailed);
    api::AppSessionHandle app = slot ? api::slot_current(*slot) : nullptr;
    if (!app) return ui_failure<View>(ErrorKind::NotInitialized);
    phrase = recovery_phrase_text(*app);
  } else if (source == "onboarding") {
    phrase = onboarding_phrase(onboarding);
  } else {
    return ui_failure<View>(ErrorKind::InvalidSetting);
  }
  if (!phrase) return ui_failure<View>(phrase.error());
  std::shared_ptr<host::Clipboard> clipboard = guard.clipboard;
  if (!clipboard) return ui_failure<View>(ErrorKind::Internal);
  if (!clipboard->set_secret_text(phrase->text)) return ui_failure<View>(ErrorKind::Internal);
  const std::optional<std::uint64_t> number = guard.remember_copy(clipboard, phrase->text);
  if (!number) return ui_failure<View>(ErrorKind::Internal);
  // With no timer to remove it, the phrase is cleared at once and the command fails, so the user
  // is not told of a copy that would stay.
  if (!guard.start_clear(*number)) {
    (void)guard.clear(*number);
    return ui_failure<View>(ErrorKind::Internal);
  }
  VANTREL_EVENT(rt::log::Level::Info, kPhraseTarget, "recovery_phrase_copied",
                rt::log::Field("history_excluded", true));
  return View{static_cast<std::uint64_t>(PhraseClipboard::kClearDelay.count()), true};
}

RecoveryResult<ipc::RecoveryCheckView> recovery_phrase_view_body(api::SessionSlot* slot) {
  api::AppSessionHandle app = slot ? api::slot_current(*slot) : nullptr;
  if (!app) return ui_failure<ipc::RecoveryCheckView>(ErrorKind::NotInitialized);
  return status_reply(*app);
}

RecoveryResult<ipc::RecoveryCheckView> recovery_check_answer_body(
    api::SessionSlot* slot, std::vector<std::uint64_t> positions,
    std::vector<crypto::SecretBytes> words) {
  // `typed` refers to the text held in `words`, which must therefore live until the store has
  // compared them. It does, as the whole call is synchronous.
  const std::vector<std::string_view> typed = secret_texts(words);
  return change_then_status(slot, [&](store::Store& s, std::uint64_t now) {
    return api::recovery_check_answer_words(s, now, positions, typed);
  });
}

RecoveryResult<ipc::RecoveryCheckView> recovery_check_snooze_body(api::SessionSlot* slot,
                                                                  std::uint8_t days) {
  return change_then_status(slot, [days](store::Store& s, std::uint64_t now) {
    return api::recovery_check_snooze_days(s, now, days);
  });
}

RecoveryResult<ipc::RecoveryCheckView> recovery_phrase_forget_body(api::SessionSlot* slot,
                                                                   Revealed& revealed) {
  // Done before the session check and the store change, so the copy window closes even when one of
  // them fails.
  revealed.forget();
  return change_then_status(slot, [](store::Store& s, std::uint64_t now) {
    return api::recovery_phrase_forget_kept(s, now);
  });
}

void add_recovery_commands(CommandRegistry& registry) {
  registry.add(
      "recovery_phrase_reveal",
      async_command(
          state<Slot>("s"), state<Revealed>("r"), arg<std::optional<crypto::SecretBytes>>("secret"),
          [](const Slot& s, Revealed& r, std::optional<crypto::SecretBytes> secret) {
            // The reveal is a coroutine and goes through on_session_slot instead of taking a raw
            // slot pointer. std::ref passes on the shared Revealed itself, since a mark set on a
            // copy would be lost.
            return on_session_slot(s, recovery_phrase_reveal_body, std::ref(r), std::move(secret));
          }));
  registry.add("recovery_phrase_copy",
               glue_command(state<Slot>("s"), state<Revealed>("r"), state<PhraseClipboard>("p"),
                            state<Onboarding>("state"), arg<std::string>("source"),
                            [](const Slot& s, Revealed& r, PhraseClipboard& p, Onboarding& o,
                               std::string source) {
                              // The slot pointer comes from a temporary shared pointer that lives
                              // until this statement ends. That is enough because the body is not
                              // a coroutine; one that suspended would need to own the slot.
                              return recovery_phrase_copy_body(s.slot().get(), r, p, &o, source);
                            }));
  // Ends the copy window and nothing more; recovery_phrase_forget also changes the account store.
  registry.add("recovery_phrase_hide",
               glue_command(state<Revealed>("r"), [](Revealed& r) { r.forget(); }));
  registry.add("recovery_phrase_view", glue_command(state<Slot>("s"), [](const Slot& s) {
                 return recovery_phrase_view_body(s.slot().get());
               }));
  registry.add("recovery_check_answer",
               glue_command(state<Slot>("s"), arg<std::vector<std::uint64_t>>("positions"),
                            arg<std::vector<crypto::SecretBytes>>("words"),
                            [](const Slot& s, std::vector<std::uint64_t> positions,
                               std::vector<crypto::SecretBytes> words) {
                              // The words are moved on as SecretBytes, so no plain string copies
                              // of them are made here.
                              return recovery_check_answer_body(
                                  s.slot().get(), std::move(positions), std::move(words));
                            }));
  registry.add("recovery_check_snooze", glue_command(state<Slot>("s"), arg<std::uint8_t>("days"),
                                                     [](const Slot& s, std::uint8_t days) {
                                                       return recovery_check_snooze_body(
                                                           s.slot().get(), days);
                                                     }));
  registry.add("recovery_phrase_forget",
               glue_command(state<Slot>("s"), state<Revealed>("r"), [](const Slot& s, Revealed& r) {
                 return recovery_phrase_forget_body(s.slot().get(), r);
               }));
}

std::shared_ptr<Revealed> revealed_state_new() { return std::make_shared<Revealed>(); }

}  // namespace vantrel::shell
