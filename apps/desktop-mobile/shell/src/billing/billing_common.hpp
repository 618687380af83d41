#pragma once
// What the plan and family commands share: their error replies, the plan texts they read and
// the opening of a checkout's payment window.

#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vantrel/api/account/plan_billing.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell::billing {

template <class T>
using UiResult = std::expected<T, ipc::UiError>;

template <class T>
UiResult<T> ui_fail(proto::ErrorKind kind) {
  return UiResult<T>(std::unexpect, ipc::UiError::from_kind(kind));
}

// One outcome event per command, named after it at `target`: info on success, warn with the
// failure's code. The result is handed back as it came.
template <class T>
UiResult<T> logged(std::string_view target, std::string_view command, UiResult<T> result) {
  const rt::log::Callsite site{result ? rt::log::Level::Info : rt::log::Level::Warn, target,
                               command, __FILE__, __LINE__};
  if (site.enabled()) {
    if (result) {
      rt::log::emit(site, {});
    } else {
      rt::log::emit(site, {rt::log::Field("code", result.error().code)});
    }
  }
  return result;
}

// A core operation's result as the command answers it.
template <class T>
UiResult<T> answer(api::KindResult<T> result) {
  if (!result) return ui_fail<T>(result.error());
  if constexpr (std::is_void_v<T>) {
    return UiResult<T>();
  } else {
    return UiResult<T>(std::move(*result));
  }
}

// "monthly" or "yearly"; "personal" ... "sovereign" by the tier texts.
using api::interval_from_text;
using api::tier_from_text;

// The payment window of `kind` through the program's opener; without one (no window host) the
// session is answered with no window opened.
UiResult<ipc::CheckoutOpened> open_checkout(const PlanLock& plan, std::string_view kind,
                                            const proto::CheckoutSession& session);

}  // namespace vantrel::shell::billing
