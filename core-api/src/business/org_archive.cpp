/*
 * Reads and edits two parts of the organisation's policy: the archive settings and the list of
 * devices to wipe. Both edits work on a copy of the policy document and hand it to
 * business_policy_change, which applies it or puts it up for approval. Their result is therefore
 * true when the setting is in effect and false when it still waits. Both also demand a second
 * approver up front where approval will be needed.
 */
#include "vantrel/api/business/org_archive.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "vantrel/api/business/org_changes.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::api::business {

namespace {

using proto::ErrorKind;

std::unexpected<ErrorKind> archive_fail(ErrorKind k) { return std::unexpected(k); }

// The own entry with the role owner or policy_admin.
KindResult<OrgAdminAccess> policy_editor(proto::BusinessState& state) {
  return require_own_role(state, {proto::AdminRole::Owner, proto::AdminRole::PolicyAdmin});
}

}  // namespace

KindResult<bool> set_org_archive(proto::BusinessState& state, platform::SecureChip& key_store,
                                 const ipc::ArchiveSettings& settings, std::uint64_t now) {
  auto own = policy_editor(state);
  if (!own) return archive_fail(own.error());
  const proto::OrgRecord& record = own->record();
  proto::PolicyDocument document = record.policy.document;

  // Missing text and text of nothing but white space are treated alike, as no node. Enabling with
  // no node is refused, while disabling with no node is accepted and clears the stored card. A
  // given node is parsed and must name this organisation even when the archive is being disabled.
  const std::string_view node_text =
      settings.node ? proto::trim_white_space(*settings.node) : std::string_view();
  std::optional<proto::ArchiveNodeCard> card;
  if (!node_text.empty()) {
    auto parsed = crypto::parse_archive_node_text(node_text);
    if (!parsed || parsed->org_id != record.org_id) return archive_fail(ErrorKind::InvalidSettings);
    card = std::move(*parsed);
  } else if (settings.enabled) {
    return archive_fail(ErrorKind::InvalidSettings);
  }
  document.archive.node = std::move(card);
  document.archive.keep_days = settings.keep_days;
  document.archive.confirm_within_hours = settings.confirm_within_hours;
  document.archive.enabled = settings.enabled;

  // The comparison covers what policy_part_digest covers. Equal digests mean that
  // business_policy_change needs no approval, so a sole administrator may go ahead. Different
  // digests need two approvers to exist, or the proposal could not be completed.
  auto held = crypto::policy_part_digest(record.policy.document);
  auto changed = crypto::policy_part_digest(document);
  if (!held || !changed) return archive_fail(ErrorKind::Internal);
  if (*held != *changed && approver_keys(record).size() < 2) {
    return archive_fail(ErrorKind::SecondAdminRequired);
  }
  return business_policy_change(state, key_store, std::move(document), now);
}

KindResult<ipc::ArchiveSettings> org_archive_view(const proto::BusinessState& state) {
  // Reads local state and opens no key. The node goes out as text, the form in which
  // set_org_archive takes it.
  auto admin = ensure_org_admin(state);
  if (!admin) return archive_fail(admin.error());
  const proto::ArchiveSection& archive = (*admin)->org.policy.document.archive;
  ipc::ArchiveSettings view;
  view.enabled = archive.enabled;
  if (archive.node) {
    auto text = proto::encode_archive_node_text(*archive.node);
    if (!text) return archive_fail(ErrorKind::Internal);
    view.node = std::move(*text);
  }
  view.keep_days = archive.keep_days;
  view.confirm_within_hours = archive.confirm_within_hours;
  return view;
}

KindResult<bool> order_device_wipe(proto::BusinessState& state, platform::SecureChip& key_store,
                                   std::string_view device_id_text, std::uint64_t now) {
  // Text that is no valid id is answered with NotFound, before the role is looked at.
  const auto device = proto::id16_from_hex_text(proto::trim_white_space(device_id_text));
  if (!device) return archive_fail(ErrorKind::NotFound);
  auto own = policy_editor(state);
  if (!own) return archive_fail(own.error());
  const proto::OrgRecord& record = own->record();
  const auto& wipe = record.policy.document.devices.wipe;
  // Already ordered: in effect, and nothing is proposed.
  if (std::find(wipe.begin(), wipe.end(), *device) != wipe.end()) return true;
  // This comes after the repeat test, so ordering the same wipe again succeeds even when only one
  // approver is left.
  if (approver_keys(record).size() < 2) return archive_fail(ErrorKind::SecondAdminRequired);
  proto::PolicyDocument document = record.policy.document;
  // The push fails when the bounded list has no room, and the stored policy is untouched because
  // only the copy was edited.
  if (!document.devices.wipe.push(*device)) return archive_fail(ErrorKind::InvalidSettings);
  return business_policy_change(state, key_store, std::move(document), now);
}

}  // namespace vantrel::api::business
