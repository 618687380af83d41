#include "vantrel/shell/context/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace vantrel::shell {
namespace {

struct BuildJob {
  ContextBuilder builder;
  EmbeddedAssets assets;
  std::optional<AppContext> result;
  std::string failure;
  bool failed = false;
};

void* run_build(void* arg) {
  auto* job = static_cast<BuildJob*>(arg);
  pthread_setname_np(pthread_self(), "context");
  try {
    job->result.emplace(job->builder(std::move(job->assets)));
  } catch (const std::exception& e) {
    job->failed = true;
    job->failure = e.what();
  } catch (...) {
    job->failed = true;
    job->failure = "an unknown exception";
  }
  return nullptr;
}

[[noreturn]] void stop_program(const std::string& line, int status) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  if (status < 0) std::abort();
  std::_Exit(status);
}

}  // namespace

AppContext app_context(EmbeddedAssets assets) {
  ShellConfig config;
  config.identity =
      Identity{std::string(kProductName), std::string(kVersionText), std::string(kIdentifier)};
  config.windows.push_back(main_window_settings());
  config.security = security_settings();
  config.build = build_settings();
  config.packaging = packaging_settings();
  config.plugins = plugin_settings();

  auto assets_box = std::make_unique<AssetProvider>(std::move(assets));
  auto icon = default_window_icon(*assets_box);

  auto version = proto::parse_semver(kVersionText);
  if (!version) throw std::logic_error("the package version does not parse");
  PackageIdentity package{std::string(kProductName), std::move(*version),
                          "The desktop client of an end-to-end-encrypted mail service.",
                          "vantrel-desktop"};
  return AppContext{
      .config = std::move(config),
      .assets = std::move(assets_box),
      .default_window_icon = std::move(icon),
      .app_icon = std::nullopt,
      .tray_icon = std::nullopt,
      .package = std::move(package),
      .ipc_pattern = IpcPattern::Direct,
      .access = access::AccessAuthority::for_program(),
      .global_scripts = std::nullopt,
  };
}

AppContext create_context(EmbeddedAssets assets, ContextBuilder builder) {
  BuildJob job{std::move(builder), std::move(assets), std::nullopt, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_build, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    stop_program(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc), -1);
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.result) {
    stop_program(std::string("the creation of the generated context panicked: ") + job.failure,
                 101);
  }
  return std::move(*job.result);
}

}  // namespace vantrel::shell
