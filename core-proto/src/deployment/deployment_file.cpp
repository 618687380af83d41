/*
 * Reads a deployment file's TOML text into a RawFile, checking its shape but not the meaning of
 * its values. An overload of convert exists for each value type, and read_table picks one per key,
 * so nested tables are read by the same recursion. A wrong type, an unknown key or a missing
 * required key fails the whole read, without telling which it was. Keys that may be left out keep
 * the value their field started with.
 */
#include "vantrel/proto/deployment/deployment_file.hpp"

#include <toml++/toml.h>
#include <limits>

namespace vantrel::config {
namespace {

// A key whose value of any type is accepted and only its presence kept.
struct Presence {
  bool* seen;
};

bool convert(const toml::node& v, std::string& out) {
  const auto* s = v.as_string();
  if (s == nullptr) return false;
  out = s->get();
  return true;
}

bool convert(const toml::node& v, std::uint32_t& out) {
  const auto* i = v.as_integer();
  if (i == nullptr) return false;
  const std::int64_t n = i->get();
  // TOML integers are signed 64-bit, so the range is tested before narrowing: 4294967295 is
  // accepted, -1 and 4294967296 are refused.
  if (n < 0 || n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

bool convert(const toml::node& v, bool& out) {
  const auto* b = v.as_boolean();
  if (b == nullptr) return false;
  out = b->get();
  return true;
}

bool convert(const toml::node& v, std::vector<std::string>& out) {
  const auto* a = v.as_array();
  if (a == nullptr) return false;
  out.clear();
  out.reserve(a->size());
  for (const auto& element : *a) {
    const auto* s = element.as_string();
    // One element of another type refuses the whole array. The strings read so far stay in out,
    // which does not matter because the failure drops the entire RawFile.
    if (s == nullptr) return false;
    out.push_back(s->get());
  }
  return true;
}

bool convert(const toml::node&, Presence& out) {
  *out.seen = true;
  return true;
}

// An enumeration: a string equal to one of `names` exactly; the value is its index.
template <class E, std::size_t N>
bool convert_enum(const toml::node& v, E& out, const std::string_view (&names)[N],
                  const E (&values)[N]) {
  const auto* s = v.as_string();
  if (s == nullptr) return false;
  for (std::size_t i = 0; i < N; ++i) {
    // Compared byte for byte, so a name that differs in letter case or has spaces around it is
    // refused.
    if (s->get() == names[i]) {
      out = values[i];
      return true;
    }
  }
  return false;
}

// Mode::Public has no spelling here, so a file cannot ask for it.
bool convert(const toml::node& v, Mode& out) {
  return convert_enum(v, out, {"federated", "sovereign"}, {Mode::Federated, Mode::Sovereign});
}
bool convert(const toml::node& v, CheckoutMode& out) {
  return convert_enum(v, out, {"portal", "embedded"},
                      {CheckoutMode::Portal, CheckoutMode::Embedded});
}
bool convert(const toml::node& v, UpdateMode& out) {
  return convert_enum(v, out, {"user", "automatic", "off"},
                      {UpdateMode::User, UpdateMode::Automatic, UpdateMode::Off});
}

// Declared ahead of the templates below because they call convert by its plain name.
// Argument-dependent lookup does not reach into this unnamed namespace for types declared outside
// it, so an overload first declared after the templates would not be found.
bool convert(const toml::node& v, RawEndpoints& out);
bool convert(const toml::node& v, RawFederation& out);
bool convert(const toml::node& v, RawTrust& out);
bool convert(const toml::node& v, RawSupport& out);
bool convert(const toml::node& v, RawPortal& out);
bool convert(const toml::node& v, RawUpdates& out);
bool convert(const toml::node& v, RawOperations& out);
bool convert(const toml::node& v, RawContacts& out);
bool convert(const toml::node& v, RawEnvironment& out);

// Makes the optional hold a value before converting into it, so after a failed conversion it is
// set but meaningless; the result must be tested first.
template <class T>
bool convert(const toml::node& v, std::optional<T>& out) {
  out.emplace();
  return convert(v, *out);
}

// One declared key of a table and where its value goes.
template <class T>
struct Slot {
  std::string_view name;
  T* out;
};
// Takes T from the pointer, so a call can pass a string literal and a field address without naming
// the field's type.
template <class T>
Slot(std::string_view, T*) -> Slot<T>;

// Every key of the table must be one of the slots; each value is converted into its slot.
template <class... T>
bool read_table(const toml::node& node, Slot<T>... slots) {
  const auto* table = node.as_table();
  if (table == nullptr) return false;
  for (auto&& [key, value] : *table) {
    const std::string_view name = key.str();
    // The fold below goes through the slots in order; the first equal name sets matched, and ok
    // takes the result of its conversion. Later slots are then skipped.
    bool matched = false;
    bool ok = false;
    ((!matched && name == slots.name ? (matched = true, ok = convert(value, *slots.out)) : false),
     ...);
    // An unknown key is an error and not ignored: a misspelled "relay" fails the file instead of
    // silently leaving the relay list empty.
    if (!matched || !ok) return false;
  }
  return true;
}

// A required key read into an optional: present after the table is read.
template <class T>
bool take_required(std::optional<T>& read, T& out) {
  // False means the key was absent, which a plain field could not tell apart from an empty string
  // or a zero.
  if (!read) return false;
  out = std::move(*read);
  return true;
}

bool convert(const toml::node& v, RawEndpoints& out) {
  // Only whether the key appears is recorded, straight into out.discovery through the pointer; its
  // value is neither checked nor kept.
  Presence discovery{&out.discovery};
  return read_table(v, Slot{"directory", &out.directory}, Slot{"presence", &out.presence},
                    Slot{"relays", &out.relays}, Slot{"billing", &out.billing},
                    Slot{"policy", &out.policy}, Slot{"discovery", &discovery},
                    Slot{"threat_intel", &out.threat_intel}, Slot{"rule_packs", &out.rule_packs});
}

bool convert(const toml::node& v, RawFederation& out) {
  return read_table(v, Slot{"enabled", &out.enabled}, Slot{"domains", &out.domains},
                    Slot{"upstream", &out.upstream}, Slot{"allowed_hosts", &out.allowed_hosts});
}

bool convert(const toml::node& v, RawTrust& out) {
  // As with discovery in the endpoints, a value of any type is accepted and only its presence is
  // noted.
  Presence measurements{&out.discovery_measurements};
  return read_table(v, Slot{"org_keys", &out.org_keys},
                    Slot{"discovery_measurements", &measurements}, Slot{"kt_keys", &out.kt_keys},
                    Slot{"rule_pack_keys", &out.rule_pack_keys},
                    Slot{"sponsor_key", &out.sponsor_key});
}

bool convert(const toml::node& v, RawSupport& out) {
  std::optional<std::string> user_id;
  // The && fixes the order: the table must be read before user_id can be taken, and a failed read
  // skips the second step.
  return read_table(v, Slot{"user_id", &user_id},
                    Slot{"requests_per_day", &out.requests_per_day}) &&
         take_required(user_id, out.user_id);
}

bool convert(const toml::node& v, RawPortal& out) {
  return read_table(v, Slot{"url", &out.url}, Slot{"checkout", &out.checkout});
}

bool convert(const toml::node& v, RawUpdates& out) {
  return read_table(v, Slot{"url", &out.url}, Slot{"pubkey", &out.pubkey}, Slot{"mode", &out.mode});
}

bool convert(const toml::node& v, RawOperations& out) {
  // The one required key of this table; the others may be missing and are checked later if
  // present.
  std::optional<std::string> tenant;
  return read_table(v, Slot{"tenant", &tenant}, Slot{"client_id", &out.client_id},
                    Slot{"subscription", &out.subscription},
                    Slot{"resource_group", &out.resource_group}, Slot{"key_vault", &out.key_vault},
                    Slot{"operator_token_secret", &out.operator_token_secret},
                    Slot{"stripe_key_secret", &out.stripe_key_secret},
                    Slot{"operator_api_scope", &out.operator_api_scope}) &&
         take_required(tenant, out.tenant);
}

bool convert(const toml::node& v, RawContacts& out) {
  return read_table(v, Slot{"invite_link_base", &out.invite_link_base});
}

bool convert(const toml::node& v, RawEnvironment& out) {
  return read_table(v, Slot{"kt_anchors", &out.kt_anchors});
}

bool convert(const toml::node& v, RawFile& out) {
  // These three go through local optionals because a file must state them. The other keys may be
  // absent here, even the endpoints table; which endpoints are needed depends on the mode and is
  // decided during validation.
  std::optional<std::uint32_t> version;
  std::optional<std::string> name;
  std::optional<Mode> mode;
  return read_table(v, Slot{"version", &version}, Slot{"name", &name}, Slot{"mode", &mode},
                    Slot{"insecure_local_transport", &out.insecure_local_transport},
                    Slot{"allow_software_org_keys", &out.allow_software_org_keys},
                    Slot{"endpoints", &out.endpoints}, Slot{"federation", &out.federation},
                    Slot{"trust", &out.trust}, Slot{"support", &out.support},
                    Slot{"portal", &out.portal}, Slot{"updates", &out.updates},
                    Slot{"operations", &out.operations}, Slot{"contacts", &out.contacts},
                    Slot{"environment", &out.environment}) &&
         take_required(version, out.version) && take_required(name, out.name) &&
         take_required(mode, out.mode);
}

}  // namespace

std::optional<RawFile> read_raw_file(std::string_view text) {
  // Nesting is tested before parsing, so text nested beyond the bound never reaches the parser.
  if (!toml_nesting_within_bound(text)) return std::nullopt;
  toml::table document;
  try {
    document = toml::parse(text, std::string_view{"deployment"});
  } catch (const toml::parse_error&) {
    // A syntax error, like other standard exceptions thrown while parsing, becomes an empty
    // result, so callers need no handler for them.
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  RawFile raw;
  // A failed conversion may leave raw half filled; it is dropped here and never handed out.
  if (!convert(document, raw)) return std::nullopt;
  return raw;
}

}  // namespace vantrel::config
