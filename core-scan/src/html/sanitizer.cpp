/*
 * Cleans HTML by parsing it into a tree and writing a new string from the nodes and attributes
 * that the settings allow, so no input markup is copied through as it stands. A Sanitizer compiles
 * its settings once into tables indexed by tag; clean_html then walks the tree and calls
 * write_start_tag for each element it keeps. Elements that are not kept are either dropped with
 * their content or unwrapped, which leaves their children in the output. sanitize_html runs this
 * with one shared instance, while other callers can build a Sanitizer with their own filter and
 * rel value.
 */
#include "vantrel/scan/html/sanitizer.hpp"

#include "ascii_text.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vantrel/proto/text/url.hpp"
#include "vantrel/scan/html/css_filter.hpp"
#include "vantrel/scan/html/parser.hpp"

namespace vantrel::scan::html {

namespace {

// Sizes the arrays indexed by tag, so xmp has to remain the highest Tag value; a tag numbered
// above it would index past their end.
constexpr std::size_t kTagCount = static_cast<std::size_t>(Tag::xmp) + 1;

// These elements have no end tag in HTML, so the walk writes only their start tag and does not
// enter them.
bool is_void(Tag t) {
  switch (t) {
    case Tag::area:
    case Tag::base:
    case Tag::basefont:
    case Tag::bgsound:
    case Tag::br:
    case Tag::col:
    case Tag::embed:
    case Tag::frame:
    case Tag::hr:
    case Tag::img:
    case Tag::input:
    case Tag::keygen:
    case Tag::link:
    case Tag::meta:
    case Tag::param:
    case Tag::source:
    case Tag::track:
    case Tag::wbr:
      return true;
    default:
      return false;
  }
}

// Setting bit 0x20 folds ASCII case, so "CID:" matches too. Leading space is not skipped; callers
// trim first.
bool starts_with_cid(std::string_view v) {
  return v.size() >= 4 && (v[0] | 0x20) == 'c' && (v[1] | 0x20) == 'i' && (v[2] | 0x20) == 'd' &&
         v[3] == ':';
}

// Text: & < > and U+00A0 become references; in a double-quoted attribute value " too.
void escape(std::string& out, std::string_view s, bool attribute) {
  std::size_t run = 0;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    // Most bytes need nothing: one test for all of them.
    if (c != '&' && c != '<' && c != '>' && c != '"' && c != '\xC2') continue;
    const char* ref = nullptr;
    std::size_t skip = 1;
    if (c == '&')
      ref = "&amp;";
    else if (c == '<')
      ref = "&lt;";
    else if (c == '>')
      ref = "&gt;";
    else if (c == '"')
      ref = attribute ? "&quot;" : nullptr;
    else if (i + 1 < n && s[i + 1] == '\xA0') {
      ref = "&nbsp;";
      skip = 2;
    }
    if (ref != nullptr) {
      out.append(s.data() + run, i - run);
      out.append(ref);
      i += skip - 1;
      run = i + 1;
    }
  }
  out.append(s.data() + run, n - run);
}
void escape_text(std::string& out, std::string_view s) { escape(out, s, false); }
void escape_attribute(std::string& out, std::string_view s) { escape(out, s, true); }

}  // namespace

