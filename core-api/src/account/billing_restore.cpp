/*
 * Rebuilds the account's billing credentials from the plan, family, business and sponsorship rows
 * and keeps them together in one stored record. Restore, export and join handover share the same
 * parts: rows are read into self-wiping buffers, credentials are derived from them, and gaps are
 * filled from the stored record. Restore writes the merged result back, export returns it encoded,
 * and a handover is merged with the stored record alone. A row that is absent counts as empty
 * state, while a row that cannot be decoded stops the whole operation before anything is written.
 */
#include "vantrel/api/account/billing_restore.hpp"

#include <variant>

#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/mail/store/app_state.hpp"

namespace vantrel::api {

namespace {

using proto::BillingCredential;

BillingCredential credential_of(std::span<const std::uint8_t, 32> bytes) {
  return BillingCredential(bytes);
}

// The raw payload of an app_state row, wiped when dropped.
struct WipedRow {
  std::optional<proto::Bytes> bytes;
  ~WipedRow() {
    if (bytes) proto::wipe_bytes(std::span<std::uint8_t>(*bytes));
  }
};

store::StoreResult<WipedRow> billing_row(store::Store& store, std::uint8_t row_byte) {
  auto raw = mail::read_raw_row(store, mail::app_state_row(row_byte));
  if (!raw) return std::unexpected(std::move(raw.error()));
  // The declared destructor of WipedRow suppresses its implicit move, so returning the row copies
  // the bytes, and the local and the returned buffer are each wiped by their own destructor.
  WipedRow row;
  row.bytes = std::move(*raw);
  return row;
}

}  // namespace

bool is_org_admin(const proto::BusinessState* business) noexcept {
  return business != nullptr && business::is_org_admin(*business);
}

// Null business or family means that the row was absent. The sponsor's own record feeds one slot
// at most: with upgraded at 1 and an optional_id it can supply the personal credential, with
// upgraded at 0 its second_id becomes the sponsorship credential.
proto::BillingCredentials derive_billing_credentials(const proto::PlanState& plan,
                                                     const proto::BusinessState* business,
                                                     const proto::FamilyState* family,
                                                     const proto::SponsorState& sponsor) {
  proto::BillingCredentials out;
  // The plan's own secret wins; the sponsor's id is a fallback for an account without one.
  if (plan.billing_secret) {
    out.personal = *plan.billing_secret;
  } else if (sponsor.own && sponsor.own->upgraded != 0 && sponsor.own->optional_id) {
    out.personal = credential_of(*sponsor.own->optional_id);
  }
  if (business != nullptr && business->org) {
    if (const auto* admin = std::get_if<proto::AdminState>(&*business->org)) {
      // An administrator without a membership value holds no seat of its own, so the organisation
      // slot stays empty here and can still be filled from the stored record.
      if (admin->membership_value) out.organisation = credential_of(*admin->membership_value);
    } else if (const auto* member = std::get_if<proto::MemberState>(&*business->org)) {
      out.organisation = credential_of(member->membership.seat_token);
    }
  }
  if (sponsor.own && sponsor.own->upgraded == 0) {
    out.sponsorship = credential_of(sponsor.own->second_id);
  }
  // Two separate absences are tested: no family row at all, and a row that decodes to no family.
  if (family != nullptr && family->has_value()) {
    if (const auto* organiser = std::get_if<proto::Organizer>(&**family)) {
      // The form travels with the credential because an organiser gives the family id and a member
      // gives a seat token, and the bytes alone do not tell them apart.
      out.family = proto::FamilyCredential{credential_of(organiser->family_id),
                                           proto::FamilyForm::Organiser};
    } else if (const auto* member = std::get_if<proto::Member>(&**family)) {
      out.family = proto::FamilyCredential{member->seat_token, proto::FamilyForm::Member};
    }
  }
  return out;
}

// Fills empty slots only, so what is already in derived wins. With personal P1 derived, and
// personal P0 and family F stored, the result is P1 and F and the return value is true; a second
// call with the same record changes nothing and returns false.
bool merge_billing_credentials(proto::BillingCredentials& derived,
                               const proto::BillingCredentials& stored) {
  bool changed = false;
  const auto take = [&changed](auto& slot, const auto& from) {
    if (!slot && from) {
      slot = from;
      changed = true;
    }
  };
  take(derived.personal, stored.personal);
  take(derived.organisation, stored.organisation);
  take(derived.sponsorship, stored.sponsorship);
  take(derived.family, stored.family);
  return changed;
}

// Three results are kept apart: a store or decode error, an absent row as an empty optional, and a
// record. Treating an undecodable row as absent would let the callers overwrite it.
store::StoreResult<std::optional<proto::BillingCredentials>> read_credentials_row(
    store::Store& store) {
  auto row = billing_row(store, proto::kCredentialsRowByte);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!row->bytes) return std::optional<proto::BillingCredentials>();
  auto record = proto::decode_billing_credentials(*row->bytes);
  if (!record) return std::unexpected(store::StoreError::malformed(proto::kCredentialsLabel));
  return std::optional<proto::BillingCredentials>(std::move(*record));
}

