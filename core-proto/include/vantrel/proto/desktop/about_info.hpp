#pragma once
// The "about" panel of the settings screen: the product and build, the installed deployment, the
// developer's details and the libraries this build links with their versions and licences.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/deployment/deployment.hpp"

namespace vantrel::config {

inline constexpr std::string_view kProductName = "Quenvale";
inline constexpr int kAboutProtocolVersion = 1;

struct BuildFacts {
  std::string version;
  std::string channel;
  std::optional<std::string> build_date;  // none when the build had no date
  std::optional<std::string> commit;      // none when the build knew no commit
  friend bool operator==(const BuildFacts&, const BuildFacts&) = default;
};

// The installed deployment as the panel shows it: its name and the display name of its mode
// ("public", "federated" or "sovereign").
struct AboutDeployment {
  std::string name;
  std::string mode;
  friend bool operator==(const AboutDeployment&, const AboutDeployment&) = default;
};

struct DeveloperDetails {
  std::string name;  // legal name
  std::string website;
  std::string support_email;
  std::string copyright;
  std::optional<std::string> address;  // postal address
  friend bool operator==(const DeveloperDetails&, const DeveloperDetails&) = default;
};

// A library the build links: its name, the version it reports (at run time where the library
// has a version function), what it is used for, and its licence expression.
struct Component {
  std::string name;
  std::string version;
  std::string purpose;
  std::string licence;
  friend bool operator==(const Component&, const Component&) = default;
};

struct BuildInfo {
  std::string name;
  BuildFacts build;
  int protocol_version = kAboutProtocolVersion;
  std::optional<AboutDeployment> deployment;  // none when nothing is installed
  DeveloperDetails developer;
  bool developer_placeholder = false;
  std::vector<Component> components;
  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

// The developer details the program carries. Until the maker's own details are filled in they
// hold placeholders, which the panel flags.
const DeveloperDetails& builtin_developer_details() noexcept;

// True as soon as the legal name, website, support address, copyright line or postal address
// (in this order) contains "TODO" or "example.invalid" (case-sensitive).
bool developer_placeholder(const DeveloperDetails& developer) noexcept;

// The libraries core-proto links (ICU, fmt), versions as the libraries report them.
std::vector<Component> proto_linked_components();

// The panel's view of a deployment: its name and its mode's display name.
AboutDeployment about_deployment(const Deployment& deployment);
// The installed deployment's view, none when nothing is installed.
std::optional<AboutDeployment> installed_about_deployment();

// Never fails. `components` is the list the program collects from the libraries it links.
BuildInfo about_info(BuildFacts build, std::optional<AboutDeployment> deployment,
                     std::vector<Component> components);

// The JSON the interface receives is written by core-ipc's description of BuildInfo (the about
// view).

}  // namespace vantrel::config
