/*
 * Brings an organisation's member list in line with the users its single sign-on service reports,
 * and obtains a SCIM token from that service. sso_sync checks the admin's permission, fetches the
 * users and lets sso_reconcile edit a copy of the record; the copy is stored and saved only when
 * the result counts an added or removed member. sso_scim_token goes through the same steps of
 * permission, key and service call, then hands the token back as a JSON string.
 */
#include "vantrel/api/sso/sso_sync.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/crypto/org/org_record.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

// A JSON string of `text`: quoted, with '"', '\' and the control characters escaped.
crypto::SecretBytes json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  crypto::SecretBytes out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the `< 0x20` test and index
    // kHex out of range; the cast prevents that.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(u);
    } else if (u < 0x20) {
      for (const char e : {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 15]}) out.push_back(e);
    } else {
      out.push_back(u);
    }
  }
  out.push_back('"');
  return out;
}

// Stays at UINT32_MAX instead of wrapping to 0, which sso_sync would read as no change.
std::uint32_t plus_one(std::uint32_t n) noexcept { return n == UINT32_MAX ? n : n + 1; }

// The formatted mail address of a user name, when it is one.
std::optional<std::string> formatted_address(std::string_view name) {
  auto parsed = proto::parse_mail_address(name);
  if (!parsed) return std::nullopt;
  auto text = proto::format_address(*parsed);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A member without a user_id can't match an admin entry, so the answer for it is false.
bool is_admin_user(const proto::OrgRecord& record, const proto::OrgMember& member) {
  return member.user_id &&
         std::any_of(record.admins.begin(), record.admins.end(),
                     [&](const proto::OrgAdmin& a) { return a.user_id == *member.user_id; });
}

}  // namespace

// Members are edited in a local vector and written back only at the end, so an error return leaves
// `record` as it was. Each user's view is stored before the checks that may skip the user, so the
// result lists skipped users too.
KindResult<ipc::SsoSyncResult> sso_reconcile(proto::OrgRecord& record, const proto::SsoUsers& users,
                                             std::uint64_t now) {
  ipc::SsoSyncResult result;
  std::vector<proto::OrgMember> members(record.members.begin(), record.members.end());
  for (const proto::SsoUser& user : users) {
    const std::string_view name = user.user_name.view();
    const std::optional<std::string> address = formatted_address(name);
    const bool owned = address && crypto::org_owns_address(record, name);
    ipc::SsoUserView view;
    view.user_name = std::string(name);
    if (user.display_name) view.display_name = std::string(user.display_name->view());
    view.active = user.active;
    view.deleted = user.deleted;
    view.claimed = user.flag;
    view.invited = user.invited.has_value();
    view.outside_domains = !owned;
    result.users.push_back(std::move(view));

    // An active user becomes a member only with an invite, an invite id and an address the
    // organisation owns; lacking one of these, the user shows up in the result and nothing else
    // happens.
    if (user.active && !user.deleted) {
      if (!user.invited || !user.claimed || !owned) continue;
      auto text = proto::MailAddressText::copy(*address);
      if (!text) return std::unexpected(ErrorKind::Internal);
      const auto open = [](const proto::OrgMember& m) { return m.removed_at == 0; };
      const auto by_id = std::find_if(members.begin(), members.end(), [&](const auto& m) {
        return open(m) && m.invite_id == *user.claimed;
      });
      if (by_id != members.end()) {
        // A member that has a user_id keeps its stored key. One without takes the new key and
        // expiry and counts as added; if the key is unchanged, repeating the sync does not count
        // it again.
        if (!by_id->user_id && by_id->invite_key != user.invited->value) {
          by_id->invite_key = user.invited->value;
          by_id->expires_at = user.invited->at;
          result.added = plus_one(result.added);
        }
        continue;
      }
      // An open member may already hold this address under another invite id, and gets no second
      // entry. A removed entry does not block, so the same address can be invited again.
      if (std::any_of(members.begin(), members.end(),
                      [&](const auto& m) { return open(m) && m.address == *text; }))
        continue;
      // Removed members stay in the list until it is full, then all go at once to make room. When
      // every member is open nothing is freed, and a list the final conversion refuses is reported
      // as SeatsFull.
      if (members.size() >= proto::kOrgMembersMax) std::erase_if(members, std::not_fn(open));
      proto::OrgMember added;
      added.invite_id = *user.claimed;
      added.address = std::move(*text);
      added.invite_key = user.invited->value;
      added.invited_at = now;
      added.expires_at = user.invited->at;
      members.push_back(std::move(added));
      result.added = plus_one(result.added);
      continue;
    }
    // The name as received, and the member provisioned for this user under its formatted form
    // (provisioning stores that form, so a name with capitals would otherwise never match).
    for (auto& m : members) {
      if (m.removed_at != 0 || is_admin_user(record, m)) continue;
      const bool as_received = m.address.view() == name;
      const bool provisioned =
          address && user.claimed && m.invite_id == *user.claimed && m.address.view() == *address;
      if (!as_received && !provisioned) continue;
      // Zero marks a member as open, so a `now` of 0 is stored as 1; otherwise the removal would
      // have no effect.
      m.removed_at = now == 0 ? 1 : now;
      result.removed = plus_one(result.removed);
    }
  }
  auto list = decltype(record.members)::from(std::move(members));
  if (!list) return std::unexpected(ErrorKind::SeatsFull);
  record.members = std::move(*list);
  return result;
}

rt::awaitable<KindResult<ipc::SsoSyncResult>> sso_sync(SsoScreenContext context) {
  using R = KindResult<ipc::SsoSyncResult>;
  auto admin = business::require_admin(context.business, business::AdminPermission::Members);
  if (!admin) co_return R(std::unexpect, ErrorKind::NotAdmin);
  auto key = sso_org_key(context);
  if (!key) co_return R(std::unexpect, key.error());
  auto users = co_await net::sso_users_call(context.client, *key);
  if (!users) co_return R(std::unexpect, sso_service_failure_kind(users.error()));
  proto::OrgRecord record = admin->record();
  auto result = sso_reconcile(record, *users, context.now);
  if (!result) co_return result;
  if (result->added == 0 && result->removed == 0) co_return result;
  proto::touch_org_record(record, admin->entry->user_id, context.now);
  // The edited record has to go back into the business state before the save, which takes that
  // state by move.
  admin->record() = std::move(record);
  auto saved = co_await records::save_business_state(context.engine, std::move(context.business));
  if (!saved) co_return R(std::unexpect, saved.error());
  co_return result;
}

rt::awaitable<KindResult<crypto::SecretBytes>> sso_scim_token(SsoScreenContext context) {
  using R = KindResult<crypto::SecretBytes>;
  if (!business::require_admin(context.business, business::AdminPermission::Billing))
    co_return R(std::unexpect, ErrorKind::NotAdmin);
  auto key = sso_org_key(context);
  if (!key) co_return R(std::unexpect, key.error());
  auto made = co_await net::scim_token_call(context.client, *key);
  if (!made) co_return R(std::unexpect, sso_service_failure_kind(made.error()));
  std::string token = std::move(made->token).into_string();
  R answer = json_string(token);
  // std::string does not clear its memory when freed, so this plain copy is overwritten once
  // json_string has read it.
  proto::wipe_bytes(token.data(), token.size());
  co_return answer;
}

}  // namespace vantrel::api
