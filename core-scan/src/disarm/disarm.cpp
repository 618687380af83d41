/*
 * Rewrites documents without their active parts and builds previews of attachments.
 * disarm_document picks a path from the bytes alone: an Office package is copied member by member
 * without macros, controls, embedded objects and external links, an image is encoded again, and a
 * PDF goes to disarm_pdf. disarm_attachment first asks the classifier for a risk level, then
 * returns a preview or a reason for refusal. Office parts are chosen by office_part_category, and
 * the package's content types and relationships are edited to match what was taken out. Removals
 * are counted by kind for the report.
 */
#include "vantrel/scan/disarm/disarm.hpp"

#include "ascii_text.hpp"
#include "disarm/disarm_internal.hpp"
#include "unicode_space.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "vantrel/scan/attachments/archive.hpp"
#include "vantrel/scan/html/tokenizer.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::scan::disarm {
namespace {

using attachments::AttachmentClass;
using images::ImageError;

// Indexed by the numeric value of DisarmKind, so the order must follow that enum.
constexpr std::string_view kKindCodes[] = {"macros",         "activex", "embedded_objects",
                                           "external_links", "actions", "rich_content"};

DisarmError image_error(ImageError e) {
  switch (e) {
    case ImageError::Unsupported:
      return DisarmError::Unsupported;
    case ImageError::TooLarge:
      return DisarmError::TooLarge;
    case ImageError::Invalid:
      break;
  }
  return DisarmError::Malformed;
}

// Depends on RefusalReason listing the DisarmError values in the same order, moved up by one to
// leave room for the risk refusal at 0. The error with value 0 becomes reason 1, whose code is
// "unsupported". A change to either enum must keep this step of one.
RefusalReason refusal_for(DisarmError e) {
  return static_cast<RefusalReason>(static_cast<std::uint8_t>(e) + 1);
}

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view last_path_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `from` must not be empty: find would then match at the same spot without end. The search goes on
// after the inserted text, so a replacement that contains `from` is not replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Once the macro parts are gone, the main part must no longer be declared as macro-enabled, so
// that its type agrees with the extension plain_office_name gives. Matching is exact, with case.
constexpr std::pair<std::string_view, std::string_view> kMacroFreeTypes[] = {
    {"application/vnd.ms-word.document.macroEnabled.main+xml",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"},
    {"application/vnd.ms-word.template.macroEnabledTemplate.main+xml",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml"},
    {"application/vnd.ms-excel.sheet.macroEnabled.main+xml",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"},
    {"application/vnd.ms-excel.template.macroEnabled.main+xml",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml"},
    {"application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"},
    {"application/vnd.ms-powerpoint.slideshow.macroEnabled.main+xml",
     "application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml"},
};

// Drops the declarations of removed parts and turns the main part's type into its macro-free form.
// Pieces that stay are joined in their old order, so the rest of the XML keeps its exact bytes.
std::string rewrite_content_types(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const XmlPiece& piece : split_xml_tags(text)) {
    if (piece.is_tag &&
        (piece.text.starts_with("<Override ") || piece.text.starts_with("<Default "))) {
      const std::string type = ascii_lower(xml_attribute(piece.text, "ContentType").value_or(""));
      const auto part = xml_attribute(piece.text, "PartName");
      // A Default entry goes by extension and has no PartName, so its type alone decides: one that
      // declares "bin" as a vbaProject type is dropped. An Override is also dropped when its path
      // names a removed part, whatever type it declares.
      if (contains(type, "vbaproject") || contains(type, "activex") ||
          contains(type, "oleobject") || contains(type, "vbadata") ||
          (part && office_part_category(*part))) {
        continue;
      }
    }
    std::string kept(piece.text);
    for (const auto& [from, to] : kMacroFreeTypes) replace_all(kept, from, to);
    out += kept;
  }
  return out;
}

// Has room for the first four kinds, the ones office_part_category can return. add does no range
// check, so passing a later kind such as actions would write outside the array.
struct Counts {
  std::array<std::uint64_t, 4> by_kind{};
  void add(DisarmKind k) {
    auto& c = by_kind[static_cast<std::size_t>(k)];
    // Stops at the largest value instead of wrapping to 0, which would drop the kind from the
    // report.
    if (c != std::numeric_limits<std::uint64_t>::max()) ++c;
  }
};

// `removed_last_parts`: the last path part, lowered, of every removed member.
std::string rewrite_relationships(std::string_view text,
                                  const std::set<std::string, std::less<>>& removed_last_parts,
                                  Counts& counts) {
  std::string out;
  out.reserve(text.size());
  const auto pieces = split_xml_tags(text);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const XmlPiece& piece = pieces[i];
    // The space after the name keeps the enclosing "<Relationships" tag from being taken for an
    // entry.
    if (!piece.is_tag || !piece.text.starts_with("<Relationship ")) {
      out += piece.text;
      continue;
    }
    // Targets are often relative, so only the last part is compared:
    // "../embeddings/oleObject1.bin" and the member "word/embeddings/oleObject1.bin" both come
    // down to "oleobject1.bin".
    const std::string target =
        ascii_lower(last_path_part(xml_attribute(piece.text, "Target").value_or("")));
    const auto type = xml_attribute(piece.text, "Type").value_or("");
    const bool external =
        equal_ascii_nocase(xml_attribute(piece.text, "TargetMode").value_or(""), "External");
    // An external hyperlink is kept because it is followed on a click, while other external
    // targets may be fetched when the document opens.
    const bool hyperlink = ends_with(type, "/hyperlink");
    bool drop = false;
    if (removed_last_parts.contains(target)) {
      drop = true;
      // The removed member is already counted by disarm_office, so its relationship adds to the
      // report only when it is marked as external.
      if (external) counts.add(DisarmKind::ExternalLinks);
    } else if (external && !hyperlink) {
      drop = true;
      counts.add(DisarmKind::ExternalLinks);
    }
    if (!drop) {
      out += piece.text;
      continue;
    }
    if (!ends_with(piece.text, "/>")) {
      // Its content and closing tag go with it.
      while (i + 1 < pieces.size()) {
        ++i;
        // `i` stops on the closing tag and the outer loop steps past it. With no closing tag the
        // rest of the text is dropped.
        if (pieces[i].is_tag && pieces[i].text.starts_with("</Relationship")) break;
      }
    }
  }
  return out;
}

bool is_directory(const attachments::ArchiveMember& m) {
  return m.name.empty() || m.name.back() == '/' || m.name.back() == '\\';
}

// The member as written: the content types and relationship parts rewritten by their tags.
std::expected<void, DisarmError> write_member(attachments::ZipWriter& writer,
                                              const std::string& name,
                                              const std::vector<std::uint8_t>& bytes,
                                              const std::set<std::string, std::less<>>& removed,
                                              Counts& counts) {
  // Only the content types and ".rels" parts are treated as text; other members are passed on byte
  // for byte.
  const bool content_types = ascii_lower(name) == "[content_types].xml";
  const bool rels = attachments::file_extension(name) == "rels";
  if (!content_types && !rels) {
    if (!writer.add(name, bytes)) return std::unexpected(DisarmError::Malformed);
    return {};
  }
  const std::string_view text = as_text(bytes);
  // Tags are searched in the text as UTF-8, so a part in another encoding is refused rather than
  // copied with its entries unseen.
  if (!html::is_valid_utf8(text)) return std::unexpected(DisarmError::Malformed);
  const std::string rewritten =
      content_types ? rewrite_content_types(text) : rewrite_relationships(text, removed, counts);
  const auto* p = reinterpret_cast<const std::uint8_t*>(rewritten.data());
  if (!writer.add(name, std::span(p, rewritten.size())))
    return std::unexpected(DisarmError::Malformed);
  return {};
}

// Each kept member is written as soon as it is read, so memory holds one member and the output;
// a failure of the writing side is reported only when every member has been read, as reading
// failures come first.
std::expected<DisarmedDocument, DisarmError> disarm_office(std::span<const std::uint8_t> bytes,
                                                           std::string_view name) {
  auto zip = attachments::ZipArchive::open(bytes, max_office_members);
  if (!zip) return std::unexpected(DisarmError::Malformed);
  // A member list that was cut short is refused, since a package written from it would lack parts
  // without any notice.
  if (zip->truncated()) return std::unexpected(DisarmError::TooLarge);
  const auto& members = zip->members();

  // What goes is known from the names alone; relationships to it are dropped wherever they are.
  std::set<std::string, std::less<>> removed;
  // This pass comes first because a relationship part may stand before the members it points to.
  // Directories are left out, which also keeps an empty string out of the set; otherwise a
  // relationship without a Target would match it.
  for (const auto& m : members) {
    if (!is_directory(m) && office_part_category(m.name))
      removed.insert(ascii_lower(last_path_part(m.name)));
  }

  Counts counts;
  // One budget for all kept members together, not for each. Removed members are not inflated and
  // cost nothing.
  std::uint64_t remaining = max_office_decompressed;
  attachments::MemberReader reader(*zip);
  attachments::ZipWriter writer;
  std::optional<DisarmError> write_error;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    // Tested before the removal check, so an encrypted member refuses the document even if it
    // would have been taken out.
    if (m.encrypted) return std::unexpected(DisarmError::Malformed);
    if (is_directory(m)) continue;
    if (const auto kind = office_part_category(m.name)) {
      counts.add(*kind);
      continue;
    }
    // A member whose stated size is past the budget is refused before it is inflated.
    if (m.declared_size > remaining) return std::unexpected(DisarmError::TooLarge);
    auto data = reader.read(i, static_cast<std::size_t>(remaining));
    if (!data) return std::unexpected(DisarmError::Malformed);
    // The stated size can be wrong, so the real one is checked too. That also keeps the
    // subtraction below from wrapping under zero.
    if (data->size() > remaining) return std::unexpected(DisarmError::TooLarge);
    remaining -= data->size();
    if (write_error) continue;
    if (auto w = write_member(writer, m.name, *data, removed, counts); !w) write_error = w.error();
  }
  if (write_error) return std::unexpected(*write_error);
  auto out = writer.finish();
  if (!out) return std::unexpected(DisarmError::Malformed);

  DisarmedDocument doc{std::move(*out), plain_office_name(name), {}};
  // Kinds with a count of zero are left out, so an empty report means that nothing was removed.
  for (std::size_t k = 0; k < counts.by_kind.size(); ++k) {
    if (counts.by_kind[k] > 0)
      doc.report.push_back({static_cast<DisarmKind>(k), counts.by_kind[k]});
  }
  return doc;
}

std::expected<DisarmedDocument, DisarmError> disarm_image(std::span<const std::uint8_t> bytes,
                                                          std::string_view name) {
  auto image = images::reencode_image(bytes);
  if (!image) return std::unexpected(image_error(image.error()));
  // The extension follows the new encoding, not the old name: "photo.gif" becomes "photo.png"
  // unless the result is JPEG, and a name without a dot just gains the extension.
  const std::size_t dot = name.rfind('.');
  std::string renamed(dot == std::string_view::npos ? name : name.substr(0, dot));
  renamed.append(image->mime == "image/jpeg" ? ".jpg" : ".png");
  return DisarmedDocument{std::move(image->bytes), std::move(renamed), {}};
}

}  // namespace

std::string_view disarm_kind_code(DisarmKind k) noexcept {
  return kKindCodes[static_cast<std::size_t>(k)];
}

std::string_view refusal_reason_code(RefusalReason r) noexcept {
  // "risky" must stay first and the next codes in the order of DisarmError, as refusal_for
  // computes its reason by adding one.
  static constexpr std::string_view kCodes[] = {"risky", "unsupported", "malformed", "too_large",
                                                "encrypted"};
  return kCodes[static_cast<std::size_t>(r)];
}

// Narrows the counts to 32 bits and caps them: 5,000,000,000 is reported as 4,294,967,295 instead
// of the small number a plain cast would leave.
std::vector<DisarmReportItem> disarm_report_items(const DisarmReport& report) {
  std::vector<DisarmReportItem> out;
  out.reserve(report.size());
  for (const DisarmCount& c : report) {
    out.push_back(
        {disarm_kind_code(c.kind), static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                       c.count, std::numeric_limits<std::uint32_t>::max()))});
  }
  return out;
}

