#pragma once
// What the unlocked account shows of itself (the settings screens' account and device views) and
// the records it signs with its identity: pre-key bundles, organisation admin requests,
// introductions and organisation address binding requests; and the identity row written again
// with the current device secrets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/identity/org_binding.hpp"
#include "vantrel/proto/org/org_admin.hpp"

namespace vantrel::api {

inline constexpr std::size_t kBindingRequestMaxLen = 12'288;

// user_id, device id (32 hex digits), "passphrase" or "hardware", registered, server.
ipc::AccountInfoView account_summary(const Account& account);
// One view per entry of `list`, in order; `this_device` for `own`. Attestation bytes that do not
// read show the kind "unreadable" (no error).
std::vector<ipc::DeviceView> device_views(const proto::DeviceList& list,
                                          const proto::DeviceId& own);
std::vector<ipc::DeviceView> account_devices(const Account& account);
ipc::AccountView account_overview(const Account& account);

struct DeviceViewLabel {
  proto::DeviceId device_id{};
  std::string kind;      // "desktop", ..., "other(n)"
  std::string platform;  // "windows", ..., "other(n)"
  friend bool operator==(const DeviceViewLabel&, const DeviceViewLabel&) = default;
};
std::vector<DeviceViewLabel> device_view_labels(const proto::DeviceList& list);
std::string kind_view_text(proto::DeviceKind kind);
std::string platform_view_text(proto::Platform platform);

// This device's id and the account's signing identity (for signed directory and family
// requests). internal for an account without its identity.
struct DeviceIdentity {
  proto::DeviceId device_id{};
  const crypto::IdentityKey* identity = nullptr;
};
KindResult<DeviceIdentity> device_identity(const Account& account);
proto::Digest32 own_user_fp_digest(const Account& account);
proto::UserAddress own_user_fingerprint(const Account& account);

// The device's current pre-keys signed for the account at `now`; crypto_failed.
KindResult<proto::PreKeyBundle> build_prekey_bundle(const Account& account, std::uint64_t now);
// crypto_failed when the request cannot be signed.
KindResult<proto::OrgAdminRequest> admin_request_signature(const Account& account,
                                                           const proto::OrgId& org_id,
                                                           const proto::HybridPublicKey& admin_key,
                                                           const proto::ChipPublicKey& seal_key,
                                                           std::uint64_t issued_at);
// invalid_introduction when it cannot be signed.
KindResult<proto::Introduction> sign_introduction(const Account& account,
                                                  const proto::UserAddress& target,
                                                  const proto::Digest32& target_fp_digest,
                                                  const proto::UserAddress& requester,
                                                  std::uint64_t expires_at, std::uint64_t now);

// What a binding request is made of besides the binding: the service key in its wire form and
// the account's signed device list.
struct BindingContext {
  proto::Bytes service_key;  // 1,984 bytes
  proto::DeviceList device_list;
};
struct BindingRequest {
  proto::Bytes binding;          // the encoded binding, at most 12,288 bytes
  proto::Digest32 key_digest{};  // of the binding's key
  proto::Bytes service_key;
  proto::DeviceList device_list;
};
KindResult<BindingRequest> binding_request_parts(const BindingContext& context,
                                                 const proto::OrgBinding& binding);
// The same from a binding already encoded and its key's 1,984 bytes; internal for a binding over
// 12,288 bytes or a service key of another length.
KindResult<BindingRequest> binding_request_from_encoded(const BindingContext& context,
                                                        proto::Bytes encoded,
                                                        proto::ByteView binding_key);

// The identity row written again from the account as it is held (the current device secrets,
// device list and registered flag), under the store's mutex when the store is shared.
// crypto_failed, internal or the write's kind.
KindResult<void> store_own_device_record(Account& account);

}  // namespace vantrel::api
