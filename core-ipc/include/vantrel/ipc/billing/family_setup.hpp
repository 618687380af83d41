/*
 * Passes six ready-made texts to the interface in one reply; nothing is computed or checked here.
 */
#pragma once
// What the family organiser publishes to prove the family domain, as the interface shows it.

#include <string>
#include <string_view>
#include <tuple>

#include "vantrel/ipc/json/describe.hpp"

namespace vantrel::ipc {

// The texts depend on each other by meaning only, so whoever fills the view must take them all
// from the same family domain.
struct FamilySetupView {
  std::string domain;
  std::string org_fp;
  std::string txt_name;
  std::string txt_value;
  std::string well_known_url;
  std::string well_known_body;
  friend bool operator==(const FamilySetupView&, const FamilySetupView&) = default;
};

template <>
struct Json<FamilySetupView> : Record<FamilySetupView> {
  using R = FamilySetupView;
  static constexpr std::string_view name = "FamilySetupView";
  static const auto& members() {
    // Keys are snake_case like the field names; clients depend on that spelling.
    static constexpr auto m = std::tuple{
        member("domain", &R::domain),
        member("org_fp", &R::org_fp),
        member("txt_name", &R::txt_name),
        member("txt_value", &R::txt_value),
        member("well_known_url", &R::well_known_url),
        member("well_known_body", &R::well_known_body),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
