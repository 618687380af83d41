/*
 * Finds the deployment settings, parses them and installs the result once per slot. A file named
 * by the environment variable takes precedence over the built-in text, and with neither the load
 * succeeds with nothing installed. The process-wide functions share one slot, in which the first
 * installed deployment stays: installing an equal one succeeds again, a different one is refused.
 */
#include "vantrel/proto/deployment/deployment_install.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace vantrel::config {
namespace {

DeploymentSlot& process_slot() {
  static DeploymentSlot* slot = new DeploymentSlot;  // never destroyed: references outlive main
  return *slot;
}

}  // namespace

std::string_view deployment_source_name(DeploymentSource source) noexcept {
  return source == DeploymentSource::Override ? "override" : "built_in";
}

std::string_view deployment_load_outcome(const DeploymentError& error) noexcept {
  switch (error.kind) {
    case DeploymentError::Kind::Unreadable:
      return "deployment_unreadable";
    case DeploymentError::Kind::DifferentDeploymentInstalled:
      return "deployment_conflict";
    default:
      return "deployment_invalid";
  }
}

std::expected<const Deployment*, DeploymentError> DeploymentSlot::install(Deployment deployment) {
  std::lock_guard lock(install_lock_);
  // The value is set once and not replaced here, so pointers handed out earlier stay good as long
  // as the slot does.
  if (!value_) {
    value_.emplace(std::move(deployment));
    // Stored with release order after the value is complete, so a thread that loads this pointer
    // with acquire order sees a finished Deployment without taking the lock.
    installed_.store(&*value_, std::memory_order_release);
    return &*value_;
  }
  // Installing the same settings twice is not an error; the caller gets the pointer to the first
  // copy.
  if (*value_ == deployment) return &*value_;
  return std::unexpected(DeploymentError::of(DeploymentError::Kind::DifferentDeploymentInstalled));
}

std::expected<Deployment, DeploymentError> read_deployment_file(const std::filesystem::path& path,
                                                                const DeploymentKeyChecks& checks) {
  const auto unreadable = std::unexpected(DeploymentError::of(DeploymentError::Kind::Unreadable));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable;
  // Reading stops at this size, so memory use stays bounded however large the file is.
  std::string text(kDeploymentFileReadLimit, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    // A signal can interrupt a read before data arrives, so it is tried again. A short read just
    // continues the loop, and zero means end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return unreadable;
  text.resize(got);
  return parse_deployment(text, checks);
}

std::expected<LoadedDeployment, DeploymentError> load_deployment_into(
    DeploymentSlot& slot, std::optional<std::string_view> built_in,
    const DeploymentKeyChecks& checks) {
  // The starting error is only a placeholder; both branches that go on replace it.
  std::expected<Deployment, DeploymentError> parsed = std::unexpected(DeploymentError{});
  DeploymentSource source = DeploymentSource::None;
  // A variable that is set but empty counts as unset. Once a file is named, its failure is
  // returned and the built-in text is not tried, so a broken override does not go unnoticed.
  if (const char* file = std::getenv(kDeploymentVariable); file != nullptr && *file != '\0') {
    parsed = read_deployment_file(std::filesystem::path(file), checks);
    source = DeploymentSource::Override;
  } else if (built_in && !built_in->empty()) {
    parsed = parse_deployment(*built_in, checks);
    source = DeploymentSource::BuiltIn;
  } else {
    // Having no deployment is a normal outcome: the result is a success, and the slot is left
    // alone.
    return LoadedDeployment{};
  }
  if (!parsed) return std::unexpected(parsed.error());
  auto installed = slot.install(std::move(*parsed));
  if (!installed) return std::unexpected(installed.error());
  return LoadedDeployment{*installed, source};
}

std::expected<LoadedDeployment, DeploymentError> load_deployment(
    std::optional<std::string_view> built_in, const DeploymentKeyChecks& checks) {
  return load_deployment_into(process_slot(), built_in, checks);
}

std::expected<const Deployment*, DeploymentError> install_deployment(Deployment deployment) {
  return process_slot().install(std::move(deployment));
}

const Deployment* installed_deployment() noexcept { return process_slot().installed(); }

}  // namespace vantrel::config
