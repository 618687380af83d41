#pragma once
// The replies of copying the recovery phrase and of starting a restore.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "vantrel/ipc/json/describe.hpp"

namespace vantrel::ipc {

struct RecoveryCopyView {
  std::uint64_t clear_after_secs = 0;  // the clipboard is cleared after this many seconds
  bool history_excluded = false;       // the copy was kept out of the clipboard history
  friend bool operator==(const RecoveryCopyView&, const RecoveryCopyView&) = default;
};

struct RestoreBeginView {
  std::string user_id;  // of the account being restored
  friend bool operator==(const RestoreBeginView&, const RestoreBeginView&) = default;
};

template <>
struct Json<RecoveryCopyView> : Record<RecoveryCopyView> {
  using R = RecoveryCopyView;
  static constexpr std::string_view name = "RecoveryCopyView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("clearAfterSecs", &R::clear_after_secs),
        member("historyExcluded", &R::history_excluded),
    };
    return m;
  }
};

template <>
struct Json<RestoreBeginView> : Record<RestoreBeginView> {
  static constexpr std::string_view name = "RestoreBeginView";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("userId", &RestoreBeginView::user_id)};
    return m;
  }
};

}  // namespace vantrel::ipc
