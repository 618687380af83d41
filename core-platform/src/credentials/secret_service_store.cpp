// The credential store on the freedesktop Secret Service (gnome-keyring, KWallet, KeePassXC),
// reached through libsecret on the session bus.
//
// Every call runs under a deadline: a bus or service that does not answer within it cancels the
// call, which then reads as "locked or unavailable". Nothing here asks the service to unlock: a
// search never carries the unlock flag, and a locked item or collection is refused before a
// call that could raise a prompt.

#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/call_deadline.hpp"
#include "vantrel/platform/credentials/credential_store.hpp"

namespace vantrel::platform {
namespace {

constexpr std::chrono::milliseconds kCallDeadline{5000};

const SecretSchema kSchema = {"org.vantrel.Credential",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

bool unreachable_dbus_error(int code) {
  switch (code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_ACCESS_DENIED:
    case G_DBUS_ERROR_AUTH_FAILED:
    case G_DBUS_ERROR_NO_NETWORK:
    case G_DBUS_ERROR_ADDRESS_IN_USE:
    case G_DBUS_ERROR_BAD_ADDRESS:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      return true;
    default:
      return false;
  }
}

bool unreachable_io_error(int code) {
  switch (code) {
    case G_IO_ERROR_CANCELLED:
    case G_IO_ERROR_TIMED_OUT:
    case G_IO_ERROR_CLOSED:
    case G_IO_ERROR_NOT_CONNECTED:
    case G_IO_ERROR_CONNECTION_REFUSED:
    case G_IO_ERROR_CONNECTION_CLOSED:
    case G_IO_ERROR_NOT_FOUND:
    case G_IO_ERROR_PERMISSION_DENIED:
      return true;
    default:
      return false;
  }
}

PlatformKeyError map_error(const GError* error) {
  if (error == nullptr) return PlatformKeyError::store("credential store");
  if (error->domain == SECRET_ERROR &&
      (error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT)) {
    return PlatformKeyError::unavailable(kCredentialStoreUnavailable);
  }
  if (error->domain == G_DBUS_ERROR) {
    if (error->code == G_DBUS_ERROR_INVALID_ARGS)
      return PlatformKeyError::malformed("credential entry");
    if (unreachable_dbus_error(error->code))
      return PlatformKeyError::unavailable(kCredentialStoreUnavailable);
  }
  if (error->domain == G_IO_ERROR && unreachable_io_error(error->code)) {
    return PlatformKeyError::unavailable(kCredentialStoreUnavailable);
  }
  return PlatformKeyError::store("credential store");
}

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(SecretService* service, std::string_view name)
      : service_(service), name_(name) {}
  ~SecretServiceStore() override { g_object_unref(service_); }
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  PlatformResult<std::optional<crypto::SecretBytes>> get(std::string_view name) override {
    if (auto ok = check_entry_name(name); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(mutex_);
    auto items = search(name, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS));
    if (!items) return std::unexpected(items.error());
    if (items->list != nullptr) {
      auto* item = static_cast<SecretItem*>(items->list->data);
      if (secret_item_get_locked(item))
        return platform_fail(PlatformKeyError::unavailable(kCredentialStoreUnavailable));
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) return platform_fail(PlatformKeyError::store("credential store"));
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      crypto::SecretBytes secret(reinterpret_cast<const std::uint8_t*>(bytes),
                                 reinterpret_cast<const std::uint8_t*>(bytes) + length);
      secret_value_unref(value);
      return std::optional<crypto::SecretBytes>(std::move(secret));
    }
    return std::optional<crypto::SecretBytes>{};
  }

