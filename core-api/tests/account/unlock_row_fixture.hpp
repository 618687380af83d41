#pragma once
// What the unlock-settings tests read back: the stored unlock-settings row, and texts as bytes.

#include <optional>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api::unlock_row_fixture {

inline proto::ByteView text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The row's bytes; none when it is absent or cannot be read.
inline std::optional<proto::Bytes> stored_unlock_row(Account& account) {
  auto r =
      with_account_store(account, [](store::Store& s) -> KindResult<std::optional<proto::Bytes>> {
        auto row = store::store_get_row(s, kSettingsTable, kUnlockSettingsRow);
        if (!row) return std::unexpected(proto::ErrorKind::StorageFailed);
        if (!row->has_value()) return std::optional<proto::Bytes>();
        return std::optional<proto::Bytes>(
            proto::Bytes((*row)->payload.begin(), (*row)->payload.end()));
      });
  return r ? *r : std::nullopt;
}

}  // namespace vantrel::api::unlock_row_fixture
