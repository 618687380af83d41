/*
 * Gives deployment errors their display text, adding the entry at fault where the text leaves room
 * for one.
 */
#include "vantrel/proto/deployment/deployment_error.hpp"

#include <array>

namespace vantrel::config {
namespace {

// Indexed by Kind, so the order must follow the enumerators. A trailing colon and space is more
// than wording: it marks the kinds whose entry is shown.
constexpr std::array<std::string_view, 16> kTexts{
    "deployment file unreadable",
    "deployment file too large or not UTF-8",
    "deployment file is not valid",
    "unsupported deployment file version",
    "invalid deployment name",
    "invalid endpoint URL: ",
    "missing endpoint: ",
    "too many entries: ",
    "invalid organization domain",
    "a sovereign deployment names a public host: ",
    "invalid federation settings",
    "invalid trust anchor: ",
    "a different deployment is already installed",
    "invalid update settings: ",
    "invalid support account",
    "invalid operations settings: ",
};

}  // namespace

bool deployment_error_has_entry(DeploymentError::Kind kind) noexcept {
  return deployment_error_text(kind).ends_with(": ");
}

std::string_view deployment_error_text(DeploymentError::Kind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  // A kind outside the table falls back to a general text that takes no entry.
  return i < kTexts.size() ? kTexts[i] : std::string_view("deployment file is not valid");
}

std::string display(const DeploymentError& e) {
  std::string out(deployment_error_text(e.kind));
  // With the entry "relays", "missing endpoint: " becomes "missing endpoint: relays".
  if (deployment_error_has_entry(e.kind)) out += e.entry;
  return out;
}

}  // namespace vantrel::config