// The one rule for what leaves an Office package, shared by the member loop and the content types,
// so both agree. Works with member names ("xl/activeX/activeX1.bin") and with part names that
// start with a slash. No value means that the part is kept.
std::optional<DisarmKind> office_part_category(std::string_view part_path) {
  const std::string path = ascii_lower(part_path);
  const std::string_view last = last_path_part(path);
  // The file name is judged before the folder, so a vbaProject.bin under "embeddings" counts as
  // macros. Matching the start of the name also takes "vbaProject.bin.rels" and the signature
  // parts along.
  if (last.starts_with("vbaproject") || last.starts_with("vbadata") ||
      last == "attachedtoolbars.bin")
    return DisarmKind::Macros;
  if (contains(path, "/activex/")) return DisarmKind::Activex;
  if (contains(path, "/embeddings/")) return DisarmKind::EmbeddedObjects;
  if (contains(path, "/externallinks/")) return DisarmKind::ExternalLinks;
  return std::nullopt;
}

// Swaps a macro extension for its plain partner and keeps the rest of the name as it was:
// "Budget.XLSM" becomes "Budget.xlsx". A name with no dot or with another extension comes back
// unchanged.
std::string plain_office_name(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kPlain[] = {
      {"docm", "docx"}, {"dotm", "dotx"}, {"xlsm", "xlsx"}, {"xlam", "xlsx"}, {"xltm", "xltx"},
      {"pptm", "pptx"}, {"ppam", "pptx"}, {"potm", "potx"}, {"ppsm", "ppsx"},
  };
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  const std::string ext = ascii_lower(name.substr(dot + 1));
  for (const auto& [from, to] : kPlain) {
    if (ext == from) {
      std::string out(name.substr(0, dot + 1));
      out.append(to);
      return out;
    }
  }
  return std::string(name);
}

