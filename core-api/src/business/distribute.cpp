/*
 * Turns the stored organisation record into what the policy service takes: an anchor and, once a
 * policy exists, a signed and sealed policy bundle. distribute_policy has
 * distribution_publications build everything while the keys are open, then sends the anchor and
 * after it the bundle. org_bundle_for_distribution yields the same kind of sealed bundle as bytes
 * without sending it, and policy_receipts asks the service for its receipts. Key store work is
 * finished before the first network wait in both coroutines.
 */
#include "vantrel/api/business/distribute.hpp"

#include <utility>

#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/crypto/org/org_anchor.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::business {

namespace {

using proto::ErrorKind;

// The service's refusal of a record it already holds: harmless for a publication.
constexpr std::uint8_t kAlreadyPublished = 3;

// A std::unexpected converts to any std::expected with the same error type, so one helper serves
// functions with different result types.
std::unexpected<ErrorKind> distribution_fail(ErrorKind k) { return std::unexpected(k); }

// The signed and sealed bundle of the record's policy under the opened keys.
KindResult<proto::PolicyBundle> sealed_policy_bundle(const proto::OrgRecord& record,
                                                     const platform::OrgKeys& keys) {
  // Both callers turn away policy version 0 before they get here, so the body describes a policy
  // that has been issued. The approvals are copied because the body owns its keys and signatures
  // in boxes, while the record stays as it is.
  proto::PolicyBundleBody body;
  body.org_id = record.org_id;
  body.version = record.policy.version;
  body.issued_at = record.policy.issued_at;
  body.document = record.policy.document;
  for (const auto& approval : record.policy.approvals) {
    proto::PolicyApproval copy;
    copy.admin_key = proto::Boxed<proto::HybridPublicKey>(approval.admin_key);
    copy.version = approval.version;
    copy.signature = proto::Boxed<proto::HybridSignature>(approval.signature);
    if (!body.approvals.push(std::move(copy))) return distribution_fail(ErrorKind::Internal);
  }
  // Signing comes first and sealing second, so the signature lies inside the sealed data and is
  // readable only with the shared key.
  auto signed_bundle = crypto::sign_policy_bundle(keys.signing_key, std::move(body));
  if (!signed_bundle) return distribution_fail(ErrorKind::Internal);
  auto sealed = crypto::seal_policy_bundle(keys.shared_key.view(), *signed_bundle);
  if (!sealed) return distribution_fail(ErrorKind::Internal);
  return std::move(*sealed);
}

// A 2xx answer, or the service's "already published" (code 3).
bool published_or_current(const std::expected<void, net::PolicyError>& answer) noexcept {
  // error() may be read only when the answer holds an error, which the first operand ensures.
  // Counting code 3 as success lets a repeated run pass an anchor the service already holds and go
  // on to the bundle. An error of another kind that happens to carry code 3 still counts as a
  // failure.
  return answer || (answer.error().kind == net::PolicyError::Kind::Server &&
                    answer.error().code == kAlreadyPublished);
}

// The signed receipt-list query; the keys are released when it is made, before any wait.
KindResult<proto::ReceiptsListRequest> compliance_query(const proto::BusinessState& state,
                                                        platform::SecureChip& key_store,
                                                        std::uint64_t time) {
  auto own = own_org_membership(state);
  if (!own) return distribution_fail(own.error());
  auto keys = platform::admin_device_keys(state, key_store);
  if (!keys) return distribution_fail(keys.error());
  auto query = crypto::compliance_access(keys->own, own->record().org_id, time);
  if (!query) return distribution_fail(ErrorKind::Internal);
  return std::move(*query);
}

}  // namespace

