#pragma once
// The organisation's signature templates and the signature blocks of message bodies.
//
// A block is a div marked with its kind, written exactly as
//   <div data-signature="KIND">inner HTML</div>
// with KIND "user", "org" or "disclaimer"; every client finds blocks by that exact text, so the
// search is byte for byte and case-sensitive, and counts nested "<div" openings inside a block.
//
// A template is HTML with placeholders for eight member values: "{name}" inserts a value
// (trimmed, escaped for HTML), "{#title}...{/title}" keeps its content only when the value is
// not blank, "{^phone}...{/phone}" only when it is; "{{" and "}}" stand for single braces. Any
// other use of braces is a parse error carrying its kind and byte position.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::api::business {

enum class SignatureBlockKind : std::uint8_t { User = 0, Org = 1, Disclaimer = 2 };
// "user", "org" or "disclaimer".
std::string_view signature_block_kind_name(SignatureBlockKind kind) noexcept;

// [begin, end) in bytes.
struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The whole first block of `kind` (from its opening "<div" through its closing "</div>"), or
// none when the opening text, the end of the opening tag or the closing "</div>" is missing.
// Every position found is an ASCII byte, so a range never splits a UTF-8 character.
std::optional<ByteRange> find_signature_block(std::string_view html, SignatureBlockKind kind);
// The opening tag of `kind`, `inner` and "</div>".
std::string wrap_signature_block(SignatureBlockKind kind, std::string_view inner);

// The eight values a template can name.
enum class TemplateField : std::uint8_t {
  Name,
  Email,
  Org,
  Title,
  Department,
  Company,
  Phone,
  Mobile
};
// The lower-case field name.
std::string_view template_field_name(TemplateField field) noexcept;
// The field of an exact lower-case name; none for any other text.
std::optional<TemplateField> template_field_of(std::string_view name) noexcept;

inline constexpr std::size_t kMaxSignatureTemplate = 16'384;
inline constexpr std::size_t kMaxTemplateSections = 8;

enum class TemplateErrorKind : std::uint8_t {
  TooLong = 0,            // over 16,384 bytes (position 0)
  UnmatchedBrace = 1,     // a single "}", or a "{" with no "}" after it
  UnknownField = 2,       // an empty tag, or a content that names no field
  UnbalancedSection = 3,  // a close naming no open section or not the innermost one; left open
  TooDeep = 4,            // a ninth section opened inside eight
};
struct TemplateError {
  TemplateErrorKind kind = TemplateErrorKind::TooLong;
  std::size_t position = 0;
  friend bool operator==(const TemplateError&, const TemplateError&) = default;
};

struct TemplateNode {
  enum class Type : std::uint8_t { Text, Field, Section };
  Type type = Type::Text;
  std::string text;  // a text node's bytes
  TemplateField field = TemplateField::Name;
  bool inverted = false;  // a section shown when its value is blank
  std::vector<TemplateNode> children;
  friend bool operator==(const TemplateNode&, const TemplateNode&) = default;
};
struct SignatureTemplate {
  std::vector<TemplateNode> nodes;
  friend bool operator==(const SignatureTemplate&, const SignatureTemplate&) = default;
};

std::expected<SignatureTemplate, TemplateError> parse_signature_template(std::string_view text);
// None when the template parses, else its error.
std::optional<TemplateError> check_signature_template(std::string_view text);

// Gives a field's value (the empty text when there is none).
using TemplateValues = std::function<std::string(TemplateField)>;
// Parses `text` (its error is returned as it is) and renders it: text copied unchanged, each
// value trimmed of Unicode white space and escaped (" & ' < > as entities, control characters
// U+0000-U+001F and U+007F-U+009F as a space), sections by their trimmed value.
std::expected<std::string, TemplateError> render_signature_template(std::string_view text,
                                                                    const TemplateValues& values);

}  // namespace vantrel::api::business
