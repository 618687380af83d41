#pragma once
// The account's signed device list as this device holds it: refreshed from the directory's
// verified own lookup, adopted only when newer and verified, shrunk for a removal, and published
// with this device's pre-keys once an account is installed here. Every answer is an error kind of
// the catalogue.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

// The names of the account events these operations send.
inline constexpr std::string_view kRegisteredEvent = "registered";
inline constexpr std::string_view kDevicesChangedEvent = "devices_changed";

// Sends the event; never waits, and an event nobody receives is dropped.
void notify_account_event(const AccountEventSender& events, std::string_view name,
                          std::string payload = {});

// "Desktop", "Phone", "Tablet", "Node", "Archive", "Gateway", or "Other(n)".
std::string fmt_device_kind(proto::DeviceKind kind);

// Whether `id` is one of the list's entries.
bool list_names_device(const proto::DeviceList& list, const proto::DeviceId& id) noexcept;
// Whether this device's id is one of the held list's entries.
bool own_device_listed(const Account& account) noexcept;
// The held list.
const proto::DeviceList& account_device_list(const Account& account) noexcept;

// The account's directory layer for one call: its client (made from the account's server when it
// has none), with the key-transparency pin written to the account's store on the blocking pool.
// `account` must outlive the layer's use.
std::shared_ptr<net::AccountDirectory> account_store_directory(Account& account);

// A list at or below the held version changes nothing (success). A newer one must verify under
// the account's identity key and digest and be newer than the held one (verification_failed);
// it then replaces the held list and the identity row is saved (its kind on failure, the list
// staying replaced; the next `device_list_fetch` saves it again).
KindResult<void> adopt_device_list(Account& account, const proto::DeviceList& list);

// The verified own lookup, its key-transparency pin saved, the answer's identity key equal to
// the account's byte for byte (verification_failed), its list adopted; device_removed when this
// device is no longer listed. Answers a copy of the held list.
rt::awaitable<KindResult<proto::DeviceList>> device_list_fetch(Account& account);

// The same steps, answering the directory's list as the lookup gave it (the held list may be
// newer than it).
rt::awaitable<KindResult<proto::DeviceList>> directory_device_list(Account& account);

// The list without `device_id`, signed at `now`: invalid_settings for this device itself,
// not_found for an id not listed, device_removed when this device is not listed; the signing
// step's code through `enroll_error_kind` otherwise.
KindResult<proto::DeviceList> remove_device_entry(const Account& account,
                                                  const proto::DeviceList& list,
                                                  const proto::DeviceId& device_id,
                                                  std::uint64_t now);

// Publishes the held list (PUT "/v1/device-list"), then this device's bundle signed now (PUT
// "/v1/prekeys"), both signed requests of this device; only then the registered flag is set,
// saved and the registered event sent. Nothing is sent for a registered account.
rt::awaitable<KindResult<void>> upload_device_prekeys(Account& account);

// Publishes `list` (PUT "/v1/device-list") through the account's client, signed by this device.
rt::awaitable<KindResult<void>> publish_account_list(Account& account, proto::DeviceList list);

}  // namespace vantrel::api
