/*
 * Runs a check that the user still has the 24-word recovery phrase, using a stored record and the
 * kept entropy, which sit in two rows of one table. The status call reads both rows and, once the
 * check is due, draws three word positions. The answer call rebuilds the phrase from the entropy
 * and compares the typed words at the given positions. A right answer or a forget call marks the
 * record answered first and deletes the entropy second, while a snooze only moves a time in the
 * record.
 */
#include "vantrel/api/account/recovery_check.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {
namespace {

constexpr std::string_view kRecoveryLogTarget = "vantrel::api::recovery_phrase";
constexpr std::size_t kPhraseWords = 24;

// T appears only in the return type, so it cannot be deduced and each call has to name it.
template <class T>
KindResult<T> recovery_store_failed(const store::StoreError& e) {
  return std::unexpected(net::store_error_kind(e));
}

KindResult<bool> recovery_row_present(store::Store& store, std::string_view table,
                                      const store::RowId& id) {
  auto row = store::store_get_row(store, table, id);
  if (!row) return recovery_store_failed<bool>(row.error());
  return row->has_value();
}

// Has three outcomes: an error when the read fails or the row has the wrong size, an empty
// optional when the row is absent, and otherwise the secret. Callers must test both layers before
// they dereference.
KindResult<std::optional<crypto::RootSecret>> recovery_row_32(store::Store& store,
                                                              std::string_view table,
                                                              const store::RowId& id) {
  auto row = store::store_get_row(store, table, id);
  if (!row) return recovery_store_failed<std::optional<crypto::RootSecret>>(row.error());
  if (!row->has_value()) return std::optional<crypto::RootSecret>();
  const crypto::SecretBytes& payload = (*row)->payload;
  // The span below has a fixed length of 32, so a shorter payload would be read past its end
  // without this test.
  if (payload.size() != 32) return std::unexpected(proto::ErrorKind::StorageFailed);
  return std::optional<crypto::RootSecret>(
      crypto::RootSecret(std::span<const std::uint8_t, 32>(payload.data(), 32)));
}

// Accepts exactly three distinct positions, counted from 1, in any order. {7, 3, 24} passes; {3,
// 3, 7} fails at i = 1, j = 0; a 0 fails the range test, which also protects the `positions[i] -
// 1` index used later.
bool positions_fit(std::span<const std::uint64_t> p) {
  if (p.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (p[i] < 1 || p[i] > kPhraseWords) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (p[i] == p[j]) return false;
  }
  return true;
}

}  // namespace

// Splits at each single space and does not merge runs, so "a  b" gives "a", "" and "b", and empty
// text gives one empty word. The results are views into `text`, which must outlive them.
std::vector<std::string_view> recovery_phrase_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further space, find gives npos and min turns it into the text's end. For "ab cd"
    // the second pass has start 3 and end 5, then start becomes 6 and the loop stops.
    const std::size_t end = std::min(text.find(' ', start), text.size());
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool system_random(std::span<std::uint8_t> out) { return crypto::random_fill(out).has_value(); }

// An absent row is a normal result, an empty optional, while a row that does not decode is
// reported as a storage failure.
KindResult<std::optional<proto::RecoveryCheck>> recovery_check_read(store::Store& store) {
  auto row = store::store_get_row(store, kRecoveryCheckTable, kRecoveryStateRow);
  if (!row) return recovery_store_failed<std::optional<proto::RecoveryCheck>>(row.error());
  if (!row->has_value()) return std::optional<proto::RecoveryCheck>();
  proto::Reader r{proto::ByteView((*row)->payload)};
  auto state = proto::decode_recovery_check_state(r);
  if (!state) return std::unexpected(proto::ErrorKind::StorageFailed);
  return std::optional<proto::RecoveryCheck>(*state);
}

KindResult<void> recovery_check_put(store::Store& store, const proto::RecoveryCheck& record,
                                    bool exists) {
  proto::Bytes encoded;
  proto::encode_recovery_check_state(record, encoded);
  auto put = recovery_state_put(store, encoded, exists);
  // Wiped before the result is looked at, so the encoded copy is cleared whether or not the write
  // succeeded.
  crypto::wipe(encoded);
  if (!put) return recovery_store_failed<void>(put.error());
  return {};
}

