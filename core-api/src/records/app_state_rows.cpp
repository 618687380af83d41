/*
 * Moves typed records in and out of single rows of the app state table. A read runs from a reader
 * through read_row_as and read_bounded_row to a decoder, and ends as an error, as an empty
 * optional for a row that is not there, or as the decoded record. Most loaders then put a default
 * record in place of an absent row, but pass errors on. Most writers encode first and hand the
 * bytes to write_encoded_row, which can wipe them after the write. The policy address row is read
 * outside this path, because unusable text there is a state and not an error.
 */
#include "vantrel/api/records/app_state_rows.hpp"

#include <utility>

#include "vantrel/api/records/record_checks.hpp"
#include "vantrel/crypto/org/business_state.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::api::records {

namespace {

using store::StoreError;

// Reads the row with `decoder(ByteView) -> expected<T, E>`; any error is Malformed(label).
template <class T, class Decoder>
StoreResult<std::optional<T>> read_row_as(Store& store, const RowSpec& spec, Decoder&& decoder) {
  // Filled from inside the callback, because read_bounded_row itself reports only true or false.
  // The record has to be moved out here before the payload buffer is released.
  std::optional<T> out;
  auto read = read_bounded_row(store, spec, [&](std::span<std::uint8_t> bytes) {
    auto decoded = decoder(bytes);
    // The decoder's own error value is dropped; the caller sees only Malformed with the label of
    // the row.
    if (!decoded) return false;
    out.emplace(std::move(*decoded));
    return true;
  });
  // Errors leave first, then the absent row. Past both checks `out` is sure to hold a record,
  // since true comes back only after the callback has filled it.
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::optional<T>{};
  return out;
}

// Writes what `encoded` (expected<Bytes, E>) holds, or Malformed(label) when it failed.
template <class Encoded>
StoreResult<void> write_row_as(Store& store, const RowSpec& spec, Encoded encoded, bool wipe) {
  // Nothing has been written yet, so a failed encode leaves the stored row as it was.
  if (!encoded) return std::unexpected(StoreError::malformed(spec.label));
  // The buffer is moved and not copied, so the wipe in write_encoded_row reaches the block that
  // holds the encoded record.
  return write_encoded_row(store, spec, std::move(*encoded), wipe);
}

// Puts `fallback` in place of an absent row and of nothing else. An error is passed on, so a
// malformed row can't be mistaken for a fresh default that a later save would then write over it.
template <class T>
StoreResult<T> or_value(StoreResult<std::optional<T>> read, T fallback) {
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return fallback;
  // Two layers are opened here: the StoreResult, then the optional that was checked just above.
  return std::move(**read);
}

}  // namespace

RowId row_id_of(const RowSpec& spec) noexcept { return mail::app_state_row(spec.byte); }

// Wipes the whole allocation and not just the bytes in use, because the tail can still hold data
// from a time when the buffer was longer. With size 40 and capacity 64, the resize makes all 64
// bytes addressable and the wipe covers them. Afterwards the size equals the capacity, so the
// buffer no longer has its old length or content. Blocks that an earlier growth released are out
// of its reach, which is why some writers size their buffer up front.
void wipe_capacity(Bytes& bytes) noexcept {
  bytes.resize(bytes.capacity());  // within the capacity: no allocation
  proto::wipe_bytes(bytes.data(), bytes.size());
}

// Returns false for an absent row without calling `decode`, and true only once `decode` has
// accepted the bytes. A payload over the bound and a refusal by `decode` both become Malformed
// with the row's label, while store errors pass through unchanged.
StoreResult<bool> read_bounded_row(Store& store, const RowSpec& spec,
                                   const std::function<bool(std::span<std::uint8_t>)>& decode) {
  auto row = store::store_get_row(store, mail::kAppStateTable, row_id_of(spec));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  // The payload is a zeroing buffer: it is wiped whole when the row goes out of scope.
  auto& payload = (*row)->payload;
  // The size is checked before any decoding, and only for rows whose spec sets a bound. The bound
  // itself is still allowed: with a bound of 100, a payload of 100 bytes is decoded and one of 101
  // is malformed.
  if (spec.bound && payload.size() > *spec.bound) {
    return std::unexpected(StoreError::malformed(spec.label));
  }
  // The span points into the payload, which ends with this function, so whatever `decode` keeps
  // must not refer back to it.
  if (!decode(std::span<std::uint8_t>(payload.data(), payload.size()))) {
    return std::unexpected(StoreError::malformed(spec.label));
  }
  return true;
}

