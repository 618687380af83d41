#include "vantrel/api/own_state/own_bindings.hpp"

#include <utility>

#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api::own_state {

namespace {

bool verifies_for(const proto::OrgBinding& binding, const proto::UserAddress& own,
                  const proto::HybridPublicKey& public_key, std::uint64_t now) {
  auto bound = crypto::verify_bound_address(binding, public_key.view(), now);
  return bound && bound->user_address == own;
}

ErrorKind card_error_kind(const crypto::CardBuildError& e) {
  using Kind = crypto::CardBuildError::Kind;
  switch (e.kind) {
    case Kind::AddressTooLong:
    case Kind::DisplayNameTooLong:
    case Kind::Encoding:
      return ErrorKind::InvalidContactText;
    case Kind::Signing:
      return ErrorKind::CryptoFailed;
    default:
      return ErrorKind::Internal;
  }
}

// What the directory request needs of the account.
OwnCardInputs lookup_inputs(const Account& account) {
  OwnCardInputs inputs;
  OwnLookup lookup = own_directory_lookup(account);
  inputs.registered = account.registered;
  inputs.directory = std::move(lookup.directory);
  inputs.address = std::move(lookup.address);
  inputs.public_key = lookup.public_key;
  return inputs;
}

}  // namespace

std::vector<proto::OrgBinding> keep_own_bindings(const std::vector<proto::OrgBinding>& listed,
                                                 const proto::UserAddress& own,
                                                 const proto::HybridPublicKey& public_key,
                                                 std::uint64_t now) {
  std::vector<proto::OrgBinding> kept;
  for (const auto& binding : listed) {
    if (verifies_for(binding, own, public_key, now)) kept.push_back(binding);
  }
  return kept;
}

rt::awaitable<KindResult<OwnCardInputs>> own_card_inputs(AppSession& app) {
  auto held = co_await with_app_session(app);
  if (!held || !**held) co_return std::unexpected(ErrorKind::NotInitialized);
  const Account& account = ***held;
  OwnCardInputs inputs = lookup_inputs(account);
  inputs.display_name = account.profile.display_name;
  inputs.cached_bindings = account.own_bindings;
  co_return inputs;
}

rt::awaitable<void> replace_cached_bindings(AppSession& app,
                                            std::vector<proto::OrgBinding> bindings) {
  auto held = co_await with_app_session(app);
  if (held && **held) (***held).own_bindings = std::move(bindings);
}

rt::awaitable<KindResult<std::vector<proto::OrgBinding>>> own_bindings_request(
    const OwnCardInputs& inputs, std::uint64_t now) {
  if (!inputs.registered) co_return std::vector<proto::OrgBinding>{};
  if (!inputs.directory) co_return std::unexpected(ErrorKind::NotInitialized);
  auto found = co_await net::account_lookup_user(inputs.directory, inputs.address);
  if (!found) co_return std::unexpected(found.error());
  std::vector<proto::OrgBinding> listed(found->answer.bindings.begin(),
                                        found->answer.bindings.end());
  co_return keep_own_bindings(listed, inputs.address, inputs.public_key, now);
}

rt::awaitable<KindResult<std::vector<proto::OrgBinding>>> own_bindings_request(Account& account,
                                                                               std::uint64_t now) {
  const OwnCardInputs inputs = lookup_inputs(account);
  auto kept = co_await own_bindings_request(inputs, now);
  if (kept && inputs.registered) account.own_bindings = *kept;
  co_return kept;
}

KindResult<proto::ContactCard> own_identity_card(const crypto::IdentityKey& identity,
                                                 const OwnCardInputs& inputs,
                                                 const std::vector<proto::OrgBinding>& bindings,
                                                 std::uint64_t now) {
  std::vector<proto::Bytes> entries;
  for (const auto& binding : bindings) {
    if (entries.size() == kMaxCardBindings) break;
    if (!verifies_for(binding, inputs.address, identity.public_key(), now)) continue;
    auto bytes = proto::encode_versioned(binding);
    if (!bytes) continue;
    entries.push_back(std::move(*bytes));
  }
  std::string name = inputs.display_name.empty() ? inputs.address.handle : inputs.display_name;
  auto card = crypto::sign_contact_card(identity, proto::fmt_user_address(inputs.address),
                                        std::move(name), inputs.avatar, std::move(entries), now);
  if (!card) return std::unexpected(card_error_kind(card.error()));
  return std::move(*card);
}

}  // namespace vantrel::api::own_state
