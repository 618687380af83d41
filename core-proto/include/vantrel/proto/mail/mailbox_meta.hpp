#pragma once
// The mailbox-wide records of table "mail_state": the mailbox meta (row 1: folder and label trees,
// templates, signatures, node counter) and the retention record (row 2: the rules and the
// organisation's ages), and the synced value of one retention rule. Both stored records begin
// with a format byte of their own instead of the version varint.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/mail/mail_item.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kMetaTreeMax = 1000;     // folders, labels
inline constexpr std::size_t kMetaSnippetsMax = 200;  // templates, signatures
inline constexpr std::size_t kRetentionRulesMax = 100;
inline constexpr std::uint8_t kMailboxMetaFormat = 2;
inline constexpr std::uint8_t kMailboxMetaFormatV1 = 1;
inline constexpr std::uint8_t kRetentionFormat = 1;

struct FolderEntry {
  std::string name;
  std::optional<std::uint32_t> parent;
  std::optional<std::uint32_t> auto_tag;  // the label applied to what is filed in the folder
  VANTREL_FIELDS(name, parent, auto_tag)
  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

struct LabelEntry {
  std::string name;
  std::optional<std::string> color;
  std::optional<std::uint32_t> parent;
  VANTREL_FIELDS(name, color, parent)
  friend bool operator==(const LabelEntry&, const LabelEntry&) = default;
};

// A named template or signature.
struct Snippet {
  std::string name;
  Bytes body;
  VANTREL_FIELDS(name, body)
  friend bool operator==(const Snippet&, const Snippet&) = default;
};

struct MailboxMeta {
  std::map<std::uint32_t, FolderEntry> folders;
  std::map<std::uint32_t, LabelEntry> labels;
  std::vector<Snippet> templates;
  std::vector<Snippet> signatures;
  std::uint32_t node_counter = 0;
  VANTREL_FIELDS(folders, labels, templates, signatures, node_counter)
  friend bool operator==(const MailboxMeta&, const MailboxMeta&) = default;
};

// Which form `encode_mailbox_meta` writes: the stored row, or the synced value, in which both
// trees are written empty (the nodes travel under keys of their own).
enum class MetaTrees : std::uint8_t { Written = 0, Empty = 1 };

// The stored row: the format byte 2, then the body. The empty meta of a new mailbox is the six
// bytes 02 00 00 00 00 00.
std::expected<Bytes, ProtoError> encode_mailbox_meta(const MailboxMeta& meta,
                                                     MetaTrees trees = MetaTrees::Written);
// Format 2, or the older format 1 (a folder is its name alone, a label its name and optional
// colour), converted to the current shape. An empty row, another format byte, a body that fails
// the canonical read, or more than 1,000 folders or labels or 200 templates or signatures:
// ProtoError (Custom for the format byte and the limits).
std::expected<MailboxMeta, ProtoError> decode_mailbox_meta(ByteView row);

// Which messages a retention rule looks at: 0 the whole mailbox, 1 a folder, 2 a label, 3 a
// contact (the sender's address), 4 a conversation, 5 the trash.
struct ScopeMailbox {
  friend bool operator==(const ScopeMailbox&, const ScopeMailbox&) = default;
};
struct ScopeFolder {
  FolderRef folder;
  VANTREL_FIELDS(folder)
  friend bool operator==(const ScopeFolder&, const ScopeFolder&) = default;
};
struct ScopeLabel {
  std::uint32_t label = 0;
  VANTREL_FIELDS(label)
  friend bool operator==(const ScopeLabel&, const ScopeLabel&) = default;
};
struct ScopeContact {
  std::string address;
  VANTREL_FIELDS(address)
  friend bool operator==(const ScopeContact&, const ScopeContact&) = default;
};
struct ScopeConversation {
  Id16 thread_id{};
  VANTREL_FIELDS(thread_id)
  friend bool operator==(const ScopeConversation&, const ScopeConversation&) = default;
};
struct ScopeTrash {
  friend bool operator==(const ScopeTrash&, const ScopeTrash&) = default;
};
using RuleScope = std::variant<ScopeMailbox, ScopeFolder, ScopeLabel, ScopeContact,
                               ScopeConversation, ScopeTrash>;

enum class RuleAgeFrom : std::uint8_t { Date = 0, Read = 1 };
VANTREL_WIRE_ENUM(RuleAgeFrom, Read)
enum class RuleAction : std::uint8_t { DeleteMessage = 0, RemoveAttachments = 1 };
VANTREL_WIRE_ENUM(RuleAction, RemoveAttachments)

// One rule; ages in seconds (the command layer converts days).
struct RetentionRule {
  RuleScope scope;
  std::uint64_t older_than = 0;
  RuleAgeFrom age_from = RuleAgeFrom::Date;
  std::optional<bool> read;
  std::optional<bool> has_attachments;
  std::optional<std::uint64_t> min_size;
  std::optional<std::string> sender;
  std::optional<std::uint32_t> label;
  RuleAction action = RuleAction::DeleteMessage;
  VANTREL_FIELDS(scope, older_than, age_from, read, has_attachments, min_size, sender, label,
                 action)
  friend bool operator==(const RetentionRule&, const RetentionRule&) = default;
};

// A rule and whether it is on; the synced value of one rule is this record, versioned.
struct RetentionEntry {
  RetentionRule rule;
  bool enabled = false;
  VANTREL_FIELDS(rule, enabled)
  friend bool operator==(const RetentionEntry&, const RetentionEntry&) = default;
};

// The stored part of the retention state (row 2). `org_min_age` and `org_max_age` are the
// organisation's ages in seconds: younger messages are held, older ones deleted.
struct RetentionRecord {
  std::map<std::uint32_t, RetentionEntry> rules;
  std::uint32_t rule_counter = 0;
  std::optional<std::uint64_t> last_run;
  std::optional<std::uint64_t> first_run;
  std::map<std::uint32_t, std::uint64_t> removed_counts;
  bool weekly_summary = false;
  std::optional<std::uint64_t> org_min_age;
  std::optional<std::uint64_t> org_max_age;
  VANTREL_FIELDS(rules, rule_counter, last_run, first_run, removed_counts, weekly_summary,
                 org_min_age, org_max_age)
  friend bool operator==(const RetentionRecord&, const RetentionRecord&) = default;
};

// The stored row: the format byte 1, then the body.
std::expected<Bytes, ProtoError> encode_retention_record(const RetentionRecord& record);
// An empty row, another format byte or more than 100 rules: Custom; the body's own failures as
// the canonical read gives them.
std::expected<RetentionRecord, ProtoError> decode_retention_record(ByteView row);

}  // namespace vantrel::proto