// Takes `bytes` by value so that callers can give up their buffer. The result of the write is held
// while the wipe runs, so the bytes are cleared after a failed write as well as after a good one.
StoreResult<void> write_encoded_row(Store& store, const RowSpec& spec, Bytes bytes, bool wipe) {
  auto put = mail::put_app_state(store, row_id_of(spec), bytes);
  // Must stay after the put: the wipe overwrites the very bytes that are being stored.
  if (wipe) wipe_capacity(bytes);
  return put;
}

// --- readers --------------------------------------------------------------------------------

StoreResult<std::optional<proto::OrgPolicyState>> read_policy_row(
    Store& store, const crypto::PolicyDocumentCheck& check) {
  // `check` is captured by reference, which is enough because the decoder runs before this call
  // returns.
  return read_row_as<proto::OrgPolicyState>(
      store, kPolicyRow, [&](ByteView b) { return crypto::decode_policy_state(b, check); });
}

// The usual entry: it fixes the document check to validate_policy, while the other overload lets
// the caller supply one.
StoreResult<std::optional<proto::OrgPolicyState>> read_policy_row(Store& store) {
  return read_policy_row(store, crypto::validate_policy);
}

StoreResult<std::optional<proto::ContactGroups>> read_groups_row(Store& store) {
  return read_row_as<proto::ContactGroups>(store, kGroupsRow, proto::decode_groups);
}

StoreResult<std::optional<mail::OrgPins>> read_org_pins_row(Store& store) {
  return read_row_as<mail::OrgPins>(store, kOrgPinsRow, mail::decode_org_pins);
}

StoreResult<std::optional<proto::OwnReach>> read_own_reach_row(Store& store) {
  return read_row_as<proto::OwnReach>(store, kOwnReachRow, proto::decode_own_reach);
}

StoreResult<std::optional<proto::FamilyState>> read_family_row(Store& store) {
  return read_row_as<proto::FamilyState>(store, kFamilyRow, proto::decode_family_row);
}

namespace {
// Reduces the policy check to yes or no. Reading and saving the business row share it, so both
// sides apply the same policy rule.
bool business_policy_valid(const proto::PolicyDocument& document) {
  return crypto::validate_policy(document).has_value();
}
}  // namespace

StoreResult<std::optional<proto::BusinessState>> read_business_row(Store& store) {
  // The loaded state must also pass its checks, the organisation record's policy among them: a
  // state that fails any is malformed, never taken as "no organisation".
  return read_row_as<proto::BusinessState>(store, kBusinessRow, [](ByteView b) {
    return crypto::business_state_load(b, business_policy_valid);
  });
}

StoreResult<std::optional<proto::SponsorState>> read_sponsor_row(Store& store) {
  // This lambda passes on the writable span itself instead of turning it into a ByteView as the
  // lambdas of the other readers do.
  return read_row_as<proto::SponsorState>(
      store, kSponsorRow, [](std::span<std::uint8_t> b) { return proto::decode_sponsor_state(b); });
}

StoreResult<std::optional<proto::SsoGateState>> read_sso_row(Store& store) {
  return read_row_as<proto::SsoGateState>(store, kSsoRow, proto::decode_sso_state);
}

StoreResult<std::optional<proto::ArchiveProof>> read_archive_proof_row(Store& store) {
  return read_row_as<proto::ArchiveProof>(store, kArchiveProofRow, proto::decode_archive_proof);
}

