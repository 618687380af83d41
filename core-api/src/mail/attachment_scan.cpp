/*
 * Translates scanner results into the facts the mail views show, and builds attachment previews.
 * Facts come from a full or cached rule scan when there is a rule state, and otherwise from a
 * plain type check. attachment_preview_build finds the attachment, reads it, has it judged and
 * lets preview_variant either answer at once or name the kind that render_preview then produces.
 * Pictures are re-encoded, and PDF and office content goes through the disarm step first.
 */
#include "vantrel/api/mail/attachment_scan.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "vantrel/api/mail/attachments.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/scan/disarm/disarm.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::api {

namespace {

// Saturates where a bare cast would wrap: 4294967296 becomes 4294967295, not 0, so a huge count
// can't read as none.
std::uint32_t clamp32(std::uint64_t v) noexcept {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// The classes of the scanner and of the view share their order.
ipc::ContentClass view_class(scan::attachments::AttachmentClass c) noexcept {
  // The cast carries over the bare number, so a value inserted in only one of the two enums would
  // shift the classes after it.
  return static_cast<ipc::ContentClass>(c);
}

// A name the scanner assigns no class to counts as Other.
ipc::ContentClass name_class(std::string_view name) {
  const auto c = scan::attachments::attachment_name_class(name);
  return c ? view_class(*c) : ipc::ContentClass::Other;
}

ipc::PreviewReason reason_of(scan::disarm::RefusalReason r) noexcept {
  using scan::disarm::RefusalReason;
  switch (r) {
    case RefusalReason::Risky:
      return ipc::PreviewReason::Risky;
    case RefusalReason::Unsupported:
      return ipc::PreviewReason::Unsupported;
    case RefusalReason::Malformed:
      return ipc::PreviewReason::Malformed;
    case RefusalReason::TooLarge:
      return ipc::PreviewReason::TooLarge;
    case RefusalReason::Encrypted:
      return ipc::PreviewReason::Encrypted;
  }
  // The switch has no default label, so a compiler can warn when a new reason lacks its case. Such
  // a value would end up here.
  return ipc::PreviewReason::Unsupported;
}

ipc::PreviewReason image_reason(scan::images::ImageError e) noexcept {
  using scan::images::ImageError;
  switch (e) {
    case ImageError::Unsupported:
      return ipc::PreviewReason::Unsupported;
    case ImageError::TooLarge:
      return ipc::PreviewReason::TooLarge;
    case ImageError::Invalid:
      // Invalid shares the Malformed answer below with any value not listed.
      break;
  }
  return ipc::PreviewReason::Malformed;
}

std::vector<ipc::RemovedContentView> removed_of(const scan::disarm::DisarmReport& report) {
  std::vector<ipc::RemovedContentView> out;
  for (const auto& item : scan::disarm::disarm_report_items(report))
    out.push_back({std::string(item.kind), item.count});
  return out;
}

std::string data_url(std::string_view mime, std::span<const std::uint8_t> bytes) {
  return "data:" + std::string(mime) + ";base64," + proto::base64_encode(bytes);
}

// The preview of content whose scan record allows one of `kind`.
ipc::AttachmentPreview render_preview(ipc::PreviewKind kind, const crypto::SecretBytes& content,
                                      std::string_view name) {
  using ipc::preview::None;
  switch (kind) {
    case ipc::PreviewKind::Image: {
      // The data URL carries the bytes reencode_image produced, not the stored ones. A picture it
      // can't handle gives a reason and no image.
      auto image = scan::images::reencode_image(content);
      if (!image) return None{image_reason(image.error())};
      return ipc::preview::Image{data_url(image->mime, image->bytes), image->width, image->height};
    }
    case ipc::PreviewKind::Text:
      // The view borrows the bytes of `content`, which must stay alive and unchanged during the
      // call.
      return ipc::text_preview(
          std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    case ipc::PreviewKind::Pdf:
    case ipc::PreviewKind::Office:
      break;
    case ipc::PreviewKind::None:
      return None{ipc::PreviewReason::Unsupported};
  }
  // From here the result's own type picks the preview, not `kind`: bytes announced as Pdf that
  // disarm to an office result are shown as Office.
  auto disarmed = scan::disarm::disarm_attachment(content, name, 0, false);
  if (auto* pdf = std::get_if<scan::disarm::PreviewPdf>(&disarmed)) {
    return ipc::preview::Pdf{clamp32(pdf->page_count), std::move(pdf->text), pdf->truncated,
                             removed_of(pdf->report)};
  }
  if (auto* office = std::get_if<scan::disarm::PreviewOffice>(&disarmed))
    return ipc::preview::Office{removed_of(office->report)};
  if (auto* refused = std::get_if<scan::disarm::PreviewRefused>(&disarmed))
    return None{reason_of(refused->reason)};
  // The renderer found another class in the bytes than the scan record names.
  return None{ipc::PreviewReason::Unsupported};
}

}  // namespace

ipc::ScanFacts scan_facts(const scan::rules::ScanVerdict& v, std::string_view name) {
  ipc::ScanFacts f;
  f.content_class = view_class(v.attachment_class);
  f.name_class = name_class(name);
  f.verdict = static_cast<ipc::ScanVerdict>(v.level);
  f.scanned = true;
  // A timeout or scan error makes a scan incomplete. An archive must also have had its contents
  // inspected: one scanned without error but not opened gets `complete` false, which
  // attachment_risk turns into Unverified unless a graver finding applies.
  const bool whole = !v.timed_out && !v.scan_error;
  f.complete = v.attachment_class == scan::attachments::AttachmentClass::Archive
                   ? whole && v.contents_inspected
                   : whole;
  f.timed_out = v.timed_out;
  f.archive_limits_exceeded = v.archive_limits_exceeded;
  f.risky_members = clamp32(v.risky_members.size());
  f.encrypted_members = clamp32(v.encrypted_members);
  f.rule_matches = v.rule_matches;
  f.name_mismatch = v.name_mismatch;
  f.detected_mime = v.detected_mime;
  return f;
}

// Sets only what a type check can tell. `scanned`, `complete` and the findings about archive
// members keep their ScanFacts defaults, so no finished scan is claimed here.
ipc::ScanFacts type_check_facts(const scan::attachments::TypeCheck& check, std::string_view name) {
  ipc::ScanFacts f;
  f.content_class = view_class(check.type_class);
  f.name_class = name_class(name);
  f.verdict = static_cast<ipc::ScanVerdict>(check.level);
  f.name_mismatch = check.name_mismatch;
  f.detected_mime = check.detected_mime;
  return f;
}

// Looks only in the cache and starts no scan. Without rules or an entry it returns nullopt, on
// which attachment_release falls back to the type check.
std::optional<ipc::ScanFacts> stored_scan_facts(const scan::rules::RuleState* rules,
                                                const proto::Id16& message, std::uint64_t index,
                                                std::string_view name) {
  if (rules == nullptr) return std::nullopt;
  // The key includes whether the extra source is active, so the lookup asks for a verdict reached
  // under the present setting.
  auto entry = rules->cache_get({message, index, rules->extra_source_active()});
  if (!entry) return std::nullopt;
  return scan_facts(entry->verdict, name);
}

// Yields facts in every case: the rule scan when it succeeds, and the type check when there are no
// rules or the scan fails.
ipc::ScanFacts attachment_scan_word(scan::rules::RuleState* rules, const proto::Id16& message,
                                    std::uint64_t index, std::span<const std::uint8_t> content,
                                    std::string_view name) {
  if (rules != nullptr) {
    auto verdict = scan::rules::scan_attachment_cached(*rules, message, index, content, name, {});
    if (verdict) return scan_facts(*verdict, name);
  }
  return type_check_facts(scan::attachments::classify_attachment_mime(content, name, 0, false),
                          name);
}

std::vector<ipc::AttachmentView> attachment_scan_state(
    std::vector<ipc::AttachmentEntry> entries, std::vector<std::optional<ipc::ScanFacts>> scans,
    const scan::rules::RuleState* rules, const proto::Id16& message) {
  std::vector<ipc::AttachmentView> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& entry = entries[i];
    if (rules != nullptr) {
      // The reputation is looked up by the entry's own index, not its place in the list. Without a
      // result the entry keeps the reputation it came with; any result other than known bad
      // becomes Unknown.
      if (auto r = scan::rules::attachment_reputation(*rules, message, entry.index)) {
        entry.reputation = *r == scan::rules::kReputationKnownBad ? ipc::Reputation::KnownBad
                                                                  : ipc::Reputation::Unknown;
      }
    }
    std::optional<ipc::ScanFacts> scan;
    // `scans` is matched to `entries` by position. If it is shorter, the remaining entries get no
    // scan facts.
    if (i < scans.size()) scan = std::move(scans[i]);
    out.push_back(ipc::attachment_view(std::move(entry), std::move(scan)));
  }
  return out;
}

bool attachments_not_kept(const proto::MailItem& item) noexcept { return !item.has_attachments; }

std::expected<ipc::AttachmentPreview, proto::ErrorKind> attachment_preview_build(
    const mail::Mailbox& mailbox, store::Store* store, scan::rules::RuleState* rules,
    std::string_view id_text, std::uint32_t index,
    std::span<const ipc::AwaitedDeviceView> awaited) {
  // Success also proves that `store` is not null, which the dereference below relies on.
  auto found = find_message_attachment(mailbox, store, id_text, index);
  if (!found) return std::unexpected(found.error());
  const std::string name = found->ref().name.str();

  ipc::PreviewFacts facts;
  const auto* item = mail::mailbox_find(mailbox, found->id);
  facts.not_kept = item != nullptr && attachments_not_kept(*item);
  crypto::SecretBytes content;
  // The order matters: for an item whose attachments are not kept, the read is skipped altogether.
  facts.content_here = !facts.not_kept && read_message_attachment(*store, *found, content);
  if (!facts.content_here) {
    // Drops whatever a failed read may have left behind. The awaited devices are named as holders
    // only if the attachments are kept at all.
    content.clear();
    if (!facts.not_kept) facts.holders.assign(awaited.begin(), awaited.end());
    auto early = ipc::preview_variant(facts);
    // Relies on preview_variant giving a finished answer whenever `content_here` is false; if it
    // named a kind instead, std::get would throw.
    return std::get<ipc::AttachmentPreview>(std::move(early));
  }
  // The scan must come before the second preview_variant call, which chooses between an answer and
  // a kind from these facts.
  facts.scan = attachment_scan_word(rules, found->id, index, content, name);
  auto step = ipc::preview_variant(facts);
  if (auto* answer = std::get_if<ipc::AttachmentPreview>(&step)) return std::move(*answer);
  return render_preview(std::get<ipc::PreviewKind>(step), content, name);
}

}  // namespace vantrel::api