KindResult<std::optional<crypto::RootSecret>> kept_entropy_read(store::Store& store) {
  return recovery_row_32(store, kRecoveryCheckTable, kRecoveryValueRow);
}

KindResult<void> kept_entropy_delete(store::Store& store) {
  return remove_row_or_item(store, kRecoveryCheckTable, kRecoveryValueRow);
}

KindResult<RecoveryCheckStatus> recovery_check_status(store::Store& store, std::uint64_t now,
                                                      const RandomSource& random) {
  auto record = recovery_check_read(store);
  if (!record) return std::unexpected(record.error());
  auto held = recovery_row_present(store, kRecoveryCheckTable, kRecoveryValueRow);
  if (!held) return std::unexpected(held.error());
  RecoveryCheckStatus status;
  status.held_for_check = *held;
  status.viewable = *held;
  // The backup seed is a second source for the phrase, so it makes the phrase viewable but does
  // not allow a check. The order matches recovery_phrase_for_reveal, which also falls back to this
  // row.
  if (!*held) {
    auto seed = recovery_row_present(store, kBackupSeedTable, kBackupSeedRow);
    if (!seed) return std::unexpected(seed.error());
    status.viewable = *seed;
  }
  if (!record->has_value()) return status;
  const proto::RecoveryCheck& r = **record;
  status.due_at = r.due_at;
  if (r.answered_at) {
    status.check = RecoveryCheckState::Done;
    return status;
  }
  // A snooze that has run out is left out of the status.
  if (now < r.snoozed_until) status.snoozed_until = r.snoozed_until;
  if (!*held) return status;  // an open check without its phrase shows as none
  // Both times must have passed. With due_at 1000 and snoozed_until 5000, a call at 3000 gives
  // Waiting and a call at exactly 5000 gives Due.
  if (now < r.due_at || now < r.snoozed_until) {
    status.check = RecoveryCheckState::Waiting;
    return status;
  }
  status.check = RecoveryCheckState::Due;
  // Positions are drawn anew on each call and are not stored, so the caller has to hand the same
  // ones back with the words.
  while (status.positions.size() < 3) {
    std::array<std::uint8_t, 1> b{};
    if (!random(b)) return std::unexpected(proto::ErrorKind::CryptoFailed);
    // 240 is 10 times 24, so dropping 240 to 255 gives each position the same ten byte values;
    // keeping them would favour positions 1 to 16. A byte of 239 gives 239 % 24 + 1 = 24.
    if (b[0] >= 240) continue;
    const auto position = static_cast<std::uint8_t>(b[0] % 24 + 1);
    // A repeated position is dropped and the loop draws again, since positions_fit refuses
    // duplicates.
    if (std::find(status.positions.begin(), status.positions.end(), position) ==
        status.positions.end())
      status.positions.push_back(position);
  }
  std::sort(status.positions.begin(), status.positions.end());
  return status;
}

KindResult<void> recovery_check_answer_words(store::Store& store, std::uint64_t now,
                                             std::span<const std::uint64_t> positions,
                                             std::span<const std::string> words) {
  std::vector<std::string_view> views(words.begin(), words.end());
  return recovery_check_answer_words(store, now, positions, views);
}

