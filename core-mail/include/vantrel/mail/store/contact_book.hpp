#pragma once
// The contact book in the mail tables: one "contact_keys" row per contact key entry, one
// "contact" row per contact, the rest of the contacts state as the book row of "mail_state", and
// the own-seen row beside it. The session saves both structures whole after every change; a
// save writes only the rows whose bytes differ, deletes the rows (and items) of contacts that
// left a map, and with nothing changed writes nothing at all.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/contact_keys.hpp"
#include "vantrel/proto/mail/contact_book.hpp"
#include "vantrel/runtime/sync.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::mail {

// The personal code's key as the session sets it; mode 0 accepts automatically, 1 asks first,
// 2 means no personal code.
struct PersonalCode {
  proto::WipedArray<16> key;
  std::uint8_t mode = 2;
  friend bool operator==(const PersonalCode&, const PersonalCode&) = default;
};
inline constexpr std::uint32_t kDefaultDailyLimit = 20;

// What the mail store keeps of the session's contacts state: the contact map (address text to
// record) and the book's fields, then the fields that live in memory only (recent automatic
// acceptances, the personal code and the daily limit the session sets). Those are neither
// stored nor compared: two states are equal when what they store is.
struct ContactsState {
  std::map<std::string, proto::ContactRecord> contacts;
  proto::ContactBookRecord book;
  std::vector<std::uint64_t> auto_accepts;
  std::optional<PersonalCode> personal_code;
  bool custom_limit = false;
  std::uint32_t daily_limit = kDefaultDailyLimit;
  friend bool operator==(const ContactsState& a, const ContactsState& b) {
    return a.contacts == b.contacts && a.book == b.book;
  }
};

struct LoadedContactBook {
  ContactKeyBook keys;
  ContactsState state;
};

// Each row's last committed payload (wiped when dropped), kept beside the maps by their owner.
// With it a save encodes each row against its committed bytes, stopping at the first
// difference, instead of reading rows back. Valid for the store it was filled from, as long as
// only `save_contact_book` writes these rows; `clear` it otherwise.
using CommittedPayloads = std::map<store::RowId, proto::WipedBytes>;
struct CommittedContactRows {
  bool valid = false;
  CommittedPayloads keys;
  CommittedPayloads contacts;
  proto::WipedBytes book;
  bool has_book = false;
  void clear() { *this = CommittedContactRows{}; }
};

// One row to hold: its id and its payload (wiped when dropped). With committed payloads, a row
// equal to its committed one is `unchanged` and carries no payload.
struct TableRow {
  store::RowId row_id{};
  proto::WipedBytes payload;
  bool unchanged = false;
};

// The row payloads. A key row is the key book's stored form (1, the handle, the entry); a contact
// row is 0x01, the address text, the record. The address must be canonical.
MailResult<proto::WipedBytes> encode_contact_keys_row(const proto::ContactKeyEntry& entry);
MailResult<proto::ContactKeyEntry> decode_contact_keys_row(proto::ByteView payload);
MailResult<proto::WipedBytes> encode_contact_row(std::string_view address,
                                                 const proto::ContactRecord& record);
MailResult<std::pair<std::string, proto::ContactRecord>> decode_contact_row(
    proto::ByteView payload);

// Reads both tables and the book row outside a transaction. A row whose payload does not decode,
// whose address is not canonical or whose id is not its address's fails the whole load
// (Malformed "keys" or "contact"); a book row other than format 5: Malformed "book". No book row
// loads as an empty state. `committed`, when given, is filled with what was read.
MailResult<LoadedContactBook> load_contact_book(store::Store& store,
                                                CommittedContactRows* committed = nullptr);

// Saves both structures (the caller holds read access to them for the whole call). Encoding
// failures: Malformed "keys" or "contacts", nothing written.
MailResult<void> save_contact_book(store::Store& store, const ContactKeyBook& keys,
                                   const ContactsState& state,
                                   CommittedContactRows* committed = nullptr);

// Makes the table hold exactly `rows` inside the transaction: other rows are deleted and their
// items appended to `removed`; absent rows are inserted under new items; rows with other bytes
// are replaced (keeping their item). With `known` committed payloads, the stored rows are not
// listed and an unchanged row is neither read nor written.
MailResult<void> replace_table_rows(store::StoreTxn& txn, std::string_view table,
                                    std::span<const TableRow> rows,
                                    std::vector<store::ItemId>& removed,
                                    const CommittedPayloads* known = nullptr);

// The upsert on "mail_state".
MailResult<void> put_mail_state_row(store::StoreTxn& txn, const store::ItemId& item,
                                    const store::RowId& row_id, proto::ByteView payload);

// The own-seen list: entry id to its stamps and seen value.
struct OwnSeen {
  std::vector<proto::OwnSeenStamp> stamps;
  std::uint64_t seen = 0;
  friend bool operator==(const OwnSeen&, const OwnSeen&) = default;
};
using OwnSeenMap = std::map<proto::Id16, OwnSeen>;

// The stored list; empty without a row, Malformed "own seen" for one that does not decode.
MailResult<OwnSeenMap> read_own_seen(store::Store& store);
// Keeps the 64 entries with the greatest seen values (the smaller id at a tie) and, of each, the
// 256 newest stamps (time, then counter, then device id), so the row always reads back.
MailResult<void> save_own_seen(store::Store& store, const OwnSeenMap& map);
MailResult<void> own_seen_txn(store::Store& store, const store::ItemId& item,
                              proto::ByteView payload);

// The addresses of the recipients whose fan-out is still open (the message holds its content
// key, the recipient is delivered or read, its reach is not done), once each, bytewise ordered.
std::vector<std::string> open_fanout_recipients(const OutboxMap& outbox);

rt::awaitable<StoreJobResult<void>> save_own_seen_job(StoreJobContext ctx, OwnSeenMap map);

// The session's two contact structures, each behind its own lock, and the payloads of the rows
// last saved from them (changed only by saves, which run under the store lock).
struct SharedContacts {
  rt::RwLock<ContactKeyBook> keys;
  rt::RwLock<ContactsState> state;
  CommittedContactRows committed;
};

// After contact changes: saves both structures (read access to the keys, then to the state,
// released right after the save), deletes the ratchet sessions of every device not in `keep`
// (`device_keep_set` of the key book and the own devices), drops the queued copies of devices no
// longer listed for their address, and answers `open_fanout_recipients`. Failures: Storage for the
// save and the sessions, MailError for the prune. The job's sync recording stages the saved book,
// so the account's other devices learn the change.
rt::awaitable<StoreJobResult<std::vector<std::string>>> save_contact_book_job(
    StoreJobContext ctx, std::shared_ptr<SharedContacts> contacts, std::set<proto::DeviceId> keep,
    DevicesByAddress devices_by_address);

}  // namespace vantrel::mail