// Returns the raw text between the quotes as a view into `tag`, without decoding entities. The tag
// must outlive the result.
std::optional<std::string_view> xml_attribute(std::string_view tag, std::string_view attribute) {
  if (attribute.empty()) return std::nullopt;
  const auto skip_space = [&](std::size_t at) {
    std::size_t len = 0;
    while (at < tag.size() && is_ws_at_front(tag.substr(at), len)) at += len;
    return at;
  };
  // Starts at 1 to pass the "<", which also means that the text before a match is not empty. A hit
  // that fails a test below is skipped and the search goes on.
  for (std::size_t found = tag.find(attribute, 1); found != std::string_view::npos;
       found = tag.find(attribute, found + 1)) {
    std::size_t len = 0;
    // White space must stand before the name, so looking for "Type" does not stop inside
    // "ContentType". The "=" test below does the same for the end: "Target" is not found in
    // "TargetMode".
    if (!is_ws_at_back(tag.substr(0, found), len)) continue;
    std::size_t at = skip_space(found + attribute.size());
    if (at >= tag.size() || tag[at] != '=') continue;
    at = skip_space(at + 1);
    if (at >= tag.size() || (tag[at] != '"' && tag[at] != '\'')) continue;
    // The value ends at the same kind of quote that opened it, so 'a"b' keeps its inner quote.
    const std::size_t end = tag.find(tag[at], at + 1);
    if (end == std::string_view::npos) continue;
    return tag.substr(at + 1, end - at - 1);
  }
  return std::nullopt;
}

