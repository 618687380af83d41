#include "vantrel/api/own_state/membership.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/api/account/views.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::own_state {

namespace {

std::vector<proto::DeviceListEntry> device_list_copy(Session& session) {
  std::lock_guard lock(session.device_list_mutex);
  return {session.device_list.devices.begin(), session.device_list.devices.end()};
}

proto::DeviceId own_device_id(const Session& session) {
  return mail::engine_job_context(session_engine(session)).own_device;
}

rt::awaitable<KindResult<std::optional<Bytes>>> read_membership(const Session& session,
                                                                const proto::DeviceId& device) {
  std::string key = membership_key(device);
  auto r = co_await mail::sync_read_account_value(session_engine(session), std::move(key));
  if (!r) co_return std::unexpected(session_job_error_kind(r.error()));
  co_return std::move(*r);
}

// The domain after the first '@' of an address, none without one.
std::optional<proto::MembershipText> address_domain(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  return proto::membership_text(address.substr(at + 1));
}

std::optional<proto::MembershipText> optional_text(const auto& text) {
  if (!text) return std::nullopt;
  return proto::membership_text(text->str());
}

proto::FamilyMembershipPart family_part(const proto::FamilyRecord& family) {
  proto::FamilyMembershipPart part;
  if (const auto* organizer = std::get_if<proto::Organizer>(&family)) {
    part.role = proto::FamilyRole::Organizer;
    part.domain = proto::membership_text(organizer->domain.str());
    part.address = optional_text(organizer->own_address);
    part.bound = organizer->own_address.has_value();
  } else {
    const auto& member = std::get<proto::Member>(family);
    part.role = proto::FamilyRole::Member;
    part.domain = address_domain(member.address.str());
    part.address = proto::membership_text(member.address.str());
    part.bound = member.bound;
    part.organizer = proto::membership_text(member.organizer.str());
  }
  return part;
}

proto::OrgMembershipPart org_part(const proto::OrgStanding& standing) {
  proto::OrgMembershipPart part;
  if (const auto* admin = std::get_if<proto::AdminState>(&standing)) {
    part.membership = proto::OrgMembershipRole::Admin;
    const auto& admins = admin->org.admins;
    const auto own = std::find_if(admins.begin(), admins.end(),
                                  [&](const auto& a) { return a.user_id == admin->user_id; });
    if (own != admins.end())
      part.role_name = proto::membership_text(proto::admin_role_name(own->role));
    part.org_name = proto::membership_text(admin->org.name.str());
    if (admin->address) part.domain = address_domain(admin->address->str());
    part.bound = admin->address.has_value();
  } else {
    const auto& membership = std::get<proto::MemberState>(standing).membership;
    part.membership = proto::OrgMembershipRole::Member;
    part.domain = address_domain(membership.address.str());
    part.bound = membership.bound;
  }
  return part;
}

std::optional<proto::SponsorshipMembershipPart> sponsorship_part(const proto::SponsorState& sponsor,
                                                                 std::uint64_t now) {
  if (!sponsor.own) return std::nullopt;
  const ipc::SponsorView view = ipc::sponsor_view(*sponsor.own, now);
  if (view.state == "upgraded") return std::nullopt;
  proto::SponsorshipMembershipPart part;
  part.org_name = proto::membership_text(view.org_name);
  part.key_text = proto::membership_text(view.org_fp);
  part.scope = sponsor.own->scope;
  part.state = proto::membership_text(view.state);
  part.expires_at = view.expires_at;
  part.read_only_at = view.read_only_at;
  return part;
}

}  // namespace

proto::MembershipRecord membership_record(const proto::FamilyState& family,
                                          const std::optional<proto::BusinessState>& business,
                                          const proto::SponsorState& sponsor, std::uint64_t now) {
  proto::MembershipRecord record;
  if (family) record.family = family_part(*family);
  if (business && business->org) record.organisation = org_part(*business->org);
  record.sponsorship = sponsorship_part(sponsor, now);
  return record;
}

std::string membership_key(const proto::DeviceId& device) {
  return std::string(kMembershipPrefix) + proto::id16_to_hex(device);
}

