#pragma once
// HTML tree construction: documents and fragments (any context element), foreign content (SVG
// and MathML), templates, tables with foster parenting, the adoption agency. Scripting is off.
//
// Work is bounded: at most `max_open_elements` elements are open at once (an element that would
// go deeper becomes a sibling of the current node) and at most `max_formatting_elements` active
// formatting elements follow the last marker (the earliest is dropped), so any input is parsed in
// time and memory linear in its length. Each parse owns one arena of nodes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/scan/html/tokenizer.hpp"

namespace vantrel::scan::html {

enum class Namespace : std::uint8_t { Html, Svg, MathMl };

enum class NodeKind : std::uint8_t { Document, Fragment, Element, Text, Comment, Doctype };

enum class QuirksMode : std::uint8_t { NoQuirks, LimitedQuirks, Quirks };

// Element names the tree builder and the sanitiser know by number; every other name is Unknown
// and compared by its text.
// clang-format off
#define VANTREL_HTML_TAGS(X) \
  X(a) X(address) X(annotation_xml) X(applet) X(area) X(article) X(aside) X(b) X(base) \
  X(basefont) X(bgsound) X(big) X(blockquote) X(body) X(br) X(button) X(caption) X(center) \
  X(code) X(col) X(colgroup) X(dd) X(del) X(desc) X(details) X(dialog) X(dir) X(div) X(dl) \
  X(dt) X(em) X(embed) X(fieldset) X(figcaption) X(figure) X(font) X(footer) X(foreignobject) \
  X(form) X(frame) X(frameset) X(h1) X(h2) X(h3) X(h4) X(h5) X(h6) X(head) X(header) X(hgroup) \
  X(hr) X(html) X(i) X(iframe) X(image) X(img) X(input) X(ins) X(keygen) X(li) X(link) \
  X(listing) X(main) X(malignmark) X(marquee) X(math) X(menu) X(meta) X(mglyph) X(mi) X(mn) \
  X(mo) X(ms) X(mtext) X(nav) X(nobr) X(noembed) X(noframes) X(noscript) X(object) X(ol) \
  X(optgroup) X(option) X(p) X(param) X(plaintext) X(pre) X(rb) X(rp) X(rt) X(rtc) X(ruby) X(s) \
  X(script) X(search) X(section) X(select) X(selectedcontent) X(small) X(source) X(span) \
  X(strike) X(strong) X(style) X(sub) X(summary) X(sup) X(svg) X(table) X(tbody) X(td) \
  X(template_) X(textarea) X(tfoot) X(th) X(thead) X(title) X(tr) X(track) X(tt) X(u) X(ul) \
  X(var) X(wbr) X(xmp)
// clang-format on

enum class Tag : std::uint16_t {
  Unknown,
#define VANTREL_HTML_TAG_ENUM(name) name,
  VANTREL_HTML_TAGS(VANTREL_HTML_TAG_ENUM)
#undef VANTREL_HTML_TAG_ENUM
};

// The number of a lower-case element name ("annotation-xml" included), or Unknown.
Tag lookup_tag(std::string_view name) noexcept;
// The lower-case name of a known tag.
std::string_view tag_name(Tag tag) noexcept;

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = 0xFFFFFFFFu;

struct Node {
  NodeKind kind = NodeKind::Element;
  Namespace ns = Namespace::Html;
  std::uint8_t flags = 0;
  Tag tag = Tag::Unknown;
  NodeId parent = kNoNode;
  NodeId first_child = kNoNode;
  NodeId last_child = kNoNode;
  NodeId next_sibling = kNoNode;
  NodeId prev_sibling = kNoNode;
  std::uint32_t text = kNoNode;   // index into the string pool: name, character data or comment
  std::uint32_t attrs = kNoNode;  // index into the attribute lists (shared by clones)
  NodeId content = kNoNode;       // a template's contents (a Fragment node)
};

// The nodes of one parse.
class Document {
 public:
  const Node& node(NodeId id) const noexcept { return nodes_[id]; }
  std::size_t size() const noexcept { return nodes_.size(); }
  // The Document node (id 0).
  NodeId document() const noexcept { return 0; }
  // For a fragment parse: the element whose children are the fragment; else the Document node.
  NodeId root() const noexcept { return root_; }
  QuirksMode quirks() const noexcept { return quirks_; }

  // Element local name (SVG names in their adjusted case), DOCTYPE name.
  std::string_view name(NodeId id) const noexcept;
  // Character data of a Text or Comment node.
  std::string_view text(NodeId id) const noexcept;
  std::span<const Attribute> attributes(NodeId id) const noexcept;
  const std::string* attribute(NodeId id, std::string_view name) const noexcept;
  // A DOCTYPE's public and system identifiers, absent when not written.
  const std::string* public_id(NodeId id) const noexcept;
  const std::string* system_id(NodeId id) const noexcept;
  bool is(NodeId id, Tag tag, Namespace ns = Namespace::Html) const noexcept {
    const Node& n = nodes_[id];
    return n.kind == NodeKind::Element && n.tag == tag && n.ns == ns;
  }
  // The greatest number of nested elements (the depth below the root).
  std::size_t max_depth() const;

 private:
  friend class TreeBuilder;
  std::vector<Node> nodes_;
  std::vector<std::string> strings_;
  std::vector<std::vector<Attribute>> attr_lists_;
  NodeId root_ = 0;
  QuirksMode quirks_ = QuirksMode::NoQuirks;
};

struct ParseLimits {
  std::size_t max_open_elements = 512;
  std::size_t max_formatting_elements = 64;
};

// Parses a whole document. The input is repaired to UTF-8 first (broken bytes become U+FFFD).
Document parse_document(std::string_view html, const ParseLimits& limits = {});
// Parses a fragment in the context of an element of the given name and namespace (a div of the
// HTML namespace for mail bodies).
Document parse_fragment(std::string_view html, std::string_view context = "div",
                        Namespace context_ns = Namespace::Html, const ParseLimits& limits = {});

// The tree in the html5lib test-suite notation ("| <html>", "|   \"text\"", ...), one line per
// node, children of `root` at the first level.
std::string dump_tree(const Document& doc, NodeId root);

}  // namespace vantrel::scan::html
