/*
 * Looks after the account's own device list: fetches it from the directory, adopts a newer
 * verified version, prepares a list without one device, and publishes lists and prekeys. The
 * directory calls go through a layer built from the account, with a store job that works on the
 * account's store. The version of the list held in the account only rises here. Removing a device
 * takes separate steps, since remove_device_entry only returns a new list and publish_account_list
 * only sends it.
 */
#include "vantrel/api/devices/device_list.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/api/account/views.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/mail/enroll/device_lists.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
namespace log = rt::log;

constexpr const char* kLogTarget = "vantrel::api::devices";

std::unexpected<ErrorKind> fail(ErrorKind kind) { return std::unexpected(kind); }

std::uint64_t now_secs() { return proto::system_clock_new()->now_unix_secs(); }

// Saves the identity row from the held account; clears the unsaved mark only once it is written.
KindResult<void> save_own_record(Account& account) {
  auto saved = store_own_device_record(account);
  // The mark is set on failure as well as cleared on success, so directory_device_list can retry
  // the save later.
  account.own_record_unsaved = !saved.has_value();
  return saved;
}

}  // namespace

void notify_account_event(const AccountEventSender& events, std::string_view name,
                          std::string payload) {
  // No receiver is no failure: the event is dropped.
  [[maybe_unused]] auto sent = events.send(AccountEvent{std::string(name), std::move(payload)});
}

std::string fmt_device_kind(proto::DeviceKind kind) {
  switch (kind) {
    case proto::DeviceKind::Desktop:
      return "Desktop";
    case proto::DeviceKind::Phone:
      return "Phone";
    case proto::DeviceKind::Tablet:
      return "Tablet";
    case proto::DeviceKind::Node:
      return "Node";
    case proto::DeviceKind::Archive:
      return "Archive";
    case proto::DeviceKind::Gateway:
      return "Gateway";
  }
  return "Other(" + std::to_string(proto::device_kind_wire(kind)) + ")";
}

bool list_names_device(const proto::DeviceList& list, const proto::DeviceId& id) noexcept {
  return std::any_of(list.devices.begin(), list.devices.end(),
                     [&](const proto::DeviceListEntry& e) { return e.device_id == id; });
}

bool own_device_listed(const Account& account) noexcept {
  return list_names_device(account.own_device.device_list, crypto::device_id(account.device_keys));
}

const proto::DeviceList& account_device_list(const Account& account) noexcept {
  return account.own_device.device_list;
}

std::shared_ptr<net::AccountDirectory> account_store_directory(Account& account) {
  // A copy of the account's layer, so the store job added below does not end up in the shared one.
  auto layer = account.directory_layer
                   ? std::make_shared<net::AccountDirectory>(*account.directory_layer)
                   : std::make_shared<net::AccountDirectory>();
  if (!layer->client) {
    // Without a client the callers answer InvalidSettings. A new client is also kept in the
    // account's layer, if it has one, so later calls reuse it.
    if (auto client = net::directory_client_with(account.server, proto::system_clock_new())) {
      layer->client = std::make_shared<net::DirectoryClientSlot>(std::move(*client));
      if (account.directory_layer) account.directory_layer->client = layer->client;
    }
  }
  if (!layer->store_job && layer->store == nullptr) {
    Account* held = &account;
    // The closure holds a plain pointer, so the account must outlive the layer and any step still
    // running. The step goes to a blocking thread to keep store work off the coroutine.
    layer->store_job = [held](net::StoreStep step) -> rt::awaitable<KindResult<void>> {
      auto job = [held, step = std::move(step)]() -> KindResult<void> {
        return with_account_store(*held, step);
      };
      co_return co_await rt::spawn_blocking(std::move(job));
    };
  }
  return layer;
}

KindResult<void> adopt_device_list(Account& account, const proto::DeviceList& list) {
  const proto::DeviceList& held = account.own_device.device_list;
  // An equal or older version counts as success and changes nothing: with version 5 held, 4 and 5
  // are skipped and 6 goes on to verification.
  if (held.version >= list.version) return {};
  if (!account.identity_key) return fail(ErrorKind::Internal);
  auto verified = crypto::verify_device_list(list, account.identity_key->public_key(),
                                             own_user_fp_digest(account), held.version);
  if (!verified) return fail(ErrorKind::VerificationFailed);
  // held refers to this field, so after the assignment it names the new list. If the save fails
  // the new list still stays in memory, and the unsaved mark has to remember it, because the
  // version check would skip the same list next time.
  account.own_device.device_list = list;
  auto saved = save_own_record(account);
  if (!saved) {
    VANTREL_EVENT(log::Level::Warn, kLogTarget, "device_list_save_failed",
                  log::code(saved.error()));
  }
  return saved;
}

