#pragma once
// The deployment file as written: a TOML document read into raw records that hold what the text
// says and nothing more. Keys are matched exactly, every table refuses a key it does not declare,
// and values are strictly typed (no number is read from a string, no list from a lone string).
// `parse_deployment` validates the result.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/deployment/deployment.hpp"

namespace vantrel::config {

struct RawEndpoints {
  std::optional<std::string> directory;
  std::optional<std::string> presence;
  std::vector<std::string> relays;
  std::optional<std::string> billing;
  std::optional<std::string> policy;
  bool discovery = false;  // present; its value is not kept
  std::optional<std::string> threat_intel;
  std::optional<std::string> rule_packs;
};

struct RawFederation {
  bool enabled = false;
  std::vector<std::string> domains;
  std::optional<std::string> upstream;
  std::vector<std::string> allowed_hosts;
};

struct RawTrust {
  std::vector<std::string> org_keys;
  bool discovery_measurements = false;  // present; its value is not kept
  std::optional<std::string> kt_keys;
  std::vector<std::string> rule_pack_keys;
  std::optional<std::string> sponsor_key;
};

struct RawSupport {
  std::string user_id;
  std::optional<std::uint32_t> requests_per_day;
};

struct RawPortal {
  std::optional<std::string> url;
  CheckoutMode checkout = CheckoutMode::Portal;
};

struct RawUpdates {
  std::optional<std::string> url;
  std::optional<std::string> pubkey;
  UpdateMode mode = UpdateMode::User;
};

struct RawOperations {
  std::string tenant;
  std::optional<std::string> client_id;
  std::optional<std::string> subscription;
  std::optional<std::string> resource_group;
  std::optional<std::string> key_vault;
  std::optional<std::string> operator_token_secret;
  std::optional<std::string> stripe_key_secret;
  std::optional<std::string> operator_api_scope;
};

struct RawContacts {
  std::optional<std::string> invite_link_base;
};

struct RawEnvironment {
  std::vector<std::string> kt_anchors;
};

struct RawFile {
  std::uint32_t version = 0;
  std::string name;
  Mode mode = Mode::Federated;  // the file can spell only "federated" and "sovereign"
  bool insecure_local_transport = false;
  bool allow_software_org_keys = false;
  RawEndpoints endpoints;
  RawFederation federation;
  RawTrust trust;
  std::optional<RawSupport> support;
  std::optional<RawPortal> portal;
  std::optional<RawUpdates> updates;
  std::optional<RawOperations> operations;
  std::optional<RawContacts> contacts;
  RawEnvironment environment;
};

// The deepest nesting a description text may have, counted in table-header parts, dotted-key
// parts, open arrays and open inline tables. No real description comes near it.
inline constexpr std::size_t kTomlNestingMax = 64;

// Whether the nesting of `text` stays within kTomlNestingMax. toml++ builds and frees nested
// tables and arrays recursively, one stack frame per level, so deeper texts are refused before
// the parser sees them. The scan follows TOML's lexical rules (the four string forms with their
// closing runs and escapes, comments, bare, quoted and dotted keys, headers) and keeps counting
// across lines inside arrays and inline tables; it refuses nothing else, leaving every other
// fault to the parser.
bool toml_nesting_within_bound(std::string_view text);

// Reads a description text (the caller has checked it is UTF-8 of at most 65,536 bytes). Any
// failure (syntax, a key defined twice, an unknown key, a wrong type, a missing required key) is
// none: the reader's message and the position of the fault are dropped.
std::optional<RawFile> read_raw_file(std::string_view text);

}  // namespace vantrel::config
