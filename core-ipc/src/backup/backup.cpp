/*
 * Converts the off-site backup form to the bounded protocol policy and back, and works out when
 * the next backup is due. Towards the policy, texts of the destination, application and path
 * template are trimmed, then bounded, and the first failure ends the conversion with an ErrorKind
 * and no partial policy. The way back cannot be refused, as it only copies bounded texts into
 * plain strings. A round trip therefore returns the cleaned form, not always the exact text typed.
 */
#include "vantrel/ipc/backup/backup.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "form_bounds.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::ipc {
namespace {

using proto::ErrorKind;

// A list of texts into a bounded list of bounded texts.
template <class List>
std::expected<List, ErrorKind> bounded_list(const std::vector<std::string>& in) {
  using Item = typename List::value_type;
  std::vector<Item> items;
  items.reserve(in.size());
  for (const auto& s : in) {
    // The first text that does not fit ends the conversion, and its own error is passed on. A list
    // refused as a whole is reported as InvalidSettings below.
    auto b = bounded<Item>(s);
    if (!b) return std::unexpected(b.error());
    items.push_back(std::move(*b));
  }
  auto list = List::from(std::move(items));
  if (!list) return std::unexpected(ErrorKind::InvalidSettings);
  return std::move(*list);
}

// Reverse of bounded_list; order is kept and nothing can be refused.
template <class List>
std::vector<std::string> texts_of(const List& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(s.str());
  return out;
}

// A text of the form without white space at either end.
std::string_view offsite_text_trimmed(std::string_view s) noexcept {
  return proto::trim_white_space(s);
}

// A path or prefix of the form without white space or '/' at either end ('/' inside stays).
std::string_view offsite_path_trimmed(std::string_view s) noexcept {
  // Returns a view into the caller's text, which must outlive it. " /backups/2024/ " becomes
  // "backups/2024", and "///" becomes empty.
  s = proto::trim_white_space(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // The second trim catches space that the slashes had covered: "/ mail /" is " mail " after the
  // loops and "mail" here.
  return proto::trim_white_space(s);
}

}  // namespace

// Each kind of destination has its own overload with the same return type, as std::visit requires,
// so a new alternative in DestinationForm does not compile until it is handled here.
std::expected<proto::OffsiteDestination, ErrorKind> offsite_destination_of(
    const DestinationForm& form) {
  struct Visit {
    using Out = std::expected<proto::OffsiteDestination, ErrorKind>;
    Out operator()(const dest::Folder& f) const {
      // Only white space is trimmed. Stripping slashes as for the other destinations would turn an
      // absolute path such as "/srv/backup" into a relative one.
      auto path = bounded<decltype(proto::FolderDestination::path)>(offsite_text_trimmed(f.path));
      if (!path) return std::unexpected(path.error());
      return proto::FolderDestination{std::move(*path)};
    }
    Out operator()(const dest::SharePoint& f) const {
      proto::SharePointDestination d;
      auto site = bounded<decltype(d.site_url)>(offsite_text_trimmed(f.site_url));
      auto library = bounded<decltype(d.library)>(offsite_text_trimmed(f.library));
      auto path = bounded<decltype(d.path)>(offsite_path_trimmed(f.folder));
      // All fields are checked before any is dereferenced, because reading the value of a failed
      // std::expected is undefined. With several fields the individual errors merge into
      // InvalidSettings.
      if (!site || !library || !path) return std::unexpected(ErrorKind::InvalidSettings);
      d.site_url = std::move(*site);
      d.library = std::move(*library);
      d.path = std::move(*path);
      return d;
    }
    Out operator()(const dest::OneDrive& f) const {
      auto path =
          bounded<decltype(proto::OneDriveDestination::path)>(offsite_path_trimmed(f.folder));
      if (!path) return std::unexpected(path.error());
      return proto::OneDriveDestination{std::move(*path)};
    }
    Out operator()(const dest::S3& f) const {
      proto::S3Destination d;
      auto endpoint = bounded<decltype(d.endpoint)>(offsite_text_trimmed(f.endpoint));
      auto region = bounded<decltype(d.region)>(offsite_text_trimmed(f.region));
      auto bucket = bounded<decltype(d.bucket)>(offsite_text_trimmed(f.bucket));
      // The prefix loses its outer slashes, while the endpoint, region and bucket lose only white
      // space.
      auto prefix = bounded<decltype(d.prefix)>(offsite_path_trimmed(f.prefix));
      if (!endpoint || !region || !bucket || !prefix) {
        return std::unexpected(ErrorKind::InvalidSettings);
      }
      d.endpoint = std::move(*endpoint);
      d.region = std::move(*region);
      d.bucket = std::move(*bucket);
      d.prefix = std::move(*prefix);
      d.path_style = f.path_style;
      return d;
    }
    Out operator()(const dest::AzureBlob& f) const {
      proto::AzureBlobDestination d;
      auto url = bounded<decltype(d.container_url)>(offsite_text_trimmed(f.container_url));
      auto prefix = bounded<decltype(d.prefix)>(offsite_path_trimmed(f.prefix));
      if (!url || !prefix) return std::unexpected(ErrorKind::InvalidSettings);
      d.container_url = std::move(*url);
      d.prefix = std::move(*prefix);
      // Copied as it stands; only the two texts can make this conversion fail.
      d.auth = f.auth;
      return d;
    }
    Out operator()(const dest::WebDav& f) const {
      proto::WebDavDestination d;
      auto url = bounded<decltype(d.url)>(offsite_text_trimmed(f.url));
      auto user = bounded<decltype(d.username)>(offsite_text_trimmed(f.username));
      if (!url || !user) return std::unexpected(ErrorKind::InvalidSettings);
      d.url = std::move(*url);
      d.username = std::move(*user);
      return d;
    }
  };
  return std::visit(Visit{}, form);
}

DestinationForm destination_form_of(const proto::OffsiteDestination& d) {
  struct Visit {
    DestinationForm operator()(const proto::FolderDestination& x) const {
      return dest::Folder{x.path.str()};
    }
    DestinationForm operator()(const proto::SharePointDestination& x) const {
      return dest::SharePoint{x.site_url.str(), x.library.str(), x.path.str()};
    }
    DestinationForm operator()(const proto::OneDriveDestination& x) const {
      return dest::OneDrive{x.path.str()};
    }
    DestinationForm operator()(const proto::S3Destination& x) const {
      // Filled by position, so the order has to follow the fields of dest::S3. Swapping two of the
      // strings would still compile and put them in the wrong boxes.
      return dest::S3{x.endpoint.str(), x.region.str(), x.bucket.str(), x.prefix.str(),
                      x.path_style};
    }
    DestinationForm operator()(const proto::AzureBlobDestination& x) const {
      return dest::AzureBlob{x.container_url.str(), x.prefix.str(), x.auth};
    }
    DestinationForm operator()(const proto::WebDavDestination& x) const {
      return dest::WebDav{x.url.str(), x.username.str()};
    }
  };
  return std::visit(Visit{}, d);
}

// Only the selection can fail; the sent, received and attachments flags are copied over. Names and
// user ids go in as typed, without the trimming used for destinations.
std::expected<proto::OffsiteRule, ErrorKind> offsite_rule_of(const OffsiteRuleForm& form) {
  struct Visit {
    using Out = std::expected<proto::RuleSelect, ErrorKind>;
    Out operator()(const select::All&) const { return proto::AllItems{}; }
    Out operator()(const select::Folders& s) const {
      auto names = bounded_list<proto::RuleNames>(s.names);
      if (!names) return std::unexpected(names.error());
      return proto::FolderSelection{std::move(*names)};
    }
    Out operator()(const select::Labels& s) const {
      auto names = bounded_list<proto::RuleNames>(s.names);
      if (!names) return std::unexpected(names.error());
      return proto::LabelSelection{std::move(*names)};
    }
    Out operator()(const select::Senders& s) const {
      auto ids = bounded_list<decltype(proto::SenderSelection::user_ids)>(s.user_ids);
      if (!ids) return std::unexpected(ids.error());
      return proto::SenderSelection{std::move(*ids)};
    }
  };
  auto select = std::visit(Visit{}, form.select);
  if (!select) return std::unexpected(select.error());
  return proto::OffsiteRule{std::move(*select), form.sent, form.received, form.attachments};
}

OffsiteRuleForm rule_form_of(const proto::OffsiteRule& rule) {
  struct Visit {
    SelectForm operator()(const proto::AllItems&) const { return select::All{}; }
    SelectForm operator()(const proto::FolderSelection& s) const {
      return select::Folders{texts_of(s.names)};
    }
    SelectForm operator()(const proto::LabelSelection& s) const {
      return select::Labels{texts_of(s.names)};
    }
    SelectForm operator()(const proto::SenderSelection& s) const {
      return select::Senders{texts_of(s.user_ids)};
    }
  };
  return {std::visit(Visit{}, rule.select), rule.sent, rule.received, rule.attachments};
}

// Fails on the first part that does not convert, in the order destination, application, rules,
// path template. form.enabled and form.include_existing are not read here and have no place in the
// result, so a caller that needs them must take them from the form.
std::expected<proto::OffsitePolicy, ErrorKind> offsite_policy_of(const OffsiteForm& form,
                                                                 proto::AddressScope members) {
  if (!form.destination) return std::unexpected(ErrorKind::InvalidSettings);
  proto::OffsitePolicy p;
  p.members = std::move(members);
  auto destination = offsite_destination_of(*form.destination);
  if (!destination) return std::unexpected(destination.error());
  p.destination = std::move(*destination);
  // No application without a client id; a blank tenant is the multi-tenant "organizations".
  if (form.entra && !offsite_text_trimmed(form.entra->client_id).empty()) {
    proto::EntraApp app;
    const std::string_view tenant_text = offsite_text_trimmed(form.entra->tenant);
    auto tenant =
        bounded<decltype(app.tenant)>(tenant_text.empty() ? "organizations" : tenant_text);
    auto client = bounded<decltype(app.client_id)>(offsite_text_trimmed(form.entra->client_id));
    if (!tenant || !client) return std::unexpected(ErrorKind::InvalidSettings);
    app.tenant = std::move(*tenant);
    app.client_id = std::move(*client);
    p.settings.entra = std::move(app);
  }
  std::vector<proto::OffsiteRule> rules;
  rules.reserve(form.rules.size());
  for (const auto& r : form.rules) {
    auto rule = offsite_rule_of(r);
    if (!rule) return std::unexpected(rule.error());
    rules.push_back(std::move(*rule));
  }
  // Each rule may be fine on its own and the list still be refused as a whole, hence the second
  // check.
  auto rule_list = decltype(p.settings.rules)::from(std::move(rules));
  if (!rule_list) return std::unexpected(ErrorKind::InvalidSettings);
  p.settings.rules = std::move(*rule_list);
  auto path_template =
      bounded<decltype(p.settings.path_template)>(offsite_text_trimmed(form.path_template));
  if (!path_template) return std::unexpected(path_template.error());
  p.settings.path_template = std::move(*path_template);
  p.settings.metadata_sidecar = form.metadata_sidecar;
  p.settings.encrypt = form.encrypt;
  p.settings.delete_local_after_days = form.delete_local_after_days;
  return p;
}

// The inverse of offsite_policy_of for what a policy stores. A tenant left blank comes back as
// "organizations", since that is what was saved.
OffsiteForm offsite_form_of(const proto::OffsitePolicy& policy) {
  OffsiteForm form;
  // A policy holds no such switch; its existence is taken to mean enabled. include_existing is
  // likewise not stored, so it returns as false each time.
  form.enabled = true;
  form.destination = destination_form_of(policy.destination);
  if (policy.settings.entra)
    form.entra =
        EntraForm{policy.settings.entra->tenant.str(), policy.settings.entra->client_id.str()};
  for (const auto& r : policy.settings.rules) form.rules.push_back(rule_form_of(r));
  form.path_template = policy.settings.path_template.str();
  form.metadata_sidecar = policy.settings.metadata_sidecar;
  form.encrypt = policy.settings.encrypt;
  form.delete_local_after_days = policy.settings.delete_local_after_days;
  form.include_existing = false;
  return form;
}

std::optional<std::uint64_t> backup_next_due(bool enabled, bool has_location,
                                             std::uint32_t interval_days,
                                             std::optional<std::uint64_t> last_run_at) {
  // Empty means no backup is scheduled at all, unlike the 0 below, which is a set value: a backup
  // that has never run is due at once.
  if (!enabled || !has_location) return std::nullopt;
  if (!last_run_at) return 0;
  // Widened before multiplying, as 32 bits would overflow from 49,711 days on. The largest 32-bit
  // day count still fits in 64 bits, so kMax - interval cannot wrap.
  const std::uint64_t interval = std::uint64_t{interval_days} * 86'400;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares by subtraction so that the sum is never formed when it would wrap to an early time;
  // it stops at the maximum instead. A last run at 1,000,000 with 7 days gives 1,000,000 + 604,800
  // = 1,604,800.
  return *last_run_at > kMax - interval ? kMax : *last_run_at + interval;
}

}  // namespace vantrel::ipc
