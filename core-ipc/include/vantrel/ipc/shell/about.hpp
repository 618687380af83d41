/*
 * Describes the records behind the about view to the JSON layer by specialising Json once for each
 * record, pairing a JSON key with a pointer to the field it stands for. The description of
 * BuildInfo is the outermost one and names the build, deployment, developer and component fields,
 * while the other four cover smaller records. A specialisation must be declared before the first
 * use that would instantiate it, so code that reads or writes these records has to include this
 * header first.
 */
#pragma once
// The about view: the program's build facts as the settings screen shows them. Every member is
// written; an absent build date, commit, deployment or postal address is null. A component is
// written with its name, purpose and licence.

#include <string_view>
#include <tuple>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/desktop/about_info.hpp"

namespace vantrel::ipc {

template <>
struct Json<config::BuildFacts> : Record<config::BuildFacts> {
  using R = config::BuildFacts;
  static constexpr std::string_view name = "BuildFacts";
  // The table is a function-local static, so the returned reference stays valid and no call builds
  // a new tuple. A field added to the struct reaches the JSON only once it has an entry here.
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("version", &R::version),
        member("channel", &R::channel),
        member("buildDate", &R::build_date),
        member("commit", &R::commit),
    };
    return m;
  }
};

template <>
struct Json<config::AboutDeployment> : Record<config::AboutDeployment> {
  using R = config::AboutDeployment;
  static constexpr std::string_view name = "AboutDeployment";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("name", &R::name),
        member("mode", &R::mode),
    };
    return m;
  }
};

template <>
struct Json<config::DeveloperDetails> : Record<config::DeveloperDetails> {
  using R = config::DeveloperDetails;
  static constexpr std::string_view name = "DeveloperDetails";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("name", &R::name),
        member("website", &R::website),
        member("supportEmail", &R::support_email),
        member("copyright", &R::copyright),
        member("address", &R::address),
    };
    return m;
  }
};

template <>
struct Json<config::Component> : Record<config::Component> {
  using R = config::Component;
  static constexpr std::string_view name = "Component";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("name", &R::name),
        member("purpose", &R::purpose),
        member("licence", &R::licence),
    };
    return m;
  }
};

template <>
struct Json<config::BuildInfo> : Record<config::BuildInfo> {
  using R = config::BuildInfo;
  // The described name differs from the C++ type's name, so a search for one does not find the
  // other.
  static constexpr std::string_view name = "AboutView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("name", &R::name),
        member("build", &R::build),
        member("protocolVersion", &R::protocol_version),
        member("deployment", &R::deployment),
        member("developer", &R::developer),
        member("developerPlaceholder", &R::developer_placeholder),
        member("components", &R::components),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
