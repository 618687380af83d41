#pragma once
// The offsite part of an organisation's policy: which members it applies to, where their mail is
// copied, the rules that pick what is copied, and the section of the policy document that holds
// it (present from schema level 9).

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/contact_card.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kAddressScopeMax = 1024;

// Every account the setting concerns (variant 0).
struct AllAccounts {
  friend bool operator==(const AllAccounts&, const AllAccounts&) = default;
};
// Only the listed accounts, by user address display text (variant 1).
struct ListedAccounts {
  BoundedList<AddressText, kAddressScopeMax> users;
  VANTREL_FIELDS(users)
  friend bool operator==(const ListedAccounts&, const ListedAccounts&) = default;
};
using AddressScope = std::variant<AllAccounts, ListedAccounts>;

// Destination kinds, in variant order.
struct FolderDestination {
  BoundedString<1024> path;
  VANTREL_FIELDS(path)
  friend bool operator==(const FolderDestination&, const FolderDestination&) = default;
};
struct SharePointDestination {
  BoundedString<1024> site_url;
  BoundedString<256> library;
  BoundedString<1024> path;
  VANTREL_FIELDS(site_url, library, path)
  friend bool operator==(const SharePointDestination&, const SharePointDestination&) = default;
};
struct OneDriveDestination {
  BoundedString<1024> path;
  VANTREL_FIELDS(path)
  friend bool operator==(const OneDriveDestination&, const OneDriveDestination&) = default;
};
struct S3Destination {
  BoundedString<1024> endpoint;
  BoundedString<256> region;
  BoundedString<256> bucket;
  BoundedString<1024> prefix;
  bool path_style = false;
  VANTREL_FIELDS(endpoint, region, bucket, prefix, path_style)
  friend bool operator==(const S3Destination&, const S3Destination&) = default;
};
enum class AzureAuth : std::uint8_t { Sas = 0, Entra = 1 };
VANTREL_WIRE_ENUM(AzureAuth, Entra)
struct AzureBlobDestination {
  BoundedString<1024> container_url;
  BoundedString<1024> prefix;
  AzureAuth auth = AzureAuth::Sas;
  VANTREL_FIELDS(container_url, prefix, auth)
  friend bool operator==(const AzureBlobDestination&, const AzureBlobDestination&) = default;
};
struct WebDavDestination {
  BoundedString<1024> url;
  BoundedString<256> username;
  VANTREL_FIELDS(url, username)
  friend bool operator==(const WebDavDestination&, const WebDavDestination&) = default;
};
using OffsiteDestination =
    std::variant<FolderDestination, SharePointDestination, OneDriveDestination, S3Destination,
                 AzureBlobDestination, WebDavDestination>;

// "folder", "sharepoint", "onedrive", "s3", "azure_blob", "webdav" by variant index.
std::string_view offsite_destination_kind(const OffsiteDestination& d) noexcept;

// What an offsite rule selects.
struct AllItems {
  friend bool operator==(const AllItems&, const AllItems&) = default;
};
using RuleNames = BoundedList<BoundedString<256>, 64>;
struct FolderSelection {
  RuleNames names;
  VANTREL_FIELDS(names)
  friend bool operator==(const FolderSelection&, const FolderSelection&) = default;
};
struct LabelSelection {
  RuleNames names;
  VANTREL_FIELDS(names)
  friend bool operator==(const LabelSelection&, const LabelSelection&) = default;
};
struct SenderSelection {
  BoundedList<AddressText, 1024> user_ids;
  VANTREL_FIELDS(user_ids)
  friend bool operator==(const SenderSelection&, const SenderSelection&) = default;
};
using RuleSelect = std::variant<AllItems, FolderSelection, LabelSelection, SenderSelection>;

struct OffsiteRule {
  RuleSelect select;
  bool sent = false;
  bool received = false;
  bool attachments = false;
  VANTREL_FIELDS(select, sent, received, attachments)
  friend bool operator==(const OffsiteRule&, const OffsiteRule&) = default;
};

struct EntraApp {
  BoundedString<256> tenant;
  BoundedString<256> client_id;
  VANTREL_FIELDS(tenant, client_id)
  friend bool operator==(const EntraApp&, const EntraApp&) = default;
};

inline constexpr std::size_t kOffsiteRulesMax = 16;

inline constexpr std::size_t kPathTemplateMaxLen = 256;

// How copies are made, wherever they go: the Entra ID application, the rules, the folder
// layout, the sidecar and sealing choices and the local deletion. The enforced policy and the
// account's own offsite configuration carry this run of fields in the same bytes.
struct OffsiteSettings {
  std::optional<EntraApp> entra;
  BoundedList<OffsiteRule, kOffsiteRulesMax> rules;
  BoundedString<kPathTemplateMaxLen> path_template;
  bool metadata_sidecar = false;
  bool encrypt = false;
  std::optional<std::uint32_t> delete_local_after_days;
  VANTREL_FIELDS(entra, rules, path_template, metadata_sidecar, encrypt, delete_local_after_days)
  friend bool operator==(const OffsiteSettings&, const OffsiteSettings&) = default;
};

// The offsite backup the organisation enforces.
struct OffsitePolicy {
  AddressScope members;
  OffsiteDestination destination;
  OffsiteSettings settings;
  VANTREL_FIELDS(members, destination, settings)
  friend bool operator==(const OffsitePolicy&, const OffsitePolicy&) = default;
};

// Section 9 of the policy document. Its default (nothing enforced, members may configure their
// own destinations) is also its value in a document written below schema level 9.
struct OffsiteSection {
  std::optional<OffsitePolicy> enforced;
  bool users_may_configure = true;
  VANTREL_FIELDS(enforced, users_may_configure)
  friend bool operator==(const OffsiteSection&, const OffsiteSection&) = default;
};

// Readers at the current position of the policy document's reader, and their canonical checks.
std::expected<OffsiteDestination, WireErrorKind> decode_offsite_destination(Reader& r);
WireResult expect_offsite_destination(ExpectReader& r, const OffsiteDestination& d);
std::expected<OffsiteRule, WireErrorKind> decode_offsite_rule(Reader& r);
WireResult expect_offsite_rule(ExpectReader& r, const OffsiteRule& rule);
std::expected<OffsiteSection, WireErrorKind> read_offsite_policy_section(Reader& r);
WireResult check_offsite_policy_section(ExpectReader& r, const OffsiteSection& s);

}  // namespace vantrel::proto