StoreResult<std::optional<proto::PlanState>> read_plan_row(Store& store) {
  return read_row_as<proto::PlanState>(store, kPlanRow,
                                       [](ByteView b) -> std::expected<proto::PlanState, bool> {
                                         // decode_plan_record answers with a status next to the
                                         // plan, not with an expected, so the lambda translates.
                                         // Only the status Record yields a plan; every other
                                         // status makes the row malformed. The `false` in the
                                         // error carries no meaning, as read_row_as discards it.
                                         auto read = proto::decode_plan_record(b);
                                         if (read.read != proto::PlanRowRead::Record)
                                           return std::unexpected(false);
                                         return std::move(read.plan);
                                       });
}

StoreResult<std::optional<proto::ContactExchange>> read_contact_exchange_row(Store& store) {
  return read_row_as<proto::ContactExchange>(store, kContactExchangeRow,
                                             proto::decode_contact_exchange);
}

StoreResult<std::optional<proto::MailFilters>> read_filters_row(Store& store) {
  return read_row_as<proto::MailFilters>(
      store, kFiltersRow, [](ByteView b) -> std::expected<proto::MailFilters, bool> {
        auto filters = proto::decode_filters(b);
        if (!filters) return std::unexpected(false);
        // Decoding alone is not enough: filters that decode but break the rules of check_filters
        // are malformed too. The list of answered senders may hold exactly kMaxAnsweredSenders
        // entries, but not one more.
        if (!check_filters(*filters) || filters->replied.size() > kMaxAnsweredSenders) {
          return std::unexpected(false);
        }
        return std::move(*filters);
      });
}

StoreResult<std::optional<proto::KeyMaintenance>> read_key_maintenance_row(Store& store) {
  return read_row_as<proto::KeyMaintenance>(store, kKeyMaintenanceRow,
                                            proto::decode_key_maintenance);
}

StoreResult<std::optional<proto::BillingCredentials>> read_credentials_row(Store& store) {
  return read_row_as<proto::BillingCredentials>(store, kCredentialsRow,
                                                proto::decode_billing_credentials);
}

StoreResult<std::optional<proto::IdentityRecord>> read_identity_row(Store& store) {
  return read_row_as<proto::IdentityRecord>(store, kIdentityRow, decode_identity_row);
}

StoreResult<std::optional<proto::SignatureSet>> read_signatures_row(Store& store) {
  return read_row_as<proto::SignatureSet>(store, kSignaturesRow, decode_signature_row);
}

