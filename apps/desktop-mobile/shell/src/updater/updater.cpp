#include "vantrel/shell/updater/updater.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "vantrel/net/http_stream.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/prefs/app_prefs.hpp"
#include "vantrel/shell/shell/build_info.hpp"
#include "vantrel/shell/startup/setup.hpp"
#include "vantrel/shell/updater/registration.hpp"

namespace vantrel::shell {
namespace {

constexpr std::string_view kUpdaterTarget = "vantrel::shell::updater";
constexpr std::chrono::milliseconds kCheckTimeout{120'000};
constexpr std::size_t kManifestCap = std::size_t{1} << 20;

std::string_view bundle_type_of(std::string_view flavour) noexcept {
  return flavour == "deb" ? std::string_view("deb") : std::string_view("unknown");
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

AppPrefs prefs_of(const ShellApp& app) {
  const PrefsStore* store = app.states().find<PrefsStore>();
  return store != nullptr ? store->snapshot() : AppPrefs{};
}

net::HttpSettings http_settings(const UpdaterOptions& options, std::chrono::milliseconds timeout,
                                std::size_t cap) {
  net::HttpSettings settings;
  settings.request_timeout = timeout;
  settings.answer_cap = cap;
  settings.deployment = config::installed_deployment();
  settings.trust = options.trust;
  return settings;
}

std::string http_failure(const net::HttpError& e) {
  return std::string(net::http_error_name(e.kind)) + ": " + e.detail;
}

// The check: the manifest's record, none when nothing newer is offered, or an error text.
rt::awaitable<std::expected<std::optional<UpdateRecord>, std::string>> check_for_update(
    const net::HttpClient& client, const std::string& url, std::string current,
    std::string target) {
  using Result = std::expected<std::optional<UpdateRecord>, std::string>;
  net::HttpRequest request;
  request.url = url;
  request.headers.push_back({"Accept", "application/json"});
  auto answer = co_await client.send(std::move(request));
  if (!answer)
    co_return Result(std::unexpect, "failed to check for updates: " + http_failure(answer.error()));
  if (answer->status == 204) co_return Result(std::nullopt);
  if (answer->status < 200 || answer->status > 299)
    co_return Result(std::unexpect,
                     "update endpoint did not respond with a successful status code " +
                         std::to_string(answer->status));
  const std::string body(answer->body.begin(), answer->body.end());
  auto record = read_update_manifest(body, current, target);
  if (!record)
    co_return Result(std::unexpect, "failed to deserialize update response: " + record.error());
  co_return Result(std::move(*record));
}

bool starts_with_bytes(proto::ByteView bytes, std::string_view magic) {
  return bytes.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";
constexpr std::string_view kDebMagic = "!<arch>\n";

// The package of `record`, verified and staged for the context's flavour: the ready state, or
// a failure code.
rt::awaitable<std::expected<ipc::UpdateState, std::string>> updater_download(
    ShellApp& app, const UpdateRecord& record, const InstallContext& context,
    const UpdaterOptions& options) {
  using Result = std::expected<ipc::UpdateState, std::string>;
  emit_update_state(app, ipc::update::Downloading{record.version, std::nullopt});
  auto client = net::HttpStreamClient::create(
      http_settings(options, options.download_timeout, options.package_cap));
  if (!client) {
    VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_download_failed",
                  rt::log::Field("error", http_failure(client.error())));
    co_return Result(std::unexpect, "network");
  }
  if (!record.download_url.starts_with("https:"))
    VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_download_not_https",
                  rt::log::Field("url", record.download_url));
  net::HttpRequest request;
  request.url = record.download_url;
  request.headers.push_back({"Accept", "application/octet-stream"});
  // The body is counted and kept piece by piece as it arrives, so the interface sees the
  // download move; an answer outside 2xx is not read.
  std::optional<DownloadProgress> progress;
  proto::Bytes package;
  net::HttpHeadSink on_head = [&](const net::HttpResponse& head) {
    if (head.status < 200 || head.status > 299) return false;
    std::optional<std::uint64_t> total;
    if (auto length = head.header("Content-Length")) total = content_length_value(*length);
    if (total)
      package.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(*total, options.package_cap)));
    progress.emplace(total);
    return true;
  };
  net::HttpChunkSink on_chunk = [&](proto::ByteView chunk) {
    if (auto due = progress->add(chunk.size()))
      emit_update_state(app, ipc::update::Downloading{record.version, *due});
    package.insert(package.end(), chunk.begin(), chunk.end());
  };
  auto sending = client->send(std::move(request), std::move(on_head), std::move(on_chunk));
  auto answer = co_await std::move(sending);
  if (!answer) {
    VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_download_failed",
                  rt::log::Field("error", http_failure(answer.error())));
    co_return Result(std::unexpect, "network");
  }
  if (answer->status < 200 || answer->status > 299) {
    VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_download_failed",
                  rt::log::Field("error", "Download request failed with status: " +
                                              std::to_string(answer->status)));
    co_return Result(std::unexpect, "network");
  }

  if (auto verified = verify_update_signature(context.source->pubkey, record.signature, package,
                                              record.version);
      !verified) {
    VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_download_failed",
                  rt::log::Field("error", verified.error()));
    co_return Result(std::unexpect, "signature");
  }

  StagedUpdate staged{record, std::nullopt};
  if (context.flavour == "portable") {
    if (auto swapped = portable_swap(package, context.executable); !swapped) {
      VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_install_failed",
                    rt::log::Field("error", swapped.error()));
      co_return Result(std::unexpect, "install");
    }
  } else if (context.flavour == "deb") {
    if (!starts_with_bytes(package, kDebMagic)) co_return Result(std::unexpect, "install");
    staged.package = package;
  } else {
    co_return Result(std::unexpect, "not_configured");
  }
  if (UpdaterStatus* status = app.states().find<UpdaterStatus>())
    status->put_ready(std::move(staged));
  VANTREL_EVENT(rt::log::Level::Info, kUpdaterTarget, "update_ready",
                rt::log::Field("version", record.version));
  co_return Result(ipc::update::Ready{record.version});
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

