/*
 * Carries signature data between the session and the editor. One edited signature travels as a
 * SignatureSave, while SignaturesView gathers the list, images, defaults, placement, work details
 * and organisation part into one value. The Json specialisations below give these their keys, and
 * also cover two proto types, Placement and SignatureDefaults. SignaturesView is the one record
 * described here that does not set refuse_unknown.
 */
#pragma once
// The user's signatures as the interface reads and writes them: the whole setup after each
// signature command (built by the session's setup view), the defaults per identity, the saved
// signature, the placement in replies and the organisation's signature.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vantrel/ipc/compose/drafts.hpp"
#include "vantrel/ipc/compose/org_signature.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/proto/account/profile_record.hpp"
#include "vantrel/proto/account/signature_set.hpp"

namespace vantrel::ipc {

// The default signatures of one identity; none for no signature.
struct DefaultsView {
  std::string identity;
  // The three choices are separate, so an identity can have a signature for new messages and none
  // for replies or forwards.
  std::optional<std::string> new_message;
  std::optional<std::string> reply;
  std::optional<std::string> forward;
  friend bool operator==(const DefaultsView&, const DefaultsView&) = default;
};

// One signature as the editor saves it; `original` is the name it was stored under before.
struct SignatureSave {
  // A rename carries both names, for example original "Work" with name "Office"; no value means
  // there is no earlier name.
  std::optional<std::string> original;
  std::string name;
  std::string html;
  std::vector<NewImage> images;
  friend bool operator==(const SignatureSave&, const SignatureSave&) = default;
};

struct SignaturesView {
  std::vector<SignatureItemView> signatures;
  std::vector<NewImage> images;
  std::vector<DefaultsView> defaults;
  proto::Placement placement = proto::Placement::AboveQuote;
  proto::WorkDetails details;
  // No value means no organisation part at all, which differs from a part that is present but has
  // no html.
  std::optional<SignatureOrgView> org;
  friend bool operator==(const SignaturesView&, const SignaturesView&) = default;
};

template <>
struct Json<DefaultsView> : Record<DefaultsView> {
  using R = DefaultsView;
  static constexpr std::string_view name = "DefaultsView";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // Only identity is marked defaulted(); the three signature choices are optionals instead.
    static constexpr auto m = std::tuple{
        member("identity", &R::identity).defaulted(),
        member("newMessage", &R::new_message),
        member("reply", &R::reply),
        member("forward", &R::forward),
    };
    return m;
  }
};

// This shape has neither the identity nor the forward key of DefaultsView, so the two records are
// not interchangeable as JSON.
template <>
struct Json<proto::SignatureDefaults> : Record<proto::SignatureDefaults> {
  static constexpr std::string_view name = "SignatureDefaults";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("newMessage", &proto::SignatureDefaults::new_message),
        member("reply", &proto::SignatureDefaults::reply),
    };
    return m;
  }
};

template <>
struct Json<SignatureSave> : Record<SignatureSave> {
  using R = SignatureSave;
  static constexpr std::string_view name = "SignatureSave";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("original", &R::original),
        member("name", &R::name),
        member("html", &R::html),
        member("images", &R::images).defaulted(),
    };
    return m;
  }
};

template <>
struct Json<proto::Placement> : Enum<proto::Placement> {
  static constexpr std::string_view name = "Placement";
  // The names stand in the order of the enumerators. The proto enum is declared apart from this
  // table, so a new placement has to be added in both places.
  static constexpr std::array<std::string_view, 2> table = {"above_quote", "below_quote"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<SignaturesView> : Record<SignaturesView> {
  using R = SignaturesView;
  static constexpr std::string_view name = "SignaturesView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("signatures", &R::signatures), member("images", &R::images),
        member("defaults", &R::defaults),     member("placement", &R::placement),
        member("details", &R::details),       member("org", &R::org),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