// Cuts the text into tags and what lies between them: "a<b>c" gives "a", "<b>" and "c". The pieces
// are views into `text` and, joined in order, give it back whole, which the rewriting functions
// depend on.
std::vector<XmlPiece> split_xml_tags(std::string_view text) {
  std::vector<XmlPiece> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('<', at);
    // With no "<" left, `close` takes over the "not found" value, so the one test below covers
    // both a missing "<" and a missing ">". The rest then becomes a single piece that is not a
    // tag.
    const std::size_t close = open == std::string_view::npos ? open : text.find('>', open);
    if (close == std::string_view::npos) {
      out.push_back({false, text.substr(at)});
      break;
    }
    if (open > at) out.push_back({false, text.substr(at, open - at)});
    out.push_back({true, text.substr(open, close + 1 - open)});
    at = close + 1;
  }
  return out;
}

std::expected<DisarmedDocument, DisarmError> disarm_document(std::span<const std::uint8_t> bytes,
                                                             std::string_view name) {
  // The size limit comes before the classifier, which may already open and inflate part of a ZIP.
  if (bytes.size() > max_disarm_input) return std::unexpected(DisarmError::TooLarge);
  // An empty name has no extension class, so the bytes alone decide and a misleading name can't
  // steer the choice of path. The risk level in the result is not used here.
  const auto check = attachments::classify_attachment_mime(bytes, "", 0, false);
  switch (check.type_class) {
    case AttachmentClass::MacroOffice:
    case AttachmentClass::Office:
      return disarm_office(bytes, name);
    case AttachmentClass::Pdf:
      return disarm_pdf(bytes, name);
    case AttachmentClass::Image:
      return disarm_image(bytes, name);
    default:
      return std::unexpected(DisarmError::Unsupported);
  }
}

