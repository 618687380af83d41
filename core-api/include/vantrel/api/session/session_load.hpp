#pragma once
// The session's initial loads: everything the session keeps in memory, read from the store in
// one blocking job (`load_session_data`), and the engine's own load (`session_load_job`: the mail
// state, the sent records rebuilt, the archive meta, the own-seen set), then the engine start
// with the contact book decoded and written back, its endpoint, presence, installed parts and
// tasks.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/peer_reach.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/store/archive_copies.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/store/contact_book_rows.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/proto/account/profile_record.hpp"
#include "vantrel/proto/account/signature_set.hpp"
#include "vantrel/proto/device/own_reach.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api {

// What `load_session_data` reads, in its order: the contact book (key book and contacts state,
// the contacts record of row A1 included) as read and not yet decoded, the groups (row A2, raw),
// the organisation pins (row A3, raw), the own reach (row A4) by device id, the drafts, the
// policy state (row A5, decoded and checked), the identity record and the signature set. The engine
// start decodes the contact rows beside its own load while the store's thread goes on.
struct SessionData {
  mail::ContactBookRows contact_rows;
  std::optional<proto::Bytes> groups;
  std::optional<proto::Bytes> org_pins;
  std::map<proto::DeviceId, mail::PeerReach> own_reach;
  records::LoadedDrafts drafts;
  std::optional<proto::OrgPolicyState> policy_state;  // decoded and checked
  proto::IdentityRecord identity;
  proto::SignatureSet signatures;
};

// unlock_failed, store_too_new, account_in_use, else storage_failed.
proto::ErrorKind session_load_error_kind(const store::StoreError& error) noexcept;
KindResult<SessionData> load_session_data(store::Store& store);

// The engine's own load, with the store it was handed. The contact book's write-back is the
// engine start's, beside the peer tables' rebuild.
struct EngineLoad {
  mail::MailState state;
  mail::ArchiveMeta archive;
  mail::OwnSeenMap own_seen;
  std::size_t sent_restored = 0;
};
// `state`, when given, is the mail state already read (on a second connection) and is used as
// it is; otherwise the job reads it on `store`.
std::expected<EngineLoad, mail::DeliveryError> session_load_job(
    store::Store& store, std::shared_ptr<const crypto::DeviceKeySet> keys,
    const proto::Digest32& user_digest, const std::string& own_address, std::uint64_t now,
    std::optional<mail::MailState> state = std::nullopt);

// The mail state read on a second, read-only connection to the store (`store::open_store_reader`)
// by a job of its own, so that it runs beside `load_session_data` on the store's own connection:
// none when the job threw. The read leaves the store as it is; whatever it could not do (a
// mailbox record not yet written, any failure) it answers as a failure, and the engine's load
// then reads the mail state on the store itself as it would have without it.
using MailStateRead = std::optional<mail::MailResult<mail::MailState>>;
// The job, spawned once the second connection is open (its keys are copied from `store` before
// this returns, so the store may be handed on at once); none when the connection does not open.
rt::awaitable<std::optional<rt::TaskHandle<MailStateRead>>> read_mail_state_beside(
    std::shared_ptr<store::Store> store);

// What the engine start is given.
struct EngineStart {
  store::Store store;
  std::shared_ptr<const crypto::DeviceKeySet> keys;
  proto::Digest32 user_digest{};
  std::string own_address;
  mail::ContactBookRows contact_rows;               // the contact book, read and not yet decoded
  std::vector<mail::SharedPeerDevice> own_devices;  // the other own devices
  // The mail state being read beside the session's load; joined by the engine start whatever
  // else happens.
  std::optional<rt::TaskHandle<MailStateRead>> mail_state;
};
// The engine with its endpoint, presence and tasks; on failure nothing of it stays running.
rt::awaitable<std::expected<std::shared_ptr<EngineHandle>, mail::DeliveryError>> start_engine(
    const SessionConfig& config, EngineStart start);

}  // namespace vantrel::api
