/*
 * Finds and writes the marked signature blocks in message HTML, and turns signature templates into
 * HTML. Blocks are known by a data-signature attribute whose text comes from one helper, so
 * writing and finding agree. A template goes through TemplateParser into a tree of text, field and
 * section nodes, and render_nodes then walks that tree with the caller's values. Checking a
 * template is the same parse without the rendering.
 */
#include "vantrel/api/business/signature_template.hpp"

#include <string.h>

#include <array>
#include <utility>

#include "compose/compose_text.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::api::business {

namespace text = compose::text;

std::string_view signature_block_kind_name(SignatureBlockKind kind) noexcept {
  switch (kind) {
    case SignatureBlockKind::User:
      return "user";
    case SignatureBlockKind::Org:
      return "org";
    case SignatureBlockKind::Disclaimer:
      return "disclaimer";
  }
  return "user";
}

namespace {

// Leaves the tag open after the attribute's closing quote, so a search for this text also matches
// a block whose tag has further attributes.
std::string opening_text(SignatureBlockKind kind) {
  std::string out = "<div data-signature=\"";
  out += signature_block_kind_name(kind);
  out += '"';
  return out;
}

// The four bytes of "<div" are followed here by a space, a slash or ">", which tells a div from a
// longer tag name such as "<divider".
bool opens_level(std::string_view html, std::size_t at) noexcept {
  const std::size_t next = at + 4;
  return next < html.size() && (html[next] == ' ' || html[next] == '/' || html[next] == '>');
}

}  // namespace

// Returns the range from the marked tag to just past its matching close, or nothing if the block
// is not closed. In <div data-signature="user"><div>a</div></div> the depth goes 1, 2, 1, 0 and
// the range is 0 to 45.
std::optional<ByteRange> find_signature_block(std::string_view html, SignatureBlockKind kind) {
  constexpr std::string_view kOpen = "<div";
  constexpr std::string_view kClose = "</div>";
  // memmem skips through markup far faster than a find that stops at every "<".
  const std::string opening = opening_text(kind);
  const void* hit = ::memmem(html.data(), html.size(), opening.data(), opening.size());
  if (hit == nullptr) return std::nullopt;
  const std::size_t begin = static_cast<std::size_t>(static_cast<const char*>(hit) - html.data());
  const std::size_t tag_end = html.find('>', begin);
  if (tag_end == std::string_view::npos) return std::nullopt;
  std::size_t depth = 1;
  std::size_t at = tag_end + 1;
  for (;;) {
    const std::size_t open = html.find(kOpen, at);
    const std::size_t close = html.find(kClose, at);
    if (open != std::string_view::npos && open < close && opens_level(html, open)) {
      ++depth;
      at = open + kOpen.size();
      continue;
    }
    if (close == std::string_view::npos) return std::nullopt;
    at = close + kClose.size();
    if (--depth == 0) return ByteRange{begin, at};
  }
}

// The inner text is inserted as markup, unchanged. Its divs must balance, or find_signature_block
// will not give back the same block.
std::string wrap_signature_block(SignatureBlockKind kind, std::string_view inner) {
  std::string out = opening_text(kind);
  // The extra bytes are one for ">" and six for "</div>".
  out.reserve(out.size() + 1 + inner.size() + 6);
  out += '>';
  out += inner;
  out += "</div>";
  return out;
}

namespace {

// Serves both directions, from name to field and back. Names match exactly, so "Name" is an
// unknown field.
constexpr std::array<std::pair<std::string_view, TemplateField>, 8> kFields{{
    {"name", TemplateField::Name},
    {"email", TemplateField::Email},
    {"org", TemplateField::Org},
    {"title", TemplateField::Title},
    {"department", TemplateField::Department},
    {"company", TemplateField::Company},
    {"phone", TemplateField::Phone},
    {"mobile", TemplateField::Mobile},
}};

}  // namespace

std::string_view template_field_name(TemplateField field) noexcept {
  for (const auto& [name, f] : kFields)
    if (f == field) return name;
  return "name";
}

std::optional<TemplateField> template_field_of(std::string_view name) noexcept {
  for (const auto& [n, f] : kFields)
    if (n == name) return f;
  return std::nullopt;
}

namespace {

TemplateNode text_node(std::string_view s) {
  TemplateNode n;
  n.type = TemplateNode::Type::Text;
  n.text = std::string(s);
  return n;
}

// Reads the template once from left to right and is good for a single run, which moves the tree
// out. literal_ marks where text not yet stored begins, and open_ holds the sections still waiting
// for their close. Error positions are byte offsets into the template.
class TemplateParser {
 public:
  explicit TemplateParser(std::string_view t) : t_(t) {}

