#include "vantrel/api/offsite/offsite_service.hpp"

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "vantrel/api/offsite/offsite_credentials.hpp"
#include "vantrel/runtime/bridge.hpp"

namespace vantrel::api::offsite {

namespace {

using proto::ErrorKind;

// A folder destination names an existing directory by its full path: a relative path would
// depend on where the program was started, and a missing folder or a file takes no copies.
bool folder_destination_usable(const proto::OffsiteDestination& destination) {
  const auto* folder = std::get_if<proto::FolderDestination>(&destination);
  if (folder == nullptr) return true;
  const std::filesystem::path path(std::string(folder->path.view()));
  std::error_code ec;
  return path.is_absolute() && std::filesystem::is_directory(path, ec);
}

ipc::CredentialKind view_kind(CredentialKind kind) noexcept {
  switch (kind) {
    case CredentialKind::S3:
      return ipc::CredentialKind::S3;
    case CredentialKind::Sas:
      return ipc::CredentialKind::Sas;
    case CredentialKind::WebDav:
      return ipc::CredentialKind::Password;
    case CredentialKind::Entra:
      return ipc::CredentialKind::Entra;
    case CredentialKind::None:
    case CredentialKind::Owner:
      break;
  }
  return ipc::CredentialKind::None;
}

// The stored configuration as the interface's form.
ipc::OffsiteForm config_form(const proto::OffsiteConfig& config) {
  proto::OffsitePolicy shown;
  shown.settings = config.settings;
  if (config.destination) shown.destination = *config.destination;
  ipc::OffsiteForm form = ipc::offsite_form_of(shown);
  form.enabled = config.enabled;
  if (!config.destination) form.destination.reset();
  form.include_existing = config.enabled && config.since == 0;
  return form;
}

ipc::OffsiteRunStatus run_status(const proto::OffsiteStatus& s, bool active) {
  ipc::OffsiteRunStatus out;
  out.active = active;
  out.last_run_at = s.last_run_at;
  out.last_success_at = s.last_success_at;
  if (s.last_error) out.last_error = s.last_error->str();
  out.queued = s.queued;
  out.failing = s.failing;
  // The messages whose copy the destination holds now; the running total counts every copy of
  // every pass, a message copied again and each destination before this one included.
  out.archived = s.stored;
  out.deleted_total = s.deleted_total;
  return out;
}

std::uint64_t fresh_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace

proto::ErrorKind offsite_outcome_error_kind(DestinationError error) noexcept {
  switch (error) {
    case DestinationError::Auth:
      return ErrorKind::OffsiteAuthFailed;
    case DestinationError::Rejected:
    case DestinationError::TooLarge:
      return ErrorKind::OffsiteRejected;
    case DestinationError::Unreachable:
    case DestinationError::Busy:
    case DestinationError::Malformed:
      break;
  }
  return ErrorKind::OffsiteUnreachable;
}

OffsiteService::OffsiteService(OffsiteServiceParts parts) : parts_(std::move(parts)) {
  if (!parts_.clock) parts_.clock = std::make_shared<proto::SystemClock>();
  if (!parts_.credentials.store)
    parts_.credentials = {platform::new_memory_credential_store(), false};
}

void OffsiteService::set_policy_source(
    std::function<std::optional<proto::PolicyDocument>()> source) {
  std::lock_guard lock(sources_mutex_);
  policy_source_ = std::move(source);
}

void OffsiteService::set_org_name_source(std::function<std::optional<std::string>()> source) {
  std::lock_guard lock(sources_mutex_);
  org_name_source_ = std::move(source);
}

proto::PolicyDocument OffsiteService::policy() const {
  std::function<std::optional<proto::PolicyDocument>()> source;
  {
    std::lock_guard lock(sources_mutex_);
    source = policy_source_;
  }
  std::optional<proto::PolicyDocument> document = source ? source() : std::nullopt;
  return document ? std::move(*document) : proto::PolicyDocument{};
}

OffsiteHandles OffsiteService::handles() const {
  return OffsiteHandles{parts_.endpoints.graph_root,
                        parts_.endpoints.entra_authority,
                        parts_.credentials.store,
                        parts_.clock,
                        parts_.owner,
                        parts_.endpoints.net};
}

std::expected<std::shared_ptr<Destination>, DestinationError> OffsiteService::open(
    const OffsitePlan& plan, const proto::Digest32& digest) {
  return cache_.open(digest, OffsiteTarget{plan.destination, plan.settings.entra}, handles());
}

PassAnswer<proto::OffsiteConfig> OffsiteService::load_config() const {
  return store_value<proto::OffsiteConfig>(parts_.run_store, load_offsite_config);
}

PassAnswer<proto::OffsiteStatus> OffsiteService::load_status() const {
  return store_value<proto::OffsiteStatus>(parts_.run_store, load_offsite_status);
}

PassAnswer<OffsitePlan> OffsiteService::enabled_plan() const {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  config->enabled = true;
  auto plan = offsite_effective_plan(policy(), *config, parts_.owner);
  if (!plan) return std::unexpected(ErrorKind::InvalidSettings);
  return std::move(*plan);
}

PassAnswer<PassResult> OffsiteService::run_pass() {
  PassSources sources;
  sources.owner = parts_.owner;
  sources.run_store = parts_.run_store;
  sources.policy = [this] { return policy(); };
  sources.now = [clock = parts_.clock] { return clock->now_unix_millis() / 1000; };
  sources.random = fresh_random;
  sources.messages = parts_.mail.messages;
  sources.read_message = parts_.mail.read_message;
  sources.delete_local = parts_.mail.delete_local;
  sources.open_destination = [this](const OffsitePlan& plan, const proto::Digest32& digest) {
    return open(plan, digest);
  };
  if (!sources.messages) {
    sources.messages = [](const OffsitePlan&) { return std::vector<QueueCandidate>{}; };
  }
  if (!sources.read_message) {
    sources.read_message = [](const proto::Id16&, const OffsitePlan&) -> PassSources::Read {
      return std::nullopt;
    };
  }
  return offsite_run_pass(sources, parts_.runtime, pass_guard_);
}

PassAnswer<ipc::OffsiteStatusView> OffsiteService::view() {
  const proto::PolicyDocument document = policy();
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  auto status = load_status();
  if (!status) return std::unexpected(status.error());

  ipc::OffsiteStatusView view;
  const auto rule = offsite_rule_for(document, parts_.owner);
  std::optional<proto::OffsiteDestination> shown_destination;
  if (rule) {
    std::function<std::optional<std::string>()> name;
    {
      std::lock_guard lock(sources_mutex_);
      name = org_name_source_;
    }
    view.managed_by = name ? name() : std::nullopt;
    view.form = ipc::offsite_form_of(*rule);
    shown_destination = rule->destination;
  } else {
    view.form = config_form(*config);
    shown_destination = config->destination;
  }
  view.user_may_configure = !rule && document.offsite.users_may_configure;
  const CredentialKind needed = credential_kind_needed(shown_destination);
  view.credential = view_kind(needed);
  view.credential_saved = offsite_credential_saved(*parts_.credentials.store, parts_.owner, needed);
  view.keychain = parts_.credentials.persistent;
  view.encryption_available = policy_archive_key(document).has_value();
  view.status =
      run_status(*status, offsite_effective_plan(document, *config, parts_.owner).has_value());
  return view;
}

PassAnswer<ipc::OffsiteStatusView> OffsiteService::configure(const ipc::OffsiteForm& form) {
  if (auto allowed = offsite_configure_allowed(policy(), parts_.owner, form); !allowed) {
    return std::unexpected(allowed.error());
  }
  const std::uint64_t now = parts_.clock->now_unix_millis() / 1000;
  std::optional<ErrorKind> refused;
  auto ran = parts_.run_store([&](Store& store) -> StoreResult<void> {
    auto current = load_offsite_config(store);
    if (!current) return std::unexpected(std::move(current.error()));
    auto next = offsite_config_of(form, *current, now);
    if (!next) {
      refused = next.error();
      return {};
    }
    if (next->destination && !folder_destination_usable(*next->destination)) {
      refused = ErrorKind::InvalidSettings;
      return {};
    }
    return save_offsite_config(store, *next);
  });
  if (!ran) return std::unexpected(ran.error());
  if (refused) return std::unexpected(*refused);
  cache_.forget();
  return view();
}

PassAnswer<ipc::OffsiteStatusView> OffsiteService::set_credentials(
    const ipc::CredentialInput& input) {
  auto text = offsite_credential_text(input);
  if (!text) return std::unexpected(text.error());
  if (auto saved = save_offsite_credential(*parts_.credentials.store, parts_.owner, *text);
      !saved) {
    return std::unexpected(saved.error());
  }
  cache_.forget();
  return view();
}

PassAnswer<ipc::OffsiteStatusView> OffsiteService::clear_credentials() {
  auto cleared = clear_offsite_credentials(*parts_.credentials.store, parts_.owner);
  cache_.forget();
  if (!cleared) return std::unexpected(cleared.error());
  return view();
}

PassAnswer<void> OffsiteService::test() {
  auto plan = enabled_plan();
  if (!plan) return std::unexpected(plan.error());
  auto destination = open(*plan, offsite_item_key(*plan));
  if (!destination) return std::unexpected(offsite_outcome_error_kind(destination.error()));
  auto written = rt::block_on_in_runtime(parts_.runtime,
                                         (*destination)->write_check(std::string(kWriteCheckPath)));
  if (!written) return std::unexpected(offsite_outcome_error_kind(written.error()));
  return {};
}

PassAnswer<EntraPendingSignIn> OffsiteService::sign_in_begin(rt::asio::io_context& io) {
  auto plan = enabled_plan();
  if (!plan) return std::unexpected(plan.error());
  auto params = entra_sign_in_params(parts_.endpoints.entra_authority, plan->destination,
                                     plan->settings.entra);
  if (!params) return std::unexpected(ErrorKind::InvalidSettings);
  return entra_sign_in(io, std::move(*params));
}

std::string OffsiteService::entra_key() const {
  return destination_kind_name(parts_.owner, CredentialKind::Entra);
}

}  // namespace vantrel::api::offsite