std::string device_label(const proto::DeviceListEntry& device) {
  return kind_view_text(device.kind) + " (" + platform_view_text(device.platform) + ")";
}

rt::awaitable<KindResult<bool>> publish_membership_record(SessionHandle session,
                                                          proto::MembershipRecord record) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  const proto::DeviceId own = own_device_id(*session);
  const auto devices = device_list_copy(*session);
  const bool listed = std::any_of(devices.begin(), devices.end(),
                                  [&](const auto& d) { return d.device_id == own; });
  if (!listed) co_return false;
  auto current = co_await read_membership(*session, own);
  if (!current) co_return std::unexpected(current.error());
  if (!*current && proto::membership_is_empty(record)) co_return false;
  auto bytes = proto::membership_to_bytes(record);
  if (!bytes) {
    if (*current) wipe_bytes(**current);
    co_return std::unexpected(ErrorKind::Internal);
  }
  const bool same = *current && **current == *bytes;
  if (*current) wipe_bytes(**current);
  if (same) {
    wipe_bytes(*bytes);
    co_return false;
  }
  std::string key = membership_key(own);
  auto written = co_await mail::sync_write_account_value(session_engine(*session), std::move(key),
                                                         std::move(*bytes));
  if (!written) co_return std::unexpected(session_job_error_kind(written.error()));
  if (*written) session_flag(*session);
  co_return true;
}

rt::awaitable<KindResult<bool>> publish_own_membership_with(
    SessionHandle session, const std::optional<proto::BusinessState>& business, std::uint64_t now) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  const mail::EngineHandle& engine = session_engine(*session);
  auto family = co_await records::load_family_state(engine);
  if (!family) co_return std::unexpected(family.error());
  auto sponsor = co_await records::load_sponsor_state(engine);
  if (!sponsor) co_return std::unexpected(sponsor.error());
  co_return co_await publish_membership_record(std::move(session),
                                               membership_record(*family, business, *sponsor, now));
}

namespace {

void log_unpublished(const KindResult<bool>& published) {
  if (!published) {
    VANTREL_EVENT(rt::log::Level::Warn, kMembershipLogTarget, "membership_not_published",
                  rt::log::code(published.error()));
  }
}

}  // namespace

rt::awaitable<KindResult<bool>> publish_own_membership(SessionHandle session, std::uint64_t now) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  auto business = co_await records::load_business_state(session_engine(*session));
  if (!business) co_return std::unexpected(business.error());
  co_return co_await publish_own_membership_with(std::move(session), *business, now);
}

rt::awaitable<void> publish_membership(SessionHandle session) {
  const std::uint64_t now = session ? session_now_secs(*session) : 0;
  log_unpublished(co_await publish_own_membership(std::move(session), now));
}

rt::awaitable<void> publish_membership_task(SessionHandle session,
                                            std::optional<proto::BusinessState> business) {
  if (session == nullptr) {
    log_unpublished(std::unexpected(ErrorKind::NotInitialized));
    co_return;
  }
  const std::uint64_t now = session_now_secs(*session);
  log_unpublished(co_await publish_own_membership_with(std::move(session), business, now));
}

rt::awaitable<KindResult<DeviceMemberships>> read_device_memberships(SessionHandle session) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  const proto::DeviceId own = own_device_id(*session);
  DeviceMemberships out;
  for (const auto& device : device_list_copy(*session)) {
    if (device.device_id == own) continue;
    auto value = co_await read_membership(*session, device.device_id);
    if (!value) co_return std::unexpected(value.error());
    if (!*value) continue;
    auto record = proto::membership_from_bytes(**value);
    wipe_bytes(**value);
    if (!record) continue;
    const MembershipSource source{device.device_id, device_label(device)};
    if (!out.family && record->family) out.family = {{source, std::move(*record->family)}};
    if (!out.organisation && record->organisation) {
      out.organisation = {{source, std::move(*record->organisation)}};
    }
    if (!out.sponsorship && record->sponsorship) {
      out.sponsorship = {{source, std::move(*record->sponsorship)}};
    }
  }
  co_return out;
}

}  // namespace vantrel::api::own_state
