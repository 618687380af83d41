#pragma once
// The process's one deployment description: chosen (the file named by VANTREL_DEPLOYMENT, else the
// built-in text), validated, and installed once in a write-once slot that every later reader sees.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "vantrel/proto/deployment/deployment.hpp"
#include "vantrel/proto/deployment/deployment_error.hpp"
#include "vantrel/proto/deployment/deployment_validation.hpp"

namespace vantrel::config {

enum class DeploymentSource : std::uint8_t { Override = 0, BuiltIn = 1, None = 2 };
// "override" for Override, "built_in" otherwise.
std::string_view deployment_source_name(DeploymentSource source) noexcept;

// One more byte than the largest text `parse_deployment` takes, so a larger file is refused
// without being read whole.
inline constexpr std::size_t kDeploymentFileReadLimit = kDeploymentTextMaxLen + 1;

// The start-up step's outcome for a failed load: "deployment_unreadable" for Unreadable,
// "deployment_conflict" for DifferentDeploymentInstalled, "deployment_invalid" otherwise.
std::string_view deployment_load_outcome(const DeploymentError& error) noexcept;

inline constexpr const char* kDeploymentVariable = "VANTREL_DEPLOYMENT";

// A write-once cell holding a Deployment. Installation is serialised; once complete, reads take
// no lock and the reference stays valid for the cell's life (the process's, for the global one).
class DeploymentSlot {
 public:
  DeploymentSlot() = default;
  DeploymentSlot(const DeploymentSlot&) = delete;
  DeploymentSlot& operator=(const DeploymentSlot&) = delete;

  // Stores the first description; a later equal one returns the installed reference, a different
  // one DifferentDeploymentInstalled. The installed value never changes.
  std::expected<const Deployment*, DeploymentError> install(Deployment deployment);
  const Deployment* installed() const noexcept {
    return installed_.load(std::memory_order_acquire);
  }

 private:
  std::mutex install_lock_;
  std::optional<Deployment> value_;
  std::atomic<const Deployment*> installed_{nullptr};
};

struct LoadedDeployment {
  const Deployment* deployment = nullptr;  // none when nothing was given
  DeploymentSource source = DeploymentSource::None;
};

// Reads at most 65,537 bytes of the file (Unreadable when it cannot be opened or read), then
// `parse_deployment`.
std::expected<Deployment, DeploymentError> read_deployment_file(const std::filesystem::path& path,
                                                                const DeploymentKeyChecks& checks);

// VANTREL_DEPLOYMENT set and not empty: that file, with no fallback; else the built-in text when
// present and not empty; else nothing. The parsed description is installed in `slot`.
std::expected<LoadedDeployment, DeploymentError> load_deployment_into(
    DeploymentSlot& slot, std::optional<std::string_view> built_in,
    const DeploymentKeyChecks& checks);

// The process-wide slot.
std::expected<LoadedDeployment, DeploymentError> load_deployment(
    std::optional<std::string_view> built_in, const DeploymentKeyChecks& checks);
std::expected<const Deployment*, DeploymentError> install_deployment(Deployment deployment);
// None until a description is installed; from any thread.
const Deployment* installed_deployment() noexcept;

}  // namespace vantrel::config
