/*
 * Gathers the facts an about view shows: developer details fixed at compile time, versions of
 * linked libraries, the installed deployment and build facts handed in by the caller. about_info
 * joins them into one BuildInfo. It takes the deployment and components as arguments, so the
 * caller decides whether to pass what installed_about_deployment and proto_linked_components
 * return; the developer details it fetches itself.
 */
#include "vantrel/proto/desktop/about_info.hpp"

#include <fmt/core.h>
#include <unicode/uversion.h>

#include "vantrel/proto/deployment/deployment_install.hpp"

// The build sets these from its cache (VANTREL_DEVELOPER_*, VANTREL_COPYRIGHT_LINE).
#ifndef VANTREL_DEVELOPER_NAME
#define VANTREL_DEVELOPER_NAME "Quenvale developer (TODO: legal name)"
#endif
#ifndef VANTREL_DEVELOPER_WEBSITE
#define VANTREL_DEVELOPER_WEBSITE "https://quenvale.example.invalid"
#endif
#ifndef VANTREL_DEVELOPER_SUPPORT_EMAIL
#define VANTREL_DEVELOPER_SUPPORT_EMAIL "support@quenvale.example.invalid"
#endif
#ifndef VANTREL_COPYRIGHT_LINE
#define VANTREL_COPYRIGHT_LINE "Copyright the Quenvale developers"
#endif

namespace vantrel::config {

namespace {

bool has_marker(std::string_view text) noexcept {
  return text.find("TODO") != std::string_view::npos ||
         text.find("example.invalid") != std::string_view::npos;
}

}  // namespace

// The static is built on the first call and lives until the program ends, so the returned
// reference can be kept.
const DeveloperDetails& builtin_developer_details() noexcept {
  static const DeveloperDetails details{
      VANTREL_DEVELOPER_NAME,
      VANTREL_DEVELOPER_WEBSITE,
      VANTREL_DEVELOPER_SUPPORT_EMAIL,
      VANTREL_COPYRIGHT_LINE,
      std::nullopt,
  };
  return details;
}

bool developer_placeholder(const DeveloperDetails& d) noexcept {
  return has_marker(d.name) || has_marker(d.website) || has_marker(d.support_email) ||
         has_marker(d.copyright) || (d.address && has_marker(*d.address));
}

// The ICU version is asked of the library at run time, while fmt's comes from its header at
// compile time.
std::vector<Component> proto_linked_components() {
  UVersionInfo icu{};
  u_getVersion(icu);
  char icu_text[U_MAX_VERSION_STRING_LENGTH] = {};
  u_versionToString(icu, icu_text);
  return {
      {"ICU", icu_text, "Unicode normalisation, case folding and IDNA", "Unicode-DFS-2016"},
      {"fmt",
       fmt::format("{}.{}.{}", FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100),
       "Text formatting", "MIT"},
  };
}

AboutDeployment about_deployment(const Deployment& deployment) {
  return AboutDeployment{deployment.name, std::string(mode_name(deployment.mode))};
}

std::optional<AboutDeployment> installed_about_deployment() {
  const Deployment* installed = installed_deployment();
  if (installed == nullptr) return std::nullopt;
  return about_deployment(*installed);
}

BuildInfo about_info(BuildFacts build, std::optional<AboutDeployment> deployment,
                     std::vector<Component> components) {
  BuildInfo info;
  info.name = std::string(kProductName);
  info.build = std::move(build);
  info.protocol_version = kAboutProtocolVersion;
  info.deployment = std::move(deployment);
  info.developer = builtin_developer_details();
  // Reads info.developer, so it has to come after the line that fills it.
  info.developer_placeholder = developer_placeholder(info.developer);
  info.components = std::move(components);
  return info;
}

}  // namespace vantrel::config