void html_allowlist(SanitizerSettings& s) {
  s.tags = {"a",      "b",      "blockquote", "br",  "code",  "del",   "div", "em",
            "h1",     "h2",     "h3",         "h4",  "h5",    "h6",    "hr",  "i",
            "img",    "ins",    "li",         "ol",  "p",     "pre",   "s",   "span",
            "strike", "strong", "sub",        "sup", "table", "tbody", "td",  "tfoot",
            "th",     "thead",  "tr",         "u",   "ul"};
  s.clean_content_tags = {"script", "style"};
  s.generic_attributes = {"style"};
  s.style_properties = {"background-color", "color",       "font-family", "font-size",
                        "font-style",       "font-weight", "text-align",  "text-decoration"};
  const std::set<std::string> table_cell = {"align",   "char",    "charoff",
                                            "colspan", "headers", "rowspan"};
  std::set<std::string> header_cell = table_cell;
  header_cell.insert("scope");
  const std::set<std::string> table_part = {"align", "char", "charoff"};
  s.tag_attributes = {
      {"a", {"href", "hreflang", "title"}},
      {"blockquote", {"cite"}},
      {"del", {"cite", "datetime"}},
      {"ins", {"cite", "datetime"}},
      {"div", {"data-signature"}},
      {"hr", {"align", "size", "width"}},
      {"img", {"align", "alt", "height", "src", "width"}},
      {"ol", {"start"}},
      {"table", {"align", "char", "charoff", "summary"}},
      {"tbody", table_part},
      {"tfoot", table_part},
      {"thead", table_part},
      {"tr", table_part},
      {"td", table_cell},
      {"th", header_cell},
  };
  // One list serves both href and src. Which element may use cid is decided later by the attribute
  // filter.
  s.url_schemes = {"https", "http", "mailto", "cid"};
  s.allow_relative_urls = false;
  s.strip_comments = true;
}

struct Sanitizer::Compiled {
  SanitizerSettings settings;
  std::optional<std::string> link_rel;
  AttributeFilter filter;
  // The settings in the form the walk reads: by tag number, and by name for other elements.
  std::array<bool, kTagCount> keep{};
  std::array<bool, kTagCount> clean{};
  // Points into the sets of attrs_by_name, whose elements keep their address when the map grows.
  // Entries must not be erased while these pointers are in use; null means the tag has no
  // attributes of its own.
  std::array<const std::unordered_set<std::string>*, kTagCount> attrs{};
  std::unordered_set<std::string> keep_other, clean_other;
  std::unordered_map<std::string, std::unordered_set<std::string>> attrs_by_name;
  std::unordered_set<std::string> generic, properties, schemes;

  // Needs settings to be filled in first. It only adds to the tables and does not clear them, so
  // it is meant to run once per object.
  void compile() {
    for (const auto& t : settings.tags) {
      const Tag tag = lookup_tag(t);
      if (tag == Tag::Unknown)
        keep_other.insert(t);
      else
        keep[static_cast<std::size_t>(tag)] = true;
    }
    for (const auto& t : settings.clean_content_tags) {
      const Tag tag = lookup_tag(t);
      if (tag == Tag::Unknown)
        clean_other.insert(t);
      else
        clean[static_cast<std::size_t>(tag)] = true;
    }
    for (const auto& [name, set] : settings.tag_attributes)
      attrs_by_name[name].insert(set.begin(), set.end());
    for (const auto& [name, set] : attrs_by_name) {
      const Tag tag = lookup_tag(name);
      if (tag != Tag::Unknown) attrs[static_cast<std::size_t>(tag)] = &set;
    }
    generic.insert(settings.generic_attributes.begin(), settings.generic_attributes.end());
    properties.insert(settings.style_properties.begin(), settings.style_properties.end());
    schemes.insert(settings.url_schemes.begin(), settings.url_schemes.end());
  }

  // A value that parses on its own is judged by its scheme. Anything else counts as relative: with
  // allow_relative_urls off, "/a/b" is refused; with it on, the value must resolve against a
  // placeholder base that is used only for this check.
  bool url_allowed(std::string_view value) const {
    if (const auto url = proto::Url::parse(value))
      return schemes.count(std::string(url->scheme())) != 0;
    if (!settings.allow_relative_urls) return false;
    static const auto base = proto::Url::parse("https://relative.invalid/");
    return base && proto::Url::parse(value, *base).has_value();
  }

