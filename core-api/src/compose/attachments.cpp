// Draft attachments: adding a file or an inline image, removing one, naming them apart.

#include <algorithm>
#include <cstring>
#include <limits>

#include "compose/compose_text.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/scan/attachments/classify.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::api::compose {

namespace {

// Zeroes the content on the way out unless it was kept.
struct WipeUnlessKept {
  // Refers to the caller's buffer, which must outlive this object and is left empty once the wipe
  // has run.
  std::vector<std::uint8_t>& bytes;
  bool kept = false;
  ~WipeUnlessKept() {
    if (!kept && !bytes.empty()) {
      // Volatile writes keep the compiler from dropping stores to memory that is about to be
      // released.
      volatile std::uint8_t* p = bytes.data();
      for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
      bytes.clear();
      bytes.shrink_to_fit();
    }
  }
};

// Expects lowercased input, since capitals are refused. strchr also finds the terminating zero of
// its list, hence the extra test for the null character.
bool mime_char_ok(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$&^_.+-", c) != nullptr && c != '\0';
}

// The longest prefix of `s` of at most `max` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t max) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const text::Step st = text::utf8_step(s, i);
    // Stops before a character that would cross the limit: "aé" takes three bytes in UTF-8, so a
    // limit of 2 gives "a".
    if (i + st.len > max) break;
    i += st.len;
    end = i;
  }
  return s.substr(0, end);
}

}  // namespace

// Keeps what follows the last slash or backslash, so "docs\a?.txt" becomes "a_.txt". The limit
// counts bytes, and copying stops at the first character that would pass it. Leading dots are
// dropped before the final trim, and a name with nothing left, such as "...", becomes
// "attachment".
std::string clean_attachment_name(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  name = proto::trim_white_space(name);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const text::Step st = text::utf8_step(name, i);
    const bool replace =
        text::is_control(st.cp) ||
        (st.cp < 128 && std::strchr("\"*:<>?|", char(st.cp)) != nullptr && st.cp != 0);
    const std::size_t add = replace ? 1 : st.len;
    if (out.size() + add > kMaxAttachmentName) break;
    if (replace) {
      out.push_back('_');
    } else {
      out.append(name.substr(i, st.len));
    }
    i += st.len;
  }
  const std::size_t dots = out.find_first_not_of('.');
  out.erase(0, dots == std::string::npos ? out.size() : dots);
  std::string trimmed(proto::trim_white_space(out));
  return trimmed.empty() ? std::string("attachment") : trimmed;
}

// Accepts a bare type/subtype of at most 127 characters with text on both sides of the slash.
// Parameters are not stripped: "text/plain; charset=utf-8" fails on the semicolon and falls back
// to the generic type, as does a second slash.
std::string clean_claimed_mime(std::string_view mime) {
  const std::string m = text::ascii_lowered(proto::trim_white_space(mime));
  const std::size_t slash = m.find('/');
  bool ok = m.size() <= 127 && slash != std::string::npos && slash != 0 && slash + 1 != m.size();
  for (std::size_t i = 0; ok && i < m.size(); ++i)
    if (i != slash && !mime_char_ok(m[i])) ok = false;
  return ok ? m : std::string("application/octet-stream");
}

// Names that differ just in ASCII case count as equal. With "a.txt" in the list, "A.txt" becomes
// "A (2).txt", then "A (3).txt" if that is taken too.
std::string unique_attachment_name(std::span<const ComposeAttachment> list, std::string_view name) {
  auto taken = [&](std::string_view n) {
    return std::any_of(list.begin(), list.end(),
                       [&](const ComposeAttachment& a) { return text::ascii_iequal(a.name, n); });
  };
  if (!taken(name)) return std::string(name);
  std::string_view stem = name;
  std::string_view ext;
  bool has_ext = false;
  const std::size_t dot = name.rfind('.');
  // A dot at the very start does not begin an extension, so ".env" turns into ".env (2)". has_ext
  // is kept apart from ext so that a name ending in a dot keeps that dot.
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
    has_ext = true;
  }
  for (unsigned n = 2; n <= 10'000; ++n) {
    std::string suffix = " (";
    suffix += std::to_string(n);
    suffix += ')';
    if (has_ext) {
      suffix += '.';
      suffix.append(ext);
    }
    // The stem gives way to the number and extension: the suffix " (2).txt" takes 8 bytes, and the
    // stem is cut to whatever remains.
    const std::size_t room =
        suffix.size() >= kMaxAttachmentName ? 0 : kMaxAttachmentName - suffix.size();
    std::string candidate(cut_at_boundary(stem, room));
    candidate += suffix;
    // The number and the extension alone may pass the limit: no name of that length is made.
    if (candidate.size() > kMaxAttachmentName) continue;
    if (!taken(candidate)) return candidate;
  }
  return std::string(name);
}

