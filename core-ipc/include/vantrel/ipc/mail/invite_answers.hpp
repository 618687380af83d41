#pragma once
// The answers given to calendar invitations as the interface reads them: {"answers": {...}}, one
// member per invitation in ascending key order, each a two-element array [answer, time].

#include <array>
#include <span>
#include <string_view>
#include <tuple>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/account/own_state.hpp"

namespace vantrel::ipc {

template <>
struct Json<proto::InviteAnswer> : Enum<proto::InviteAnswer> {
  static constexpr std::string_view name = "Answer";
  static constexpr std::array<std::string_view, 3> table = {"accepted", "tentative", "declined"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<proto::InviteAnswerEntry> : Record<proto::InviteAnswerEntry> {
  static constexpr std::string_view name = "InviteAnswerEntry";
  static constexpr bool as_array = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("answer", &proto::InviteAnswerEntry::answer),
        member("answeredAt", &proto::InviteAnswerEntry::answered_at),
    };
    return m;
  }
};

template <>
struct Json<proto::InviteAnswers> : Record<proto::InviteAnswers> {
  static constexpr std::string_view name = "InviteAnswers";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("answers", &proto::InviteAnswers::entries)};
    return m;
  }
};

}  // namespace vantrel::ipc
