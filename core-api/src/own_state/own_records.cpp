/*
 * Converts drafts and contact groups between their in-memory form and the bytes kept in the sync
 * log, and checks such values before they are adopted. The accept functions refuse a value as a
 * whole; nothing is trimmed to fit. The two push functions read the session under its loaded_state
 * lock, let the lock go and then hand the value to the engine, where a failure is only logged.
 * Attachment copies and encoded draft bytes made on the way are cleared with wipe_bytes.
 */
#include "vantrel/api/own_state/own_records.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "vantrel/api/compose/compose_store.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/record_checks.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/scan/html/sanitizer.hpp"

namespace vantrel::api::own_state {

namespace {

constexpr std::size_t kMaxRecipients = 100;
constexpr std::size_t kMaxSubject = 998;
constexpr std::size_t kMaxBody = 10'485'760;
constexpr std::size_t kMaxAttachments = 100;
constexpr std::size_t kMaxAttachmentName = 255;
constexpr std::size_t kMaxMediaType = 127;
constexpr std::uint64_t kMinDisappear = 300;
constexpr std::uint64_t kMaxDisappear = 31'536'000;
constexpr std::size_t kMaxGroups = 500;
constexpr std::size_t kMaxGroupName = 128;
constexpr std::size_t kMaxGroupMembers = 100;

bool is_user_address(std::string_view text) { return proto::parse_user_address(text).has_value(); }

}  // namespace

// Clears the whole capacity, not just the size, since a vector that shrank still holds old bytes
// past its end. sodium_memzero is not optimised away before a free as a plain memset may be. The
// swap then releases the memory, so the caller is left with an empty vector that can be reused.
void wipe_bytes(Bytes& bytes) noexcept {
  if (bytes.capacity() > 0) sodium_memzero(bytes.data(), bytes.capacity());
  Bytes().swap(bytes);
}

// The compose draft has the synced body as its base, so moving the base part out keeps what
// travels between devices and drops the rest with the local `c`.
proto::SyncedDraftBody synced_body_of(const LoadedDraft& draft) {
  compose::ComposeDraft c = compose::compose_draft_from_loaded(draft);
  return std::move(static_cast<proto::SyncedDraftBody&>(c));
}

LoadedDraft draft_from_synced(const proto::SyncedDraftBody& synced) {
  compose::ComposeDraft c;
  static_cast<proto::SyncedDraftBody&>(c) = synced;
  // The loaded draft starts without a due value, whatever the conversion from the synced body
  // would have carried.
  c.due.reset();
  LoadedDraft out = compose::loaded_from_compose_draft(c);
  for (auto& a : c.attachments) wipe_bytes(a.data);
  return out;
}

std::expected<Bytes, ErrorKind> encode_loaded_draft(const LoadedDraft& draft) {
  // Every content byte is written as it is, so contents that alone fill the value make the
  // marker certain: it is answered without copying them.
  std::uint64_t content = 0;
  for (const auto& a : draft.attachments) content += a.content.size();
  if (content >= proto::kSyncedDraftMaxLen) {
    auto marker = proto::encode_versioned(proto::SyncedDraft{proto::DraftTooLarge{}});
    if (!marker) return std::unexpected(ErrorKind::Internal);
    return std::move(*marker);
  }
  // Contents below the limit still go through the full encoding. The attachment copies made for it
  // are wiped before the result is returned, on success and on failure alike.
  proto::SyncedDraftBody body = synced_body_of(draft);
  auto r = proto::encode_synced_draft(body);
  for (auto& a : body.attachments) wipe_bytes(a.data);
  return r;
}

// Recognises the marker by its two bytes, 0 then 1, so this test must change together with the
// marker's encoding. A draft that cannot be encoded at all answers false, not true.
bool synced_draft_too_large(const LoadedDraft& draft) {
  auto r = encode_loaded_draft(draft);
  if (!r) return false;
  const bool marker = r->size() == 2 && (*r)[0] == 0 && (*r)[1] == 1;
  wipe_bytes(*r);
  return marker;
}

std::expected<Bytes, ErrorKind> encode_groups_value(const GroupsCopy& groups) {
  Bytes out;
  // The copy's version is written as the record's number, the bound that synced_groups_accept
  // holds group ids against.
  if (!proto::encode_contact_groups(proto::ContactGroups{groups.groups, groups.version}, out)) {
    wipe_bytes(out);
    return std::unexpected(ErrorKind::Internal);
  }
  return out;
}

std::expected<void, ErrorKind> check_address_list(const std::vector<std::string>& to,
                                                  const std::vector<std::string>& cc,
                                                  const std::vector<std::string>& bcc) {
  // The limit counts the three lists together, repeated addresses included: 60 + 30 + 10 passes,
  // one more is refused. Three empty lists pass, so a draft needs no recipient yet.
  if (to.size() + cc.size() + bcc.size() > kMaxRecipients) {
    return std::unexpected(ErrorKind::InvalidDraft);
  }
  for (const auto* list : {&to, &cc, &bcc}) {
    if (!std::all_of(list->begin(), list->end(), is_user_address)) {
      return std::unexpected(ErrorKind::InvalidDraft);
    }
  }
  return {};
}

std::expected<void, ErrorKind> synced_draft_accept(const proto::SyncedDraftBody& d) {
  const auto refuse = std::unexpected(ErrorKind::InvalidDraft);
  if (auto r = check_address_list(d.to, d.cc, d.bcc); !r) return r;
  // The length is in bytes, so a subject with multi-byte characters reaches the bound with fewer
  // than 998 characters.
  if (d.subject.size() > kMaxSubject || !proto::is_valid_utf8(d.subject) ||
      records::has_control_character(d.subject)) {
    return refuse;
  }
  if (d.html.size() > kMaxBody || d.text.size() > kMaxBody) return refuse;
  if (!d.html.empty()) {
    auto cleaned = scan::html::sanitize_html(d.html);
    // The HTML is compared with its sanitized form and not replaced by it: a body the sanitizer
    // would alter in a single byte is refused.
    if (!cleaned || *cleaned != d.html) return refuse;
  }
  if (d.attachments.size() > kMaxAttachments) return refuse;
  // An attachment needs a name but may lack a media type. Its id must lie below the draft's
  // counter: with a counter of 3, ids 0 to 2 pass and 3 is refused.
  for (const auto& a : d.attachments) {
    if (a.name.empty() || a.name.size() > kMaxAttachmentName || a.mime.size() > kMaxMediaType ||
        a.id >= d.attachment_counter) {
      return refuse;
    }
  }
  // Both ends belong to the range: 300 passes and 299 does not. An unset value is accepted.
  if (d.disappear_after &&
      (*d.disappear_after < kMinDisappear || *d.disappear_after > kMaxDisappear)) {
    return refuse;
  }
  return {};
}

// Checks a decoded value and also the result of a merge in sync_groups. The name must hold more
// than white space, but its length is taken untrimmed, so padding counts towards the 128 bytes.
// Ids must lie below the record's number.
std::expected<void, ErrorKind> synced_groups_accept(const proto::ContactGroups& groups) {
  const auto refuse = std::unexpected(ErrorKind::InvalidSettings);
  if (groups.groups.size() > kMaxGroups) return refuse;
  for (const auto& g : groups.groups) {
    if (records::trim_white_space(g.name).empty() || g.name.size() > kMaxGroupName ||
        records::has_control_character(g.name) || g.id >= groups.number ||
        g.members.size() > kMaxGroupMembers ||
        !std::all_of(g.members.begin(), g.members.end(), is_user_address)) {
      return refuse;
    }
  }
  return {};
}

std::expected<proto::ContactGroups, ErrorKind> decode_groups_value(proto::ByteView value) {
  // The size is checked first, so an oversized value is refused without being parsed.
  if (value.size() > proto::kOwnStateMaxBytes) return std::unexpected(ErrorKind::InvalidSettings);
  auto decoded = proto::decode_versioned<proto::ContactGroups>(value);
  if (!decoded) return std::unexpected(ErrorKind::InvalidSettings);
  if (auto ok = synced_groups_accept(*decoded); !ok) return std::unexpected(ok.error());
  return std::move(*decoded);
}

mail::StoreJobBody<std::size_t> draft_push_job(std::vector<DraftSyncEntry> entries) {
  struct Owned {
    std::vector<DraftSyncEntry> entries;
    ~Owned() {
      for (auto& [id, value] : entries) {
        if (value) wipe_bytes(*value);
      }
    }
  };
  // Copies of the job body share one Owned, so the entries are wiped once, when the last copy
  // goes, whether or not the job ran. The declared destructor suppresses the implicit move, so
  // make_shared copies the temporary, which then wipes its own entries.
  auto owned = std::make_shared<Owned>(Owned{std::move(entries)});
  return [owned](mail::MailState& state, store::Store& store,
                 const mail::StoreJobEnv& env) -> std::expected<std::size_t, mail::DeliveryError> {
    // Without sync state there is no log to write to; that counts as zero entries recorded, not as
    // an error.
    if (!state.sync) return std::size_t{0};
    auto r = mail::record_draft_batch(state, store, owned->entries, env.now);
    if (!r) return std::unexpected(sync_job_error(std::move(r.error())));
    return *r;
  };
}

namespace {

// A job that writes one singleton record with its row writer.
template <class Record>
mail::StoreJobBody<void> row_write_job(Record record,
                                       store::StoreResult<void> (*write)(store::Store&,
                                                                         const Record&)) {
  return [record = std::move(record), write](
             mail::MailState&, store::Store& store,
             const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
    if (auto r = write(store, record); !r) {
      return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
    }
    return {};
  };
}

}  // namespace

// Also serves as the `store` function of the identity table in the reconcile pass, which is why it
// takes the record by value and nothing else.
mail::StoreJobBody<void> identity_store_job(proto::IdentityRecord record) {
  return row_write_job(std::move(record), &records::save_identity_row);
}

mail::StoreJobBody<void> signature_settings_store_job(proto::SignatureSet settings) {
  return row_write_job(std::move(settings), &records::save_signatures_row);
}

// Sends the current state of each id, not the state at the time of the call. It takes the
// loaded_state lock itself, so a caller holding that lock must release it first.
rt::awaitable<void> push_draft_to_devices(SessionHandle session, std::vector<proto::Id16> ids) {
  if (ids.empty() || session == nullptr) co_return;
  std::vector<DraftSyncEntry> entries;
  entries.reserve(ids.size());
  {
    auto guard = co_await session->loaded_state.lock();
    for (const auto& id : ids) {
      const LoadedDraft* d = find_draft(*guard, id);
      if (d == nullptr) {
        // An id without a local draft goes out as an entry without a value, which tells the other
        // devices of its removal.
        entries.emplace_back(id, std::nullopt);
        continue;
      }
      auto bytes = encode_loaded_draft(*d);
      // A draft that fails to encode is left out, so the log's entry for it stays as it was.
      if (bytes) entries.emplace_back(id, std::move(*bytes));
    }
  }
  auto job = draft_push_job(std::move(entries));
  auto r = co_await mail::engine_job(session_engine(*session), std::move(job));
  if (!r) {
    VANTREL_EVENT(rt::log::Level::Warn, kOwnStateLog, "draft_sync_failed",
                  rt::log::code(session_job_error_kind(r.error())));
  }
}

rt::awaitable<void> push_groups_to_devices(SessionHandle session) {
  if (session == nullptr) co_return;
  GroupsCopy copy;
  {
    auto guard = co_await session->loaded_state.lock();
    // Only the copy is made under the lock; encoding and the engine call work on it afterwards.
    copy = groups_snapshot(*guard);
  }
  auto bytes = encode_groups_value(copy);
  if (!bytes) co_return;
  std::string key(kGroupsKey);
  auto r = co_await mail::sync_write_account_value(session_engine(*session), std::move(key),
                                                   std::move(*bytes));
  if (!r) {
    VANTREL_EVENT(rt::log::Level::Warn, kOwnStateLog, "groups_sync_failed",
                  rt::log::code(session_job_error_kind(r.error())));
  }
}

// The copy includes the avatar bytes, so a caller that is done with it wipes them, as
// own_profile_view does.
proto::IdentityRecord identity_record_snapshot(Session& session) {
  std::lock_guard lock(session.identity_mutex);
  return session.identity_record;
}

proto::SignatureSet signature_settings_snapshot(Session& session) {
  std::lock_guard lock(session.signatures_mutex);
  return session.signature_settings;
}

}  // namespace vantrel::api::own_state