KindResult<proto::Bytes> org_bundle_for_distribution(const proto::BusinessState& state,
                                                     platform::SecureChip& key_store) {
  // The version is tested before the key store is used, so an organisation without a policy
  // answers NotFound and no key is opened.
  auto own = own_org_membership(state);
  if (!own) return distribution_fail(own.error());
  if (own->record().policy.version == 0) return distribution_fail(ErrorKind::NotFound);
  auto keys = platform::admin_signing_key(state, key_store);
  if (!keys) return distribution_fail(keys.error());
  auto sealed = sealed_policy_bundle(own->record(), *keys);
  if (!sealed) return distribution_fail(sealed.error());
  auto bytes = crypto::policy_bundle_build(*sealed);
  if (!bytes) return distribution_fail(ErrorKind::Internal);
  return std::move(*bytes);
}

KindResult<DistributionPublications> distribution_publications(const proto::BusinessState& state,
                                                               platform::SecureChip& key_store,
                                                               std::uint64_t time) {
  // Unlike the byte form above, this path asks for the Publish permission and opens the device's
  // own administrator key too, since that key goes into both publications.
  auto own = require_admin(state, AdminPermission::Publish);
  if (!own) return distribution_fail(own.error());
  auto keys = platform::admin_device_keys(state, key_store);
  if (!keys) return distribution_fail(keys.error());
  const proto::OrgRecord& record = own->record();
  // A view into keys, not a copy: keys must stay alive until the last call that uses the shared
  // key.
  const crypto::KeyView shared = keys->org.shared_key.view();

  auto anchor = crypto::build_org_anchor(record, keys->org.org_key, shared, time);
  if (!anchor) return distribution_fail(ErrorKind::Internal);
  auto anchor_publication = crypto::anchor_access(keys->own, shared, anchor->sealed, time);
  if (!anchor_publication) return distribution_fail(ErrorKind::Internal);
  // The versions are the policy's and then the anchor's. At policy version 0 the bundle stays
  // empty and the anchor alone is published, so an empty bundle is a normal result and not an
  // error.
  DistributionPublications out{{record.policy.version, anchor->anchor_version},
                               std::move(*anchor_publication),
                               std::nullopt};
  if (record.policy.version == 0) return out;

  // The sealed bundle goes to its publication as it is: writing it out and reading it back
  // would only copy the large document twice more.
  auto bundle = sealed_policy_bundle(record, keys->org);
  if (!bundle) return distribution_fail(bundle.error());
  auto bundle_publication = crypto::bundle_publication(keys->own, shared, *bundle, time);
  if (!bundle_publication) return distribution_fail(ErrorKind::Internal);
  out.bundle = std::move(*bundle_publication);
  return out;
}

rt::awaitable<KindResult<PolicyDistribution>> distribute_policy(const proto::BusinessState& state,
                                                                platform::SecureChip& key_store,
                                                                net::PolicyClient client,
                                                                std::uint64_t time) {
  // The references to the state and the key store are used only in this step. What follows the
  // first wait works on the built publications, so a change to the record during the upload does
  // not alter what is sent.
  auto built = distribution_publications(state, key_store, time);
  if (!built) co_return distribution_fail(built.error());
  // The anchor goes first, and its refusal ends the run before the bundle is sent. The client is
  // passed without a move because the second call needs it again.
  auto anchor = co_await net::publish_policy_anchor(client, std::move(built->anchor));
  if (!published_or_current(anchor))
    co_return distribution_fail(net::policy_service_error_code(anchor.error()));
  if (built->bundle) {
    auto bundle = co_await net::publish_policy_bundle(client, std::move(*built->bundle));
    if (!published_or_current(bundle))
      co_return distribution_fail(net::policy_service_error_code(bundle.error()));
  }
  VANTREL_EVENT(rt::log::Level::Info, kDistributeTarget, "org_policy_published",
                rt::log::Field("version", built->versions.policy_version));
  co_return built->versions;
}

rt::awaitable<KindResult<proto::PolicyReceiptList>> policy_receipts(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::PolicyClient client,
    std::uint64_t time) {
  auto query = compliance_query(state, key_store, time);
  if (!query) co_return distribution_fail(query.error());
  auto listed = co_await net::list_policy_receipts(std::move(client), std::move(*query));
  if (!listed) co_return distribution_fail(net::policy_service_error_code(listed.error()));
  co_return std::move(*listed);
}

}  // namespace vantrel::api::business