InstallContext install_context() {
  InstallContext context;
  const std::optional<std::filesystem::path> exe = running_executable();
  if (exe) context.executable = *exe;
  context.flavour = ipc::install_flavour(context.executable.string(),
                                         linux_install_flavour(context.executable.string()));
  if (const config::Deployment* d = config::installed_deployment(); d != nullptr && d->updates) {
    if (d->updates->url && d->updates->pubkey)
      context.source = UpdateSource{*d->updates->url, *d->updates->pubkey};
    context.control = d->updates->mode;
  }
  return context;
}

std::string update_target_for(std::string_view flavour) {
  std::string t = "linux-";
  t.append(build_arch()).append("-").append(flavour);
  return t;
}

bool auto_update_in_effect(const ShellApp& app, const InstallContext& context) {
  switch (context.control) {
    case config::UpdateMode::Automatic:
      return true;
    case config::UpdateMode::Off:
      return false;
    case config::UpdateMode::User:
      break;
  }
  return prefs_of(app).auto_update;
}

std::string fill_update_endpoint(std::string_view endpoint, std::string_view current_version,
                                 std::string_view target, std::string_view bundle_type) {
  std::string version;
  for (unsigned char c : current_version) {
    if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      version += '%';
      version += kHex[c >> 4];
      version += kHex[c & 0xF];
    } else {
      version += static_cast<char>(c);
    }
  }
  const std::pair<std::string_view, std::string_view> names[] = {{"current_version", version},
                                                                 {"target", target},
                                                                 {"arch", build_arch()},
                                                                 {"bundle_type", bundle_type}};
  std::string out(endpoint);
  for (const auto& [name, value] : names) {
    for (const std::string& form :
         {"{{" + std::string(name) + "}}", "%7B%7B" + std::string(name) + "%7D%7D"}) {
      for (std::size_t at = out.find(form); at != std::string::npos;
           at = out.find(form, at + value.size()))
        out.replace(at, form.size(), value);
    }
  }
  return out;
}

DownloadProgress::DownloadProgress(std::optional<std::uint64_t> total) noexcept
    : total_(total == 0 ? std::nullopt : total) {}

std::optional<std::optional<std::uint8_t>> DownloadProgress::add(std::uint64_t chunk) noexcept {
  received_ = received_ > UINT64_MAX - chunk ? UINT64_MAX : received_ + chunk;
  std::optional<std::uint8_t> percent;
  if (total_) {
    __extension__ using Wide = unsigned __int128;  // received × 100 cannot overflow
    const Wide p = static_cast<Wide>(received_) * 100 / *total_;
    percent = static_cast<std::uint8_t>(p > 100 ? 100 : p);
  }
  const bool due =
      percent.has_value() != last_.has_value() || (percent && *percent / 5 != *last_ / 5);
  if (!due) return std::nullopt;
  last_ = percent;
  return percent;
}