  // An attribute must pass each step in turn: no namespace, the allowlist, the URL scheme, the
  // filter, and for style the property list. Values are escaped last, so every earlier step sees
  // them unescaped.
  void write_start_tag(std::string& out, const Document& doc, NodeId id,
                       std::string_view name) const {
    out.push_back('<');
    out.append(name);
    const Tag tag = doc.node(id).tag;
    const std::unordered_set<std::string>* allowed =
        tag != Tag::Unknown ? attrs[static_cast<std::size_t>(tag)] : nullptr;
    if (tag == Tag::Unknown) {
      if (const auto it = attrs_by_name.find(std::string(name)); it != attrs_by_name.end())
        allowed = &it->second;
    }
    const bool link = tag == Tag::a;
    std::string changed;  // a replaced or filtered value
    for (const Attribute& a : doc.attributes(id)) {
      if (a.ns != AttributeNamespace::None) continue;
      // The element's own rel is skipped because link_rel is written after the loop; keeping both
      // would give a duplicate attribute.
      if (link && link_rel && a.name == "rel") continue;
      if (generic.count(a.name) == 0 && (allowed == nullptr || allowed->count(a.name) == 0))
        continue;
      std::string_view value = a.value;
      // This tests the original value. Text that the filter puts in its place is not tested again,
      // so a filter may supply a scheme outside the list and is answerable for what it returns.
      if ((a.name == "href" || a.name == "src") && !url_allowed(value)) continue;
      if (filter) {
        AttributeVerdict v = filter(name, a.name, value);
        if (v.kind == AttributeVerdict::Kind::Remove) continue;
        if (v.kind == AttributeVerdict::Kind::Replace) {
          changed = std::move(v.text);
          value = changed;
        }
      }
      if (a.name == "style") {
        // value may be a view of changed, so the result is built in a separate string before
        // changed is overwritten.
        std::string filtered = filter_style(value, properties);
        changed = std::move(filtered);
        value = changed;
        if (value.empty()) continue;
      }
      out.push_back(' ');
      out.append(a.name);
      out.append("=\"");
      escape_attribute(out, value);
      out.push_back('"');
    }
    if (link && link_rel) {
      out.append(" rel=\"");
      escape_attribute(out, *link_rel);
      out.push_back('"');
    }
    out.push_back('>');
  }

  // Table rows and sections may hold only their own parts. What an unwrapped element (a
  // caption, a template) leaves there would be moved out of the table when the output is parsed
  // again, so it is written right after the table instead: every parser then reads the tree
  // that was written.
  static bool table_part(Tag t) {
    // td and th are left out because cells hold ordinary content; entering one ends the restricted
    // context.
    return t == Tag::table || t == Tag::tbody || t == Tag::thead || t == Tag::tfoot || t == Tag::tr;
  }
  // Only direct parents count: a tr fits in tbody but not in table, because an HTML parser puts a
  // tbody between them.
  static bool fits_in(Tag parent, Tag child) {
    switch (parent) {
      case Tag::table:
        return child == Tag::tbody || child == Tag::thead || child == Tag::tfoot;
      case Tag::tbody:
      case Tag::thead:
      case Tag::tfoot:
        return child == Tag::tr;
      case Tag::tr:
        return child == Tag::td || child == Tag::th;
      default:
        return false;
    }
  }