store::StoreResult<void> write_credentials_row(store::Store& store,
                                               const proto::BillingCredentials& record) {
  auto bytes = proto::encode_billing_credentials(record);
  if (!bytes) return std::unexpected(store::StoreError::malformed(proto::kCredentialsLabel));
  auto put = mail::put_app_state(store, mail::app_state_row(proto::kCredentialsRowByte), *bytes);
  // The encoded copy is wiped before the result of the write is returned, so this happens whether
  // or not the write succeeded.
  proto::wipe_bytes(std::span<std::uint8_t>(*bytes));
  return put;
}

namespace {

// The credentials the account's plan, business, family and sponsorship rows give, merged with
// the stored record of row 0xBF; the business state is kept for the administrator flag.
struct HeldCredentials {
  proto::BillingCredentials credentials;
  std::optional<proto::BusinessState> business;
};

store::StoreResult<HeldCredentials> held_billing_credentials(store::Store& store) {
  HeldCredentials held;
  {
    // Each block ends as soon as its rows are decoded, which wipes their raw bytes before the next
    // stage begins.
    auto row = billing_row(store, proto::kBusinessStateRowByte);
    if (!row) return std::unexpected(std::move(row.error()));
    if (row->bytes) {
      auto read = proto::read_business_state_tolerant(*row->bytes);
      if (!read) return std::unexpected(store::StoreError::malformed(proto::kBusinessStateLabel));
      held.business = std::move(*read);
    }
  }
  {
    proto::PlanState plan;
    auto plan_row = billing_row(store, proto::kPlanRowByte);
    if (!plan_row) return std::unexpected(std::move(plan_row.error()));
    if (plan_row->bytes) {
      auto read = proto::decode_plan_row(*plan_row->bytes);
      if (!read) return std::unexpected(store::StoreError::malformed(proto::kPlanLabel));
      plan = std::move(*read);
    }
    proto::FamilyState family;
    bool has_family = false;
    auto family_row = billing_row(store, proto::kFamilyRowByte);
    if (!family_row) return std::unexpected(std::move(family_row.error()));
    if (family_row->bytes) {
      auto read = proto::decode_family_row(*family_row->bytes);
      if (!read) return std::unexpected(store::StoreError::malformed(proto::kFamilyLabel));
      family = std::move(*read);
      has_family = true;
    }
    proto::SponsorState sponsor;
    auto sponsor_row = billing_row(store, kSponsorRowByte);
    if (!sponsor_row) return std::unexpected(std::move(sponsor_row.error()));
    if (sponsor_row->bytes) {
      auto read = proto::decode_sponsor_state(std::span<std::uint8_t>(*sponsor_row->bytes));
      if (!read) return std::unexpected(store::StoreError::malformed(kSponsorLabel));
      sponsor = std::move(*read);
    }
    held.credentials = derive_billing_credentials(plan, held.business ? &*held.business : nullptr,
                                                  has_family ? &family : nullptr, sponsor);
  }
  // The stored record comes last, so it only fills slots that the current rows leave empty. The
  // changed flag is ignored because the callers write or export the merged set either way.
  auto stored = read_credentials_row(store);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) (void)merge_billing_credentials(held.credentials, **stored);
  return held;
}

}  // namespace

store::StoreResult<RestoreSummary> restore_billing_credentials(store::Store& store) {
  auto held = held_billing_credentials(store);
  if (!held) return std::unexpected(std::move(held.error()));
  const proto::BillingCredentials& derived = held->credentials;
  // With no credential held, nothing is written and the summary still succeeds, with its four
  // credential flags false.
  if (derived.any()) {
    if (auto w = write_credentials_row(store, derived); !w) return std::unexpected(w.error());
  }
  RestoreSummary summary;
  summary.personal = derived.personal.has_value();
  summary.organisation = derived.organisation.has_value();
  summary.family = derived.family.has_value();
  summary.sponsorship = derived.sponsorship.has_value();
  // The administrator flag comes from the business row alone; an organisation credential taken
  // from the stored record does not set it.
  summary.org_admin = is_org_admin(held->business ? &*held->business : nullptr);
  return summary;
}

// An empty optional means there is nothing to export, which is not an error. The returned bytes
// hold the credentials in encoded form and belong to the caller.
store::StoreResult<std::optional<proto::Bytes>> app_state_export(store::Store& store) {
  auto held = held_billing_credentials(store);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!held->credentials.any()) return std::optional<proto::Bytes>();
  auto bytes = proto::encode_billing_credentials(held->credentials);
  if (!bytes) return std::unexpected(store::StoreError::malformed(proto::kCredentialsLabel));
  return std::optional<proto::Bytes>(std::move(*bytes));
}

store::StoreResult<void> apply_join_handover(store::Store& store, proto::ByteView handover) {
  // The length limit is tested before decoding, so an oversized handover never reaches the
  // decoder.
  if (handover.size() > kJoinHandoverMaxLen) {
    return std::unexpected(store::StoreError::malformed(proto::kCredentialsLabel));
  }
  auto given = proto::decode_billing_credentials(handover);
  if (!given) return std::unexpected(store::StoreError::malformed(proto::kCredentialsLabel));
  auto stored = read_credentials_row(store);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Here the handover takes the derived role: its credentials replace stored ones in the same
  // slot, and stored ones survive only where the handover has none.
  if (*stored) (void)merge_billing_credentials(*given, **stored);
  if (!given->any()) return {};
  return write_credentials_row(store, *given);
}

}  // namespace vantrel::api
