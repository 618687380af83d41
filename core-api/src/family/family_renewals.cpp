#include "vantrel/api/family/family_renewals.hpp"

#include "vantrel/api/account/binding_publish.hpp"
#include "vantrel/api/family/family_record.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/net/account_directory.hpp"

namespace vantrel::api::family {

std::optional<proto::OrgBinding> latest_family_binding(
    const std::vector<proto::OrgBinding>& bindings, const proto::Digest32& family_key,
    std::optional<std::string_view> address) {
  std::optional<proto::OrgBinding> best;
  for (const auto& b : bindings) {
    if (crypto::blake3_hash(proto::ByteView(b.org_key.bytes)) != family_key) continue;
    if (address && b.mail_address.view() != *address) continue;
    if (!best ||
        std::pair(b.valid_from, b.valid_until) > std::pair(best->valid_from, best->valid_until)) {
      best = b;
    }
  }
  return best;
}

rt::awaitable<KindResult<FamilyRenewals>> family_renewal_request(Account& account,
                                                                 proto::FamilyState family,
                                                                 std::uint64_t now) {
  return family_renewal_request(own_directory_lookup(account), binding_publisher(account),
                                std::move(family), now);
}

rt::awaitable<KindResult<FamilyRenewals>> family_renewal_request(
    OwnLookup own, KindResult<BindingPublisher> publisher, proto::FamilyState family,
    std::uint64_t now) {
  using R = KindResult<FamilyRenewals>;
  FamilyRenewals result;
  const auto family_key = family_org_digest(family);
  if (!family_key) co_return result;

  if (!own.directory) co_return R(std::unexpected(proto::ErrorKind::NotInitialized));
  auto verifier = co_await net::account_kt_verifier(own.directory);
  if (!verifier) co_return R(std::unexpected(verifier.error()));
  auto own_entry = co_await net::account_lookup_user(own.directory, own.address);
  if (!own_entry) co_return R(std::unexpected(own_entry.error()));

  const std::optional<std::string> own_address = family_own_address(family);
  const auto latest = latest_family_binding(
      own_entry->answer.bindings.items(), *family_key,
      own_address ? std::optional<std::string_view>(*own_address) : std::nullopt);
  if (latest) {
    result.own_expires_at = latest->valid_until;
    result.own_due = year_elapsed(latest->valid_from, now);
  }
  if (!own_address) co_return result;

  if (result.own_due) {
    const std::string local = own_address->substr(0, own_address->find('@'));
    auto binding = family_own_binding(family, local, own.address, now);
    if (!binding) co_return R(std::unexpected(binding.error()));
    if (!publisher) co_return R(std::unexpected(publisher.error()));
    auto published = co_await family_binding_publish(std::move(*publisher), *binding);
    if (!published) co_return R(std::unexpected(published.error()));
    result.own_due = false;
    result.own_renewed = true;
    // The expiry the directory now holds: the published binding's own.
    result.own_expires_at = binding->valid_until;
  }

  for (const auto& member : family_members(family)) {
    if (member.removed_at != 0 || !member.user) continue;
    auto user = proto::parse_user_address(member.user->view());
    if (!user) continue;
    auto entry = co_await net::account_lookup_user(own.directory, *user);
    if (!entry) continue;
    const auto current =
        latest_family_binding(entry->answer.bindings.items(), *family_key, member.address.view());
    if (!current || !year_elapsed(current->valid_from, now)) continue;
    auto text = family_member_binding_text(family, member.address.view(), now);
    if (!text) co_return R(std::unexpected(text.error()));
    result.members.push_back(
        MemberRenewal{member.address.str(), std::move(*text), current->valid_until});
  }
  co_return result;
}

}  // namespace vantrel::api::family
