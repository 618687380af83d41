#include "vantrel/api/devices/enrol_device.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "vantrel/api/account/billing_restore.hpp"
#include "vantrel/api/account/helpers.hpp"
#include "vantrel/api/account/small_ops.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/devices/device_list.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
namespace log = rt::log;

constexpr const char* kEnrolLogTarget = "vantrel::api::devices::enrol";

std::unexpected<ErrorKind> refuse(ErrorKind kind) { return std::unexpected(kind); }

std::mutex g_step_hook_mutex;
DeviceStepHook& step_hook() {
  static DeviceStepHook hook;
  return hook;
}

std::uint64_t enrol_now() { return proto::system_clock_new()->now_unix_secs(); }

std::optional<std::vector<proto::DeviceKind>> allowed_kinds(const proto::PolicyDocument& policy) {
  if (!policy.security.allowed_device_kinds) return std::nullopt;
  return policy.security.allowed_device_kinds->items();
}

// A device that declined may already have published the list that names it: the directory's
// list is fetched and, when it names the device, published again without it.
rt::awaitable<void> withdraw_declined(Account& account, const proto::DeviceId& declined) {
  auto fetch_task = device_list_fetch(account);
  auto fetched = co_await std::move(fetch_task);
  if (!fetched || !list_names_device(*fetched, declined)) co_return;
  auto without = remove_device_entry(account, *fetched, declined, enrol_now());
  if (!without) {
    VANTREL_EVENT(log::Level::Warn, kEnrolLogTarget, "declined_device_not_withdrawn",
                  log::code(without.error()));
    co_return;
  }
  auto publish_task = publish_account_list(account, *without);
  if (auto published = co_await std::move(publish_task); !published) {
    VANTREL_EVENT(log::Level::Warn, kEnrolLogTarget, "declined_device_not_withdrawn",
                  log::code(published.error()));
    co_return;
  }
  if (auto adopted = adopt_device_list(account, *without); !adopted) {
    VANTREL_EVENT(log::Level::Warn, kEnrolLogTarget, "device_list_not_saved",
                  log::code(adopted.error()));
  }
  VANTREL_EVENT(log::Level::Info, kEnrolLogTarget, "declined_device_withdrawn");
}

// The account's application-state export, read on the blocking pool. A store that cannot give it
// does not stop the enrolment: the new device joins without it (as it would join without the
// records it refuses) and the failure is logged.
rt::awaitable<std::optional<proto::Bytes>> enrol_app_state(Account& account) {
  Account* held = &account;
  auto job = [held]() -> KindResult<std::optional<proto::Bytes>> {
    return with_account_store(*held,
                              [](store::Store& store) -> KindResult<std::optional<proto::Bytes>> {
                                auto exported = app_state_export(store);
                                if (!exported)
                                  return std::unexpected(net::store_error_kind(exported.error()));
                                return std::move(*exported);
                              });
  };
  auto exported = co_await rt::spawn_blocking(std::move(job));
  if (!exported) {
    VANTREL_EVENT(log::Level::Warn, kEnrolLogTarget, "app_state_not_exported",
                  log::code(exported.error()));
    co_return std::nullopt;
  }
  co_return std::move(*exported);
}

}  // namespace

std::size_t counted_devices(const proto::DeviceList& list) noexcept {
  return static_cast<std::size_t>(std::count_if(
      list.devices.begin(), list.devices.end(),
      [](const proto::DeviceListEntry& e) { return e.kind != proto::DeviceKind::Archive; }));
}

rt::awaitable<KindResult<ipc::DeviceView>> enrol_device(Account& account,
                                                        const proto::PolicyDocument& policy,
                                                        mail::EnrollTransport transport,
                                                        proto::PeerEndpoint addresses,
                                                        std::string_view code_text) {
  using Result = KindResult<ipc::DeviceView>;
  if (!account.identity_key) co_return Result(refuse(ErrorKind::Internal));

  // 1. The organisation's device limit; Archive devices do not count.
  if (const auto limit = policy.security.max_devices_per_user;
      limit && counted_devices(account.own_device.device_list) >= *limit) {
    co_return Result(refuse(ErrorKind::PolicyRestricted));
  }
  // 2. The code, refused once its expiry is reached.
  auto code = parse_enrol_text(code_text, enrol_now());
  if (!code) co_return Result(refuse(code.error()));
  // 3. and 4. The directory's list, adopted when newer, checked again before it is used.
  const std::uint64_t held_version = account.own_device.device_list.version;
  auto fetch_task = directory_device_list(account);
  auto fetched = co_await std::move(fetch_task);
  if (!fetched) co_return Result(refuse(fetched.error()));
  if (!crypto::verify_device_list(*fetched, account.identity_key->public_key(),
                                  own_user_fp_digest(account), std::nullopt)) {
    co_return Result(refuse(ErrorKind::VerificationFailed));
  }
  if (!list_names_device(*fetched, crypto::device_id(account.device_keys))) {
    co_return Result(refuse(ErrorKind::DeviceRemoved));
  }
  if (fetched->version < held_version) co_return Result(refuse(ErrorKind::VerificationFailed));
  // 5. The application-state export, bounded.
  auto export_task = enrol_app_state(account);
  std::optional<proto::Bytes> app_state = co_await std::move(export_task);
  if (app_state && app_state->size() > kEnrolAppStateMax) {
    co_return Result(refuse(ErrorKind::PairingFailed));
  }

  const proto::DeviceId new_device = code->device_id;
  crypto::EnrollingAccount enrolling{
      *account.identity_key, account.user_address.handle, *fetched,
      account.device_keys,   std::move(addresses),        account.server,
      std::move(app_state)};
  auto run = mail::enroll_initiate(std::move(enrolling), std::move(*code), allowed_kinds(policy),
                                   enrol_now(), std::move(transport));
  auto enrolled = co_await std::move(run);
  if (!enrolled) {
    const std::uint8_t failure = enrolled.error().code;
    VANTREL_EVENT(log::Level::Warn, kEnrolLogTarget, "enrolment_failed",
                  log::Field("enroll_code", static_cast<std::uint64_t>(failure)));
    if (failure == crypto::EnrollError::kDeclined) co_await withdraw_declined(account, new_device);
    co_return Result(refuse(net::enroll_error_kind(failure)));
  }

  device_step_reached("enrol_confirmed");
  // The new device has confirmed: a failed save must not make the enrolment look failed (a
  // retry would find the device enrolled). The next refresh saves the record again.
  if (auto adopted = adopt_device_list(account, enrolled->device_list); !adopted) {
    if (adopted.error() == ErrorKind::VerificationFailed) co_return Result(refuse(adopted.error()));
    VANTREL_EVENT(log::Level::Warn, kEnrolLogTarget, "device_list_not_saved",
                  log::code(adopted.error()));
  }
  notify_account_event(account.events, kDevicesChangedEvent);
  const std::string id_text = hex_lower(proto::ByteView(new_device.data(), new_device.size()));
  for (auto& view : account_devices(account)) {
    if (view.device_id == id_text) co_return Result(std::move(view));
  }
  co_return Result(refuse(ErrorKind::Internal));
}

void set_device_step_hook(DeviceStepHook hook) {
  std::lock_guard lock(g_step_hook_mutex);
  step_hook() = std::move(hook);
}

void device_step_reached(std::string_view step) {
  DeviceStepHook hook;
  {
    std::lock_guard lock(g_step_hook_mutex);
    hook = step_hook();
  }
  if (hook) hook(step);
}

}  // namespace vantrel::api
