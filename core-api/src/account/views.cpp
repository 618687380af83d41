/*
 * Derives read-only views of an account and its devices, signs statements with its identity key,
 * and writes its own device record back to the store. The view functions build on one another,
 * from single text fields up to the whole account view. The signing functions first require an
 * identity key, then pass values derived from that key and the account's handle to the crypto
 * layer. Most functions leave the account unchanged; only store_own_device_record updates it, and
 * only after the store write has succeeded.
 */
#include "vantrel/api/account/views.hpp"

#include "vantrel/api/account/helpers.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/org/org_admin.hpp"
#include "vantrel/platform/attestation/key_attestation.hpp"

namespace vantrel::api {

using proto::ErrorKind;

namespace {

// Changes only the letters A to Z: "Android" becomes "android", while bytes outside ASCII pass
// through untouched whatever the locale.
std::string lower_text(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// An attestation that cannot be parsed gives nullopt, so the device is still listed, just without
// attestation details. The values copied here are what the blob claims, which is why verified
// stays false.
std::optional<ipc::DeviceAttestationView> read_attestation(proto::ByteView blob) {
  auto read = platform::read_key_attestation(blob);
  if (!read) return std::nullopt;
  ipc::DeviceAttestationView view;
  view.kind = "android_key";
  view.key_security_level =
      std::string(platform::security_level_name(read->keystore_security_level.value));
  // Boot state is optional in the attestation; verified_boot is left unset when it is absent, so a
  // reader can tell a missing value from a reported one.
  if (read->verified_boot_state) {
    view.verified_boot = std::string(platform::boot_state_name(read->verified_boot_state->value));
  }
  view.device_locked = read->device_locked;
  view.os_patch_level = read->os_patch_level;
  view.user_auth_required = read->user_auth_required;
  view.chain_len = read->chain_length;
  view.verified = false;  // only the leaf is read; the chain is never checked here
  return view;
}

}  // namespace

std::string kind_view_text(proto::DeviceKind kind) {
  return lower_text(ipc::device_kind_text(kind));
}
std::string platform_view_text(proto::Platform platform) {
  return lower_text(ipc::platform_text(platform));
}

ipc::AccountInfoView account_summary(const Account& account) {
  ipc::AccountInfoView v;
  v.user_id = proto::fmt_user_address(account.user_address);
  v.device_id = hex_lower(crypto::device_id(account.device_keys));
  // Uses the same two words as key_protection in unlock.cpp, but takes them from the open
  // account's flag instead of reading the key file again.
  v.key_protection = account.passphrase ? "passphrase" : "hardware";
  v.registered = account.registered;
  v.server = account.server;
  return v;
}

std::vector<ipc::DeviceView> device_views(const proto::DeviceList& list,
                                          const proto::DeviceId& own) {
  std::vector<ipc::DeviceView> out;
  out.reserve(list.devices.size());
  for (const auto& entry : list.devices) {
    std::optional<ipc::DeviceAttestationView> read;
    if (entry.attestation) read = read_attestation(entry.attestation->view());
    auto view = ipc::device_view(entry, own, std::move(read));
    // Replaces the kind and platform texts that device_view filled in with the lower-case forms,
    // so they match what device_view_labels returns for the same device.
    view.kind = kind_view_text(entry.kind);
    view.platform = platform_view_text(entry.platform);
    out.push_back(std::move(view));
  }
  return out;
}

std::vector<ipc::DeviceView> account_devices(const Account& account) {
  return device_views(account.own_device.device_list, crypto::device_id(account.device_keys));
}

ipc::AccountView account_overview(const Account& account) {
  ipc::AccountView v;
  v.account = account_summary(account);
  v.devices = account_devices(account);
  return v;
}

std::vector<DeviceViewLabel> device_view_labels(const proto::DeviceList& list) {
  std::vector<DeviceViewLabel> out;
  for (const auto& entry : list.devices) {
    out.push_back(
        {entry.device_id, kind_view_text(entry.kind), platform_view_text(entry.platform)});
  }
  return out;
}

KindResult<DeviceIdentity> device_identity(const Account& account) {
  if (!account.identity_key) return std::unexpected(ErrorKind::Internal);
  // The second member points into the account and is not a copy. It is valid only while the
  // account lives and its identity key is not replaced.
  return DeviceIdentity{crypto::device_id(account.device_keys), &*account.identity_key};
}

// The identity key must be set: it is dereferenced without a test, as in own_user_fingerprint. The
// signing functions below check it before they call either one.
proto::Digest32 own_user_fp_digest(const Account& account) {
  return crypto::user_fp_digest(account.identity_key->public_key(), account.user_address.handle);
}

proto::UserAddress own_user_fingerprint(const Account& account) {
  return crypto::user_fingerprint(account.identity_key->public_key().view(),
                                  account.user_address.handle);
}

// A missing identity key and a failed signature both give CryptoFailed, so the caller cannot tell
// which of the two happened.
KindResult<proto::PreKeyBundle> build_prekey_bundle(const Account& account, std::uint64_t now) {
  if (!account.identity_key) return std::unexpected(ErrorKind::CryptoFailed);
  auto bundle = crypto::sign_prekey_bundle(account.device_keys, own_user_fp_digest(account), now);
  if (!bundle) return std::unexpected(ErrorKind::CryptoFailed);
  return std::move(*bundle);
}

KindResult<proto::OrgAdminRequest> admin_request_signature(const Account& account,
                                                           const proto::OrgId& org_id,
                                                           const proto::HybridPublicKey& admin_key,
                                                           const proto::ChipPublicKey& seal_key,
                                                           std::uint64_t issued_at) {
  if (!account.identity_key) return std::unexpected(ErrorKind::CryptoFailed);
  auto request = crypto::sign_org_admin_request(
      *account.identity_key, own_user_fingerprint(account), org_id, admin_key, seal_key, issued_at);
  if (!request) return std::unexpected(ErrorKind::CryptoFailed);
  return std::move(*request);
}

KindResult<proto::Introduction> sign_introduction(const Account& account,
                                                  const proto::UserAddress& target,
                                                  const proto::Digest32& target_fp_digest,
                                                  const proto::UserAddress& requester,
                                                  std::uint64_t expires_at, std::uint64_t now) {
  // Reports a missing key as InvalidIntroduction, the same kind as a failed signature, where the
  // other signing functions here use CryptoFailed.
  if (!account.identity_key) return std::unexpected(ErrorKind::InvalidIntroduction);
  auto intro = crypto::sign_introduction(*account.identity_key, own_user_fingerprint(account),
                                         target, target_fp_digest, requester, expires_at, now);
  if (!intro) return std::unexpected(ErrorKind::InvalidIntroduction);
  return std::move(*intro);
}

// Takes a binding that is already encoded, so the exact bytes passed in end up in the request.
// Both size checks run before anything is built: the service key must have exactly the hybrid
// public key length and the binding must not exceed kBindingRequestMaxLen. Only a digest of
// binding_key is included.
KindResult<BindingRequest> binding_request_from_encoded(const BindingContext& context,
                                                        proto::Bytes encoded,
                                                        proto::ByteView binding_key) {
  if (context.service_key.size() != proto::kHybridPublicKeyLen) {
    return std::unexpected(ErrorKind::Internal);
  }
  if (encoded.size() > kBindingRequestMaxLen) return std::unexpected(ErrorKind::Internal);
  BindingRequest out;
  out.binding = std::move(encoded);
  out.key_digest = crypto::digest32(binding_key);
  out.service_key = context.service_key;
  out.device_list = context.device_list;
  return out;
}

// Encodes the binding and then shares the checks above. The digest is taken over the org key
// inside the same binding, so the two cannot disagree.
KindResult<BindingRequest> binding_request_parts(const BindingContext& context,
                                                 const proto::OrgBinding& binding) {
  auto encoded = proto::encode(binding);
  if (!encoded) return std::unexpected(ErrorKind::Internal);
  return binding_request_from_encoded(context, std::move(*encoded), binding.org_key.view());
}

// Every part that can fail to encode is prepared before the store is opened for writing, so a
// server address that is too long, for example, changes nothing.
KindResult<void> store_own_device_record(Account& account) {
  auto secrets = crypto::encode_device_secrets(account.device_keys);
  if (!secrets) return std::unexpected(ErrorKind::CryptoFailed);
  auto own = encode_own_device_record(account.own_device);
  if (!own) return std::unexpected(own.error());
  auto url = proto::BoundedString<crypto::kDirectoryUrlMaxLen>::copy(account.server);
  if (!url) return std::unexpected(ErrorKind::Internal);
  // Starts from a copy of the cached row, so fields not set below keep their values while
  // account.identity_row itself stays as it was.
  crypto::AccountIdentityRow row = account.identity_row;
  row.device_secrets = std::move(*secrets);
  row.own_device = std::move(*own);
  row.directory_url = std::move(*url);
  row.device_id = crypto::device_id(account.device_keys);
  row.registered = account.registered;
  auto written = with_account_store(account, [&](store::Store& s) {
    return write_own_device_row(s, row, IdentityWrite::Replace);
  });
  if (!written) return std::unexpected(written.error());
  // Updated only after the write succeeded. Doing it earlier would leave the account in memory
  // ahead of the store whenever the write failed.
  account.identity_row = std::move(row);
  return {};
}

}  // namespace vantrel::api