namespace {

// The first `max_preview_text` bytes when they are UTF-8 without NUL; a character cut at the end
// of a longer file is dropped.
SafePreview text_preview(std::span<const std::uint8_t> bytes) {
  std::string_view text = as_text(bytes.first(std::min(bytes.size(), max_preview_text)));
  const bool truncated = bytes.size() > max_preview_text;
  // Done only for a cut file. In a file shown whole, an incomplete last character is a real error
  // and makes the preview Unsupported.
  if (truncated) text = text.substr(0, utf8_prefix_length(text));
  if (text.find('\0') != std::string_view::npos || !html::is_valid_utf8(text))
    return PreviewRefused{RefusalReason::Unsupported};
  return PreviewText{std::string(text), truncated};
}

}  // namespace

// Gives the length of `text` without a character cut off at its end. It doesn't validate: other
// malformed input keeps its full length and is left for the UTF-8 check.
std::size_t utf8_prefix_length(std::string_view text) {
  // Back over at most three continuation bytes to the lead byte of the last character; drop it
  // when its sequence runs past the end.
  std::size_t i = text.size();
  std::size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i == 0) return text.size();
  const auto lead = static_cast<unsigned char>(text[i - 1]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // With "ab" and a lone C3 at the end, `back` is 0 and `need` is 2, so the result is 2. With the
  // full E2 82 AC, `back` is 2 and 2 + 1 equals `need`, so nothing is cut.
  return back + 1 < need ? i - 1 : text.size();
}

SafePreview disarm_attachment(std::span<const std::uint8_t> bytes, std::string_view name,
                              attachments::BlockedSet blocked, bool strict) {
  using attachments::RiskLevel;
  const auto check = attachments::classify_attachment_mime(bytes, name, blocked, strict);
  const AttachmentClass c = check.type_class;
  const bool office = c == AttachmentClass::MacroOffice || c == AttachmentClass::Office;
  // Office files may pass at Warn because their risky parts are taken out below, and just Blocked
  // stops them. Any other class must be Normal, so a name mismatch that gives Warn is enough to
  // refuse a PDF or an image.
  if (office ? check.level == RiskLevel::Blocked : check.level != RiskLevel::Normal)
    return PreviewRefused{RefusalReason::Risky};
  switch (c) {
    case AttachmentClass::MacroOffice:
    case AttachmentClass::Office: {
      // disarm_document classifies again without the name and reaches the same class, since a name
      // can only change the result to script or shortcut. The rewritten bytes are not returned;
      // the preview carries the report alone.
      auto doc = disarm_document(bytes, name);
      if (!doc) return PreviewRefused{refusal_for(doc.error())};
      return PreviewOffice{std::move(doc->report)};
    }
    case AttachmentClass::Pdf: {
      auto doc = disarm_document(bytes, name);
      if (!doc) return PreviewRefused{refusal_for(doc.error())};
      // The text is taken from the disarmed bytes, not from the input.
      auto text = pdf_preview_text(doc->bytes);
      if (!text) return PreviewRefused{RefusalReason::Malformed};
      return PreviewPdf{std::move(text->text), std::move(doc->report), text->page_count,
                        text->truncated};
    }
    case AttachmentClass::Image: {
      // Encodes directly instead of calling disarm_image, as a preview needs the MIME type and not
      // a new file name.
      auto image = images::reencode_image(bytes);
      if (!image) return PreviewRefused{refusal_for(image_error(image.error()))};
      return PreviewImage{std::move(image->bytes), std::move(image->mime)};
    }
    case AttachmentClass::Other:
      // Other also covers bytes with no known signature, so text_preview still has to decide
      // whether they are text at all.
      return text_preview(bytes);
    // Classes with no preview form end here when they pass the risk check, Media for one.
    default:
      return PreviewRefused{RefusalReason::Unsupported};
  }
}

}  // namespace vantrel::scan::disarm