  // Walks the tree depth first with its own stack, so nesting depth does not use up the call stack
  // here. out, context and deferred describe where the walk is writing; each entered element saves
  // them in a Frame and gets them back when its children end. While context names a table part,
  // deferred is not null. A table with a caption "Hi" and one cell "1" comes out as the table with
  // its cell, then "Hi", as caption is not in the allowlist.
  std::string clean_html(std::string_view html) const {
    const Document doc = parse_fragment(html, "div", Namespace::Html);
    std::string result;
    result.reserve(html.size() + html.size() / 8);
    struct Frame {
      NodeId element;         // whose end tag to write, or kNoNode for an unwrapped element
      NodeId next;            // where the walk continues
      std::string* out;       // the output to go back to
      Tag context;            // the table part the output was in (Unknown: none)
      std::string* deferred;  // the table's text to write after its end tag
      std::size_t owned;      // index + 1 of the deferred buffer this frame owns, or 0
    };
    std::vector<Frame> stack;
    // Frames and deferred hold raw pointers to these strings. The unique_ptr keeps each string in
    // place when the vector grows.
    std::vector<std::unique_ptr<std::string>> buffers;
    std::string* out = &result;
    Tag context = Tag::Unknown;       // the nearest written table part, when writing into it
    std::string* deferred = nullptr;  // where content that does not fit that part goes
    NodeId cur = doc.node(doc.root()).first_child;
    for (;;) {
      if (cur == kNoNode) {
        if (stack.empty()) break;
        const Frame f = stack.back();
        stack.pop_back();
        // The end tag and then the deferred text go to the output that took the start tag, so both
        // must be written before out is restored below.
        if (f.element != kNoNode) {
          out->append("</");
          out->append(doc.name(f.element));
          out->push_back('>');
        }
        if (f.owned != 0) {
          out->append(*buffers[f.owned - 1]);
          buffers[f.owned - 1]->clear();
        }
        out = f.out;
        context = f.context;
        deferred = f.deferred;
        cur = f.next;
        continue;
      }
      const Node& node = doc.node(cur);
      const NodeId next = node.next_sibling;
      switch (node.kind) {
        case NodeKind::Text: {
          const std::string_view text = doc.text(cur);
          // Inside a table part only whitespace stays where it is.
          const bool moved =
              context != Tag::Unknown && std::any_of(text.begin(), text.end(), [](char c) {
                return c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r';
              });
          // A text node with any other character moves as a whole, its spaces included. Text from
          // unwrapped raw-text elements such as xmp is escaped here too, so a tag spelled out in
          // it stays text.
          escape_text(moved ? *deferred : *out, text);
          cur = next;
          continue;
        }
        case NodeKind::Comment: {
          const std::string_view c = doc.text(cur);
          // A kept comment must read back as the same comment.
          if (!settings.strip_comments && c.find("--") == std::string_view::npos &&
              !c.starts_with('>') && !c.starts_with("->") && !c.ends_with('-') &&
              c.find("<!-") == std::string_view::npos) {
            out->append("<!--");
            // Written without escaping, since parsers do not decode references inside comments.
            out->append(c);
            out->append("-->");
          }
          cur = next;
          continue;
        }
        case NodeKind::Element:
          break;
        default:
          cur = next;
          continue;
      }
      const std::string_view name = doc.name(cur);
      const bool known = node.tag != Tag::Unknown;
      const std::size_t ti = static_cast<std::size_t>(node.tag);
      // script and style go with their content in every namespace.
      if (node.tag == Tag::script || node.tag == Tag::style ||
          (node.ns == Namespace::Html &&
           (known ? clean[ti] : clean_other.count(std::string(name)) != 0))) {
        // No frame is pushed, so the children are never visited and their text is lost with the
        // element.
        cur = next;
        continue;
      }
      const NodeId children = node.content != kNoNode ? node.content : cur;
      // Sections, rows and cells are written only in their own parent part; anywhere else a
      // parser would drop their tags, so they are unwrapped.
      const bool inner_part = node.tag == Tag::tbody || node.tag == Tag::thead ||
                              node.tag == Tag::tfoot || node.tag == Tag::tr ||
                              node.tag == Tag::td || node.tag == Tag::th;
      // Elements outside the HTML namespace, such as svg, are never kept, even if their name is in
      // the list; their children are still walked.
      const bool kept = node.ns == Namespace::Html &&
                        (known ? keep[ti] : keep_other.count(std::string(name)) != 0) &&
                        (!inner_part || fits_in(context, node.tag));
      // Saved before the redirection below, so that leaving this element returns to the table part
      // it was found in.
      Frame frame{kept ? cur : kNoNode, next, out, context, deferred, 0};
      if (context != Tag::Unknown && !(kept && fits_in(context, node.tag))) {
        // Content that does not belong in this table part: after the table.
        out = deferred;
        // Within the redirected content the table rules no longer apply: text and ordinary
        // elements go straight to the buffer, while stray rows and cells are unwrapped.
        context = Tag::Unknown;
        deferred = nullptr;
      }
      if (kept) {
        write_start_tag(*out, doc, cur, name);
        if (is_void(node.tag)) {
          // A void element pushes no frame, so the state changed by the redirection is put back
          // here by hand.
          out = frame.out;
          context = frame.context;
          deferred = frame.deferred;
          cur = next;
          continue;
        }
        // A parser drops the first newline after <pre>: one more keeps a leading newline.
        if (node.tag == Tag::pre) {
          const NodeId first = doc.node(children).first_child;
          if (first != kNoNode && doc.node(first).kind == NodeKind::Text &&
              doc.text(first).starts_with('\n')) {
            out->push_back('\n');
          }
        }
        // Each written table gets its own buffer, so text moved out of a nested table lands after
        // that table and not after the outer one.
        if (node.tag == Tag::table) {
          buffers.push_back(std::make_unique<std::string>());
          frame.owned = buffers.size();
          deferred = buffers.back().get();
        }
        // A row or section restricts its children, while a cell or any other kept element lifts
        // the restriction. An unwrapped element does not reach this line.
        context = table_part(node.tag) ? node.tag : Tag::Unknown;
      }
      stack.push_back(frame);
      cur = doc.node(children).first_child;
    }
    return result;
  }
};

