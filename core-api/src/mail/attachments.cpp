/*
 * Decides whether an attachment may be handed out, and under which file name. attachment_release
 * finds it in the stored message, judges a cached verdict if there is one, reads the bytes, judges
 * again and returns content, level and cleaned name together. The level comes from
 * attachment_risk, applied to both the stored and the cleaned name, and attachment_released weighs
 * it against the purpose and the user's acknowledgement. Refusals and missing attachments look the
 * same to the caller.
 */
#include "vantrel/api/mail/attachments.hpp"

#include <algorithm>
#include <array>

#include "vantrel/api/mail/attachment_scan.hpp"
#include "vantrel/api/mail/imported_content.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/scan/attachments/classify.hpp"

namespace vantrel::api {

namespace {

// Decodes one UTF-8 sequence at `i`; an invalid byte is taken as itself (one byte).
char32_t next_char(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  // The lead byte gives the length: 0xE2 means three bytes. A stray continuation byte, 0x80 to
  // 0xBF, gives 1 and is returned as it is.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) return c;
  // Strips the length bits from the lead byte. For E2 80 8B the mask is 0x0F, leaving 2; the next
  // two bytes add six bits each, giving 0x80 and then 0x200B, which formatting_char matches.
  char32_t v = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return c;
    v = (v << 6) | (d & 0x3F);
  }
  len = n;
  return v;
}

// Zero-width characters, direction controls and the byte order mark. They are invisible or reorder
// the text around them, so safe_file_name drops them without leaving an underscore.
bool formatting_char(char32_t c) noexcept {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// Control characters and the punctuation Windows refuses in file names. Slash and backslash are
// absent because safe_file_name has already cut the name after the last of them.
bool replaced_char(char32_t c) noexcept {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '|';
}

// Windows device names, compared without regard to ASCII case. The numbered ones are com0 to com9
// and lpt0 to lpt9.
bool reserved_stem(std::string_view stem) noexcept {
  std::string lower(stem);
  for (auto& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul" || lower == "conin$" ||
      lower == "conout$")
    return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '0' && lower[3] <= '9';
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::size_t boundary_at_most(std::string_view s, std::size_t max) noexcept {
  if (s.size() <= max) return s.size();
  // Steps back over continuation bytes to the start of a character. With a three-byte character at
  // 9 to 11 and `max` 10, the cut moves to 9 and the whole character goes.
  std::size_t at = max;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

void trim_trailing_dots_spaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

void trim_dots_spaces(std::string& s) {
  const auto keep = [](char c) { return c != '.' && c != ' '; };
  const auto b = std::find_if(s.begin(), s.end(), keep);
  const auto e = std::find_if(s.rbegin(), s.rend(), keep).base();
  // For a name made only of dots and spaces, `b` is the end and `e` the beginning; without the
  // comparison the range would be reversed.
  s = b < e ? std::string(b, e) : std::string();
}

ipc::ContentClass name_class_of(std::string_view name) {
  const auto c = scan::attachments::attachment_name_class(name);
  return c ? static_cast<ipc::ContentClass>(*c) : ipc::ContentClass::Other;
}

bool dangerous_class(ipc::ContentClass c) noexcept {
  return c == ipc::ContentClass::Executable || c == ipc::ContentClass::Script ||
         c == ipc::ContentClass::Shortcut || c == ipc::ContentClass::DiskImage ||
         c == ipc::ContentClass::AppPackage;
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  // Either separator counts, whichever comes last: "a\b/c.txt" becomes "c.txt".
  const auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 1;
    const char32_t c = next_char(name, i, len);
    if (!formatting_char(c)) {
      if (replaced_char(c)) {
        out.push_back('_');
      } else {
        out.append(name.substr(i, len));
      }
    }
    i += len;
  }
  trim_dots_spaces(out);
  if (out.size() > 200) {
    // An extension of 1 to 16 bytes survives the cut; a longer "extension" is just more name.
    const auto dot = out.rfind('.');
    const std::size_t ext_len = dot == std::string::npos ? 0 : out.size() - dot - 1;
    if (ext_len >= 1 && ext_len <= 16) {
      const std::string ext = out.substr(dot + 1);
      // Leaves room for the dot and the extension: with "pdf" the stem gets at most 196 bytes, and
      // 196 + 1 + 3 is 200. As the name is longer than 200, this cut always falls before the old
      // dot.
      out.resize(boundary_at_most(out, 199 - ext_len));
      trim_trailing_dots_spaces(out);
      out += '.';
      out += ext;
    } else {
      out.resize(boundary_at_most(out, 200));
      trim_trailing_dots_spaces(out);
    }
  }
  if (out.empty()) out = "attachment";
  // The stem ends at the first dot, so "nul.tar.gz" becomes "_nul.tar.gz". This runs last because
  // trimming and shortening can themselves produce a reserved stem.
  if (reserved_stem(std::string_view(out).substr(0, out.find('.')))) out.insert(0, "_");
  return out;
}

// Tests run from the gravest level down and the first hit decides. A rule match blocks even when
// the verdict is Normal, and a dangerous class counts whether the content or the name shows it.
AttachmentRisk attachment_risk(const ipc::ScanFacts& scan, std::string_view name) {
  const auto name_class = name_class_of(name);
  if (scan.verdict == ipc::ScanVerdict::Blocked || !scan.rule_matches.empty())
    return AttachmentRisk::Blocked;
  if (dangerous_class(scan.content_class) || dangerous_class(name_class))
    return AttachmentRisk::DangerousType;
  if (scan.verdict == ipc::ScanVerdict::Warn || scan.risky_members > 0)
    return AttachmentRisk::Warned;
  const bool findings =
      scan.encrypted_members > 0 || scan.archive_limits_exceeded || scan.timed_out;
  const bool found_clean =
      scan.scanned && scan.complete && scan.verdict == ipc::ScanVerdict::Normal;
  // Archive content needs a finished scan with a Normal verdict and no findings; the absence of
  // bad news is not enough.
  if (scan.content_class == ipc::ContentClass::Archive) {
    return !findings && found_clean ? AttachmentRisk::Clean : AttachmentRisk::Unverified;
  }
  if (findings) return AttachmentRisk::Unverified;
  // For other content a finished scan is required only if the name claims an archive, since name
  // and content then disagree.
  if (name_class != ipc::ContentClass::Archive) return AttachmentRisk::Clean;
  return found_clean ? AttachmentRisk::Clean : AttachmentRisk::Unverified;
}

// Cleaning can change the extension: "run.exe ." becomes "run.exe". Both names are therefore
// judged and the graver level wins, which needs the AttachmentRisk enumerators to be ordered from
// mildest to gravest.
AttachmentRisk attachment_risk_both(const ipc::ScanFacts& scan, std::string_view stored_name) {
  return std::max(attachment_risk(scan, stored_name),
                  attachment_risk(scan, safe_file_name(stored_name)));
}

// Acknowledgement never lifts Blocked, nor DangerousType when the purpose is Open. It decides the
// rest, including DangerousType for another purpose.
bool attachment_released(AttachmentRisk level, AttachmentPurpose purpose,
                         bool acknowledged) noexcept {
  if (level == AttachmentRisk::Clean) return true;
  if (level == AttachmentRisk::Blocked) return false;
  if (level == AttachmentRisk::DangerousType && purpose == AttachmentPurpose::Open) return false;
  return acknowledged;
}

// A null store, an unreadable id, an unknown message and an index past the end all give NotFound.
// Callers dereference `store` after success, so the null test must stay.
std::expected<MessageAttachment, proto::ErrorKind> find_message_attachment(
    const mail::Mailbox& mailbox, store::Store* store, std::string_view id_text,
    std::uint32_t index) {
  constexpr auto missing = proto::ErrorKind::NotFound;
  if (store == nullptr) return std::unexpected(missing);
  auto id = parse_id_text(id_text);
  if (!id) return std::unexpected(missing);
  auto record = stored_message_record(mailbox, store, *id);
  if (!record) return std::unexpected(missing);
  if (index >= record->content.attachments.items().size()) return std::unexpected(missing);
  return MessageAttachment{*id, std::move(*record), index};
}

bool read_record_attachment(store::Store& store, const proto::Id16& id,
                            const proto::MessageRecord& record, std::uint32_t index,
                            crypto::SecretBytes& content) {
  const auto& refs = record.content.attachments.items();
  if (index >= refs.size()) return false;
  const auto& items = record.attachment_items.items();
  // Imported mail has no attachment items: its attachments stay in its kept source.
  if (items.empty()) return load_imported_attachment(store, id, index, content);
  // `items` and `refs` run in parallel, the same index naming one attachment in both. Each length
  // is checked because they are separate lists.
  if (index >= items.size()) return false;
  auto tracker = mail::start_chunk_tracker(store, store::ItemId{items[index]}, refs[index]);
  return tracker && mail::read_attachment_content(*tracker, store, content).has_value();
}

bool read_message_attachment(store::Store& store, const MessageAttachment& attachment,
                             crypto::SecretBytes& content) {
  return read_record_attachment(store, attachment.id, attachment.record, attachment.index, content);
}

std::expected<ReleasedAttachment, proto::ErrorKind> attachment_release(
    const mail::Mailbox& mailbox, store::Store* store, std::string_view id_text,
    std::uint32_t index, AttachmentPurpose purpose, bool acknowledged,
    const scan::rules::RuleState* rules) {
  constexpr auto missing = proto::ErrorKind::NotFound;
  auto found = find_message_attachment(mailbox, store, id_text, index);
  if (!found) return std::unexpected(found.error());
  const std::string stored_name = found->ref().name.str();
  // A kept verdict decides before any byte is read; only the type check needs the content first.
  const auto kept = stored_scan_facts(rules, found->id, index, stored_name);
  // Refuses with the same NotFound as a missing attachment, so the answer does not reveal that a
  // verdict was the cause.
  if (kept && !attachment_released(attachment_risk_both(*kept, stored_name), purpose, acknowledged))
    return std::unexpected(missing);
  ReleasedAttachment out;
  if (!read_message_attachment(*store, *found, out.content)) return std::unexpected(missing);
  const ipc::ScanFacts facts = kept ? *kept
                                    : type_check_facts(scan::attachments::classify_attachment_mime(
                                                           out.content, stored_name, 0, false),
                                                       stored_name);
  out.level = attachment_risk_both(facts, stored_name);
  // Without a kept verdict this is the first and only gate, and it comes after the read because
  // the type check needs the bytes. On refusal `out` is destroyed with its content.
  if (!attachment_released(out.level, purpose, acknowledged)) return std::unexpected(missing);
  out.safe_name = safe_file_name(stored_name);
  return out;
}

// A confirmation counts just like an acknowledgement, so it can't release what attachment_released
// refuses outright.
bool attachment_served(AttachmentRisk level, AttachmentPurpose purpose, bool acknowledged,
                       bool confirmed) noexcept {
  return attachment_released(level, purpose, acknowledged || confirmed);
}

std::expected<ReleasedAttachment, proto::ErrorKind> attachment_fetch_by_level(
    const mail::Mailbox& mailbox, store::Store* store, std::string_view id_text,
    std::uint32_t index, AttachmentPurpose purpose, bool acknowledged, bool confirmed,
    const scan::rules::RuleState* rules) {
  return attachment_release(mailbox, store, id_text, index, purpose, acknowledged || confirmed,
                            rules);
}

}  // namespace vantrel::api
