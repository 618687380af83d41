/*
 * Encodes and decodes stored mail rows. Mailbox meta and retention records begin with a format
 * byte that decides how the rest is read, while a mail record goes through the versioned decoder.
 * The meta decoder also takes format-1 rows and lifts them into the current struct. The decoders
 * test collection sizes once the value has been decoded.
 */
#include <utility>

#include "vantrel/proto/mail/mail_item.hpp"
#include "vantrel/proto/mail/mailbox_meta.hpp"

namespace vantrel::proto {

namespace {

// The format-1 meta: folders are names, labels a name and an optional colour.
struct FolderEntryV1 {
  std::string name;
  VANTREL_FIELDS(name)
};
struct LabelEntryV1 {
  std::string name;
  std::optional<std::string> color;
  VANTREL_FIELDS(name, color)
};
// The fields are decoded in the order listed in VANTREL_FIELDS, so changing that order would make
// stored format-1 rows unreadable.
struct MailboxMetaV1 {
  std::map<std::uint32_t, FolderEntryV1> folders;
  std::map<std::uint32_t, LabelEntryV1> labels;
  std::vector<Snippet> templates;
  std::vector<Snippet> signatures;
  std::uint32_t node_counter = 0;
  VANTREL_FIELDS(folders, labels, templates, signatures, node_counter)
};

// The shared error for an empty row, an unexpected format byte or a collection over its limit.
// Failures inside the codec keep their own error.
ProtoError custom() { return ProtoError::wire_error(WireErrorKind::Custom); }

template <class T>
std::expected<Bytes, ProtoError> with_format_byte(std::uint8_t format, const T& body) {
  Bytes out;
  out.push_back(format);
  if (auto r = encode_into(out, body); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace

std::expected<MailRecord, ProtoError> decode_mail_record_bounded(ByteView payload) {
  auto record = decode_versioned<MailRecord>(payload);
  if (!record) return record;
  // Too many references is reported as a length error, not as Custom like the limits on the other
  // records.
  if (auto c = check_max_len(record->item.references.size(), kMailReferencesMax); !c) {
    return std::unexpected(ProtoError::length(c.error()));
  }
  return record;
}

std::string_view attachment_policy_name(AttachmentPolicy p) noexcept {
  switch (p) {
    case AttachmentPolicy::All:
      return "all";
    case AttachmentPolicy::Last90Days:
      return "last90_days";
    case AttachmentPolicy::OnDemand:
      return "on_demand";
  }
  // Reached when the value matches none of the cases, for example a number cast to the enum; it
  // then gets the name of All.
  return "all";
}

std::expected<Bytes, ProtoError> encode_mailbox_meta(const MailboxMeta& meta, MetaTrees trees) {
  if (trees == MetaTrees::Written) return with_format_byte(kMailboxMetaFormat, meta);
  // The same fields in the same order, with two empty maps in place of the trees.
  Bytes out{kMailboxMetaFormat, 0, 0};
  // Each zero above is the entry count of an empty map. The three calls must follow the field
  // order of MailboxMeta, and a field added there needs a line here too, or decode_canonical would
  // find the row too short.
  if (auto r = encode_into(out, meta.templates); !r) return std::unexpected(r.error());
  if (auto r = encode_into(out, meta.signatures); !r) return std::unexpected(r.error());
  if (auto r = encode_into(out, meta.node_counter); !r) return std::unexpected(r.error());
  return out;
}

std::expected<MailboxMeta, ProtoError> decode_mailbox_meta(ByteView row) {
  if (row.empty()) return std::unexpected(custom());
  const ByteView body = row.subspan(1);
  MailboxMeta meta;
  if (row[0] == kMailboxMetaFormat) {
    auto m = decode_canonical<MailboxMeta>(body);
    if (!m) return std::unexpected(m.error());
    meta = std::move(*m);
  } else if (row[0] == kMailboxMetaFormatV1) {
    auto old = decode_canonical<MailboxMetaV1>(body);
    if (!old) return std::unexpected(old.error());
    // Ids stay the same as map keys. Format 1 has nothing to fill the last two folder fields or
    // the last label field, so they start empty.
    for (auto& [id, f] : old->folders)
      meta.folders.emplace(id, FolderEntry{std::move(f.name), {}, {}});
    for (auto& [id, l] : old->labels) {
      meta.labels.emplace(id, LabelEntry{std::move(l.name), std::move(l.color), {}});
    }
    meta.templates = std::move(old->templates);
    meta.signatures = std::move(old->signatures);
    meta.node_counter = old->node_counter;
  } else {
    return std::unexpected(custom());
  }
  // Testing the converted value applies the same limits to both formats. A count equal to its
  // limit still passes.
  if (meta.folders.size() > kMetaTreeMax || meta.labels.size() > kMetaTreeMax ||
      meta.templates.size() > kMetaSnippetsMax || meta.signatures.size() > kMetaSnippetsMax) {
    return std::unexpected(custom());
  }
  return meta;
}

std::expected<Bytes, ProtoError> encode_retention_record(const RetentionRecord& record) {
  return with_format_byte(kRetentionFormat, record);
}

std::expected<RetentionRecord, ProtoError> decode_retention_record(ByteView row) {
  // The empty test has to come first, because row[0] needs at least one byte.
  if (row.empty() || row[0] != kRetentionFormat) return std::unexpected(custom());
  auto record = decode_canonical<RetentionRecord>(row.subspan(1));
  if (!record) return record;
  if (record->rules.size() > kRetentionRulesMax) return std::unexpected(custom());
  return record;
}

}  // namespace vantrel::proto