  std::expected<SignatureTemplate, TemplateError> run() {
    if (t_.size() > kMaxSignatureTemplate) return fail(TemplateErrorKind::TooLong, 0);
    std::size_t i = 0;
    while (i < t_.size()) {
      const char c = t_[i];
      const bool doubled = i + 1 < t_.size() && t_[i + 1] == c;
      // Doubled braces are tested before single ones, since they stand for a literal brace.
      // "{{name}}" thus becomes the text "{name}", merged by add_text into one node, and not a
      // field.
      if ((c == '{' || c == '}') && doubled) {
        flush(i);
        add_text(t_.substr(i, 1));
        i += 2;
        literal_ = i;
        continue;
      }
      if (c == '}') return fail(TemplateErrorKind::UnmatchedBrace, i);
      if (c == '{') {
        flush(i);
        const std::size_t close = t_.find('}', i + 1);
        if (close == std::string_view::npos) return fail(TemplateErrorKind::UnmatchedBrace, i);
        if (auto e = tag(t_.substr(i + 1, close - i - 1), i)) return std::unexpected(*e);
        i = close + 1;
        literal_ = i;
        continue;
      }
      ++i;
    }
    flush(t_.size());
    // Reports the innermost section still open, at the place of its opening tag.
    if (!open_.empty()) return fail(TemplateErrorKind::UnbalancedSection, open_.back().at);
    return SignatureTemplate{std::move(top_)};
  }

 private:
  struct Open {
    TemplateNode node;
    std::size_t at;
  };

  static std::unexpected<TemplateError> fail(TemplateErrorKind kind, std::size_t at) {
    return std::unexpected(TemplateError{kind, at});
  }
  // New nodes go into the innermost open section, or to the top level when there is none.
  std::vector<TemplateNode>& out() { return open_.empty() ? top_ : open_.back().node.children; }
  void add_text(std::string_view s) {
    if (s.empty()) return;
    auto& nodes = out();
    if (!nodes.empty() && nodes.back().type == TemplateNode::Type::Text) {
      nodes.back().text += s;
    } else {
      nodes.push_back(text_node(s));
    }
  }
  void flush(std::size_t upto) { add_text(t_.substr(literal_, upto - literal_)); }

  std::optional<TemplateError> tag(std::string_view content, std::size_t at) {
    if (content.empty()) return TemplateError{TemplateErrorKind::UnknownField, at};
    const char sigil = content.front();
    const bool has_sigil = sigil == '#' || sigil == '^' || sigil == '/';
    const auto field = template_field_of(has_sigil ? content.substr(1) : content);
    if (!field) return TemplateError{TemplateErrorKind::UnknownField, at};
    if (!has_sigil) {
      TemplateNode n;
      n.type = TemplateNode::Type::Field;
      n.field = *field;
      out().push_back(std::move(n));
      return std::nullopt;
    }
    if (sigil == '/') {
      // Sections must close in the reverse of their opening order, so "{#org}{#title}{/org}" fails
      // at the last tag.
      if (open_.empty() || open_.back().node.field != *field)
        return TemplateError{TemplateErrorKind::UnbalancedSection, at};
      TemplateNode done = std::move(open_.back().node);
      // Popped before out() is called, so the finished section lands in its parent and not in
      // itself.
      open_.pop_back();
      out().push_back(std::move(done));
      return std::nullopt;
    }
    // The limit on open sections also bounds how deep render_nodes recurses.
    if (open_.size() >= kMaxTemplateSections) return TemplateError{TemplateErrorKind::TooDeep, at};
    TemplateNode n;
    n.type = TemplateNode::Type::Section;
    n.field = *field;
    n.inverted = sigil == '^';
    open_.push_back(Open{std::move(n), at});
    return std::nullopt;
  }

  std::string_view t_;
  std::size_t literal_ = 0;
  std::vector<TemplateNode> top_;
  std::vector<Open> open_;
};

// Escapes the characters that matter in HTML text and quoted attributes and turns control
// characters into spaces. Only field values pass through here; the template's own text is output
// as written.
void append_escaped(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    const text::Step st = text::utf8_step(value, i);
    switch (st.cp) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        if (text::is_control(st.cp)) {
          out += ' ';
        } else {
          out += value.substr(i, st.len);
        }
    }
    i += st.len;
  }
}

void render_nodes(const std::vector<TemplateNode>& nodes, const TemplateValues& values,
                  std::string& out) {
  for (const auto& n : nodes) {
    switch (n.type) {
      case TemplateNode::Type::Text:
        out += n.text;
        break;
      case TemplateNode::Type::Field: {
        const std::string value = values ? values(n.field) : std::string{};
        append_escaped(out, proto::trim_white_space(value));
        break;
      }
      case TemplateNode::Type::Section: {
        const std::string value = values ? values(n.field) : std::string{};
        // A "#" section shows when its value is not blank, a "^" section when it is. For a blank
        // value the left side is true, which equals inverted only for "^".
        if (proto::trim_white_space(value).empty() == n.inverted)
          render_nodes(n.children, values, out);
        break;
      }
    }
  }
}

}  // namespace

std::expected<SignatureTemplate, TemplateError> parse_signature_template(std::string_view text) {
  return TemplateParser(text).run();
}

std::optional<TemplateError> check_signature_template(std::string_view text) {
  auto parsed = parse_signature_template(text);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

std::expected<std::string, TemplateError> render_signature_template(std::string_view text,
                                                                    const TemplateValues& values) {
  auto parsed = parse_signature_template(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::string out;
  out.reserve(text.size());
  render_nodes(parsed->nodes, values, out);
  return out;
}

}  // namespace vantrel::api::business
