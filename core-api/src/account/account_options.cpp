#include "vantrel/api/account/account_options.hpp"

#include <limits>
#include <system_error>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/keyring.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/mail/enroll/name_checks.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/platform/unlock_slots.hpp"
#include "vantrel/proto/account/theme_file.hpp"

namespace vantrel::api {

using proto::ErrorKind;

namespace {

constexpr std::uint8_t kOptionVersion = 1;
constexpr unsigned kSizeDepthMax = 8;

ErrorKind option_store_kind(const store::StoreError& e) { return net::store_error_kind(e); }

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

KindResult<std::optional<crypto::Key32>> backup_seed_read(store::Store& store) {
  auto row = store::store_get_row(store, kBackupSeedTable, kBackupSeedRow);
  if (!row) return std::unexpected(option_store_kind(row.error()));
  if (!row->has_value()) return std::optional<crypto::Key32>();
  const auto& payload = (*row)->payload;
  auto seed = crypto::Key32::from_bytes(payload);
  if (!seed) return std::unexpected(ErrorKind::StorageFailed);
  return std::optional<crypto::Key32>(std::move(*seed));
}

KindResult<bool> backup_seed_present(store::Store& store) {
  auto seed = backup_seed_read(store);
  if (!seed) return std::unexpected(seed.error());
  return seed->has_value();
}

KindResult<void> backup_seed_delete(store::Store& store) {
  return remove_row_or_item(store, kBackupSeedTable, kBackupSeedRow);
}

KindResult<void> backup_seed_set(store::Store& store, const crypto::Key32& seed) {
  if (auto d = backup_seed_delete(store); !d) return d;
  if (auto w = backup_seed_insert(store, seed.view()); !w) {
    return std::unexpected(option_store_kind(w.error()));
  }
  return {};
}

KindResult<void> app_settings_save(store::Store& store, const proto::AppSettings& settings) {
  if (auto fits = proto::app_settings_fits(settings); !fits) return fits;
  crypto::SecretBytes encoded;
  {
    proto::Bytes out;
    if (!proto::encode_app_settings(settings, out)) {
      crypto::wipe(out);
      return std::unexpected(ErrorKind::Internal);
    }
    encoded.assign(out.begin(), out.end());
    crypto::wipe(out);
  }
  auto existing = store::store_get_row(store, kAppSettingsTable, kAppSettingsRow);
  if (!existing) return std::unexpected(option_store_kind(existing.error()));
  auto put = app_settings_put(store, encoded, existing->has_value());
  if (!put) return std::unexpected(option_store_kind(put.error()));
  return {};
}

KindResult<void> validate_app_settings(const proto::AppSettings& settings,
                                       const proto::ThemeCheck& theme_check) {
  if (!proto::valid_app_settings(settings, theme_check)) {
    return std::unexpected(ErrorKind::InvalidSettings);
  }
  return proto::app_settings_fits(settings);
}

bool kept_theme(const proto::Theme&) noexcept { return true; }

KindResult<std::optional<proto::AppSettings>> load_app_settings(
    store::Store& store, const proto::ThemeCheck& theme_check) {
  auto row = store::store_get_row(store, kAppSettingsTable, kAppSettingsRow);
  if (!row) return std::unexpected(option_store_kind(row.error()));
  if (!row->has_value()) return std::optional<proto::AppSettings>();
  // The payload is secret bytes: wiped when the row goes out of scope, decoded or not.
  auto decoded = proto::decode_app_settings((*row)->payload, theme_check);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<proto::AppSettings>(std::move(*decoded));
}

KindResult<proto::AppSettings> app_settings_load(store::Store& store,
                                                 const proto::ThemeCheck& theme_check) {
  auto loaded = load_app_settings(store, theme_check);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->has_value()) return proto::default_app_settings();
  return std::move(**loaded);
}

KindResult<bool> confirm_flag_read(store::Store& store) {
  auto row = store::store_get_row(store, kSettingsTable, kAccountOptionRow);
  if (!row) return std::unexpected(option_store_kind(row.error()));
  if (!row->has_value()) return false;
  const auto& p = (*row)->payload;
  if (p.size() < 2 || p[0] != kOptionVersion || p[1] > 1) {
    return std::unexpected(ErrorKind::StorageFailed);
  }
  return p[1] == 1;
}

KindResult<bool> confirm_flag_read(Account& account) {
  return with_account_store(account, [](store::Store& s) { return confirm_flag_read(s); });
}

KindResult<bool> has_authenticator_slot(const std::filesystem::path& dir) {
  auto file = read_account_key_file(dir);
  if (!file) return std::unexpected(file.error());
  const auto* unlock = std::get_if<platform::UnlockFile>(&*file);
  if (unlock == nullptr) return false;
  for (const auto& slot : unlock->slots) {
    if (!std::holds_alternative<platform::PasswordSlot>(slot.kind)) return true;
  }
  return false;
}

KindResult<void> settings_flag_put(Account& account, bool flag) {
  if (flag) {
    auto any = has_authenticator_slot(account.directory);
    if (!any) return std::unexpected(any.error());
    if (!*any) return std::unexpected(ErrorKind::AuthenticatorUnavailable);
  }
  const std::uint8_t bytes[2] = {kOptionVersion, static_cast<std::uint8_t>(flag ? 1 : 0)};
  return with_account_store(account, [&](store::Store& store) -> KindResult<void> {
    auto existing = store::store_get_row(store, kSettingsTable, kAccountOptionRow);
    if (!existing) return std::unexpected(option_store_kind(existing.error()));
    auto put = option_put(store, proto::ByteView(bytes, 2), existing->has_value());
    if (!put) return std::unexpected(option_store_kind(put.error()));
    return {};
  });
}

KindResult<void> unlock_file_save(Account& account, const platform::UnlockFile& old_file,
                                  const platform::UnlockFile& new_file, crypto::Key32 key) {
  return commit_unlock_file(account, old_file, new_file, key);
}

KindResult<void> authenticator_rename_slot(Account& account, std::string_view id_text,
                                           std::string_view name) {
  auto id = mail::parse_hex_u64(id_text);
  if (!id) return std::unexpected(id.error());
  auto cleaned = mail::clean_name(name);
  if (!cleaned) return std::unexpected(cleaned.error());
  auto file = read_account_key_file(account.directory);
  if (!file) return std::unexpected(file.error());
  const auto* keyring = std::get_if<platform::UnlockFile>(&*file);
  if (keyring == nullptr || platform::find_slot_by_id(*keyring, *id) == nullptr) {
    return std::unexpected(ErrorKind::NotFound);
  }
  if (!account.slot_set_key) return std::unexpected(ErrorKind::ConfirmationRequired);
  auto sealed =
      platform::rename_unlock_slot(*keyring, *account.slot_set_key, *id, std::move(*cleaned));
  if (!sealed) return std::unexpected(platform_error_kind(sealed.error()));
  return unlock_file_save(account, *keyring, sealed->file, std::move(sealed->seal_key));
}

std::uint64_t data_dir_size(const std::filesystem::path& path, unsigned depth) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (const auto& entry : it) {
    std::error_code e2;
    const auto status = entry.symlink_status(e2);
    if (e2 || std::filesystem::is_symlink(status)) continue;
    if (std::filesystem::is_regular_file(status)) {
      const auto size = entry.file_size(e2);
      if (!e2) total = add_saturating(total, size);
    } else if (std::filesystem::is_directory(status) && depth < kSizeDepthMax) {
      total = add_saturating(total, data_dir_size(entry.path(), depth + 1));
    }
  }
  return total;
}

}  // namespace vantrel::api