// Turns stored bytes into text, or nothing when they are too long or not valid UTF-8. The limit
// counts bytes and not characters: 256 bytes pass and 257 do not, so 100 characters of three bytes
// each are refused at 300.
std::optional<std::string> text_from_stored_bytes(ByteView bytes) {
  if (bytes.size() > 256 || !proto::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

// Fetches the row itself instead of using read_bounded_row, which would turn bad text into a
// Malformed error. Here only a store failure is an error; bad text is reported as Unusable.
StoreResult<PolicyUrlRead> read_policy_url_row(Store& store) {
  auto row = store::store_get_row(store, mail::kAppStateTable, row_id_of(kPolicyUrlRow));
  if (!row) return std::unexpected(std::move(row.error()));
  PolicyUrlRead out;
  // An absent row is returned as the default-constructed result, so the default of `state` has to
  // stand for "no row".
  if (!*row) return out;
  auto text = text_from_stored_bytes((*row)->payload);
  if (!text) {
    out.state = PolicyUrlRead::State::Unusable;
    return out;
  }
  out.state = PolicyUrlRead::State::Text;
  out.text = std::move(*text);
  return out;
}

// Takes the bare row byte and not a RowSpec, so no bound, label or decoder from this layer applies
// to the bytes returned.
StoreResult<std::optional<Bytes>> read_raw_row(Store& store, std::uint8_t row_byte) {
  return mail::read_raw_row(store, mail::app_state_row(row_byte));
}

// --- loaders --------------------------------------------------------------------------------

StoreResult<proto::ContactGroups> load_groups_row(Store& store) {
  // A store that has never saved groups loads as an empty record, while a damaged row still fails.
  // The other loaders built on or_value behave the same way.
  return or_value(read_groups_row(store), proto::ContactGroups{});
}
StoreResult<proto::OwnReach> load_own_reach_row(Store& store) {
  return or_value(read_own_reach_row(store), proto::OwnReach{});
}
StoreResult<proto::FamilyState> load_family_row(Store& store) {
  return or_value(read_family_row(store), proto::FamilyState{});
}
// Absence has a meaning of its own here, "no organisation", so the optional is passed on and no
// default record is made up.
StoreResult<std::optional<proto::BusinessState>> load_business_row(Store& store) {
  return read_business_row(store);
}
StoreResult<proto::SponsorState> load_sponsor_row(Store& store) {
  return or_value(read_sponsor_row(store), proto::SponsorState{});
}
StoreResult<proto::SsoGateState> load_sso_or_default(Store& store) {
  return or_value(read_sso_row(store), proto::SsoGateState{});
}
StoreResult<std::optional<proto::ArchiveProof>> load_archive_proof(Store& store) {
  return read_archive_proof_row(store);
}
StoreResult<proto::PlanState> load_plan_or_default(Store& store) {
  return or_value(read_plan_row(store), proto::PlanState{});
}
StoreResult<proto::ContactExchange> load_contact_exchange_row(Store& store) {
  return or_value(read_contact_exchange_row(store), proto::ContactExchange{});
}
StoreResult<proto::MailFilters> load_filters_row(Store& store) {
  return or_value(read_filters_row(store), proto::MailFilters{});
}
StoreResult<proto::KeyMaintenance> load_key_maintenance(Store& store) {
  return or_value(read_key_maintenance_row(store), proto::KeyMaintenance{});
}
StoreResult<proto::IdentityRecord> load_identity_row(Store& store) {
  return or_value(read_identity_row(store), proto::IdentityRecord{});
}
StoreResult<proto::SignatureSet> load_signatures_row(Store& store) {
  return or_value(read_signatures_row(store), proto::SignatureSet{});
}
// Folds "no row" and "unusable text" into one empty optional. A caller that has to tell the two
// apart needs read_policy_url_row.
StoreResult<std::optional<std::string>> load_policy_address_row(Store& store) {
  auto read = read_policy_url_row(store);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->state != PolicyUrlRead::State::Text) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(read->text));
}

// --- writers --------------------------------------------------------------------------------