rt::awaitable<KindResult<proto::DeviceList>> directory_device_list(Account& account) {
  using Result = KindResult<proto::DeviceList>;
  if (!account.identity_key) co_return Result(fail(ErrorKind::Internal));
  auto layer = account_store_directory(account);
  if (!layer->client) co_return Result(fail(ErrorKind::InvalidSettings));
  auto lookup_task = net::account_lookup_user(layer, own_user_fingerprint(account));
  auto lookup = co_await std::move(lookup_task);
  if (!lookup) co_return Result(fail(lookup.error()));
  // The pin is saved before the answer is used; if that fails, the fetched list is not adopted.
  auto pin_task = net::save_kt_pin(layer);
  if (auto pinned = co_await std::move(pin_task); !pinned) co_return Result(fail(pinned.error()));

  // The directory must answer with this account's own identity key; the four-iterator equal also
  // rejects a different length.
  const auto own_key = crypto::identity_public_key_bytes(*account.identity_key);
  const auto& answered = lookup->answer.identity_key.bytes;
  if (!std::equal(own_key.begin(), own_key.end(), answered.begin(), answered.end())) {
    co_return Result(fail(ErrorKind::VerificationFailed));
  }
  if (auto adopted = adopt_device_list(account, lookup->answer.device_list); !adopted) {
    co_return Result(fail(adopted.error()));
  }
  // A list adopted earlier whose save failed is saved now.
  if (account.own_record_unsaved) {
    if (auto saved = save_own_record(account); !saved) co_return Result(fail(saved.error()));
  }
  // Checked after adoption because it reads the held list. A device that was removed thus keeps
  // the list that says so, and still gets DeviceRemoved.
  if (!own_device_listed(account)) co_return Result(fail(ErrorKind::DeviceRemoved));
  // This is the list the directory answered, which may be older than the held one: with 7 held and
  // 6 answered, this returns 6 and device_list_fetch returns 7.
  co_return Result(std::move(lookup->answer.device_list));
}

rt::awaitable<KindResult<proto::DeviceList>> device_list_fetch(Account& account) {
  auto task = directory_device_list(account);
  auto fetched = co_await std::move(task);
  if (!fetched) co_return KindResult<proto::DeviceList>(fail(fetched.error()));
  co_return KindResult<proto::DeviceList>(account.own_device.device_list);
}

KindResult<proto::DeviceList> remove_device_entry(const Account& account,
                                                  const proto::DeviceList& list,
                                                  const proto::DeviceId& device_id,
                                                  std::uint64_t now) {
  const proto::DeviceId own = crypto::device_id(account.device_keys);
  // The order decides the error: the device's own id gives InvalidSettings, an unknown id
  // NotFound, and a list that lacks this device DeviceRemoved.
  if (device_id == own) return fail(ErrorKind::InvalidSettings);
  if (!list_names_device(list, device_id)) return fail(ErrorKind::NotFound);
  if (!list_names_device(list, own)) return fail(ErrorKind::DeviceRemoved);
  if (!account.identity_key) return fail(ErrorKind::Internal);
  auto next = mail::remove_device_entry(*account.identity_key, account.user_address.handle, list,
                                        device_id, now);
  if (!next) return fail(net::enroll_error_kind(next.error().code));
  return std::move(*next);
}

rt::awaitable<KindResult<void>> publish_account_list(Account& account, proto::DeviceList list) {
  auto layer = account_store_directory(account);
  if (!layer->client) co_return KindResult<void>(fail(ErrorKind::InvalidSettings));
  const net::SigningIdentity signer{account.device_keys.identity,
                                    crypto::device_id(account.device_keys)};
  auto task = net::publish_device_list(layer->client->get(), std::move(list), signer);
  auto put = co_await std::move(task);
  if (!put) co_return KindResult<void>(fail(net::directory_error_kind(put.error())));
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<void>> upload_device_prekeys(Account& account) {
  // Once registered, a repeat call does nothing. Until then a failure at any step leaves the mark
  // unset, so the next call publishes the list and the keys again.
  if (account.registered) co_return KindResult<void>{};
  auto layer = account_store_directory(account);
  if (!layer->client) co_return KindResult<void>(fail(ErrorKind::InvalidSettings));
  const net::SigningIdentity signer{account.device_keys.identity,
                                    crypto::device_id(account.device_keys)};
  auto list_task =
      net::publish_device_list(layer->client->get(), account.own_device.device_list, signer);
  if (auto put = co_await std::move(list_task); !put) {
    co_return KindResult<void>(fail(net::directory_error_kind(put.error())));
  }
  auto bundle = build_prekey_bundle(account, now_secs());
  if (!bundle) co_return KindResult<void>(fail(ErrorKind::CryptoFailed));
  auto keys_task = net::upload_prekeys(layer->client->get(), std::move(*bundle), signer);
  if (auto put = co_await std::move(keys_task); !put) {
    co_return KindResult<void>(fail(net::directory_error_kind(put.error())));
  }
  // Set before the save because the row is written from the account, and taken back if the save
  // fails. The event follows only after the row is stored.
  account.registered = true;
  if (auto saved = save_own_record(account); !saved) {
    account.registered = false;
    co_return KindResult<void>(fail(saved.error()));
  }
  notify_account_event(account.events, kRegisteredEvent);
  co_return KindResult<void>{};
}

}  // namespace vantrel::api
