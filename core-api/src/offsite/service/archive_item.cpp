/*
 * Turns one mail item into the files of an offsite copy: an RFC 822 message, an optional JSON
 * sidecar and a content hash. archive_item_eml does the main work, naming and hashing the item
 * before it builds the message, because the sidecar repeats both the name and the hash.
 * archive_upload then takes one finished body at a time and gives it its path, sealing it when a
 * seal is passed. The rule for whether an attachment's content goes along sits in one helper, so
 * hash, sidecar and message agree on it.
 */
#include "vantrel/api/offsite/archive_item.hpp"

#include <array>
#include <utility>

#include "vantrel/api/offsite/offsite_rules.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/mail/export/rfc822.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::api::offsite {

namespace {

// First field of every content hash, so changing it changes the hash of every item.
constexpr std::string_view kHashLabel = "offsite-copy-v1";
// Added to the upload path only. The name given to the sealing call does not carry it.
constexpr std::string_view kSealedSuffix = ".sealed";

bool included(const ArchiveAttachment& a, bool with_attachments) {
  // Content can be absent even when attachments are wanted; such an attachment is then listed as
  // not included instead of failing the item.
  return with_attachments && a.content.has_value();
}

// The length-prefixed fields of the content hash, in a buffer that wipes itself.
class HashFields {
 public:
  void bytes(std::span<const std::uint8_t> b) {
    // The length goes first so that neighbouring fields cannot run together: "ab" then "c" hashes
    // differently from "a" then "bc".
    put_u64(b.size());
    buf_.insert(buf_.end(), b.begin(), b.end());
  }
  void text(std::string_view t) {
    bytes({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
  }
  void number(std::uint64_t v) {
    std::array<std::uint8_t, 8> le{};
    // Least significant byte first whatever the host's byte order, so the hash is the same on
    // every machine. A number takes 16 bytes in the buffer: its length, 8, and then its value.
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes(le);
  }
  void party(const ArchiveParty& p) {
    text(p.name);
    text(p.user_id);
  }
  proto::Digest32 digest() const { return crypto::blake3_hash(buf_); }

 private:
  void put_u64(std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  crypto::SecretBytes buf_;
};

// The sidecar's pretty-printed JSON: one member a line, two blanks an indentation level.
class PrettyJson {
 public:
  // Moves the text out, so this is the last call on a writer.
  std::string take() { return std::move(out_); }
  void open(char c) {
    out_ += c;
    ++level_;
    // The new container has no members yet, so its first one gets a line break but no comma.
    first_ = true;
  }
  void close(char c) {
    --level_;
    // An empty container closes on the same line, as "[]". Otherwise the bracket goes on its own
    // line, at the outer level because level_ has already dropped.
    if (!first_) line();
    out_ += c;
    // The closed container was itself a member of its parent, so whatever follows there needs a
    // comma.
    first_ = false;
  }
  void key(std::string_view k) {
    next();
    ipc::append_json_string(out_, k);
    out_ += ": ";
  }
  // Must come before each array value, since the value writers add no comma or line break
  // themselves; for object members key() does this.
  void element() { next(); }
  void string(std::string_view v) { ipc::append_json_string(out_, v); }
  void number(std::uint64_t v) { out_ += std::to_string(v); }
  void boolean(bool v) { out_ += v ? "true" : "false"; }

 private:
  void next() {
    // The comma ends the previous member's line, which is why it is written before the line break.
    if (!first_) out_ += ',';
    first_ = false;
    line();
  }
  void line() {
    out_ += '\n';
    out_.append(2 * static_cast<std::size_t>(level_), ' ');
  }
  std::string out_;
  int level_ = 0;
  bool first_ = true;
};

// One party as {"name", "userId"}, both always, in this order.
void archive_party_to_json(const ArchiveParty& party, PrettyJson& json) {
  json.open('{');
  json.key("name");
  json.string(party.name);
  json.key("userId");
  json.string(party.user_id);
  json.close('}');
}

void parties(PrettyJson& json, std::string_view key, const std::vector<ArchiveParty>& list) {
  json.key(key);
  json.open('[');
  for (const auto& p : list) {
    json.element();
    archive_party_to_json(p, json);
  }
  json.close(']');
}

std::vector<mail::ArchiveRecipient> recipients(const std::vector<ArchiveParty>& list) {
  std::vector<mail::ArchiveRecipient> out;
  out.reserve(list.size());
  // The order is swapped here: the mail recipient takes the user id first and the name second.
  for (const auto& p : list) out.push_back({p.user_id, p.name});
  return out;
}

}  // namespace

std::string_view offsite_outcome_text(OffsiteOutcome outcome) noexcept {
  switch (outcome) {
    case OffsiteOutcome::Unreachable:
      return "unreachable";
    case OffsiteOutcome::Busy:
      return "busy";
    case OffsiteOutcome::Auth:
      return "auth";
    case OffsiteOutcome::CredentialsMissing:
      return "credentials_missing";
    case OffsiteOutcome::Rejected:
      return "rejected";
    case OffsiteOutcome::TooLarge:
      return "too_large";
    case OffsiteOutcome::Malformed:
      return "malformed";
    case OffsiteOutcome::ContentUnavailable:
      return "content_unavailable";
    case OffsiteOutcome::EncryptionUnavailable:
      return "encryption_unavailable";
  }
  // Reached only by a value outside the enumerators.
  return "malformed";
}

std::string archive_file_name(std::uint64_t date, const proto::Id16& item_id) {
  // "YYYY-MM-DDTHH:MM:SSZ" without its separators.
  std::string name;
  // With the date 2024-03-05T07:08:09Z the name is 20240305T070809Z_, the id in hex, then .eml.
  // Names therefore sort by time, and the id keeps items of the same second apart.
  for (char c : rfc3339_utc(date)) {
    if (c != '-' && c != ':') name += c;
  }
  name += '_';
  name += proto::id16_to_hex(item_id);
  name += ".eml";
  return name;
}

std::string archive_sidecar_name(std::string_view eml_name) {
  // Cuts the last four characters only if they are ".eml": "a.eml" gives "a.json", while "a" also
  // gives "a.json".
  std::string name(eml_name.substr(0, eml_name.size() - (eml_name.ends_with(".eml") ? 4 : 0)));
  name += ".json";
  return name;
}

// Hashes the item's own fields in a fixed order, which is part of the result. Thread, folder,
// labels and owner stay out, so moving or relabelling an item leaves its hash unchanged.
proto::Digest32 archive_content_hash(const ArchiveSource& source, bool with_attachments) {
  HashFields f;
  f.text(kHashLabel);
  f.bytes(source.item_id);
  f.number(source.date);
  const std::uint8_t direction = source.sent ? 1 : 0;
  f.bytes({&direction, 1});
  f.party(source.from);
  for (const auto& p : source.to) f.party(p);
  for (const auto& p : source.cc) f.party(p);
  f.text(source.subject);
  f.text(source.text);
  f.text(source.html);
  for (const auto& a : source.attachments) {
    f.text(a.name);
    f.text(a.mime);
    f.number(a.size);
    if (included(a, with_attachments)) {
      // Included content enters as its own digest, and left-out content as a one-byte mark. Their
      // length prefixes differ, so the same item hashes differently with and without its
      // attachments.
      f.bytes(crypto::blake3_hash(*a.content));
    } else {
      f.text("-");
    }
  }
  return f.digest();
}

// Members appear in the order of the calls below. The hash is passed in, not computed again, and
// eml_name is the name before any sealing suffix.
std::string archive_item_meta(const ArchiveSource& source, std::string_view owner,
                              bool with_attachments, const proto::Digest32& content_hash,
                              std::string_view eml_name) {
  PrettyJson json;
  json.open('{');
  json.key("format");
  json.number(1);
  json.key("messageId");
  json.string(proto::id16_to_hex(source.item_id));
  json.key("threadId");
  json.string(proto::id16_to_hex(source.thread_id));
  json.key("date");
  json.string(rfc3339_utc(source.date));
  json.key("direction");
  json.string(source.sent ? "sent" : "received");
  json.key("folder");
  json.string(source.folder);
  json.key("labels");
  json.open('[');
  for (const auto& l : source.labels) {
    json.element();
    json.string(l);
  }
  json.close(']');
  json.key("owner");
  json.string(owner);
  json.key("from");
  archive_party_to_json(source.from, json);
  parties(json, "to", source.to);
  parties(json, "cc", source.cc);
  json.key("subject");
  json.string(source.subject);
  json.key("attachments");
  json.open('[');
  for (const auto& a : source.attachments) {
    json.element();
    json.open('{');
    json.key("name");
    json.string(a.name);
    json.key("mime");
    json.string(a.mime);
    json.key("size");
    // The source's stated size, written for left-out attachments too.
    json.number(a.size);
    json.key("included");
    json.boolean(included(a, with_attachments));
    json.close('}');
  }
  json.close(']');
  json.key("contentHash");
  json.string(proto::key32_to_hex(content_hash));
  json.key("eml");
  json.string(eml_name);
  json.close('}');
  return json.take();
}

std::expected<ArchiveItem, OffsiteOutcome> archive_item_eml(const ArchiveSource& source,
                                                            std::string_view owner,
                                                            const PathTemplate& path_template,
                                                            bool with_attachments,
                                                            bool with_sidecar) {
  ArchiveItem item;
  item.directory = render_path_template(
      path_template, {source.date, source.folder, source.sent, source.from.name});
  item.file_name = archive_file_name(source.date, source.item_id);
  // Taken over the source fields and not over the finished message, so the way the message is
  // written does not affect it.
  item.content_hash = archive_content_hash(source, with_attachments);

  const auto to = recipients(source.to);
  const auto cc = recipients(source.cc);
  mail::ArchiveMessage m;
  m.id = source.item_id;
  m.sender_name = source.from.name;
  m.sender_local = source.from.user_id;
  m.to = to;
  m.cc = cc;
  m.subject = source.subject;
  m.text = source.text;
  m.html = source.html;
  // The clamp comes before the cast: a date beyond the signed range would otherwise turn negative.
  m.date = static_cast<std::int64_t>(std::min<std::uint64_t>(source.date, kRfc3339LastSecond));
  std::size_t omitted = 0;
  for (const auto& a : source.attachments) {
    if (included(a, with_attachments)) {
      m.attachments.push_back({a.name, a.mime, *a.content});
    } else {
      ++omitted;
    }
  }
  m.extra_headers.emplace_back("X-Archive-Direction", source.sent ? "sent" : "received");
  m.extra_headers.emplace_back("X-Archive-Owner", std::string(owner));
  // Written only when something was left out. With three attachments, one of them lacking content,
  // the value is 1; with attachments turned off it is 3.
  if (omitted > 0) {
    m.extra_headers.emplace_back("X-Archive-Omitted-Attachments", std::to_string(omitted));
  }
  auto eml = mail::write_rfc822(m, kArchiveDomain);
  if (!eml) return std::unexpected(OffsiteOutcome::Malformed);
  item.eml = std::move(*eml);
  // Needs file_name and content_hash, both set above.
  if (with_sidecar) {
    item.sidecar =
        archive_item_meta(source, owner, with_attachments, item.content_hash, item.file_name);
  }
  return item;
}

std::expected<ArchiveUpload, OffsiteOutcome> archive_upload(std::string_view directory,
                                                            std::string_view name,
                                                            proto::ByteView body,
                                                            const ArchiveSeal* seal) {
  ArchiveUpload out;
  // An empty directory adds no slash, so the path does not start with one.
  if (!directory.empty()) {
    out.path = directory;
    out.path += '/';
  }
  out.path += name;
  if (seal == nullptr) {
    out.body.assign(body.begin(), body.end());
    return out;
  }
  // Sealing gets the bare name, without directory or suffix. With directory "2024/03" and name
  // "a.eml" it sees "a.eml", and the upload path becomes "2024/03/a.eml.sealed".
  auto sealed = crypto::seal_offsite_copy(seal->source_id, seal->key, name, seal->sealed_at, body);
  // A failed seal ends the upload; the plain body is never used in its place.
  if (!sealed) return std::unexpected(OffsiteOutcome::EncryptionUnavailable);
  out.path += kSealedSuffix;
  out.body = std::move(*sealed);
  return out;
}

}  // namespace vantrel::api::offsite
