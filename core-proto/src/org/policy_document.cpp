/*
 * Reads, writes and compares policy documents whose set of sections grows with the schema level.
 * Levels 8 to 11 share eight leading sections, and levels 9, 10 and 11 each append one more. The
 * reader and lowest_schema_level must agree on which level brings which section. Single-section
 * readers and a flat array of view flags serve callers that need only part of a document.
 */
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::proto {

// One template serves three purposes: producing bytes, counting them, and checking a document
// against input. A single field order therefore holds for all three.
template WireResult write_policy_document<BufferSink>(BufferSink&, const PolicyDocument&,
                                                      SchemaLevel);
template WireResult write_policy_document<SizeSink>(SizeSink&, const PolicyDocument&, SchemaLevel);
template WireResult write_policy_document<ExpectReader>(ExpectReader&, const PolicyDocument&,
                                                        SchemaLevel);

bool operator==(const PolicyDocument&, const PolicyDocument&) = default;

// The reference stays valid for the rest of the program, so callers may keep it.
const PolicyDocument& default_policy_document() noexcept {
  // A function-local static: built once, other threads wait for the first build.
  static const PolicyDocument kDefault{};
  return kDefault;
}

// Tests the newest section first, because a level includes the sections of those below it. A
// document with both signature and sending set needs L11; one with only offsite set needs L9; one
// with all three at their defaults fits L8.
SchemaLevel lowest_schema_level(const PolicyDocument& d) noexcept {
  if (d.sending != SendingSection{}) return SchemaLevel::L11;
  if (d.signature != SignatureTemplateSection{}) return SchemaLevel::L10;
  if (d.offsite != OffsiteSection{}) return SchemaLevel::L9;
  return SchemaLevel::L8;
}

// Decodes into a local document and assigns d only at the end, so a failure leaves d as it was.
// The reader may already have advanced by then.
WireResult read_policy_document(SchemaLevel level, Reader& r, PolicyDocument& d) {
  const auto n = schema_level_number(level);
  PolicyDocument out;
  WireErrorKind err{};
  // The && chain fixes the wire order and stops at the first failure, whose kind stays in err.
  bool ok = detail::step(decode_value(r, out.retention), err) &&
            detail::step(decode_value(r, out.archive), err) &&
            detail::step(decode_value(r, out.security), err) &&
            detail::step(decode_value(r, out.content), err) &&
            detail::step(decode_value(r, out.contacts), err) &&
            detail::step(decode_value(r, out.sponsored), err) &&
            detail::step(decode_value(r, out.appearance), err) &&
            detail::step(decode_value(r, out.devices), err);
  // Sections above the given level keep their defaults: level 10 reads offsite and signature but
  // not sending.
  if (ok && n >= 9) ok = detail::step(decode_value(r, out.offsite), err);
  if (ok && n >= 10) ok = detail::step(decode_value(r, out.signature), err);
  if (ok && n >= 11) ok = detail::step(decode_value(r, out.sending), err);
  if (!ok) return wire_fail(err);
  d = std::move(out);
  return {};
}

std::expected<PolicyDocument, WireErrorKind> read_policy_document(SchemaLevel level, Reader& r) {
  PolicyDocument d;
  if (auto x = read_policy_document(level, r, d); !x) return wire_fail(x.error());
  return d;
}

// Runs the writer with a reader in place of a sink, so the comparison follows the order in which
// sections are written.
WireResult expect_policy_document(ExpectReader& r, const PolicyDocument& d, SchemaLevel level) {
  return write_policy_document(r, d, level);
}

// This and the following readers decode one section at the reader's current position; the caller
// is responsible for reaching it in the right order.
std::expected<RetentionSection, WireErrorKind> read_retention_section(Reader& r) {
  return detail::read_value<RetentionSection>(r);
}
std::expected<ArchiveSection, WireErrorKind> decode_archive_section(Reader& r) {
  return detail::read_value<ArchiveSection>(r);
}
std::expected<ArchiveNodeCard, WireErrorKind> decode_archive_node_card(Reader& r) {
  return detail::read_value<ArchiveNodeCard>(r);
}
std::expected<SecuritySection, WireErrorKind> read_security_section(Reader& r) {
  return detail::read_value<SecuritySection>(r);
}
std::expected<ContentSection, WireErrorKind> read_content_section(Reader& r) {
  return detail::read_value<ContentSection>(r);
}
std::expected<ContactsSection, WireErrorKind> read_contacts_section(Reader& r) {
  return detail::read_value<ContactsSection>(r);
}
std::expected<SponsoredSection, WireErrorKind> read_sponsored_section(Reader& r) {
  return detail::read_value<SponsoredSection>(r);
}
std::expected<PolicyAppearanceSection, WireErrorKind> read_appearance_section(Reader& r) {
  return detail::read_value<PolicyAppearanceSection>(r);
}
std::expected<DevicesSection, WireErrorKind> read_devices_section(Reader& r) {
  return detail::read_value<DevicesSection>(r);
}
std::expected<SignatureTemplateSection, WireErrorKind> read_signature_template_section(Reader& r) {
  return detail::read_value<SignatureTemplateSection>(r);
}

// The result is positional, so consumers depend on this order. The last entry has three values: 1
// for On, 0 for Off and 2 for any other setting.
std::array<std::uint8_t, 7> policy_view_flags(const PolicyDocument& d) noexcept {
  auto b = [](bool v) { return static_cast<std::uint8_t>(v ? 1 : 0); };
  std::uint8_t threat = 2;
  if (d.content.threat_intel == PolicyToggle::On) threat = 1;
  if (d.content.threat_intel == PolicyToggle::Off) threat = 0;
  return {b(d.security.block_screenshots),
          b(d.content.print),
          b(d.content.export_allowed),
          b(d.appearance.theme_locked()),
          b(d.content.hide_if_forwarded_default),
          static_cast<std::uint8_t>(d.content.content_disarm),
          threat};
}

}  // namespace vantrel::proto