  PlatformResult<void> set(std::string_view name, std::span<const std::uint8_t> secret) override {
    if (auto ok = check_entry_name(name); !ok) return ok;
    if (secret.size() > kMaxSecretLength)
      return platform_fail(PlatformKeyError::malformed("secret too long"));
    std::lock_guard lock(mutex_);
    CallDeadline deadline(kCallDeadline);
    GErrorGuard err;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &err.error);
    if (collection == nullptr) {
      // No error and no collection: the service has no default collection.
      if (err.error == nullptr)
        return platform_fail(PlatformKeyError::unavailable(kCredentialStoreUnavailable));
      return platform_fail(map_error(err.error));
    }
    if (secret_collection_get_locked(collection)) {
      g_object_unref(collection);
      return platform_fail(PlatformKeyError::unavailable(kCredentialStoreUnavailable));
    }
    GHashTable* attributes = attributes_for(name);
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                         static_cast<gssize>(secret.size()), "application/octet-stream");
    const std::string label = name_ + "." + std::string(name);
    SecretItem* item =
        secret_item_create_sync(collection, &kSchema, attributes, label.c_str(), value,
                                SECRET_ITEM_CREATE_REPLACE, deadline.get(), &err.error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(collection);
    if (item == nullptr) return platform_fail(map_error(err.error));
    g_object_unref(item);
    return {};
  }

  PlatformResult<void> remove(std::string_view name) override {
    if (auto ok = check_entry_name(name); !ok) return ok;
    std::lock_guard lock(mutex_);
    auto items = search(name, SECRET_SEARCH_ALL);
    if (!items) return std::unexpected(items.error());
    for (GList* l = items->list; l != nullptr; l = l->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) {
        return platform_fail(PlatformKeyError::unavailable(kCredentialStoreUnavailable));
      }
    }
    for (GList* l = items->list; l != nullptr; l = l->next) {
      CallDeadline deadline(kCallDeadline);
      GErrorGuard err;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), deadline.get(), &err.error)) {
        // An item gone meanwhile is as good as deleted.
        if (err.error != nullptr && err.error->domain == SECRET_ERROR &&
            err.error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
          continue;
        }
        if (err.error != nullptr && err.error->domain == G_DBUS_ERROR &&
            err.error->code == G_DBUS_ERROR_UNKNOWN_OBJECT) {
          continue;
        }
        return platform_fail(map_error(err.error));
      }
    }
    return {};
  }

 private:
  struct ItemList {
    GList* list = nullptr;
    ItemList() = default;
    explicit ItemList(GList* l) : list(l) {}
    ItemList(ItemList&& o) noexcept : list(o.list) { o.list = nullptr; }
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ItemList& operator=(ItemList&&) = delete;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
  };

  GHashTable* attributes_for(std::string_view name) const {
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("service"), g_strndup(name_.data(), name_.size()));
    g_hash_table_insert(attributes, g_strdup("entry"), g_strndup(name.data(), name.size()));
    return attributes;
  }

  PlatformResult<ItemList> search(std::string_view name, SecretSearchFlags flags) {
    CallDeadline deadline(kCallDeadline);
    GErrorGuard err;
    GHashTable* attributes = attributes_for(name);
    GList* list = secret_service_search_sync(service_, &kSchema, attributes, flags, deadline.get(),
                                             &err.error);
    g_hash_table_unref(attributes);
    if (err.error != nullptr) {
      g_list_free_full(list, g_object_unref);
      return platform_fail(map_error(err.error));
    }
    return ItemList(list);
  }

  SecretService* service_;
  std::string name_;
  std::mutex mutex_;
};

}  // namespace

PlatformResult<std::shared_ptr<CredentialStore>> open_secret_service_store(
    std::string_view service) {
  // Without a named session bus GDBus would try to launch one: refuse at once instead.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    return platform_fail(PlatformKeyError::unavailable(kCredentialStoreUnavailable));
  }
  CallDeadline deadline(kCallDeadline);
  GErrorGuard err;
  SecretService* handle = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, deadline.get(), &err.error);
  if (handle == nullptr) return platform_fail(map_error(err.error));
  return std::shared_ptr<CredentialStore>(std::make_shared<SecretServiceStore>(handle, service));
}

}  // namespace vantrel::platform