std::expected<void, std::string> portable_swap(proto::ByteView bytes,
                                               const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  if (!starts_with_bytes(bytes, kElfMagic))
    return std::unexpected(std::string("update is not a Linux executable"));
  if (executable.empty())
    return std::unexpected(std::string("the running program's path is not known"));
  fs::path old_copy = executable;
  old_copy.replace_extension("exe.old");
  fs::path new_copy = executable;
  new_copy.replace_extension("exe.new");
  const auto failed = [](const fs::path& p, const std::error_code& ec) {
    return std::unexpected(p.string() + ": " + ec.message());
  };
  std::error_code ec;
  {
    std::ofstream out(new_copy, std::ios::binary | std::ios::trunc);
    if (out)
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    if (out) out.flush();
    if (!out) return failed(new_copy, std::make_error_code(std::errc::io_error));
  }
  // The new copy runs as the program does.
  const fs::perms perms = fs::status(executable, ec).permissions();
  if (!ec) fs::permissions(new_copy, perms, ec);
  if (ec) return failed(new_copy, ec);
  fs::remove(old_copy, ec);
  fs::rename(executable, old_copy, ec);
  if (ec) return failed(executable, ec);
  fs::rename(new_copy, executable, ec);
  if (ec) {
    std::error_code back;
    fs::rename(old_copy, executable, back);
    return failed(executable, ec);
  }
  return {};
}

rt::awaitable<ipc::UpdateStatusView> update_pass(ShellApp& app, bool automatic,
                                                 UpdaterOptions options) {
  const InstallContext context = options.context();
  if (context.flavour == "msix" || !context.source || context.control == config::UpdateMode::Off)
    co_return update_target(app);
  UpdaterStatus* status = app.states().find<UpdaterStatus>();
  if (status == nullptr || !status->try_begin_pass()) co_return update_target(app);
  emit_update_state(app, ipc::update::Checking{});

  const std::string target = update_target_for(context.flavour);
  std::optional<ipc::UpdateState> outcome;
  std::optional<UpdateRecord> found;
  auto endpoint = release_endpoint(context.source->url);
  std::expected<net::HttpClient, net::HttpError> client =
      std::unexpected(net::HttpError{net::HttpErrorKind::Setup, ""});
  std::string url;
  if (endpoint) {
    url = fill_update_endpoint(*endpoint, app.version(), target, bundle_type_of(context.flavour));
    client = net::HttpClient::create(http_settings(options, kCheckTimeout, kManifestCap));
  }
  if (!endpoint || !client) {
    VANTREL_EVENT(
        rt::log::Level::Warn, kUpdaterTarget, "updater_build_failed",
        rt::log::Field("error", endpoint ? http_failure(client.error()) : endpoint.error()));
    outcome = ipc::update::Failed{"not_configured"};
  } else {
    auto checked = co_await check_for_update(*client, url, std::string(app.version()), target);
    if (!checked) {
      VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_check_failed",
                    rt::log::Field("error", checked.error()));
      outcome = ipc::update::Failed{"network"};
    } else if (!*checked) {
      outcome = ipc::update::UpToDate{};
    } else {
      found = std::move(**checked);
    }
  }
  if (PrefsStore* prefs = app.states().find<PrefsStore>()) record_update_check(*prefs);

  if (found && automatic) {
    VANTREL_EVENT(rt::log::Level::Info, kUpdaterTarget, "update_found",
                  rt::log::Field("version", found->version));
    auto staged = co_await updater_download(app, *found, context, options);
    outcome = staged ? std::move(*staged) : ipc::UpdateState(ipc::update::Failed{staged.error()});
  } else if (found) {
    outcome = ipc::update::Available{found->version};
    status->put_found(std::move(*found));
  }
  status->end_pass();
  emit_update_state(app, std::move(*outcome));
  co_return update_target(app);
}

void updater_loop(ShellApp& app, rt::Handle runtime, UpdaterOptions options) {
  const auto sleep = options.sleep ? options.sleep : [](std::chrono::milliseconds d) {
    sleep_for(d);
    return true;
  };
  if (!sleep(options.start_delay)) return;
  while (true) {
    if (auto_update_in_effect(app, options.context()))
      (void)rt::block_on(runtime, update_pass(app, true, options));
    if (!sleep(options.period)) return;
  }
}

void install_pending_on_quit(ShellApp& app, UpdaterOptions options) {
  const InstallContext context = options.context();
  if (!auto_update_in_effect(app, context)) return;
  UpdaterStatus* status = app.states().find<UpdaterStatus>();
  if (status == nullptr) return;
  std::optional<StagedUpdate> staged = status->take_ready();
  if (!staged || !staged->package) return;
  VANTREL_EVENT(rt::log::Level::Info, kUpdaterTarget, "update_installing_on_quit",
                rt::log::Field("version", staged->record.version));
  // A Debian package is installed by the system's package manager, with its rights: the program
  // does not run it itself, and the program ends as asked.
  VANTREL_EVENT(
      rt::log::Level::Warn, kUpdaterTarget, "update_install_failed",
      rt::log::Field("error", "a Debian package is installed by the system's package manager"));
}

void use_program_updater(SetupServices& services, const rt::Handle& runtime) {
  services.start_updater = [runtime](host::HostApp& app, std::string) {
    updater_loop(app, runtime);
  };
  services.install_update_on_quit = [](host::HostApp& app) { install_pending_on_quit(app); };
}

}  // namespace vantrel::shell