KindResult<void> recovery_check_answer_words(store::Store& store, std::uint64_t now,
                                             std::span<const std::uint64_t> positions,
                                             std::span<const std::string_view> words) {
  auto record = recovery_check_read(store);
  if (!record) return std::unexpected(record.error());
  if (!record->has_value()) return std::unexpected(proto::ErrorKind::NotFound);
  // An answered check reports success whatever words are passed. The entropy is normally gone by
  // then, so going on would end in NotFound.
  if ((*record)->answered_at) return {};
  if (words.size() != 3 || !positions_fit(positions))
    return std::unexpected(proto::ErrorKind::PhraseMismatch);
  auto entropy = kept_entropy_read(store);
  if (!entropy) return std::unexpected(entropy.error());
  if (!entropy->has_value()) return std::unexpected(proto::ErrorKind::NotFound);
  auto phrase = crypto::recovery_phrase_from_entropy(**entropy);
  if (!phrase) return std::unexpected(proto::ErrorKind::CryptoFailed);
  const std::vector<std::string_view> phrase_words = recovery_phrase_words(phrase->text());
  if (phrase_words.size() != kPhraseWords) return std::unexpected(proto::ErrorKind::CryptoFailed);
  bool all = true;
  for (std::size_t i = 0; i < 3; ++i) {
    // Typed words may carry outer white space and capitals A to Z; other bytes are compared as
    // they are.
    const std::string_view typed = proto::trim_white_space(words[i]);
    crypto::SecretBytes lowered(typed.begin(), typed.end());
    for (auto& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
    const std::string_view expected = phrase_words[positions[i] - 1];
    // The comparison runs before `all` is combined, so a wrong first word does not stop the other
    // two from being compared, and the error does not tell which word failed.
    const bool same = crypto::constant_time_eq(lowered, proto::as_bytes(expected));
    all = all && same;
  }
  VANTREL_EVENT(rt::log::Level::Info, kRecoveryLogTarget, "recovery_check_answered",
                rt::log::Field("ok", all));
  if (!all) return std::unexpected(proto::ErrorKind::PhraseMismatch);
  proto::RecoveryCheck answered = **record;
  answered.answered_at = now;
  // The record is written before the entropy goes. If this write fails, the entropy is still there
  // and the check can be answered again.
  if (auto put = recovery_check_put(store, answered, true); !put) return put;
  return kept_entropy_delete(store);
}

// Sets a new end counted from `now`, replacing any earlier snooze and leaving due_at alone. An
// answered check is left as it is and reported as success.
KindResult<void> recovery_check_snooze_days(store::Store& store, std::uint64_t now,
                                            std::uint8_t days) {
  if (days < 1 || days > kMaxRecoverySnoozeDays)
    return std::unexpected(proto::ErrorKind::InvalidSetting);
  auto record = recovery_check_read(store);
  if (!record) return std::unexpected(record.error());
  if (!record->has_value()) return std::unexpected(proto::ErrorKind::NotFound);
  if ((*record)->answered_at) return {};
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t span = std::uint64_t{days} * 86'400;
  proto::RecoveryCheck snoozed = **record;
  // Stops at the largest value instead of wrapping to a time in the past. One day from 1000 gives
  // 87,400.
  snoozed.snoozed_until = now > kMax - span ? kMax : now + span;
  if (auto put = recovery_check_put(store, snoozed, true); !put) return put;
  VANTREL_EVENT(rt::log::Level::Info, kRecoveryLogTarget, "recovery_check_snoozed",
                rt::log::Field("days", static_cast<std::uint64_t>(days)));
  return {};
}

KindResult<void> recovery_phrase_forget_kept(store::Store& store, std::uint64_t now) {
  auto record = recovery_check_read(store);
  if (!record) return std::unexpected(record.error());
  // An open check is closed with answered_at although no words were compared, so its status
  // becomes Done. The deletion below runs even when there is no record or it was already answered.
  if (record->has_value() && !(*record)->answered_at) {
    proto::RecoveryCheck ended = **record;
    ended.answered_at = now;
    if (auto put = recovery_check_put(store, ended, true); !put) return put;
  }
  if (auto d = kept_entropy_delete(store); !d) return d;
  VANTREL_EVENT(rt::log::Level::Info, kRecoveryLogTarget, "recovery_phrase_forgotten");
  return {};
}

// Tries the kept entropy first and the backup seed second, and returns NotFound only when both
// rows are absent. A read error or wrong size in the first row is returned at once, without trying
// the second.
KindResult<crypto::RecoveryPhrase> recovery_phrase_for_reveal(store::Store& store) {
  auto entropy = kept_entropy_read(store);
  if (!entropy) return std::unexpected(entropy.error());
  if (!entropy->has_value()) {
    entropy = recovery_row_32(store, kBackupSeedTable, kBackupSeedRow);
    if (!entropy) return std::unexpected(entropy.error());
    if (!entropy->has_value()) return std::unexpected(proto::ErrorKind::NotFound);
  }
  auto phrase = crypto::recovery_phrase_from_entropy(**entropy);
  if (!phrase) return std::unexpected(proto::ErrorKind::CryptoFailed);
  return std::move(*phrase);
}

}  // namespace vantrel::api