ComposeResult<ipc::DraftAttachmentView> attachment_from_bytes(
    ComposeStore& store, std::string_view draft_id, std::string_view name, std::string_view mime,
    std::vector<std::uint8_t>&& content, bool inline_image) {
  // Declared before the first check so that each early return wipes the caller's content; a caller
  // cannot retry with the same buffer after a failure.
  WipeUnlessKept wipe{content};
  const auto id = read_draft_id(draft_id);
  if (!id) return std::unexpected(ErrorKind::NotFound);
  auto draft = store.get_draft(*id);
  if (!draft) return std::unexpected(ErrorKind::NotFound);
  if (draft->attachments.size() >= kMaxAttachments) return std::unexpected(ErrorKind::InvalidDraft);

  const std::uint64_t len = content.size();
  if (len > (inline_image ? kMaxInlineBytes : kMaxFileBytes))
    return std::unexpected(ErrorKind::AttachmentTooLarge);
  std::uint64_t total = len;
  for (const auto& a : draft->attachments) {
    const std::uint64_t s = a.data.size();
    // Saturates instead of wrapping, so an overflowing sum still fails the limit test below.
    total = total > std::numeric_limits<std::uint64_t>::max() - s
                ? std::numeric_limits<std::uint64_t>::max()
                : total + s;
  }
  if (total > kMaxDraftAttachmentBytes) return std::unexpected(ErrorKind::AttachmentTooLarge);
  const ComposeRestrictions limits = store.compose_restrictions();
  // This limit is optional and applies to the new attachment alone, not to the draft's total. It
  // reports a policy error, unlike the fixed limits above.
  if (limits.max_attachment_bytes && len > *limits.max_attachment_bytes)
    return std::unexpected(ErrorKind::PolicyRestricted);

  // The number doubles as the attachment's id. Removing an attachment does not lower the counter,
  // so a freed number is not handed out again within the draft.
  const std::uint32_t number = draft->attachment_counter;
  ComposeAttachment a;
  a.id = number;
  a.inline_ = inline_image;
  if (inline_image) {
    // An image with no warning under the draft's own type rules.
    const auto check = scan::attachments::classify_attachment_mime(
        content, "image", limits.blocked_classes, limits.strict);
    // Inline images are held to a stricter rule than files: a risk level other than Normal refuses
    // them, while a file is refused just for Blocked.
    if (check.type_class != scan::attachments::AttachmentClass::Image ||
        check.level != scan::attachments::RiskLevel::Normal)
      return std::unexpected(ErrorKind::InvalidDraft);
    auto image = scan::images::reencode_image(content);
    if (!image) return std::unexpected(ErrorKind::InvalidDraft);
    // Type, name and bytes come from the re-encoded image; the caller's name and mime arguments
    // are ignored on this path.
    a.mime = image->mime;
    a.name = "image-";
    a.name += std::to_string(number);
    a.name += a.mime == "image/jpeg" ? ".jpg" : ".png";
    a.data = std::move(image->bytes);
  } else {
    a.name = clean_attachment_name(name);
    const auto check = scan::attachments::classify_attachment_mime(
        content, a.name, limits.blocked_classes, limits.strict);
    if (check.level == scan::attachments::RiskLevel::Blocked)
      return std::unexpected(ErrorKind::PolicyRestricted);
    // The type detected from the content wins; the caller's claim is used only when nothing was
    // detected.
    a.mime = check.detected_mime ? *check.detected_mime : clean_claimed_mime(mime);
  }
  a.name = unique_attachment_name(draft->attachments, a.name);
  // Refuses the last counter value, because the increment below would wrap to 0 and start
  // repeating ids.
  if (draft->attachment_counter == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(ErrorKind::InvalidDraft);
  // The content is moved only after the last check that can refuse it. For an inline image the
  // flag stays false, so the source bytes are wiped once their re-encoded form is stored.
  if (!inline_image) {
    a.data = std::move(content);
    wipe.kept = true;
  }
  ++draft->attachment_counter;
  // The view has to be made before the attachment is moved into the draft.
  ipc::DraftAttachmentView view = attachment_view(a);
  draft->attachments.push_back(std::move(a));
  store.put_draft(*id, std::move(*draft));
  return view;
}

ComposeResult<void> remove_attachment(ComposeStore& store, std::string_view draft_id,
                                      std::uint32_t number) {
  const auto id = read_draft_id(draft_id);
  if (!id) return std::unexpected(ErrorKind::NotFound);
  auto draft = store.get_draft(*id);
  if (!draft) return std::unexpected(ErrorKind::NotFound);
  const auto before = draft->attachments.size();
  // Matches the stored id, not the position in the list. If the size does not change, nothing
  // matched and the draft is not written back.
  std::erase_if(draft->attachments, [number](const auto& a) { return a.id == number; });
  if (draft->attachments.size() == before) return std::unexpected(ErrorKind::NotFound);
  store.put_draft(*id, std::move(*draft));
  return {};
}

}  // namespace vantrel::api::compose
