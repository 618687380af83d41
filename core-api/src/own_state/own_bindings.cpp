#include "vantrel/api/own_state/own_bindings.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/log.hpp"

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

enum class OwnLookupAddress : std::uint8_t { Account, FromKey };

// The card with the bindings fetched now, else the cached ones, else none.
rt::awaitable<KindResult<proto::ContactCard>> fetch_own_card(AppSession& app, std::uint64_t now,
                                                             OwnLookupAddress via) {
  const SessionHandle session = app.session;
  if (session == nullptr || !session->identity || !session->identity->account_identity) {
    co_return std::unexpected(ErrorKind::NotInitialized);
  }
  auto copied = co_await own_card_inputs(app);
  if (!copied) co_return std::unexpected(copied.error());
  OwnCardInputs inputs = std::move(*copied);
  const proto::IdentityRecord profile = identity_record_snapshot(*session);
  inputs.display_name = profile.display_name;
  inputs.avatar = profile.avatar;

  std::vector<proto::OrgBinding> bindings;
  if (inputs.registered) {
    OwnCardInputs lookup = inputs;
    if (via == OwnLookupAddress::FromKey) {
      lookup.address = crypto::user_fingerprint(inputs.public_key.view(), inputs.address.handle);
    }
    auto fetched = co_await own_bindings_request(lookup, now);
    if (fetched) {
      bindings = *fetched;
      co_await replace_cached_bindings(app, std::move(*fetched));
    } else {
      VANTREL_EVENT(rt::log::Level::Debug, kOwnStateLog, "own bindings not fetched",
                    rt::log::code(fetched.error()));
      if (inputs.cached_bindings) bindings = *inputs.cached_bindings;
    }
  }
  auto card = own_identity_card(*session->identity->account_identity, inputs, bindings, now);
  if (inputs.avatar) wipe_bytes(*inputs.avatar);
  co_return card;
}

}  // namespace

KindResult<mail::OrgPins> decode_own_addresses(const proto::Bytes& row) {
  if (row.empty()) return mail::OrgPins{};
  auto pins = mail::decode_org_pins(row);
  if (!pins) return std::unexpected(ErrorKind::StorageFailed);
  return std::move(*pins);
}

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
  if (app.session) {
    std::lock_guard lock(app.session->own_bindings_mutex);
    app.session->own_bindings = bindings;
  }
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

rt::awaitable<KindResult<proto::ContactCard>> fetch_own_bindings(AppSession& app,
                                                                 std::uint64_t now) {
  return fetch_own_card(app, now, OwnLookupAddress::Account);
}

rt::awaitable<KindResult<proto::ContactCard>> fetch_own_bindings_kt(AppSession& app,
                                                                    std::uint64_t now) {
  return fetch_own_card(app, now, OwnLookupAddress::FromKey);
}

rt::awaitable<KindResult<std::vector<std::string>>> own_org_addresses(
    std::shared_ptr<AppSession> app, OwnDomainCheck check) {
  if (app == nullptr || app->session == nullptr)
    co_return std::unexpected(ErrorKind::NotInitialized);
  const SessionHandle session = app->session;
  const std::uint64_t now = session_now_secs(*session);

  auto copied = co_await own_card_inputs(*app);
  if (!copied) co_return std::unexpected(copied.error());
  const OwnCardInputs inputs = std::move(*copied);
  const std::string own_text = proto::fmt_user_address(inputs.address);
  auto fetched = co_await own_bindings_request(inputs, now);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (inputs.registered) co_await replace_cached_bindings(*app, *fetched);

  std::vector<OwnBoundAddress> kept;
  for (auto& binding : *fetched) {
    auto bound = crypto::verify_bound_address(binding, inputs.public_key.view(), now);
    if (!bound || proto::fmt_user_address(bound->user_address) != own_text) continue;
    kept.push_back(OwnBoundAddress{std::move(*bound), std::move(binding)});
  }

  if (!kept.empty() && check) {
    const proto::Bytes own_key(inputs.public_key.view().begin(), inputs.public_key.view().end());
    auto resolving = check(std::move(kept), own_key, now);
    const std::vector<mail::Observation> seen = co_await std::move(resolving);
    std::optional<mail::OrgPins> changed;
    {
      std::unique_lock lock(session_own_addresses(*session));
      auto pins = decode_own_addresses(session->own_addresses);
      if (!pins) co_return std::unexpected(pins.error());
      const mail::OrgPins before = *pins;
      for (const auto& observation : seen) (void)mail::observe(*pins, observation, now);
      if (*pins != before) {
        auto bytes = mail::encode_org_pins(*pins);
        if (!bytes) co_return std::unexpected(ErrorKind::Internal);
        session->own_addresses = std::move(*bytes);
        changed = std::move(*pins);
      }
    }
    if (changed) {
      auto saving = records::save_org_pins(session_engine(*session), std::move(*changed));
      auto saved = co_await std::move(saving);
      if (!saved) co_return std::unexpected(saved.error());
    }
  }

  std::shared_lock lock(session_own_addresses(*session));
  auto pins = decode_own_addresses(session->own_addresses);
  if (!pins) co_return std::unexpected(pins.error());
  co_return mail::addresses_of_user(*pins, own_text);
}

}  // namespace vantrel::api::own_state