StoreResult<void> save_groups_row(Store& store, const proto::ContactGroups& groups) {
  Bytes out;
  // This encoder fills a buffer of the caller's and reports success as a flag, so the function
  // can't go through write_row_as and builds the same Malformed error by hand.
  if (!proto::encode_contact_groups(groups, out)) {
    return std::unexpected(StoreError::malformed(kGroupsRow.label));
  }
  return write_encoded_row(store, kGroupsRow, std::move(out), true);
}
StoreResult<void> save_org_pins_row(Store& store, const mail::OrgPins& pins) {
  // The last argument decides whether the encoded bytes are wiped after the write; for this row
  // they are not.
  return write_row_as(store, kOrgPinsRow, mail::encode_org_pins(pins), false);
}
StoreResult<void> save_own_reach_row(Store& store, const proto::OwnReach& reach) {
  return write_row_as(store, kOwnReachRow, proto::encode_own_reach(reach), true);
}
StoreResult<void> save_family_row(Store& store, const proto::FamilyState& state) {
  return write_row_as(store, kFamilyRow, proto::encode_family_state(state), true);
}
StoreResult<void> save_business_row(Store& store, const proto::BusinessState& state) {
  // A state the reader would refuse is never written: it would hide the organisation at the next
  // load. The stored one stays.
  if (!crypto::business_state_accept(state, business_policy_valid)) {
    return std::unexpected(StoreError::malformed(kBusinessRow.label));
  }
  return write_row_as(store, kBusinessRow, proto::encode_business_state(state), true);
}
StoreResult<void> save_sponsor_row(Store& store, const proto::SponsorState& state) {
  return write_row_as(store, kSponsorRow, proto::encode_sponsor_state(state), true);
}
StoreResult<void> write_sso_row(Store& store, const proto::SsoGateState& state) {
  return write_row_as(store, kSsoRow, proto::encode_sso_state(state), false);
}
StoreResult<void> write_archive_proof_row(Store& store, const proto::ArchiveProof& proof) {
  // The versioned record in a buffer of exactly its size: no growth leaves a copy behind.
  return write_row_as(store, kArchiveProofRow, proto::encode_versioned_secret(proof), true);
}
StoreResult<void> write_plan_row(Store& store, const proto::PlanState& plan) {
  return write_row_as(store, kPlanRow, proto::encode_plan_row(plan), true);
}
StoreResult<void> save_contact_exchange_row(Store& store, const proto::ContactExchange& state) {
  return write_row_as(store, kContactExchangeRow, proto::encode_contact_exchange(state), true);
}
StoreResult<void> save_filters_row(Store& store, const proto::MailFilters& filters) {
  // The stored form of `encode_filters`, built in a buffer of exactly its size so that no growth
  // leaves an unwiped copy of the record behind.
  proto::SizeSink size;
  // A first pass that only counts. It learns the encoded size before any buffer exists, so a
  // failure here leaves no bytes to wipe.
  if (!proto::encode_value(size, filters)) {
    return std::unexpected(StoreError::malformed(kFiltersRow.label));
  }
  Bytes out;
  // Room for the prefix, the counted value and the one byte that encode_versioned adds to it. With
  // a prefix of 8 bytes and a value of 200, that reserves 209.
  out.reserve(proto::kFiltersPrefixCurrent.size() + 1 + size.size());
  // The prefix goes in first because encode_versioned appends after it. It fits the reserved
  // block, so the assignment does not allocate again.
  out.assign(proto::kFiltersPrefixCurrent.begin(), proto::kFiltersPrefixCurrent.end());
  if (!proto::encode_versioned(filters, out)) {
    // A failed encode may already have written part of the record, so the buffer is cleared before
    // it is released.
    wipe_capacity(out);
    return std::unexpected(StoreError::malformed(kFiltersRow.label));
  }
  return write_encoded_row(store, kFiltersRow, std::move(out), true);
}
StoreResult<void> save_key_maintenance(Store& store, const proto::KeyMaintenance& record) {
  return write_row_as(store, kKeyMaintenanceRow, proto::encode_key_maintenance(record), false);
}
StoreResult<void> write_credentials_row(Store& store, const proto::BillingCredentials& record) {
  return write_row_as(store, kCredentialsRow, proto::encode_billing_credentials(record), true);
}
StoreResult<void> save_identity_row(Store& store, const proto::IdentityRecord& record) {
  return write_row_as(store, kIdentityRow, proto::encode_identity_record(record), true);
}
StoreResult<void> save_signatures_row(Store& store, const proto::SignatureSet& set) {
  return write_row_as(store, kSignaturesRow, proto::encode_signature_set(set), true);
}
// The bytes arrive already encoded and are not checked here. They must be a form that
// read_policy_row accepts, or the next read reports the row as malformed.
StoreResult<void> save_policy_row(Store& store, Bytes encoded) {
  return write_encoded_row(store, kPolicyRow, std::move(encoded), true);
}
// Stores the text as plain bytes, with no length or UTF-8 check at this point. Whatever
// text_from_stored_bytes refuses comes back from read_policy_url_row as Unusable.
StoreResult<void> save_policy_address_row(Store& store, ByteView bytes) {
  return mail::put_app_state(store, row_id_of(kPolicyUrlRow), bytes);
}

}  // namespace vantrel::api::records