Sanitizer::Sanitizer(SanitizerSettings settings, std::optional<std::string> link_rel,
                     AttributeFilter filter)
    : c_(std::make_unique<Compiled>()) {
  c_->settings = std::move(settings);
  c_->link_rel = std::move(link_rel);
  c_->filter = std::move(filter);
  c_->compile();
}
// Defaulted here because Compiled, which they may have to destroy, is a complete type only in this
// file. A moved-from Sanitizer no longer holds one and must not be used to clean.
Sanitizer::~Sanitizer() = default;
Sanitizer::Sanitizer(Sanitizer&&) noexcept = default;
Sanitizer& Sanitizer::operator=(Sanitizer&&) noexcept = default;

std::string Sanitizer::clean(std::string_view html) const { return c_->clean_html(html); }
const SanitizerSettings& Sanitizer::settings() const noexcept { return c_->settings; }
const std::optional<std::string>& Sanitizer::link_rel() const noexcept { return c_->link_rel; }

// Splits cid between the two URL attributes: links may not use it, and images may use nothing
// else. An img with an https source passes the scheme check but loses its src here. data-signature
// values must match exactly, including case.
AttributeVerdict shared_attribute_rule(std::string_view element, std::string_view attribute,
                                       std::string_view value) {
  if (element == "a" && attribute == "href") {
    return starts_with_cid(trim_ascii_space(value)) ? AttributeVerdict::remove()
                                                    : AttributeVerdict::keep();
  }
  if (element == "img" && attribute == "src") {
    return starts_with_cid(trim_ascii_space(value)) ? AttributeVerdict::keep()
                                                    : AttributeVerdict::remove();
  }
  if (element == "div" && attribute == "data-signature") {
    return (value == "org" || value == "disclaimer" || value == "user")
               ? AttributeVerdict::keep()
               : AttributeVerdict::remove();
  }
  return AttributeVerdict::keep();
}

const Sanitizer& shared_sanitizer() {
  static std::once_flag once;
  static const Sanitizer* instance = nullptr;
  std::call_once(once, [] {
    SanitizerSettings settings;
    html_allowlist(settings);
    // Never deleted, so the returned reference stays valid until the process ends, even while
    // other static objects are being destroyed.
    instance = new Sanitizer(std::move(settings), std::string("noopener noreferrer nofollow"),
                             shared_attribute_rule);
  });
  return *instance;
}

// The limit applies to the input only. A bare "&" grows from one byte to five, so output can
// exceed kMaxHtmlBytes and be refused if it is passed in again.
std::expected<std::string, HtmlError> sanitize_html(std::string_view html) {
  if (html.size() > kMaxHtmlBytes) return std::unexpected(HtmlError::TooLarge);
  return shared_sanitizer().clean(html);
}

}  // namespace vantrel::scan::html
