#include "vantrel/shell/recovery/phrase_clipboard.hpp"

#include <string>
#include <utility>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::shell {
namespace {

constexpr std::string_view kRecoveryTarget = "vantrel::shell::recovery";

crypto::ByteView bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::uint64_t> PhraseClipboard::remember_copy(
    std::shared_ptr<host::Clipboard> clipboard, std::string_view text) {
  auto key = crypto::random_key32();
  if (!key) return std::nullopt;
  const crypto::Digest32 digest = crypto::hmac_sha256(key->view(), bytes_of(text));
  std::uint64_t number = 0;
  {
    std::lock_guard lk(m_);
    number = ++copies_;
  }
  std::lock_guard lk(pending_m_);
  pending_.emplace();
  pending_->clipboard = std::move(clipboard);
  pending_->number = number;
  pending_->key = std::move(*key);
  pending_->digest = digest;
  return number;
}

std::optional<bool> PhraseClipboard::clear(std::uint64_t number) {
  std::lock_guard lk(pending_m_);
  if (!pending_ || pending_->number != number) return std::nullopt;
  Pending entry = std::move(*pending_);
  pending_.reset();
  bool cleared = false;
  if (entry.clipboard) {
    if (std::optional<std::string> now = entry.clipboard->text()) {
      crypto::Digest32 read = crypto::hmac_sha256(entry.key.view(), bytes_of(*now));
      const bool same = crypto::constant_time_eq(read, entry.digest);
      crypto::wipe(read);
      crypto::wipe(now->data(), now->size());
      if (same) cleared = entry.clipboard->set_text(std::string()).has_value();
    }
  }
  crypto::wipe(entry.digest);
  VANTREL_EVENT(rt::log::Level::Info, kRecoveryTarget, "recovery_phrase_clipboard_expired",
                rt::log::Field("cleared", cleared));
  return cleared;
}

std::uint64_t PhraseClipboard::latest() const {
  std::lock_guard lk(m_);
  return copies_;
}

void clear_copied_phrase(ShellApp& app) {
  if (auto* guard = app.states().find<PhraseClipboard>(); guard != nullptr)
    (void)guard->clear(guard->latest());
}

}  // namespace vantrel::shell
