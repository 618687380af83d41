#pragma once
// Adding a device to the account by its pairing code: the account's checks around the enrolment
// exchange (vantrel/mail/enroll/enrolment.hpp), the adoption of the new list once the new device
// confirmed, and the account's answer: the new device as the device views show it.

#include <functional>
#include <optional>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/mail/enroll/enrolment.hpp"
#include "vantrel/proto/device/peer_endpoint.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

// Bytes of the application-state export an enrolment carries at most.
inline constexpr std::size_t kEnrolAppStateMax = 8'192;

// The account's entries that count against the policy's device limit (every kind but Archive).
std::size_t counted_devices(const proto::DeviceList& list) noexcept;

// In order: the policy's device limit (policy_restricted), the code read at now
// (invalid_pairing_code), `device_list_fetch`, the fetched list verified again with this device
// listed at no version below the held one (verification_failed, device_removed), then the
// exchange (its code through `enroll_error_kind`). On success the new list is adopted (a failed
// save of the identity row is logged "device_list_not_saved" and the enrolment still answers the
// device: it has confirmed), the devices-changed event is sent and the new device's view
// answered. When the new device declined after publishing a list that names it, that list is
// published again without it before the answer. The package carries the account's
// application-state export (`app_state_export`, read after the list checks; over 8,192 bytes:
// pairing_failed, nothing dialled; a store that cannot give it is logged "app_state_not_exported"
// and the package goes without).
rt::awaitable<KindResult<ipc::DeviceView>> enrol_device(Account& account,
                                                        const proto::PolicyDocument& policy,
                                                        mail::EnrollTransport transport,
                                                        proto::PeerEndpoint addresses,
                                                        std::string_view code_text);

// Called with the name of each step of adding or joining a device that a crash test stops at:
// "enrol_confirmed" (the new device confirmed, its list not yet adopted here) and
// "join_received" (the joining device holds the account's package and has not confirmed). The
// account's deletion calls it too, with `kDeleteAcceptedStep` (the directory accepted the
// deletion, nothing local is erased yet). None is set in the program; a test host sets one that
// stops the process there.
inline constexpr std::string_view kDeleteAcceptedStep = "delete_accepted";
using DeviceStepHook = std::function<void(std::string_view step)>;
void set_device_step_hook(DeviceStepHook hook);
void device_step_reached(std::string_view step);

}  // namespace vantrel::api
