#include "vantrel/ipc/mail/conversation.hpp"

#include <algorithm>
#include <map>

#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/proto/text/url.hpp"

namespace vantrel::ipc {

namespace {

bool is_program_class(ContentClass c) noexcept {
  switch (c) {
    case ContentClass::Executable:
    case ContentClass::Script:
    case ContentClass::Shortcut:
    case ContentClass::DiskImage:
    case ContentClass::AppPackage:
      return true;
    default:
      return false;
  }
}

bool is_office_class(ContentClass c) noexcept {
  return c == ContentClass::Office || c == ContentClass::MacroOffice;
}

// The level one class gives, on the scale clean < uninspected < risky < program < blocked.
Handling class_level(const ScanFacts& s, ContentClass c) noexcept {
  if (s.verdict == ScanVerdict::Blocked || !s.rule_matches.empty()) return Handling::Blocked;
  if (is_program_class(c)) return Handling::Program;
  if (s.verdict == ScanVerdict::Warn || s.risky_members > 0) return Handling::Risky;
  const bool scanned_whole = s.scanned && s.complete;
  if (s.timed_out || s.archive_limits_exceeded || s.encrypted_members > 0 ||
      (c == ContentClass::Archive && !scanned_whole)) {
    return Handling::Uninspected;
  }
  return Handling::Clean;
}

// White space the interface would not show inside an address: ASCII and Unicode spaces.
bool is_space_char(char32_t c) noexcept {
  return c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool preview_forbidden(const ScanFacts& s) noexcept {
  if (!s.rule_matches.empty() || s.timed_out) return true;
  const ScanVerdict allowed =
      is_office_class(s.content_class) ? ScanVerdict::Warn : ScanVerdict::Normal;
  return s.verdict > allowed;
}

PreviewKind attachment_preview_kind(const std::optional<ScanFacts>& scan) noexcept {
  if (!scan || preview_forbidden(*scan)) return PreviewKind::None;
  switch (scan->content_class) {
    case ContentClass::Office:
    case ContentClass::MacroOffice:
      return PreviewKind::Office;
    case ContentClass::Pdf:
      return PreviewKind::Pdf;
    case ContentClass::Image:
      return PreviewKind::Image;
    case ContentClass::Other:
      return PreviewKind::Text;
    default:
      return PreviewKind::None;
  }
}

Handling attachment_handling(const std::optional<ScanFacts>& scan) noexcept {
  if (!scan) return Handling::Pending;
  return std::max(class_level(*scan, scan->content_class), class_level(*scan, scan->name_class));
}

AttachmentView attachment_view(AttachmentEntry entry, std::optional<ScanFacts> scan) {
  AttachmentView v;
  v.index = entry.index;
  v.name = std::move(entry.name);
  v.declared_mime = std::move(entry.declared_mime);
  v.size = entry.size;
  v.inline_shown = entry.inline_shown;
  v.not_kept = entry.not_kept;
  v.reputation = entry.reputation;
  v.preview = attachment_preview_kind(scan);
  v.handling = attachment_handling(scan);
  if (!scan) {
    if (!entry.not_kept && !entry.holders.empty()) v.not_available = std::move(entry.holders);
    return v;
  }
  v.detected_mime = std::move(scan->detected_mime);
  v.kind = scan->content_class;
  v.scan = scan->scanned ? ScanText::Scanned : ScanText::TypeChecked;
  v.risk = static_cast<RiskView>(scan->verdict);
  v.name_mismatch = scan->name_mismatch;
  v.rule_matches = std::move(scan->rule_matches);
  v.risky_members = scan->risky_members;
  v.encrypted_members = scan->encrypted_members;
  v.archive_limits_exceeded = scan->archive_limits_exceeded;
  v.timed_out = scan->timed_out;
  return v;
}

std::variant<AttachmentPreview, PreviewKind> preview_variant(const PreviewFacts& f) {
  using preview::None;
  if (!f.content_here) {
    if (f.not_kept) return AttachmentPreview{None{PreviewReason::NotKept}};
    if (!f.holders.empty()) return AttachmentPreview{preview::NotAvailable{f.holders}};
    return AttachmentPreview{None{PreviewReason::NotDownloaded}};
  }
  if (!f.scan || preview_forbidden(*f.scan)) return AttachmentPreview{None{PreviewReason::Risky}};
  const PreviewKind kind = attachment_preview_kind(f.scan);
  if (kind == PreviewKind::None) return AttachmentPreview{None{PreviewReason::Unsupported}};
  return kind;
}

AttachmentPreview text_preview(std::string_view content) {
  const preview::None unsupported{PreviewReason::Unsupported};
  if (content.find('\0') != std::string_view::npos) return unsupported;
  const bool truncated = content.size() > kTextPreviewMax;
  std::string_view text = content.substr(0, kTextPreviewMax);
  if (truncated) {
    // Back to the start of the last character when its bytes run past the cut.
    std::size_t start = text.size();
    for (std::size_t back = 0; back < 4 && start > 0; ++back) {
      --start;
      if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    if (proto::utf8_char_at(content.substr(start)).len > text.size() - start) {
      text = text.substr(0, start);
    }
  }
  if (!proto::is_valid_utf8(text)) return unsupported;
  return preview::Text{std::string(text), truncated};
}

DeliveryView delivery_view(std::string user_id, std::optional<std::string> display_name,
                           std::uint8_t state, std::uint8_t percent, std::uint64_t time) {
  DeliveryView v{std::move(user_id), std::move(display_name), DeliveryStatus::Waiting, std::nullopt,
                 std::nullopt};
  switch (state) {
    case 1:
      v.status = DeliveryStatus::Delivering;
      v.percent = percent;
      break;
    case 2:
    case 3:
      v.status = state == 2 ? DeliveryStatus::Delivered : DeliveryStatus::Read;
      v.at = time;
      break;
    case 4:
      v.status = DeliveryStatus::Expired;
      break;
    case 5:
      v.status = DeliveryStatus::Cancelled;
      break;
    default:
      break;
  }
  return v;
}

bool link_openable(std::string_view href) {
  for (std::string_view rest = href; !rest.empty();) {
    const proto::Utf8Char c = proto::utf8_char_at(rest);
    if (c.len == 0) return false;
    if (proto::is_control_char(c.code) || is_space_char(c.code) || c.code == '"') return false;
    rest.remove_prefix(c.len);
  }
  auto url = proto::Url::parse(href);
  if (!url) return false;
  const std::string_view scheme = url->scheme();
  if (scheme == "mailto") return true;
  return (scheme == "http" || scheme == "https") && url->host_kind() != proto::UrlHostKind::None &&
         !url->hostname().empty();
}

std::expected<ConversationView, proto::ErrorKind> conversation_view(
    std::string_view id, std::vector<ConversationMessageView> messages) {
  ConversationView v;
  v.id.reserve(id.size());
  for (char c : id) v.id.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  if (!proto::id16_from_hex(v.id) || messages.empty()) {
    return std::unexpected(proto::ErrorKind::NotFound);
  }
  v.subject = messages.front().subject;
  // Labels are "label:" and a decimal number; other texts sort after them by their bytes.
  std::map<std::pair<std::uint64_t, std::string_view>, std::string_view> labels;
  for (const auto& m : messages) {
    for (const std::string& l : m.labels) {
      std::uint64_t n = UINT64_MAX;
      constexpr std::string_view kPrefix = "label:";
      if (l.starts_with(kPrefix) && l.size() > kPrefix.size() && l.size() <= kPrefix.size() + 10 &&
          std::all_of(l.begin() + kPrefix.size(), l.end(),
                      [](char c) { return c >= '0' && c <= '9'; })) {
        n = std::stoull(l.substr(kPrefix.size()));
      }
      labels.emplace(std::pair{n, std::string_view(l)}, l);
    }
  }
  v.labels.reserve(labels.size());
  for (const auto& [key, l] : labels) v.labels.emplace_back(l);
  v.messages = std::move(messages);
  return v;
}

}  // namespace vantrel::ipc
