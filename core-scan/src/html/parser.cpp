/*
 * Builds a node tree from HTML text following the tree construction rules of the HTML standard.
 * run_parse repairs the encoding and lets the Tokenizer push tokens into TreeBuilder, whose
 * dispatch picks either the foreign content rules or the handler of the current insertion mode; a
 * handler may change the mode and pass the same token on. Control also flows back, since the
 * builder switches the tokenizer's state for raw text elements. Nodes refer to each other by index
 * into the Document's storage. A fragment's context must be set before the tokenizer runs, and
 * finish() must follow it.
 */
#include "vantrel/scan/html/parser.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "vantrel/proto/text/ascii_case.hpp"

namespace vantrel::scan::html {

namespace {

// Entry 0 is the empty name that goes with an unknown tag. tag_name indexes this array by enum
// value, so the enumerators have to run in the same order as VANTREL_HTML_TAGS, starting at 1.
constexpr std::string_view kTagNames[] = {"",
#define VANTREL_HTML_TAG_NAME(name) #name,
                                          VANTREL_HTML_TAGS(VANTREL_HTML_TAG_NAME)
#undef VANTREL_HTML_TAG_NAME
};

// Built on the first call and deliberately not freed, so it stays usable while other statics are
// destroyed. The keys come from tag_name() rather than straight from the array, which puts
// annotation_xml and template_ in the table under their markup spellings.
const std::unordered_map<std::string_view, Tag>& tag_table() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, Tag>();
    // Starts at 1 so that the empty name is not entered and a lookup of it gives Tag::Unknown.
    for (std::size_t i = 1; i < std::size(kTagNames); ++i) {
      t->emplace(tag_name(static_cast<Tag>(i)), static_cast<Tag>(i));
    }
    return t;
  }();
  return *table;
}

bool is_space(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
bool all_space(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_space(c); });
}
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool equals_ci(std::string_view a, std::string_view b) noexcept {
  return proto::ascii_iequal(a, b);
}
bool starts_with_ci(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && equals_ci(s.substr(0, prefix.size()), prefix);
}

// Mirrors membership of the stack of open elements, so on_stack() needs no search. Code that
// changes open_ directly has to change this bit too.
constexpr std::uint8_t kOnStack = 1;
// Set in create_element when the element is made, since for annotation-xml the answer depends on
// an attribute; dispatch reads it later.
constexpr std::uint8_t kHtmlIntegrationPoint = 2;

// Token names are compared in lower case throughout, while these SVG elements have mixed-case
// names. The table supplies the spelling to store in the tree, for example foreignObject for
// foreignobject.
constexpr std::string_view kSvgTagNames[] = {"altGlyph",
                                             "altGlyphDef",
                                             "altGlyphItem",
                                             "animateColor",
                                             "animateMotion",
                                             "animateTransform",
                                             "clipPath",
                                             "feBlend",
                                             "feColorMatrix",
                                             "feComponentTransfer",
                                             "feComposite",
                                             "feConvolveMatrix",
                                             "feDiffuseLighting",
                                             "feDisplacementMap",
                                             "feDistantLight",
                                             "feDropShadow",
                                             "feFlood",
                                             "feFuncA",
                                             "feFuncB",
                                             "feFuncG",
                                             "feFuncR",
                                             "feGaussianBlur",
                                             "feImage",
                                             "feMerge",
                                             "feMergeNode",
                                             "feMorphology",
                                             "feOffset",
                                             "fePointLight",
                                             "feSpecularLighting",
                                             "feSpotLight",
                                             "feTile",
                                             "feTurbulence",
                                             "foreignObject",
                                             "glyphRef",
                                             "linearGradient",
                                             "radialGradient",
                                             "textPath"};

constexpr std::string_view kSvgAttributeNames[] = {"attributeName",
                                                   "attributeType",
                                                   "baseFrequency",
                                                   "baseProfile",
                                                   "calcMode",
                                                   "clipPathUnits",
                                                   "diffuseConstant",
                                                   "edgeMode",
                                                   "filterUnits",
                                                   "glyphRef",
                                                   "gradientTransform",
                                                   "gradientUnits",
                                                   "kernelMatrix",
                                                   "kernelUnitLength",
                                                   "keyPoints",
                                                   "keySplines",
                                                   "keyTimes",
                                                   "lengthAdjust",
                                                   "limitingConeAngle",
                                                   "markerHeight",
                                                   "markerUnits",
                                                   "markerWidth",
                                                   "maskContentUnits",
                                                   "maskUnits",
                                                   "numOctaves",
                                                   "pathLength",
                                                   "patternContentUnits",
                                                   "patternTransform",
                                                   "patternUnits",
                                                   "pointsAtX",
                                                   "pointsAtY",
                                                   "pointsAtZ",
                                                   "preserveAlpha",
                                                   "preserveAspectRatio",
                                                   "primitiveUnits",
                                                   "refX",
                                                   "refY",
                                                   "repeatCount",
                                                   "repeatDur",
                                                   "requiredExtensions",
                                                   "requiredFeatures",
                                                   "specularConstant",
                                                   "specularExponent",
                                                   "spreadMethod",
                                                   "startOffset",
                                                   "stdDeviation",
                                                   "stitchTiles",
                                                   "surfaceScale",
                                                   "systemLanguage",
                                                   "tableValues",
                                                   "targetX",
                                                   "targetY",
                                                   "textLength",
                                                   "viewBox",
                                                   "viewTarget",
                                                   "xChannelSelector",
                                                   "yChannelSelector",
                                                   "zoomAndPan"};

// Returns the table's own spelling, a view of static storage. An empty result means that the name
// needs no change.
std::string_view adjusted(std::span<const std::string_view> table, std::string_view name) {
  for (const auto& t : table) {
    if (equals_ci(t, name)) return t;
  }
  return {};
}

// Written in lower case but compared without regard to case. Being prefixes, they match whatever
// language code follows the last double slash.
constexpr std::string_view kQuirksPublicPrefixes[] = {
    "+//silmaril//dtd html pro v0r11 19970101//",
    "-//as//dtd html 3.0 aswedit + extensions//",
    "-//advasoft ltd//dtd html 3.0 aswedit + extensions//",
    "-//ietf//dtd html 2.0 level 1//",
    "-//ietf//dtd html 2.0 level 2//",
    "-//ietf//dtd html 2.0 strict level 1//",
    "-//ietf//dtd html 2.0 strict level 2//",
    "-//ietf//dtd html 2.0 strict//",
    "-//ietf//dtd html 2.0//",
    "-//ietf//dtd html 2.1e//",
    "-//ietf//dtd html 3.0//",
    "-//ietf//dtd html 3.2 final//",
    "-//ietf//dtd html 3.2//",
    "-//ietf//dtd html 3//",
    "-//ietf//dtd html level 0//",
    "-//ietf//dtd html level 1//",
    "-//ietf//dtd html level 2//",
    "-//ietf//dtd html level 3//",
    "-//ietf//dtd html strict level 0//",
    "-//ietf//dtd html strict level 1//",
    "-//ietf//dtd html strict level 2//",
    "-//ietf//dtd html strict level 3//",
    "-//ietf//dtd html strict//",
    "-//ietf//dtd html//",
    "-//metrius//dtd metrius presentational//",
    "-//microsoft//dtd internet explorer 2.0 html strict//",
    "-//microsoft//dtd internet explorer 2.0 html//",
    "-//microsoft//dtd internet explorer 2.0 tables//",
    "-//microsoft//dtd internet explorer 3.0 html strict//",
    "-//microsoft//dtd internet explorer 3.0 html//",
    "-//microsoft//dtd internet explorer 3.0 tables//",
    "-//netscape comm. corp.//dtd html//",
    "-//netscape comm. corp.//dtd strict html//",
    "-//o'reilly and associates//dtd html 2.0//",
    "-//o'reilly and associates//dtd html extended 1.0//",
    "-//o'reilly and associates//dtd html extended relaxed 1.0//",
    "-//sq//dtd html 2.0 hotmetal + extensions//",
    "-//softquad software//dtd hotmetal pro 6.0::19990601::extensions to html 4.0//",
    "-//softquad//dtd hotmetal pro 4.0::19971010::extensions to html 4.0//",
    "-//spyglass//dtd html 2.0 extended//",
    "-//sun microsystems corp.//dtd hotjava html//",
    "-//sun microsystems corp.//dtd hotjava strict html//",
    "-//w3c//dtd html 3 1995-03-24//",
    "-//w3c//dtd html 3.2 draft//",
    "-//w3c//dtd html 3.2 final//",
    "-//w3c//dtd html 3.2//",
    "-//w3c//dtd html 3.2s draft//",
    "-//w3c//dtd html 4.0 frameset//",
    "-//w3c//dtd html 4.0 transitional//",
    "-//w3c//dtd html experimental 19960712//",
    "-//w3c//dtd html experimental 970421//",
    "-//w3c//dtd w3 html//",
    "-//w3o//dtd w3 html 3.0//",
    "-//webtechs//dtd mozilla html 2.0//",
    "-//webtechs//dtd mozilla html//",
};

// Decides the rendering mode from the doctype, with the order of tests mattering. No ids and the
// name html gives NoQuirks. The HTML 4.01 Transitional public id gives Quirks when the system id
// is absent and LimitedQuirks when it is present, so absence must be told apart from an empty id.
QuirksMode doctype_quirks(const Token& t) {
  if (t.force_quirks || t.name != "html") return QuirksMode::Quirks;
  const std::string_view pub = t.has_public_id ? std::string_view(t.public_id) : std::string_view();
  const std::string_view sys = t.has_system_id ? std::string_view(t.system_id) : std::string_view();
  if (t.has_public_id) {
    if (equals_ci(pub, "-//W3O//DTD W3 HTML Strict 3.0//EN//") ||
        equals_ci(pub, "-/W3C/DTD HTML 4.0 Transitional/EN") || equals_ci(pub, "HTML")) {
      return QuirksMode::Quirks;
    }
    for (const auto& p : kQuirksPublicPrefixes) {
      if (starts_with_ci(pub, p)) return QuirksMode::Quirks;
    }
    const bool html401 = starts_with_ci(pub, "-//W3C//DTD HTML 4.01 Frameset//") ||
                         starts_with_ci(pub, "-//W3C//DTD HTML 4.01 Transitional//");
    if (!t.has_system_id && html401) return QuirksMode::Quirks;
    if (starts_with_ci(pub, "-//W3C//DTD XHTML 1.0 Frameset//") ||
        starts_with_ci(pub, "-//W3C//DTD XHTML 1.0 Transitional//")) {
      return QuirksMode::LimitedQuirks;
    }
    if (t.has_system_id && html401) return QuirksMode::LimitedQuirks;
  }
  if (t.has_system_id &&
      equals_ci(sys, "http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd")) {
    return QuirksMode::Quirks;
  }
  return QuirksMode::NoQuirks;
}

// The insertion modes of the HTML standard: each says which handler process() calls for the next
// token under HTML rules.
enum class Mode : std::uint8_t {
  Initial,
  BeforeHtml,
  BeforeHead,
  InHead,
  InHeadNoscript,
  AfterHead,
  InBody,
  Text,
  InTable,
  InTableText,
  InCaption,
  InColumnGroup,
  InTableBody,
  InRow,
  InCell,
  InTemplate,
  AfterBody,
  InFrameset,
  AfterFrameset,
  AfterAfterBody,
  AfterAfterFrameset,
};

// Picks the extra elements that stop a scope search; is_scope_boundary holds the lists.
enum class Scope : std::uint8_t { Default, ListItem, Button, Table };

// One entry in the list of active formatting elements. The hash is kept beside the node so that
// push_formatting can rule out most unequal attribute lists without comparing strings.
struct FormattingEntry {
  NodeId node;  // kNoNode: a marker
  std::uint64_t attr_hash;
};

}  // namespace

// The lookup is case-sensitive and expects lower case. A name missing from the table gives
// Tag::Unknown, and create_element then stores the name as a string.
Tag lookup_tag(std::string_view name) noexcept {
  const auto& t = tag_table();
  const auto it = t.find(name);
  return it == t.end() ? Tag::Unknown : it->second;
}

// These two enumerators cannot be spelled like their tags, one because of the hyphen and the other
// because template is a C++ keyword. tag_table relies on the correction made here. Unknown and
// out-of-range values give an empty view.
std::string_view tag_name(Tag tag) noexcept {
  if (tag == Tag::annotation_xml) return "annotation-xml";
  if (tag == Tag::template_) return "template";
  const auto i = static_cast<std::size_t>(tag);
  return i < std::size(kTagNames) ? kTagNames[i] : std::string_view();
}

// An element has a stored string only when its name differs from the table's, as with unknown tags
// and mixed-case SVG names; otherwise the name follows from the tag.
std::string_view Document::name(NodeId id) const noexcept {
  const Node& n = nodes_[id];
  if (n.text != kNoNode && (n.kind == NodeKind::Element || n.kind == NodeKind::Doctype)) {
    return strings_[n.text];
  }
  return n.kind == NodeKind::Element ? tag_name(n.tag) : std::string_view();
}

// The text index has several uses: content for text and comment nodes, the name for a doctype and
// for some elements. A caller wanting content should therefore check the node's kind.
std::string_view Document::text(NodeId id) const noexcept {
  const Node& n = nodes_[id];
  return n.text == kNoNode ? std::string_view() : std::string_view(strings_[n.text]);
}

// Elements made by clone_element share the source's list index, so the same list may be seen
// through several nodes.
std::span<const Attribute> Document::attributes(NodeId id) const noexcept {
  const Node& n = nodes_[id];
  if (n.attrs == kNoNode) return {};
  return attr_lists_[n.attrs];
}

// Attributes with a namespace are passed over, so an xlink:href that was split into a namespace
// and the name href is not found by asking for href. The pointer refers to the stored value and is
// null if there is no match.
const std::string* Document::attribute(NodeId id, std::string_view name) const noexcept {
  for (const auto& a : attributes(id)) {
    if (a.ns == AttributeNamespace::None && a.name == name) return &a.value;
  }
  return nullptr;
}

// TreeBuilder::initial stores the doctype's ids as attributes named public and system, so null
// here means that the id was absent, not empty.
const std::string* Document::public_id(NodeId id) const noexcept { return attribute(id, "public"); }
const std::string* Document::system_id(NodeId id) const noexcept { return attribute(id, "system"); }

// The document node has depth 0, so with html and body the body is at 2. An explicit stack
// replaces recursion, so a very deep tree cannot exhaust the call stack.
std::size_t Document::max_depth() const {
  std::size_t best = 0;
  // Iterative walk: depth of every node from the document.
  std::vector<std::pair<NodeId, std::size_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [id, depth] = stack.back();
    stack.pop_back();
    best = std::max(best, depth);
    const Node& n = nodes_[id];
    for (NodeId c = n.first_child; c != kNoNode; c = nodes_[c].next_sibling) {
      stack.emplace_back(c, depth + 1);
    }
    // The contents of a template hang off a separate field rather than the child list and would be
    // missed without this step. They count as one level below the template.
    if (n.content != kNoNode) stack.emplace_back(n.content, depth + 1);
  }
  return best;
}

// Turns the token stream into tree changes for one parse. It holds references to the Document and
// the Tokenizer, so both must outlive it, and calls back into the tokenizer to change how the next
// input is read. Its central state is the insertion mode together with the stack of open elements
// and the list of active formatting elements, which the mode handlers keep in step.
class TreeBuilder final : public TokenSink {
 public:
  TreeBuilder(Document& doc, Tokenizer& tokenizer, const ParseLimits& limits)
      : doc_(doc), tokenizer_(tokenizer), limits_(limits) {
    // Mail runs at about one node per 16 bytes; growing past this costs a few copies only.
    const std::size_t expected = tokenizer.input().size() / 16 + 16;
    doc_.nodes_.reserve(expected);
    doc_.strings_.reserve(expected / 2);
    // The document node must be the first one added: other methods use the literal id 0 as the
    // parent for html, doctypes and top-level comments.
    Node d;
    d.kind = NodeKind::Document;
    doc_.nodes_.push_back(d);
  }

  void set_fragment_context(std::string_view name, Namespace ns) {
    fragment_ = true;
    Token t;
    t.kind = TokenKind::StartTag;
    for (const char c : name) t.name.push_back(lower(c));
    // The context element is created but not put into the tree or on the stack. It serves for
    // questions about its tag, namespace and flags, which adjusted_current() and
    // reset_insertion_mode() ask in place of the root html.
    context_ = create_element(t, ns);
    NodeId html = new_element(Tag::html, Namespace::Html);
    append_child(0, html);
    push(html);
    doc_.root_ = html;
    // A template context needs its own entry here because reset_insertion_mode takes the mode for
    // a template from the top of this stack.
    if (doc_.is(context_, Tag::template_)) template_modes_.push_back(Mode::InTemplate);
    // Text inside these elements is not ordinary markup, so the tokenizer has to start in the
    // state it would be in after their start tag. With a textarea context, for instance, a b tag
    // in the input stays text.
    if (ns == Namespace::Html) {
      switch (doc_.node(context_).tag) {
        case Tag::title:
        case Tag::textarea:
          tokenizer_.set_state(TokenizerState::Rcdata);
          break;
        case Tag::style:
        case Tag::xmp:
        case Tag::iframe:
        case Tag::noembed:
        case Tag::noframes:
          tokenizer_.set_state(TokenizerState::Rawtext);
          break;
        case Tag::script:
          tokenizer_.set_state(TokenizerState::ScriptData);
          break;
        case Tag::plaintext:
          tokenizer_.set_state(TokenizerState::Plaintext);
          break;
        default:
          break;
      }
    }
    // Has to come last, since it reads context_, the stack and template_modes_. A tr context gives
    // InRow, so cells are accepted without a table around them.
    reset_insertion_mode();
  }

  // The tokenizer asks this because CDATA sections exist only in foreign content. The adjusted
  // current node makes the answer right for a fragment with an SVG or MathML context too.
  bool cdata_allowed() const override {
    const NodeId n = adjusted_current();
    return n != kNoNode && doc_.node(n).ns != Namespace::Html;
  }

  void on_token(Token& t) override {
    // Applies to the token right after a pre, listing or textarea start tag: a newline and x
    // become just x. A token of a single newline disappears altogether.
    if (t.kind == TokenKind::Characters && skip_newline_) {
      skip_newline_ = false;
      if (!t.data.empty() && t.data[0] == '\n') {
        if (t.data.size() == 1) return;
        t.data.erase(0, 1);
      }
    }
    // Cleared for tokens of other kinds as well, so a newline that comes after some other token is
    // kept.
    skip_newline_ = false;
    dispatch(t);
  }

 private:
  Document& doc_;
  Tokenizer& tokenizer_;
  ParseLimits limits_;
  // The stack of open elements, bottom first. Entry 0 is the html element, which many methods
  // depend on; each change must also keep the kOnStack flag and open_count_ in step.
  std::vector<NodeId> open_;
  // How many HTML elements of each tag are open: a scope test for a tag that is not open ends
  // at once, so deep stacks cost nothing for the usual tests (a p in button scope, a template).
  std::array<std::uint32_t, static_cast<std::size_t>(Tag::xmp) + 1> open_count_{};
  // Active formatting elements, oldest first, with marker entries that cut the list into sections.
  // Elements listed here but no longer open are reopened by reconstruct_formatting.
  std::vector<FormattingEntry> formatting_;
  // One insertion mode for each open template, innermost last; its contents are parsed in that
  // mode, which switch_template_mode replaces according to the tags found.
  std::vector<Mode> template_modes_;
  Mode mode_ = Mode::Initial;
  // The mode to return to after Text or InTableText. One field is enough because in_table_text
  // restores mode_ before it passes on the token that could start a Text element.
  Mode original_mode_ = Mode::Initial;
  NodeId head_ = kNoNode;
  // The form element most recently opened outside a template and not yet ended. While it is set,
  // further form start tags outside templates are ignored.
  NodeId form_ = kNoNode;
  NodeId context_ = kNoNode;
  bool fragment_ = false;
  // True while a frameset start tag may still replace the body. Visible text and many elements
  // clear it, and nothing sets it again.
  bool frameset_ok_ = true;
  // Set only around handling of content that is misplaced in a table; appropriate_place then
  // redirects the insertion to a spot outside the table.
  bool foster_ = false;
  bool skip_newline_ = false;
  std::string pending_table_text_;

  // ---- nodes ----

  Node& n(NodeId id) { return doc_.nodes_[id]; }
  const Node& n(NodeId id) const { return doc_.nodes_[id]; }

  // Adding a node can move the node storage, so a Node reference taken earlier must not be used
  // afterwards. That is why methods that create nodes look them up again by id.
  NodeId new_node(NodeKind kind) {
    Node node;
    node.kind = kind;
    doc_.nodes_.push_back(node);
    return static_cast<NodeId>(doc_.nodes_.size() - 1);
  }
  std::uint32_t new_string(std::string_view s) {
    doc_.strings_.emplace_back(s);
    return static_cast<std::uint32_t>(doc_.strings_.size() - 1);
  }
  NodeId new_element(Tag tag, Namespace ns) {
    const NodeId id = new_node(NodeKind::Element);
    n(id).tag = tag;
    n(id).ns = ns;
    // A template's children live under a separate fragment node. In the assignment the right side
    // is evaluated first, so n(id) is looked up only after new_node may have moved the storage.
    if (tag == Tag::template_ && ns == Namespace::Html)
      n(id).content = new_node(NodeKind::Fragment);
    return id;
  }

  // Moves the attributes out of the token, so a caller that needs one of them must read it first.
  // The new element has no parent and is not on the stack yet.
  NodeId create_element(Token& t, Namespace ns) {
    const Tag tag = lookup_tag(t.name);
    const NodeId id = new_element(tag, ns);
    if (tag == Tag::Unknown || ns != Namespace::Html) {
      std::string_view name = t.name;
      if (ns == Namespace::Svg) {
        if (auto a = adjusted(kSvgTagNames, name); !a.empty()) name = a;
      }
      // The string is stored only where the tag cannot give the name back: foreignObject in SVG
      // keeps its tag but differs from foreignobject, while a div needs no string.
      if (name != tag_name(tag) || tag == Tag::Unknown) n(id).text = new_string(name);
    }
    if (!t.attributes.empty()) {
      doc_.attr_lists_.push_back(std::move(t.attributes));
      t.attributes.clear();
      n(id).attrs = static_cast<std::uint32_t>(doc_.attr_lists_.size() - 1);
    }
    // Must follow the attribute step above, because encoding is read back through the document.
    // Only the two HTML content types make annotation-xml a place where HTML rules apply.
    if (ns == Namespace::MathMl && tag == Tag::annotation_xml) {
      if (const std::string* enc = doc_.attribute(id, "encoding");
          enc != nullptr &&
          (equals_ci(*enc, "text/html") || equals_ci(*enc, "application/xhtml+xml"))) {
        n(id).flags |= kHtmlIntegrationPoint;
      }
    }
    if (ns == Namespace::Svg &&
        (tag == Tag::foreignobject || tag == Tag::desc || tag == Tag::title)) {
      n(id).flags |= kHtmlIntegrationPoint;
    }
    return id;
  }

  // Shares the name string and attribute list by index instead of copying them, which also lets
  // same_attributes succeed at once. Flags, children and position are not carried over.
  NodeId clone_element(NodeId src) {
    const NodeId id = new_element(n(src).tag, n(src).ns);
    n(id).text = n(src).text;
    n(id).attrs = n(src).attrs;
    return id;
  }

  // Unlinks a node in constant time and leaves its children attached. The node stays in storage;
  // without a parent the call does nothing, so new nodes may be passed too.
  void detach(NodeId c) {
    Node& node = n(c);
    if (node.parent == kNoNode) return;
    Node& p = n(node.parent);
    if (node.prev_sibling != kNoNode)
      n(node.prev_sibling).next_sibling = node.next_sibling;
    else
      p.first_child = node.next_sibling;
    if (node.next_sibling != kNoNode)
      n(node.next_sibling).prev_sibling = node.prev_sibling;
    else
      p.last_child = node.prev_sibling;
    node.parent = node.prev_sibling = node.next_sibling = kNoNode;
  }

  void append_child(NodeId parent, NodeId c) {
    // Detaching first makes this a move: a node already in the tree leaves its old place before
    // the new links are written.
    detach(c);
    Node& p = n(parent);
    n(c).parent = parent;
    n(c).prev_sibling = p.last_child;
    if (p.last_child != kNoNode)
      n(p.last_child).next_sibling = c;
    else
      p.first_child = c;
    n(parent).last_child = c;
  }

  // before must be a child of parent, or kNoNode to append. Its previous sibling is read after the
  // detach, since c itself may have been that sibling.
  void insert_before(NodeId parent, NodeId c, NodeId before) {
    if (before == kNoNode) {
      append_child(parent, c);
      return;
    }
    detach(c);
    n(c).parent = parent;
    n(c).next_sibling = before;
    n(c).prev_sibling = n(before).prev_sibling;
    if (n(before).prev_sibling != kNoNode)
      n(n(before).prev_sibling).next_sibling = c;
    else
      n(parent).first_child = c;
    n(before).prev_sibling = c;
  }

  struct Place {
    NodeId parent;
    NodeId before;  // kNoNode: append
  };

  // Redirects insertion into a template to its content fragment; for other nodes it returns the
  // node itself.
  NodeId contents_of(NodeId target) const {
    return (n(target).kind == NodeKind::Element && n(target).content != kNoNode) ? n(target).content
                                                                                 : target;
  }

  // Finds where the next node goes, normally at the end of the current element. With foster_ set
  // and a table part as target, the node goes just before the table instead: text straight inside
  // a table ends up in front of it.
  Place appropriate_place(NodeId override_target = kNoNode) {
    const NodeId target = override_target != kNoNode ? override_target : current();
    if (foster_ && n(target).ns == Namespace::Html &&
        (n(target).tag == Tag::table || n(target).tag == Tag::tbody ||
         n(target).tag == Tag::tfoot || n(target).tag == Tag::thead || n(target).tag == Tag::tr)) {
      std::ptrdiff_t last_template = -1, last_table = -1;
      for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(open_.size()) - 1; i >= 0; --i) {
        const NodeId e = open_[static_cast<std::size_t>(i)];
        if (last_template < 0 && doc_.is(e, Tag::template_)) last_template = i;
        if (last_table < 0 && doc_.is(e, Tag::table)) last_table = i;
        if (last_template >= 0 && last_table >= 0) break;
      }
      // A template opened more recently than the table encloses the misplaced content, so the
      // content stays in that template and does not escape to the outer table's parent.
      if (last_template >= 0 && (last_table < 0 || last_template > last_table)) {
        return {n(open_[static_cast<std::size_t>(last_template)]).content, kNoNode};
      }
      // With neither found, which can happen for a fragment parsed in a table context, the root
      // html element takes the content.
      if (last_table < 0) return {open_[0], kNoNode};
      const NodeId table = open_[static_cast<std::size_t>(last_table)];
      if (n(table).parent != kNoNode) return {n(table).parent, table};
      // The table has been taken out of the tree, so the element just below it on the stack is
      // used. The index cannot be negative because html sits at 0 and is not a table.
      return {open_[static_cast<std::size_t>(last_table - 1)], kNoNode};
    }
    return {contents_of(target), kNoNode};
  }

  void insert_at(const Place& p, NodeId c) { insert_before(p.parent, c, p.before); }

  // Joins text to a text node directly before the insertion point, so the tokens ab and cd give
  // one node abcd even when other work came between them. For a place in front of a table, the
  // neighbour is the table's previous sibling.
  void insert_characters(std::string_view s) {
    if (s.empty()) return;
    const Place p = appropriate_place();
    // A document node cannot hold text, so the characters are dropped.
    if (n(p.parent).kind == NodeKind::Document) return;
    const NodeId prev = p.before != kNoNode ? n(p.before).prev_sibling : n(p.parent).last_child;
    if (prev != kNoNode && n(prev).kind == NodeKind::Text) {
      doc_.strings_[n(prev).text].append(s);
      return;
    }
    const NodeId t = new_node(NodeKind::Text);
    n(t).text = new_string(s);
    insert_at(p, t);
  }

  // The optional parent bypasses appropriate_place. It is used for comments outside the root
  // element or after the body, where the current node would be the wrong parent.
  void insert_comment(const Token& t, NodeId parent = kNoNode) {
    const NodeId c = new_node(NodeKind::Comment);
    n(c).text = new_string(t.data);
    if (parent != kNoNode)
      append_child(parent, c);
    else
      insert_at(appropriate_place(), c);
  }

  // ---- the stack of open elements ----

  NodeId current() const { return open_.empty() ? kNoNode : open_.back(); }
  // In a fragment, the root html stands in for the context element, so while nothing else is open
  // the context's namespace and flags decide.
  NodeId adjusted_current() const {
    if (fragment_ && open_.size() == 1) return context_;
    return current();
  }
  // A delta of -1 becomes the largest uint32 value, and the unsigned addition wraps round to a
  // decrement. The array ends at Tag::xmp, so the tag values must not go beyond it.
  void count_open(NodeId e, int delta) {
    if (n(e).ns == Namespace::Html) {
      open_count_[static_cast<std::size_t>(n(e).tag)] += static_cast<std::uint32_t>(delta);
    }
  }
  void push(NodeId e) {
    open_.push_back(e);
    n(e).flags |= kOnStack;
    count_open(e, 1);
  }
  // The stack must not be empty. The option hook runs last, when the element has left the stack
  // and its parsed children can be copied.
  void pop() {
    const NodeId e = open_.back();
    n(e).flags &= static_cast<std::uint8_t>(~kOnStack);
    count_open(e, -1);
    open_.pop_back();
    if (!selects_.empty() && doc_.is(e, Tag::option)) option_popped(e);
  }

 public:
  // Stops parsing: every open element is popped.
  void finish() {
    while (!open_.empty()) pop();
  }

 private:
  // A select's selectedcontent element shows a copy of the select's selected option: the last
  // option with a selected attribute, else the first option.
  struct SelectState {
    // Tracks one select. first_done records that an option has been handled, and explicit_selected
    // that one with a selected attribute has; together they stop a plain option from replacing an
    // earlier choice.
    NodeId selectedcontent = kNoNode;
    bool first_done = false;
    bool explicit_selected = false;
  };
  // Gets an entry only when a selectedcontent element appears inside a select, so for other
  // documents the test in pop() is a mere check for an empty map.
  std::unordered_map<NodeId, SelectState> selects_;

  // Climbs the tree and not the open stack, because the option asking has already been popped.
  NodeId nearest_select(NodeId e) const {
    for (NodeId p = n(e).parent; p != kNoNode; p = n(p).parent) {
      if (doc_.is(p, Tag::select)) return p;
    }
    return kNoNode;
  }
  void selectedcontent_inserted(NodeId e) {
    const NodeId select = nearest_select(e);
    if (select == kNoNode) return;
    auto& state = selects_[select];
    // The first selectedcontent in a select is the one that gets filled; later ones leave the
    // entry as it is.
    if (state.selectedcontent == kNoNode) state.selectedcontent = e;
  }
  void option_popped(NodeId option) {
    const NodeId select = nearest_select(option);
    if (select == kNoNode) return;
    const auto it = selects_.find(select);
    if (it == selects_.end() || it->second.selectedcontent == kNoNode) return;
    SelectState& state = it->second;
    const bool selected = doc_.attribute(option, "selected") != nullptr;
    // Of the options A, B selected and C, A is copied first, B then replaces it, and C changes
    // nothing. With no selected attribute, A stays.
    if (selected || (!state.first_done && !state.explicit_selected)) {
      const NodeId target = state.selectedcontent;
      while (n(target).first_child != kNoNode) detach(n(target).first_child);
      clone_children(option, target);
    }
    if (selected) state.explicit_selected = true;
    state.first_done = true;
  }
  // Copies all descendants with a work list instead of recursion. Elements may be taken in any
  // order, but each one's children are appended in source order, so the copy keeps the sequence.
  void clone_children(NodeId from, NodeId to) {
    std::vector<std::pair<NodeId, NodeId>> work{{from, to}};
    while (!work.empty()) {
      const auto [src, dst] = work.back();
      work.pop_back();
      for (NodeId c = n(src).first_child; c != kNoNode; c = n(c).next_sibling) {
        NodeId copy;
        if (n(c).kind == NodeKind::Element) {
          copy = clone_element(c);
          work.emplace_back(c, copy);
        } else {
          copy = new_node(n(c).kind);
          n(copy).text = new_string(doc_.text(c));
        }
        append_child(dst, copy);
      }
    }
  }

 private:
  bool on_stack(NodeId e) const { return (n(e).flags & kOnStack) != 0; }
  // Takes an element out of any position, with the same bookkeeping as pop(), and leaves the
  // elements above it open.
  void remove_from_stack(NodeId e) {
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (open_[i] == e) {
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
        n(e).flags &= static_cast<std::uint8_t>(~kOnStack);
        count_open(e, -1);
        if (!selects_.empty() && doc_.is(e, Tag::option)) option_popped(e);
        return;
      }
    }
  }
  bool current_is(Tag tag) const { return !open_.empty() && doc_.is(current(), tag); }
  bool is_html(NodeId e) const { return n(e).ns == Namespace::Html; }
  bool is_heading(NodeId e) const {
    const Tag t = n(e).tag;
    return is_html(e) && (t == Tag::h1 || t == Tag::h2 || t == Tag::h3 || t == Tag::h4 ||
                          t == Tag::h5 || t == Tag::h6);
  }
  // A foreign element does not match here. Unknown tags share one enum value, so for them the
  // stored names have to be compared, otherwise an end tag foo could close an element bar.
  bool same_name(NodeId e, const Token& t) const {
    if (!is_html(e)) return false;
    if (n(e).tag != Tag::Unknown) return tag_name(n(e).tag) == t.name;
    return doc_.name(e) == t.name;
  }
  bool template_on_stack() const {
    return open_count_[static_cast<std::size_t>(Tag::template_)] != 0;
  }
  // Also pops the matching element. With no match it would empty the whole stack, so callers first
  // make sure that the element is open, usually with in_scope.
  void pop_until(Tag tag) {
    while (!open_.empty()) {
      const bool done = doc_.is(current(), tag);
      pop();
      if (done) return;
    }
  }
  void pop_until_node(NodeId e) {
    while (!open_.empty()) {
      const bool done = current() == e;
      pop();
      if (done) return;
    }
  }
  void pop_until_heading() {
    while (!open_.empty()) {
      const bool done = is_heading(current());
      pop();
      if (done) return;
    }
  }

  // Scopes stop an end tag from closing something outside the enclosing structure. Table scope has
  // only three boundaries; the others share a common list, to which Button adds button and
  // ListItem adds ol and ul.
  bool is_scope_boundary(NodeId e, Scope scope) const {
    const Node& node = n(e);
    const Tag t = node.tag;
    if (node.ns == Namespace::Html) {
      if (scope == Scope::Table) return t == Tag::html || t == Tag::table || t == Tag::template_;
      if (t == Tag::applet || t == Tag::caption || t == Tag::html || t == Tag::table ||
          t == Tag::td || t == Tag::th || t == Tag::marquee || t == Tag::object ||
          t == Tag::template_) {
        return true;
      }
      if (scope == Scope::ListItem) return t == Tag::ol || t == Tag::ul;
      if (scope == Scope::Button) return t == Tag::button;
      return false;
    }
    if (scope == Scope::Table) return false;
    if (node.ns == Namespace::MathMl) {
      return t == Tag::mi || t == Tag::mo || t == Tag::mn || t == Tag::ms || t == Tag::mtext ||
             t == Tag::annotation_xml;
    }
    // What remains is SVG, where these three elements hold HTML content and therefore bound a
    // scope.
    return t == Tag::foreignobject || t == Tag::desc || t == Tag::title;
  }

  template <typename Match>
  bool in_scope_if(Match match, Scope scope) const {
    for (std::size_t i = open_.size(); i-- > 0;) {
      const NodeId e = open_[i];
      // The match is tested before the boundary, so an element that is itself a boundary, such as
      // a table or td, can still be found.
      if (match(e)) return true;
      if (is_scope_boundary(e, scope)) return false;
    }
    return false;
  }
  bool in_scope(Tag tag, Scope scope = Scope::Default) const {
    if (open_count_[static_cast<std::size_t>(tag)] == 0) return false;
    return in_scope_if([&](NodeId e) { return doc_.is(e, tag); }, scope);
  }
  bool node_in_scope(NodeId target) const {
    return in_scope_if([&](NodeId e) { return e == target; }, Scope::Default);
  }

  // Closes elements whose end tags may be left out, until one that needs its own end tag or has
  // the excepted tag. For an li end tag with an open p inside, the p is popped and the li is left
  // for pop_until.
  void generate_implied_end_tags(Tag except = Tag::Unknown) {
    while (!open_.empty()) {
      const NodeId e = current();
      if (!is_html(e)) return;
      const Tag t = n(e).tag;
      if (t == except) return;
      if (t == Tag::dd || t == Tag::dt || t == Tag::li || t == Tag::optgroup || t == Tag::option ||
          t == Tag::p || t == Tag::rb || t == Tag::rp || t == Tag::rt || t == Tag::rtc) {
        pop();
      } else {
        return;
      }
    }
  }
  // The wider form also closes table parts. It is used for a template end tag, where the rows and
  // cells inside the template may still be open.
  void generate_all_implied_end_tags() {
    while (!open_.empty()) {
      const NodeId e = current();
      if (!is_html(e)) return;
      const Tag t = n(e).tag;
      if (t == Tag::caption || t == Tag::colgroup || t == Tag::dd || t == Tag::dt || t == Tag::li ||
          t == Tag::optgroup || t == Tag::option || t == Tag::p || t == Tag::rb || t == Tag::rp ||
          t == Tag::rt || t == Tag::rtc || t == Tag::tbody || t == Tag::td || t == Tag::tfoot ||
          t == Tag::th || t == Tag::thead || t == Tag::tr) {
        pop();
      } else {
        return;
      }
    }
  }

  // Special elements stop the upward search in any_other_end_tag and for li, dd and dt. In
  // adoption_agency the first one above the formatting element becomes the furthest block.
  static bool is_special(const Node& node) {
    const Tag t = node.tag;
    if (node.ns == Namespace::MathMl) {
      return t == Tag::mi || t == Tag::mo || t == Tag::mn || t == Tag::ms || t == Tag::mtext ||
             t == Tag::annotation_xml;
    }
    if (node.ns == Namespace::Svg)
      return t == Tag::foreignobject || t == Tag::desc || t == Tag::title;
    switch (t) {
      case Tag::address:
      case Tag::applet:
      case Tag::area:
      case Tag::article:
      case Tag::aside:
      case Tag::base:
      case Tag::basefont:
      case Tag::bgsound:
      case Tag::blockquote:
      case Tag::body:
      case Tag::br:
      case Tag::button:
      case Tag::caption:
      case Tag::center:
      case Tag::col:
      case Tag::colgroup:
      case Tag::dd:
      case Tag::details:
      case Tag::dialog:
      case Tag::dir:
      case Tag::div:
      case Tag::dl:
      case Tag::dt:
      case Tag::embed:
      case Tag::fieldset:
      case Tag::figcaption:
      case Tag::figure:
      case Tag::footer:
      case Tag::form:
      case Tag::frame:
      case Tag::frameset:
      case Tag::h1:
      case Tag::h2:
      case Tag::h3:
      case Tag::h4:
      case Tag::h5:
      case Tag::h6:
      case Tag::head:
      case Tag::header:
      case Tag::hgroup:
      case Tag::hr:
      case Tag::html:
      case Tag::iframe:
      case Tag::img:
      case Tag::input:
      case Tag::keygen:
      case Tag::li:
      case Tag::link:
      case Tag::listing:
      case Tag::main:
      case Tag::marquee:
      case Tag::menu:
      case Tag::meta:
      case Tag::nav:
      case Tag::noembed:
      case Tag::noframes:
      case Tag::noscript:
      case Tag::object:
      case Tag::ol:
      case Tag::p:
      case Tag::param:
      case Tag::plaintext:
      case Tag::pre:
      case Tag::script:
      case Tag::search:
      case Tag::section:
      case Tag::source:
      case Tag::style:
      case Tag::summary:
      case Tag::table:
      case Tag::tbody:
      case Tag::td:
      case Tag::template_:
      case Tag::textarea:
      case Tag::tfoot:
      case Tag::th:
      case Tag::thead:
      case Tag::title:
      case Tag::tr:
      case Tag::track:
      case Tag::ul:
      case Tag::wbr:
      case Tag::xmp:
        return true;
      default:
        return false;
    }
  }

  // ---- inserting elements ----

  // Keeps the stack within its bound: an element that would go deeper than the limit replaces
  // the current node on the stack, so it becomes that node's sibling.
  void make_room() {
    // With a limit of 3 and html, body and div open, a new p first pops the div and then becomes
    // its sibling under body. The stack is back at 3 after the push.
    if (open_.size() < limits_.max_open_elements) return;
    const NodeId e = current();
    pop();
    // The popped element will not get its normal end-tag handling, so what its start added has to
    // be undone here: the template's mode and the marker in the formatting list.
    if (doc_.is(e, Tag::template_) && !template_modes_.empty()) template_modes_.pop_back();
    if (is_html(e) && (n(e).tag == Tag::applet || n(e).tag == Tag::marquee ||
                       n(e).tag == Tag::object || n(e).tag == Tag::td || n(e).tag == Tag::th ||
                       n(e).tag == Tag::caption || n(e).tag == Tag::template_)) {
      clear_formatting_to_marker();
    }
    // Only these elements decide the insertion mode; popping any other leaves it as it is.
    const bool decides_mode =
        is_html(e) && (n(e).tag == Tag::td || n(e).tag == Tag::th || n(e).tag == Tag::tr ||
                       n(e).tag == Tag::tbody || n(e).tag == Tag::thead || n(e).tag == Tag::tfoot ||
                       n(e).tag == Tag::caption || n(e).tag == Tag::colgroup ||
                       n(e).tag == Tag::table || n(e).tag == Tag::template_ ||
                       n(e).tag == Tag::head || n(e).tag == Tag::body || n(e).tag == Tag::frameset);
    // In Text and InTableText the way back is original_mode_, so a reset here would lose the state
    // of the unfinished text.
    if (decides_mode && mode_ != Mode::Text && mode_ != Mode::InTableText) reset_insertion_mode();
  }

  NodeId insert_element(Token& t, Namespace ns = Namespace::Html) {
    // Comes before the place is worked out, because making room can pop the current node. The
    // place holds ids rather than references, so it stays valid while create_element adds nodes.
    make_room();
    const Place p = appropriate_place();
    const NodeId e = create_element(t, ns);
    insert_at(p, e);
    push(e);
    if (doc_.is(e, Tag::selectedcontent)) selectedcontent_inserted(e);
    return e;
  }
  // Supplies a tag that the markup left out, by way of a made-up start token without attributes.
  NodeId insert_html(Tag tag) {
    Token t;
    t.kind = TokenKind::StartTag;
    t.name = std::string(tag_name(tag));
    return insert_element(t);
  }

  void insert_foreign(Token& t, Namespace ns) {
    adjust_foreign_attributes(t, ns);
    insert_element(t, ns);
    // In foreign content the self-closing slash counts, so the element is closed at once;
    // insert_element does not look at it.
    if (t.self_closing) pop();
  }

  static void adjust_foreign_attributes(Token& t, Namespace ns) {
    for (auto& a : t.attributes) {
      if (ns == Namespace::MathMl && a.name == "definitionurl") a.name = "definitionURL";
      if (ns == Namespace::Svg) {
        if (auto adj = adjusted(kSvgAttributeNames, a.name); !adj.empty())
          a.name = std::string(adj);
      }
      // Taken only after the renaming above, since assigning to a.name would invalidate the view.
      const std::string_view name = a.name;
      if (name.starts_with("xlink:")) {
        const std::string_view local = name.substr(6);
        if (local == "actuate" || local == "arcrole" || local == "href" || local == "role" ||
            local == "show" || local == "title" || local == "type") {
          a.ns = AttributeNamespace::XLink;
          // local points into a.name, so it is copied into a new string before the assignment. The
          // result for xlink:href is the name href in the XLink namespace.
          a.name = std::string(local);
        }
      } else if (name == "xml:lang" || name == "xml:space") {
        a.ns = AttributeNamespace::Xml;
        a.name = std::string(name.substr(4));
      } else if (name == "xmlns") {
        a.ns = AttributeNamespace::Xmlns;
      } else if (name == "xmlns:xlink") {
        a.ns = AttributeNamespace::Xmlns;
        a.name = "xlink";
      }
    }
  }

  // ---- active formatting elements ----

  static std::uint64_t attributes_hash(std::span<const Attribute> attrs) {
    std::uint64_t h = attrs.size();
    for (const auto& a : attrs) {
      const std::uint64_t x = std::hash<std::string>{}(a.name) * 0x9E3779B97F4A7C15ull ^
                              std::hash<std::string>{}(a.value) ^ static_cast<std::uint64_t>(a.ns);
      h += x * 0xBF58476D1CE4E5B9ull + (x >> 29);
    }
    return h;
  }
  // Clones share a list index and so do two elements without attributes, which settles those cases
  // at once. Otherwise pointers are sorted, leaving the stored order alone, and the lists are
  // compared pair by pair.
  bool same_attributes(NodeId a, NodeId b) const {
    if (n(a).attrs == n(b).attrs) return true;
    auto x = doc_.attributes(a);
    auto y = doc_.attributes(b);
    if (x.size() != y.size()) return false;
    std::vector<const Attribute*> xs, ys;
    for (const auto& v : x) xs.push_back(&v);
    for (const auto& v : y) ys.push_back(&v);
    auto less = [](const Attribute* l, const Attribute* r) {
      return std::tie(l->ns, l->name, l->value) < std::tie(r->ns, r->name, r->value);
    };
    std::sort(xs.begin(), xs.end(), less);
    std::sort(ys.begin(), ys.end(), less);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (xs[i]->ns != ys[i]->ns || xs[i]->name != ys[i]->name || xs[i]->value != ys[i]->value)
        return false;
    }
    return true;
  }

  void push_formatting(NodeId e) {
    const std::uint64_t h = attributes_hash(doc_.attributes(e));
    std::size_t same = 0, earliest = 0, after_marker = 0;
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      const auto& f = formatting_[i];
      // A marker ends the search, so elements outside the current cell, caption or object neither
      // count nor get removed.
      if (f.node == kNoNode) break;
      ++after_marker;
      if (n(f.node).tag == n(e).tag && n(f.node).ns == n(e).ns &&
          doc_.name(f.node) == doc_.name(e) && f.attr_hash == h && same_attributes(f.node, e)) {
        ++same;
        earliest = i;
      }
    }
    // At most three equal elements after the last marker.
    if (same >= 3) {
      // The loop runs from the newest entry back, so earliest is left at the oldest match. A
      // fourth identical b removes the first of the three, which limits how many clones
      // reconstruct_formatting can make.
      formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(earliest));
      --after_marker;
    }
    // At most max_formatting_elements after the last marker: the earliest goes.
    if (after_marker >= limits_.max_formatting_elements && after_marker > 0) {
      // end() minus after_marker is the first entry after the last marker; after_marker was
      // corrected above if an entry has already gone.
      formatting_.erase(formatting_.end() - static_cast<std::ptrdiff_t>(after_marker));
    }
    formatting_.push_back({e, h});
  }
  // Pushed for a cell, caption, template, applet, marquee or object, so formatting opened outside
  // is not reopened within it.
  void push_marker() { formatting_.push_back({kNoNode, 0}); }
  // Removes the entries after the last marker and the marker itself; without a marker, the whole
  // list goes.
  void clear_formatting_to_marker() {
    while (!formatting_.empty()) {
      const bool marker = formatting_.back().node == kNoNode;
      formatting_.pop_back();
      if (marker) return;
    }
  }
  // Every element the parser looks up (a formatting element, or a node between it and the
  // furthest block) is listed after the last marker if at all, so the search stops there and
  // costs at most the bound on that part of the list.
  std::ptrdiff_t formatting_index(NodeId e) const {
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      if (formatting_[i].node == e) return static_cast<std::ptrdiff_t>(i);
      if (formatting_[i].node == kNoNode) break;
    }
    return -1;
  }
  void remove_formatting(NodeId e) {
    const auto i = formatting_index(e);
    if (i >= 0) formatting_.erase(formatting_.begin() + i);
  }

  // Reopens formatting that was closed by its surroundings. If b is opened in a p and the p ends,
  // the b entry stays listed but is off the stack; text in the next p then gets a clone of that b.
  void reconstruct_formatting() {
    if (formatting_.empty()) return;
    std::size_t i = formatting_.size() - 1;
    if (formatting_[i].node == kNoNode || on_stack(formatting_[i].node)) return;
    // Goes back to the oldest entry after the last marker or after an entry still open. The loop
    // below then reopens them oldest first, which keeps the original nesting.
    while (i > 0) {
      const NodeId prev = formatting_[i - 1].node;
      if (prev == kNoNode || on_stack(prev)) break;
      --i;
    }
    for (; i < formatting_.size(); ++i) {
      const NodeId src = formatting_[i].node;
      make_room();
      const Place p = appropriate_place();
      const NodeId e = clone_element(src);
      insert_at(p, e);
      push(e);
      // The entry now stands for the clone, so a later end tag finds the element that is really
      // open.
      formatting_[i].node = e;
    }
  }

  // Returns false when the end tag must be handled as "any other end tag".
  bool adoption_agency(Token& t) {
    // An element of that name on top of the stack and not in the formatting list needs no
    // rearranging and is simply closed.
    const NodeId cur = current();
    if (cur != kNoNode && same_name(cur, t) && formatting_index(cur) < 0) {
      pop();
      return true;
    }
    // Repairs overlapping formatting. For b, text 1, p, text 2, b end tag, text 3, the p moves out
    // to become the b's next sibling, a clone of b takes over text 2 inside it, and text 3 lands
    // in the p unformatted. A second round closes the clone. Eight rounds bound the work.
    for (int outer = 0; outer < 8; ++outer) {
      NodeId fe = kNoNode;
      for (std::size_t i = formatting_.size(); i-- > 0;) {
        const NodeId f = formatting_[i].node;
        if (f == kNoNode) break;
        if (same_name(f, t)) {
          fe = f;
          break;
        }
      }
      if (fe == kNoNode) return false;
      if (!on_stack(fe)) {
        // The element was closed earlier, so only its stale entry is left to remove.
        remove_formatting(fe);
        return true;
      }
      // A boundary such as a td lies between, so the end tag is ignored and the outer element
      // stays open.
      if (!node_in_scope(fe)) return true;
      std::size_t fe_index = 0;
      for (std::size_t i = open_.size(); i-- > 0;) {
        if (open_[i] == fe) {
          fe_index = i;
          break;
        }
      }
      NodeId furthest = kNoNode;
      std::size_t furthest_index = 0;
      for (std::size_t i = fe_index + 1; i < open_.size(); ++i) {
        if (is_special(n(open_[i]))) {
          furthest = open_[i];
          furthest_index = i;
          break;
        }
      }
      // With no special element inside, nothing overlaps a block: the stack is popped through the
      // formatting element and its entry removed.
      if (furthest == kNoNode) {
        pop_until_node(fe);
        remove_formatting(fe);
        return true;
      }
      // fe_index is at least 1, since the html element at 0 is not a formatting element.
      const NodeId common_ancestor = open_[fe_index - 1];
      // Marks where the clone of fe will enter the formatting list. Removals before that position
      // must shift it down by one.
      std::ptrdiff_t bookmark = formatting_index(fe);
      NodeId node = furthest;
      NodeId last = furthest;
      std::size_t node_index = furthest_index;
      // Walks down the stack from the furthest block to fe. Elements without a formatting entry
      // leave the stack; the others are replaced by clones, each taking the chain built so far as
      // its child.
      for (int inner = 1;; ++inner) {
        --node_index;
        node = open_[node_index];
        if (node == fe) break;
        std::ptrdiff_t fi = formatting_index(node);
        // After three steps, further elements lose their formatting entry and are dropped from the
        // stack, so a long chain does not yield ever more clones.
        if (inner > 3 && fi >= 0) {
          formatting_.erase(formatting_.begin() + fi);
          if (fi < bookmark) --bookmark;
          fi = -1;
        }
        if (fi < 0) {
          // Erasing shifts only the higher entries, so the next decrement of node_index still
          // reaches the element below.
          open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(node_index));
          n(node).flags &= static_cast<std::uint8_t>(~kOnStack);
          count_open(node, -1);
          continue;
        }
        const NodeId clone = clone_element(node);
        formatting_[static_cast<std::size_t>(fi)].node = clone;
        n(node).flags &= static_cast<std::uint8_t>(~kOnStack);
        // The clone has the same tag and namespace as the element it replaces, so open_count_
        // needs no change.
        open_[node_index] = clone;
        n(clone).flags |= kOnStack;
        node = clone;
        // The first clone sits right above the furthest block, so the clone of fe must be listed
        // just after it to keep the list in nesting order.
        if (last == furthest) bookmark = fi + 1;
        append_child(node, last);
        last = node;
      }
      // Passing the common ancestor lets foster parenting apply when that ancestor is a table
      // part.
      insert_at(appropriate_place(common_ancestor), last);
      const NodeId clone = clone_element(fe);
      while (n(furthest).first_child != kNoNode) append_child(clone, n(furthest).first_child);
      append_child(furthest, clone);
      const std::uint64_t h = formatting_[static_cast<std::size_t>(formatting_index(fe))].attr_hash;
      // Looked up again because the inner loop may have removed entries in front of it.
      const auto fe_fi = formatting_index(fe);
      formatting_.erase(formatting_.begin() + fe_fi);
      if (fe_fi < bookmark) --bookmark;
      bookmark =
          std::clamp<std::ptrdiff_t>(bookmark, 0, static_cast<std::ptrdiff_t>(formatting_.size()));
      formatting_.insert(formatting_.begin() + bookmark, FormattingEntry{clone, h});
      // Done before the search for furthest, since removing fe shifts the positions above it. The
      // clone then goes directly above the block, so that following content falls inside it.
      remove_from_stack(fe);
      for (std::size_t i = 0; i < open_.size(); ++i) {
        if (open_[i] == furthest) {
          open_.insert(open_.begin() + static_cast<std::ptrdiff_t>(i + 1), clone);
          n(clone).flags |= kOnStack;
          count_open(clone, 1);
          break;
        }
      }
    }
    return true;
  }

  // ---- modes ----

  void reset_insertion_mode() {
    for (std::size_t i = open_.size(); i-- > 0;) {
      NodeId node = open_[i];
      const bool last = i == 0;
      // The bottom html element of a fragment says nothing about where the text belongs, so the
      // context element is examined instead.
      if (last && fragment_) node = context_;
      const Node& e = n(node);
      if (e.ns == Namespace::Html) {
        switch (e.tag) {
          case Tag::td:
          case Tag::th:
            // A td or th that is only the fragment's context has no open cell to close, so it
            // falls through to InBody; head is treated alike.
            if (!last) {
              mode_ = Mode::InCell;
              return;
            }
            break;
          case Tag::tr:
            mode_ = Mode::InRow;
            return;
          case Tag::tbody:
          case Tag::thead:
          case Tag::tfoot:
            mode_ = Mode::InTableBody;
            return;
          case Tag::caption:
            mode_ = Mode::InCaption;
            return;
          case Tag::colgroup:
            mode_ = Mode::InColumnGroup;
            return;
          case Tag::table:
            mode_ = Mode::InTable;
            return;
          case Tag::template_:
            mode_ = template_modes_.empty() ? Mode::InBody : template_modes_.back();
            return;
          case Tag::head:
            if (!last) {
              mode_ = Mode::InHead;
              return;
            }
            break;
          case Tag::body:
            mode_ = Mode::InBody;
            return;
          case Tag::frameset:
            mode_ = Mode::InFrameset;
            return;
          case Tag::html:
            // For html, what counts is whether a head has been created yet.
            mode_ = head_ == kNoNode ? Mode::BeforeHead : Mode::AfterHead;
            return;
          default:
            break;
        }
      }
      if (last) {
        mode_ = Mode::InBody;
        return;
      }
    }
    mode_ = Mode::InBody;
  }

  bool is_mathml_text_integration_point(NodeId e) const {
    const Node& node = n(e);
    return node.ns == Namespace::MathMl &&
           (node.tag == Tag::mi || node.tag == Tag::mo || node.tag == Tag::mn ||
            node.tag == Tag::ms || node.tag == Tag::mtext);
  }
  bool is_html_integration_point(NodeId e) const {
    return (n(e).flags & kHtmlIntegrationPoint) != 0;
  }

  // Chooses the rule set by the adjusted current node. HTML rules hold in HTML content and at the
  // end of input; inside SVG or MathML they hold only at integration points, and there for start
  // tags and text but not for end tags or comments.
  void dispatch(Token& t) {
    const NodeId acn = adjusted_current();
    bool html_rules = acn == kNoNode || is_html(acn) || t.kind == TokenKind::EndOfFile;
    if (!html_rules) {
      const bool start = t.kind == TokenKind::StartTag;
      const bool chars = t.kind == TokenKind::Characters;
      // These two elements remain MathML even inside a MathML text element, whereas other start
      // tags there are read as HTML.
      if (is_mathml_text_integration_point(acn) &&
          ((start && t.name != "mglyph" && t.name != "malignmark") || chars)) {
        html_rules = true;
      } else if (doc_.is(acn, Tag::annotation_xml, Namespace::MathMl) && start && t.name == "svg") {
        html_rules = true;
      } else if (is_html_integration_point(acn) && (start || chars)) {
        html_rules = true;
      }
    }
    if (html_rules) {
      process(mode_, t);
    } else {
      foreign(t);
    }
  }

  void foreign(Token& t) {
    switch (t.kind) {
      case TokenKind::Characters: {
        std::string s;
        s.reserve(t.data.size());
        for (const char c : t.data) {
          // Foreign content shows a NUL as U+FFFD, whereas body text drops it. The replacement
          // does not clear frameset_ok_.
          if (c == '\0') {
            s.append("\xEF\xBF\xBD");
          } else {
            s.push_back(c);
            if (!is_space(c)) frameset_ok_ = false;
          }
        }
        insert_characters(s);
        return;
      }
      case TokenKind::Comment:
        insert_comment(t);
        return;
      case TokenKind::Doctype:
        return;
      case TokenKind::StartTag: {
        const Tag tag = lookup_tag(t.name);
        bool breakout = false;
        // These HTML start tags cannot belong to SVG or MathML and show that the foreign element
        // was left open: a div inside an svg closes the svg and becomes its sibling.
        switch (tag) {
          case Tag::b:
          case Tag::big:
          case Tag::blockquote:
          case Tag::body:
          case Tag::br:
          case Tag::center:
          case Tag::code:
          case Tag::dd:
          case Tag::div:
          case Tag::dl:
          case Tag::dt:
          case Tag::em:
          case Tag::embed:
          case Tag::h1:
          case Tag::h2:
          case Tag::h3:
          case Tag::h4:
          case Tag::h5:
          case Tag::h6:
          case Tag::head:
          case Tag::hr:
          case Tag::i:
          case Tag::img:
          case Tag::li:
          case Tag::listing:
          case Tag::menu:
          case Tag::meta:
          case Tag::nobr:
          case Tag::ol:
          case Tag::p:
          case Tag::pre:
          case Tag::ruby:
          case Tag::s:
          case Tag::small:
          case Tag::span:
          case Tag::strong:
          case Tag::strike:
          case Tag::sub:
          case Tag::sup:
          case Tag::table:
          case Tag::tt:
          case Tag::u:
          case Tag::ul:
          case Tag::var:
            breakout = true;
            break;
          // A font element is plausible in SVG, so only the presentational HTML attributes mark it
          // as HTML.
          case Tag::font:
            breakout = t.attribute("color") != nullptr || t.attribute("face") != nullptr ||
                       t.attribute("size") != nullptr;
            break;
          default:
            break;
        }
        if (breakout) {
          pop_to_html_or_integration_point();
          process(mode_, t);
          return;
        }
        // The new element takes the namespace of its parent, or of the context element in a
        // fragment; a circle within svg is thus an SVG element.
        const NodeId acn = adjusted_current();
        insert_foreign(t, n(acn).ns);
        return;
      }
      case TokenKind::EndTag: {
        if ((t.name == "br" || t.name == "p")) {
          pop_to_html_or_integration_point();
          process(mode_, t);
          return;
        }
        // Searches downwards for a foreign element of that name. Case is ignored because the
        // stored SVG name may be mixed-case while the token's is not. The stack is not empty,
        // since foreign rules need a current node.
        std::size_t i = open_.size() - 1;
        NodeId node = open_[i];
        for (;;) {
          if (i == 0) return;
          if (equals_ci(doc_.name(node), t.name)) {
            pop_until_node(node);
            return;
          }
          --i;
          node = open_[i];
          // An HTML element lies beneath, so the mode's own rules decide what the end tag closes.
          if (is_html(node)) {
            process(mode_, t);
            return;
          }
        }
      }
      case TokenKind::EndOfFile:
        process(mode_, t);
        return;
    }
  }

  void pop_to_html_or_integration_point() {
    while (!open_.empty()) {
      const NodeId c = current();
      if (is_html(c) || is_mathml_text_integration_point(c) || is_html_integration_point(c)) return;
      pop();
    }
  }

  // Hands the leading whitespace of a character token to `whitespace`; true when nothing else is
  // left, otherwise the token keeps the rest for the next rule.
  template <typename Handle>
  static bool split_leading_space(Token& t, Handle&& whitespace) {
    std::size_t i = 0;
    while (i < t.data.size() && is_space(t.data[i])) ++i;
    // The callback gets a view into t.data, so it has to run before the erase and must not keep
    // the view.
    if (i > 0) whitespace(std::string_view(t.data).substr(0, i));
    if (i == t.data.size()) return true;
    t.data.erase(0, i);
    return false;
  }

  // Handles a token under one mode's rules. Handlers change mode_ and call this again with the
  // same token, so each such step must lead to a mode that consumes the token or moves on, or the
  // calls would not end.
  void process(Mode mode, Token& t) {
    switch (mode) {
      case Mode::Initial:
        return initial(t);
      case Mode::BeforeHtml:
        return before_html(t);
      case Mode::BeforeHead:
        return before_head(t);
      case Mode::InHead:
        return in_head(t);
      case Mode::InHeadNoscript:
        return in_head_noscript(t);
      case Mode::AfterHead:
        return after_head(t);
      case Mode::InBody:
        return in_body(t);
      case Mode::Text:
        return text(t);
      case Mode::InTable:
        return in_table(t);
      case Mode::InTableText:
        return in_table_text(t);
      case Mode::InCaption:
        return in_caption(t);
      case Mode::InColumnGroup:
        return in_column_group(t);
      case Mode::InTableBody:
        return in_table_body(t);
      case Mode::InRow:
        return in_row(t);
      case Mode::InCell:
        return in_cell(t);
      case Mode::InTemplate:
        return in_template(t);
      case Mode::AfterBody:
        return after_body(t);
      case Mode::InFrameset:
        return in_frameset(t);
      case Mode::AfterFrameset:
        return after_frameset(t);
      case Mode::AfterAfterBody:
        return after_after_body(t);
      case Mode::AfterAfterFrameset:
        return after_after_frameset(t);
    }
  }

  static bool is(const Token& t, TokenKind kind, std::string_view name) {
    return t.kind == kind && t.name == name;
  }
  static bool start(const Token& t, std::initializer_list<std::string_view> names) {
    if (t.kind != TokenKind::StartTag) return false;
    return std::find(names.begin(), names.end(), t.name) != names.end();
  }
  static bool end(const Token& t, std::initializer_list<std::string_view> names) {
    if (t.kind != TokenKind::EndTag) return false;
    return std::find(names.begin(), names.end(), t.name) != names.end();
  }

  void initial(Token& t) {
    if (t.kind == TokenKind::Characters) {
      // Whitespace before the document starts has no place in the tree and is dropped.
      if (split_leading_space(t, [](std::string_view) {})) return;
      doc_.quirks_ = QuirksMode::Quirks;
      mode_ = Mode::BeforeHtml;
      return process(mode_, t);
    }
    if (t.kind == TokenKind::Comment) return insert_comment(t, 0);
    if (t.kind == TokenKind::Doctype) {
      const NodeId d = new_node(NodeKind::Doctype);
      n(d).text = new_string(t.name);
      std::vector<Attribute> ids;
      // Stored as ordinary attributes so that Document needs no separate fields; a missing id adds
      // no entry, which keeps it distinct from an empty one.
      if (t.has_public_id) ids.push_back({"public", t.public_id, AttributeNamespace::None});
      if (t.has_system_id) ids.push_back({"system", t.system_id, AttributeNamespace::None});
      if (!ids.empty()) {
        doc_.attr_lists_.push_back(std::move(ids));
        n(d).attrs = static_cast<std::uint32_t>(doc_.attr_lists_.size() - 1);
      }
      append_child(0, d);
      doc_.quirks_ = doctype_quirks(t);
      mode_ = Mode::BeforeHtml;
      return;
    }
    // Any other token means that the doctype is missing, which puts the document in quirks mode;
    // the token is then handled as the next mode would.
    doc_.quirks_ = QuirksMode::Quirks;
    mode_ = Mode::BeforeHtml;
    process(mode_, t);
  }

  void before_html(Token& t) {
    if (t.kind == TokenKind::Doctype) return;
    if (t.kind == TokenKind::Comment) return insert_comment(t, 0);
    if (t.kind == TokenKind::Characters && split_leading_space(t, [](std::string_view) {})) return;
    if (is(t, TokenKind::StartTag, "html")) {
      // Appended and pushed by hand, since insert_element works from the current node and the
      // stack is still empty.
      const NodeId e = create_element(t, Namespace::Html);
      append_child(0, e);
      push(e);
      mode_ = Mode::BeforeHead;
      return;
    }
    // Only these four end tags cause an html element to be created; others are ignored.
    // before_head uses the same list.
    if (t.kind == TokenKind::EndTag && !end(t, {"head", "body", "html", "br"})) return;
    Token h;
    h.kind = TokenKind::StartTag;
    h.name = "html";
    const NodeId e = create_element(h, Namespace::Html);
    append_child(0, e);
    push(e);
    mode_ = Mode::BeforeHead;
    process(mode_, t);
  }

  void before_head(Token& t) {
    if (t.kind == TokenKind::Characters) {
      if (split_leading_space(t, [](std::string_view) {})) return;
    } else if (t.kind == TokenKind::Comment) {
      return insert_comment(t);
    } else if (t.kind == TokenKind::Doctype) {
      return;
    } else if (is(t, TokenKind::StartTag, "html")) {
      return in_body(t);
    } else if (is(t, TokenKind::StartTag, "head")) {
      head_ = insert_element(t);
      mode_ = Mode::InHead;
      return;
    } else if (t.kind == TokenKind::EndTag && !end(t, {"head", "body", "html", "br"})) {
      return;
    }
    // No head tag was seen, so one is supplied and the token is tried again. Text alone thus still
    // yields html, head and body, each step adding one element.
    head_ = insert_html(Tag::head);
    mode_ = Mode::InHead;
    process(mode_, t);
  }

  // The element is inserted first because making room may change mode_; only then is the mode
  // saved for text() to restore. The tokenizer's state changes before it reads the contents, so
  // markup in them is not taken for tags.
  void generic_text(Token& t, TokenizerState state) {
    insert_element(t);
    tokenizer_.set_state(state);
    original_mode_ = mode_;
    mode_ = Mode::Text;
  }

  // Other handlers lend this one their metadata and template tags. Such tags must be dealt with
  // inside the switch, because the code after it pops the current element on the assumption that
  // it is the head.
  void in_head(Token& t) {
    switch (t.kind) {
      case TokenKind::Characters:
        if (split_leading_space(t, [&](std::string_view ws) { insert_characters(ws); })) return;
        break;
      case TokenKind::Comment:
        return insert_comment(t);
      case TokenKind::Doctype:
        return;
      case TokenKind::StartTag:
        if (t.name == "html") return in_body(t);
        // These elements have no contents, so they leave the stack immediately.
        if (start(t, {"base", "basefont", "bgsound", "link", "meta"})) {
          insert_element(t);
          pop();
          return;
        }
        if (t.name == "title") return generic_text(t, TokenizerState::Rcdata);
        if (t.name == "noframes" || t.name == "style")
          return generic_text(t, TokenizerState::Rawtext);
        // The contents are parsed as markup, as for a reader without scripting.
        if (t.name == "noscript") {
          insert_element(t);
          mode_ = Mode::InHeadNoscript;
          return;
        }
        if (t.name == "script") return generic_text(t, TokenizerState::ScriptData);
        if (t.name == "template") {
          insert_element(t);
          // The marker, the mode entry and the element on the stack belong together; the template
          // end tag and the end of input remove all three.
          push_marker();
          frameset_ok_ = false;
          mode_ = Mode::InTemplate;
          template_modes_.push_back(Mode::InTemplate);
          return;
        }
        if (t.name == "head") return;
        break;
      case TokenKind::EndTag:
        if (t.name == "head") {
          pop();
          mode_ = Mode::AfterHead;
          return;
        }
        if (t.name == "template") {
          if (!template_on_stack()) return;
          // Table parts and other elements with optional end tags are closed first, then the
          // template with whatever is left in it. The mode is worked out last, from the stack and
          // mode list as they then stand.
          generate_all_implied_end_tags();
          pop_until(Tag::template_);
          clear_formatting_to_marker();
          if (!template_modes_.empty()) template_modes_.pop_back();
          reset_insertion_mode();
          return;
        }
        if (!end(t, {"body", "html", "br"})) return;
        break;
      case TokenKind::EndOfFile:
        break;
    }
    // Anything else ends the head without an end tag, and the token is handled as if the tag had
    // been there.
    pop();
    mode_ = Mode::AfterHead;
    process(mode_, t);
  }

  void in_head_noscript(Token& t) {
    switch (t.kind) {
      case TokenKind::Doctype:
        return;
      case TokenKind::StartTag:
        if (t.name == "html") return in_body(t);
        if (start(t, {"basefont", "bgsound", "link", "meta", "noframes", "style"}))
          return in_head(t);
        if (t.name == "head" || t.name == "noscript") return;
        break;
      case TokenKind::EndTag:
        if (t.name == "noscript") {
          pop();
          mode_ = Mode::InHead;
          return;
        }
        if (t.name != "br") return;
        break;
      case TokenKind::Comment:
        return in_head(t);
      case TokenKind::Characters:
        if (split_leading_space(t, [&](std::string_view ws) { insert_characters(ws); })) return;
        break;
      case TokenKind::EndOfFile:
        break;
    }
    // Content not allowed here closes the noscript element and is tried again as head content.
    pop();
    mode_ = Mode::InHead;
    process(mode_, t);
  }

  void after_head(Token& t) {
    switch (t.kind) {
      case TokenKind::Characters:
        if (split_leading_space(t, [&](std::string_view ws) { insert_characters(ws); })) return;
        break;
      case TokenKind::Comment:
        return insert_comment(t);
      case TokenKind::Doctype:
        return;
      case TokenKind::StartTag:
        if (t.name == "html") return in_body(t);
        if (t.name == "body") {
          insert_element(t);
          frameset_ok_ = false;
          mode_ = Mode::InBody;
          return;
        }
        if (t.name == "frameset") {
          insert_element(t);
          mode_ = Mode::InFrameset;
          return;
        }
        if (start(t, {"base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style",
                      "template", "title"})) {
          // Metadata after the head's end still belongs in it, so the head is put back on the
          // stack for one call. It is removed by id and not popped, because a style or script
          // opened meanwhile lies above it.
          push(head_);
          in_head(t);
          remove_from_stack(head_);
          return;
        }
        if (t.name == "head") return;
        break;
      case TokenKind::EndTag:
        if (t.name == "template") return in_head(t);
        if (!end(t, {"body", "html", "br"})) return;
        break;
      case TokenKind::EndOfFile:
        break;
    }
    // Other content opens the body implicitly, without clearing frameset_ok_ as an explicit body
    // tag does.
    insert_html(Tag::body);
    mode_ = Mode::InBody;
    process(mode_, t);
  }

  // A p cannot contain a block, so div after an open p ends the p. A p outside an enclosing button
  // is not in button scope and stays open.
  void close_p_if_in_button_scope() {
    if (in_scope(Tag::p, Scope::Button)) close_p();
  }
  // Expects an open p: pop_until would otherwise empty the stack. The p is exempt from the implied
  // end tags so that pop_until can pop it.
  void close_p() {
    generate_implied_end_tags(Tag::p);
    pop_until(Tag::p);
  }

  void body_characters(std::string_view data) {
    std::string s;
    const bool has_nul = data.find('\0') != std::string_view::npos;
    // A copy is made only when there is a NUL to drop; data then views s, which lives to the end
    // of the method.
    if (has_nul) {
      s.reserve(data.size());
      for (const char c : data) {
        if (c != '\0') s.push_back(c);
      }
      data = s;
    }
    if (data.empty()) return;
    // Comes before the insertion so that the text lands inside the reopened formatting elements.
    // It is skipped when no characters remain.
    reconstruct_formatting();
    if (frameset_ok_ && !all_space(data)) frameset_ok_ = false;
    insert_characters(data);
  }

  void close_select_if_open() {
    if (in_scope(Tag::select)) pop_until(Tag::select);
  }

  void in_body(Token& t) {
    switch (t.kind) {
      case TokenKind::Characters:
        return body_characters(t.data);
      case TokenKind::Comment:
        return insert_comment(t);
      case TokenKind::Doctype:
        return;
      case TokenKind::EndOfFile:
        // Templates still open at the end of input have to be closed one at a time, which
        // in_template does.
        if (!template_modes_.empty()) return in_template(t);
        return;
      case TokenKind::StartTag:
        return body_start(t);
      case TokenKind::EndTag:
        return body_end(t);
    }
  }

  // Adds the token's attributes that the element lacks (html and body tags seen again).
  void merge_attributes(NodeId e, Token& t) {
    if (t.attributes.empty()) return;
    if (n(e).attrs == kNoNode) {
      doc_.attr_lists_.emplace_back();
      n(e).attrs = static_cast<std::uint32_t>(doc_.attr_lists_.size() - 1);
    }
    auto& list = doc_.attr_lists_[n(e).attrs];
    std::unordered_set<std::string> present;
    present.reserve(list.size() + t.attributes.size());
    for (const auto& a : list) present.insert(a.name);
    for (auto& a : t.attributes) {
      // insert() reports whether the name was new, so an attribute already on the element keeps
      // its value and a name repeated in the token is added once.
      if (present.insert(a.name).second) list.push_back(std::move(a));
    }
  }

  void body_start(Token& t) {
    const Tag tag = lookup_tag(t.name);
    switch (tag) {
      case Tag::html:
        if (template_on_stack()) return;
        return merge_attributes(open_[0], t);
      case Tag::base:
      case Tag::basefont:
      case Tag::bgsound:
      case Tag::link:
      case Tag::meta:
      case Tag::noframes:
      case Tag::script:
      case Tag::style:
      case Tag::template_:
      case Tag::title:
        return in_head(t);
      case Tag::body:
        // An explicit or implied body sits at index 1. Other shapes occur in fragments, where the
        // tag is ignored.
        if (open_.size() == 1 || !doc_.is(open_[1], Tag::body) || template_on_stack()) return;
        frameset_ok_ = false;
        return merge_attributes(open_[1], t);
      case Tag::frameset:
        if (open_.size() == 1 || !doc_.is(open_[1], Tag::body) || !frameset_ok_) return;
        // The body and its contents leave the tree, although their nodes stay in storage, and the
        // stack is cut back to html so that the frameset takes the body's place.
        detach(open_[1]);
        while (open_.size() > 1) pop();
        insert_element(t);
        mode_ = Mode::InFrameset;
        return;
      case Tag::address:
      case Tag::article:
      case Tag::aside:
      case Tag::blockquote:
      case Tag::center:
      case Tag::details:
      case Tag::dialog:
      case Tag::dir:
      case Tag::div:
      case Tag::dl:
      case Tag::fieldset:
      case Tag::figcaption:
      case Tag::figure:
      case Tag::footer:
      case Tag::header:
      case Tag::hgroup:
      case Tag::main:
      case Tag::menu:
      case Tag::nav:
      case Tag::ol:
      case Tag::p:
      case Tag::search:
      case Tag::section:
      case Tag::summary:
      case Tag::ul:
        close_p_if_in_button_scope();
        insert_element(t);
        return;
      case Tag::h1:
      case Tag::h2:
      case Tag::h3:
      case Tag::h4:
      case Tag::h5:
      case Tag::h6:
        close_p_if_in_button_scope();
        // Headings do not nest: an h2 straight after an open h1 becomes its sibling.
        if (is_heading(current())) pop();
        insert_element(t);
        return;
      case Tag::pre:
      case Tag::listing:
        close_p_if_in_button_scope();
        insert_element(t);
        skip_newline_ = true;
        frameset_ok_ = false;
        return;
      case Tag::form:
        // A form inside a form is ignored, but a template may hold its own forms, which are
        // therefore not recorded in form_.
        if (form_ != kNoNode && !template_on_stack()) return;
        close_p_if_in_button_scope();
        {
          const NodeId e = insert_element(t);
          if (!template_on_stack()) form_ = e;
        }
        return;
      case Tag::li:
      case Tag::dd:
      case Tag::dt: {
        frameset_ok_ = false;
        // Looks for an open item to end, so a second li closes the first. A nested ul is special
        // and stops the search, which keeps the outer item open; address, div and p do not stop
        // it.
        for (std::size_t i = open_.size(); i-- > 0;) {
          const NodeId node = open_[i];
          const bool li = tag == Tag::li;
          if (li ? doc_.is(node, Tag::li) : (doc_.is(node, Tag::dd) || doc_.is(node, Tag::dt))) {
            const Tag which = n(node).tag;
            generate_implied_end_tags(which);
            pop_until(which);
            break;
          }
          if (is_special(n(node)) && !doc_.is(node, Tag::address) && !doc_.is(node, Tag::div) &&
              !doc_.is(node, Tag::p)) {
            break;
          }
        }
        close_p_if_in_button_scope();
        insert_element(t);
        return;
      }
      case Tag::plaintext:
        close_p_if_in_button_scope();
        insert_element(t);
        tokenizer_.set_state(TokenizerState::Plaintext);
        return;
      case Tag::button:
        // Buttons do not nest, so an open one is closed first.
        if (in_scope(Tag::button)) {
          generate_implied_end_tags();
          pop_until(Tag::button);
        }
        reconstruct_formatting();
        insert_element(t);
        frameset_ok_ = false;
        return;
      case Tag::a:
        // Links do not nest either: an a still listed since the last marker is ended as if its end
        // tag had come. The removals afterwards cover cases in which the adoption steps returned
        // without removing it.
        for (std::size_t i = formatting_.size(); i-- > 0;) {
          const NodeId f = formatting_[i].node;
          if (f == kNoNode) break;
          if (doc_.is(f, Tag::a)) {
            Token end_a;
            end_a.kind = TokenKind::EndTag;
            end_a.name = "a";
            if (!adoption_agency(end_a)) any_other_end_tag(end_a);
            remove_formatting(f);
            if (on_stack(f)) remove_from_stack(f);
            break;
          }
        }
        reconstruct_formatting();
        push_formatting(insert_element(t));
        return;
      case Tag::b:
      case Tag::big:
      case Tag::code:
      case Tag::em:
      case Tag::font:
      case Tag::i:
      case Tag::s:
      case Tag::small:
      case Tag::strike:
      case Tag::strong:
      case Tag::tt:
      case Tag::u:
        reconstruct_formatting();
        push_formatting(insert_element(t));
        return;
      case Tag::nobr:
        reconstruct_formatting();
        if (in_scope(Tag::nobr)) {
          Token end_nobr;
          end_nobr.kind = TokenKind::EndTag;
          end_nobr.name = "nobr";
          if (!adoption_agency(end_nobr)) any_other_end_tag(end_nobr);
          // The adoption steps may have closed other formatting elements, so they are reopened a
          // second time before the new nobr goes in.
          reconstruct_formatting();
        }
        push_formatting(insert_element(t));
        return;
      case Tag::applet:
      case Tag::marquee:
      case Tag::object:
        reconstruct_formatting();
        insert_element(t);
        // Pushed after the element, so formatting opened inside it is kept apart; the matching end
        // tag clears back to this marker.
        push_marker();
        frameset_ok_ = false;
        return;
      case Tag::table:
        // In quirks mode a table may stay inside a paragraph; in the other modes it ends the p.
        if (doc_.quirks_ != QuirksMode::Quirks) close_p_if_in_button_scope();
        insert_element(t);
        frameset_ok_ = false;
        mode_ = Mode::InTable;
        return;
      case Tag::area:
      case Tag::br:
      case Tag::embed:
      case Tag::img:
      case Tag::keygen:
      case Tag::wbr:
        reconstruct_formatting();
        insert_element(t);
        pop();
        frameset_ok_ = false;
        return;
      case Tag::input: {
        if (fragment_ && doc_.is(context_, Tag::select)) return;
        if (in_scope(Tag::select)) pop_until(Tag::select);
        reconstruct_formatting();
        const std::string* type = t.attribute("type");
        // Worked out before insert_element, which moves the token's attributes away and would
        // leave the pointer useless.
        const bool hidden = type != nullptr && equals_ci(*type, "hidden");
        insert_element(t);
        pop();
        if (!hidden) frameset_ok_ = false;
        return;
      }
      case Tag::param:
      case Tag::source:
      case Tag::track:
        insert_element(t);
        pop();
        return;
      case Tag::hr:
        close_p_if_in_button_scope();
        // Lets a rule stand between the options of a select, since the open option and optgroup
        // are closed first.
        if (in_scope(Tag::select)) generate_implied_end_tags();
        insert_element(t);
        pop();
        frameset_ok_ = false;
        return;
      case Tag::image:
        // image is an old alias: the token is renamed and handled again as img.
        t.name = "img";
        return body_start(t);
      case Tag::textarea:
        insert_element(t);
        skip_newline_ = true;
        tokenizer_.set_state(TokenizerState::Rcdata);
        original_mode_ = mode_;
        frameset_ok_ = false;
        mode_ = Mode::Text;
        return;
      case Tag::xmp:
        close_p_if_in_button_scope();
        reconstruct_formatting();
        frameset_ok_ = false;
        return generic_text(t, TokenizerState::Rawtext);
      case Tag::iframe:
        frameset_ok_ = false;
        return generic_text(t, TokenizerState::Rawtext);
      case Tag::noembed:
        return generic_text(t, TokenizerState::Rawtext);
      case Tag::select:
        if (fragment_ && doc_.is(context_, Tag::select)) return;
        // A select start tag inside an open select works as its end tag, and no new element is
        // made.
        if (in_scope(Tag::select)) {
          pop_until(Tag::select);
          return;
        }
        reconstruct_formatting();
        insert_element(t);
        frameset_ok_ = false;
        return;
      case Tag::option:
        if (in_scope(Tag::select)) {
          // An open option is closed, but the optgroup stays open so that the new option becomes
          // part of it.
          generate_implied_end_tags(Tag::optgroup);
        } else if (current_is(Tag::option)) {
          pop();
        }
        reconstruct_formatting();
        insert_element(t);
        return;
      case Tag::optgroup:
        if (in_scope(Tag::select)) {
          generate_implied_end_tags();
        } else if (current_is(Tag::option)) {
          pop();
        }
        reconstruct_formatting();
        insert_element(t);
        return;
      case Tag::rb:
      case Tag::rtc:
        if (in_scope(Tag::ruby)) generate_implied_end_tags();
        insert_element(t);
        return;
      case Tag::rp:
      case Tag::rt:
        // rtc is exempt because an rt or rp may be inside it; rb and rtc, handled above, close it.
        if (in_scope(Tag::ruby)) generate_implied_end_tags(Tag::rtc);
        insert_element(t);
        return;
      case Tag::math:
        reconstruct_formatting();
        return insert_foreign(t, Namespace::MathMl);
      case Tag::svg:
        reconstruct_formatting();
        return insert_foreign(t, Namespace::Svg);
      case Tag::caption:
      case Tag::col:
      case Tag::colgroup:
      case Tag::frame:
      case Tag::head:
      case Tag::tbody:
      case Tag::td:
      case Tag::tfoot:
      case Tag::th:
      case Tag::thead:
      case Tag::tr:
        // Tags for table parts, frames and the head mean nothing in the body and are ignored,
        // though their contents are still parsed.
        return;
      default:
        reconstruct_formatting();
        insert_element(t);
        return;
    }
  }

  // Closes the nearest open element of that name together with all inside it. A special element on
  // the way makes the tag ineffective: with foo open and a div inside it, an end tag foo is
  // ignored.
  void any_other_end_tag(Token& t) {
    for (std::size_t i = open_.size(); i-- > 0;) {
      const NodeId node = open_[i];
      if (same_name(node, t)) {
        generate_implied_end_tags(n(node).tag == Tag::Unknown ? Tag::Unknown : n(node).tag);
        // generate_implied_end_tags stops at the node itself when it is one of the implied tags;
        // an Unknown tag is never implied.
        pop_until_node(node);
        return;
      }
      if (is_special(n(node))) return;
    }
  }

  void body_end(Token& t) {
    const Tag tag = lookup_tag(t.name);
    switch (tag) {
      case Tag::template_:
        return in_head(t);
      case Tag::body:
        if (!in_scope(Tag::body)) return;
        // The body stays on the stack, so content found after its end tag can still be added to
        // it.
        mode_ = Mode::AfterBody;
        return;
      case Tag::html:
        if (!in_scope(Tag::body)) return;
        mode_ = Mode::AfterBody;
        return process(mode_, t);
      case Tag::address:
      case Tag::article:
      case Tag::aside:
      case Tag::blockquote:
      case Tag::button:
      case Tag::center:
      case Tag::details:
      case Tag::dialog:
      case Tag::dir:
      case Tag::div:
      case Tag::dl:
      case Tag::fieldset:
      case Tag::figcaption:
      case Tag::figure:
      case Tag::footer:
      case Tag::header:
      case Tag::hgroup:
      case Tag::listing:
      case Tag::main:
      case Tag::menu:
      case Tag::nav:
      case Tag::ol:
      case Tag::pre:
      case Tag::search:
      case Tag::section:
      case Tag::select:
      case Tag::summary:
      case Tag::ul:
        if (!in_scope(tag)) return;
        generate_implied_end_tags();
        pop_until(tag);
        return;
      case Tag::form:
        if (!template_on_stack()) {
          const NodeId node = form_;
          // The pointer is cleared even if the form turns out not to be in scope, so that a new
          // form may start afterwards.
          form_ = kNoNode;
          if (node == kNoNode || !node_in_scope(node)) return;
          generate_implied_end_tags();
          // Only the form leaves the stack; elements opened in it and not closed stay open, as
          // they may overlap the form.
          remove_from_stack(node);
        } else {
          if (!in_scope(Tag::form)) return;
          generate_implied_end_tags();
          pop_until(Tag::form);
        }
        return;
      case Tag::p:
        // An end tag p without an open p yields an empty p, which close_p then closes straight
        // away.
        if (!in_scope(Tag::p, Scope::Button)) insert_html(Tag::p);
        close_p();
        return;
      case Tag::li:
        if (!in_scope(Tag::li, Scope::ListItem)) return;
        generate_implied_end_tags(Tag::li);
        pop_until(Tag::li);
        return;
      case Tag::dd:
      case Tag::dt:
        if (!in_scope(tag)) return;
        generate_implied_end_tags(tag);
        pop_until(tag);
        return;
      case Tag::h1:
      case Tag::h2:
      case Tag::h3:
      case Tag::h4:
      case Tag::h5:
      case Tag::h6:
        // Any open heading will do, so an h2 end tag closes an open h1.
        if (!in_scope_if([&](NodeId e) { return is_heading(e); }, Scope::Default)) return;
        generate_implied_end_tags();
        pop_until_heading();
        return;
      case Tag::a:
      case Tag::b:
      case Tag::big:
      case Tag::code:
      case Tag::em:
      case Tag::font:
      case Tag::i:
      case Tag::nobr:
      case Tag::s:
      case Tag::small:
      case Tag::strike:
      case Tag::strong:
      case Tag::tt:
      case Tag::u:
        if (!adoption_agency(t)) any_other_end_tag(t);
        return;
      case Tag::applet:
      case Tag::marquee:
      case Tag::object:
        if (!in_scope(tag)) return;
        generate_implied_end_tags();
        pop_until(tag);
        clear_formatting_to_marker();
        return;
      case Tag::br: {
        // An end tag br counts as a br start tag; the new token drops whatever attributes it had.
        Token br;
        br.kind = TokenKind::StartTag;
        br.name = "br";
        return body_start(br);
      }
      default:
        return any_other_end_tag(t);
    }
  }

  // Runs while a raw text element is open. An end tag returns to the saved mode, and so does the
  // end of input, which is then handled again in that mode.
  void text(Token& t) {
    if (t.kind == TokenKind::Characters) return insert_characters(t.data);
    if (t.kind == TokenKind::EndOfFile) {
      pop();
      mode_ = original_mode_;
      return process(mode_, t);
    }
    if (t.kind == TokenKind::EndTag) {
      pop();
      mode_ = original_mode_;
    }
  }

  bool current_is_table_like() const {
    const NodeId c = current();
    return doc_.is(c, Tag::table) || doc_.is(c, Tag::tbody) || doc_.is(c, Tag::template_) ||
           doc_.is(c, Tag::tfoot) || doc_.is(c, Tag::thead) || doc_.is(c, Tag::tr);
  }
  // The html element at the bottom ends the loop even without a table. The two methods below work
  // alike with their own targets.
  void clear_to_table_context() {
    while (!current_is(Tag::table) && !current_is(Tag::template_) && !current_is(Tag::html)) pop();
  }
  void clear_to_table_body_context() {
    while (!current_is(Tag::tbody) && !current_is(Tag::tfoot) && !current_is(Tag::thead) &&
           !current_is(Tag::template_) && !current_is(Tag::html)) {
      pop();
    }
  }
  void clear_to_row_context() {
    while (!current_is(Tag::tr) && !current_is(Tag::template_) && !current_is(Tag::html)) pop();
  }
  void table_anything_else(Token& t) {
    // The flag must be cleared again right after the call, or later content in proper places would
    // be moved out too.
    foster_ = true;
    in_body(t);
    foster_ = false;
  }

  void in_table(Token& t) {
    switch (t.kind) {
      case TokenKind::Characters:
        // Text is gathered and judged once the run is complete. The mode saved may be InTable,
        // InTableBody or InRow, as the latter two pass their text to this method.
        if (current_is_table_like()) {
          pending_table_text_.clear();
          original_mode_ = mode_;
          mode_ = Mode::InTableText;
          return in_table_text(t);
        }
        return table_anything_else(t);
      case TokenKind::Comment:
        return insert_comment(t);
      case TokenKind::Doctype:
        return;
      case TokenKind::StartTag: {
        const Tag tag = lookup_tag(t.name);
        switch (tag) {
          case Tag::caption:
            clear_to_table_context();
            // Set before the caption so that formatting inside it stays apart; close_caption
            // clears back to it.
            push_marker();
            insert_element(t);
            mode_ = Mode::InCaption;
            return;
          case Tag::colgroup:
            clear_to_table_context();
            insert_element(t);
            mode_ = Mode::InColumnGroup;
            return;
          case Tag::col:
            clear_to_table_context();
            insert_html(Tag::colgroup);
            mode_ = Mode::InColumnGroup;
            return process(mode_, t);
          case Tag::tbody:
          case Tag::tfoot:
          case Tag::thead:
            clear_to_table_context();
            insert_element(t);
            mode_ = Mode::InTableBody;
            return;
          case Tag::td:
          case Tag::th:
          case Tag::tr:
            clear_to_table_context();
            // Missing levels are added one per step: a td straight in a table first gets a tbody
            // here, then a tr from in_table_body, and is finally inserted by in_row.
            insert_html(Tag::tbody);
            mode_ = Mode::InTableBody;
            return process(mode_, t);
          case Tag::table:
            if (!in_scope(Tag::table, Scope::Table)) return;
            // A table start tag directly in a table ends the open one; the token is then handled
            // in the mode of the surroundings.
            pop_until(Tag::table);
            reset_insertion_mode();
            return process(mode_, t);
          case Tag::style:
          case Tag::script:
          case Tag::template_:
            return in_head(t);
          case Tag::input: {
            const std::string* type = t.attribute("type");
            // A hidden input shows nothing and may stay in the table, while other inputs are moved
            // in front of it.
            if (type == nullptr || !equals_ci(*type, "hidden")) return table_anything_else(t);
            insert_element(t);
            pop();
            return;
          }
          case Tag::form:
            if (template_on_stack() || form_ != kNoNode) return;
            // The form is recorded but closed at once, so it stays empty in the table, while form_
            // still blocks another form.
            form_ = insert_element(t);
            pop();
            return;
          default:
            return table_anything_else(t);
        }
      }
      case TokenKind::EndTag: {
        const Tag tag = lookup_tag(t.name);
        switch (tag) {
          case Tag::table:
            if (!in_scope(Tag::table, Scope::Table)) return;
            pop_until(Tag::table);
            reset_insertion_mode();
            return;
          case Tag::body:
          case Tag::caption:
          case Tag::col:
          case Tag::colgroup:
          case Tag::html:
          case Tag::tbody:
          case Tag::td:
          case Tag::tfoot:
          case Tag::th:
          case Tag::thead:
          case Tag::tr:
            return;
          case Tag::template_:
            return in_head(t);
          default:
            return table_anything_else(t);
        }
      }
      case TokenKind::EndOfFile:
        return in_body(t);
    }
  }

  void in_table_text(Token& t) {
    if (t.kind == TokenKind::Characters) {
      for (const char c : t.data) {
        if (c != '\0') pending_table_text_.push_back(c);
      }
      return;
    }
    if (!pending_table_text_.empty()) {
      std::string pending;
      // The buffer is emptied by the swap before its contents are processed.
      pending.swap(pending_table_text_);
      // One character other than whitespace moves the whole run out of the table, spaces included;
      // a run of pure whitespace stays in it.
      if (!all_space(pending)) {
        Token chars;
        chars.kind = TokenKind::Characters;
        chars.data = std::move(pending);
        foster_ = true;
        body_characters(chars.data);
        foster_ = false;
      } else {
        insert_characters(pending);
      }
    }
    // Restored before the token that ended the run is processed, so that it meets the mode in
    // force before the text.
    mode_ = original_mode_;
    process(mode_, t);
  }

  // Returns false, having changed nothing, when no caption is in table scope. Callers process
  // their token again only on true; otherwise it would come back to the same mode without end.
  bool close_caption() {
    if (!in_scope(Tag::caption, Scope::Table)) return false;
    generate_implied_end_tags();
    pop_until(Tag::caption);
    clear_formatting_to_marker();
    mode_ = Mode::InTable;
    return true;
  }

  void in_caption(Token& t) {
    if (is(t, TokenKind::EndTag, "caption")) {
      close_caption();
      return;
    }
    if (start(t, {"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"}) ||
        is(t, TokenKind::EndTag, "table")) {
      if (close_caption()) process(mode_, t);
      return;
    }
    if (end(t, {"body", "col", "colgroup", "html", "tbody", "td", "tfoot", "th", "thead", "tr"}))
      return;
    in_body(t);
  }

  void in_column_group(Token& t) {
    switch (t.kind) {
      case TokenKind::Characters:
        if (split_leading_space(t, [&](std::string_view ws) { insert_characters(ws); })) return;
        break;
      case TokenKind::Comment:
        return insert_comment(t);
      case TokenKind::Doctype:
        return;
      case TokenKind::StartTag:
        if (t.name == "html") return in_body(t);
        if (t.name == "col") {
          insert_element(t);
          pop();
          return;
        }
        if (t.name == "template") return in_head(t);
        break;
      case TokenKind::EndTag:
        if (t.name == "colgroup") {
          if (!current_is(Tag::colgroup)) return;
          pop();
          mode_ = Mode::InTable;
          return;
        }
        if (t.name == "col") return;
        if (t.name == "template") return in_head(t);
        break;
      case TokenKind::EndOfFile:
        return in_body(t);
    }
    // The current node may be a template instead, whose contents are parsed in this mode; then the
    // token is ignored.
    if (!current_is(Tag::colgroup)) return;
    pop();
    mode_ = Mode::InTable;
    process(mode_, t);
  }

  void in_table_body(Token& t) {
    if (is(t, TokenKind::StartTag, "tr")) {
      clear_to_table_body_context();
      insert_element(t);
      mode_ = Mode::InRow;
      return;
    }
    if (start(t, {"th", "td"})) {
      clear_to_table_body_context();
      insert_html(Tag::tr);
      mode_ = Mode::InRow;
      return process(mode_, t);
    }
    if (end(t, {"tbody", "tfoot", "thead"})) {
      // A section that is not open cannot be closed, so a stray end tag has no effect.
      if (!in_scope(lookup_tag(t.name), Scope::Table)) return;
      clear_to_table_body_context();
      pop();
      mode_ = Mode::InTable;
      return;
    }
    if (start(t, {"caption", "col", "colgroup", "tbody", "tfoot", "thead"}) ||
        is(t, TokenKind::EndTag, "table")) {
      // Without an open section, as in a template or a fragment, there is nothing to close, and
      // clearing the stack would pop the wrong element.
      if (!in_scope(Tag::tbody, Scope::Table) && !in_scope(Tag::thead, Scope::Table) &&
          !in_scope(Tag::tfoot, Scope::Table)) {
        return;
      }
      clear_to_table_body_context();
      pop();
      mode_ = Mode::InTable;
      return process(mode_, t);
    }
    if (end(t, {"body", "caption", "col", "colgroup", "html", "td", "th", "tr"})) return;
    in_table(t);
  }

  // As with close_caption, the result tells callers whether the mode changed and the token may be
  // processed again.
  bool close_row() {
    if (!in_scope(Tag::tr, Scope::Table)) return false;
    clear_to_row_context();
    pop();
    mode_ = Mode::InTableBody;
    return true;
  }

  void in_row(Token& t) {
    if (start(t, {"th", "td"})) {
      clear_to_row_context();
      insert_element(t);
      mode_ = Mode::InCell;
      // Keeps formatting opened in one cell from running on into the next; closing the cell clears
      // back to this marker.
      push_marker();
      return;
    }
    if (is(t, TokenKind::EndTag, "tr")) {
      close_row();
      return;
    }
    if (start(t, {"caption", "col", "colgroup", "tbody", "tfoot", "thead", "tr"}) ||
        is(t, TokenKind::EndTag, "table")) {
      if (close_row()) process(mode_, t);
      return;
    }
    if (end(t, {"tbody", "tfoot", "thead"})) {
      // Checks that the section named by the tag is really open before the row is given up.
      if (!in_scope(lookup_tag(t.name), Scope::Table)) return;
      if (close_row()) process(mode_, t);
      return;
    }
    if (end(t, {"body", "caption", "col", "colgroup", "html", "td", "th"})) return;
    in_table(t);
  }

  // For use when a cell ends without its own end tag. It pops to the nearest td or th, whichever
  // is open, so callers first check that one is.
  void close_cell() {
    generate_implied_end_tags();
    while (!open_.empty()) {
      const bool done = current_is(Tag::td) || current_is(Tag::th);
      pop();
      if (done) break;
    }
    clear_formatting_to_marker();
    mode_ = Mode::InRow;
  }

  void in_cell(Token& t) {
    if (end(t, {"td", "th"})) {
      const Tag tag = lookup_tag(t.name);
      if (!in_scope(tag, Scope::Table)) return;
      generate_implied_end_tags();
      pop_until(tag);
      clear_formatting_to_marker();
      mode_ = Mode::InRow;
      return;
    }
    if (start(t, {"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"})) {
      // In a fragment or template there may be no open cell, and the tag is then ignored.
      if (!in_scope(Tag::td, Scope::Table) && !in_scope(Tag::th, Scope::Table)) return;
      close_cell();
      return process(mode_, t);
    }
    if (end(t, {"body", "caption", "col", "colgroup", "html"})) return;
    if (end(t, {"table", "tbody", "tfoot", "thead", "tr"})) {
      if (!in_scope(lookup_tag(t.name), Scope::Table)) return;
      close_cell();
      return process(mode_, t);
    }
    in_body(t);
  }

  // The first telling tag fixes how a template's contents are parsed: a tr sets InTableBody, so
  // the row is accepted without a table. Replacing the top entry, not adding one, keeps one mode
  // per template.
  void switch_template_mode(Mode m, Token& t) {
    if (!template_modes_.empty()) template_modes_.pop_back();
    template_modes_.push_back(m);
    mode_ = m;
    process(mode_, t);
  }

  void in_template(Token& t) {
    switch (t.kind) {
      case TokenKind::Characters:
      case TokenKind::Comment:
      case TokenKind::Doctype:
        return in_body(t);
      case TokenKind::StartTag:
        if (start(t, {"base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style",
                      "template", "title"})) {
          return in_head(t);
        }
        if (start(t, {"caption", "colgroup", "tbody", "tfoot", "thead"}))
          return switch_template_mode(Mode::InTable, t);
        if (t.name == "col") return switch_template_mode(Mode::InColumnGroup, t);
        if (t.name == "tr") return switch_template_mode(Mode::InTableBody, t);
        if (t.name == "td" || t.name == "th") return switch_template_mode(Mode::InRow, t);
        return switch_template_mode(Mode::InBody, t);
      case TokenKind::EndTag:
        if (t.name == "template") return in_head(t);
        return;
      case TokenKind::EndOfFile:
        // Each pass closes one template and hands the end of input on, so nested templates are
        // closed from the inside out until none is left.
        if (!template_on_stack()) return;
        pop_until(Tag::template_);
        clear_formatting_to_marker();
        if (!template_modes_.empty()) template_modes_.pop_back();
        reset_insertion_mode();
        return process(mode_, t);
    }
  }

  void after_body(Token& t) {
    switch (t.kind) {
      case TokenKind::Characters:
        // Trailing whitespace goes into the body, which is still open.
        if (split_leading_space(t, [&](std::string_view ws) { body_characters(ws); })) return;
        break;
      case TokenKind::Comment:
        // open_[0] is the html element, so a comment after the body becomes the body's later
        // sibling.
        return insert_comment(t, open_[0]);
      case TokenKind::Doctype:
        return;
      case TokenKind::StartTag:
        if (t.name == "html") return in_body(t);
        break;
      case TokenKind::EndTag:
        if (t.name == "html") {
          if (fragment_) return;
          mode_ = Mode::AfterAfterBody;
          return;
        }
        break;
      case TokenKind::EndOfFile:
        return;
    }
    // Any other content after the body's end returns to the body, as if the end tag had not been
    // there.
    mode_ = Mode::InBody;
    process(mode_, t);
  }

  // Keeps the whitespace characters and drops the rest, wherever they stand in the token: a,
  // space, b leaves one space.
  void frameset_whitespace(const Token& t) {
    std::string ws;
    for (const char c : t.data) {
      if (is_space(c)) ws.push_back(c);
    }
    insert_characters(ws);
  }

  void in_frameset(Token& t) {
    switch (t.kind) {
      case TokenKind::Characters:
        return frameset_whitespace(t);
      case TokenKind::Comment:
        return insert_comment(t);
      case TokenKind::Doctype:
        return;
      case TokenKind::StartTag:
        if (t.name == "html") return in_body(t);
        if (t.name == "frameset") {
          insert_element(t);
          return;
        }
        if (t.name == "frame") {
          insert_element(t);
          pop();
          return;
        }
        if (t.name == "noframes") return in_head(t);
        return;
      case TokenKind::EndTag:
        if (t.name == "frameset") {
          // The root html must stay on the stack. This case arises in a fragment parsed in a
          // frameset context.
          if (current_is(Tag::html) && open_.size() == 1) return;
          pop();
          // For nested framesets the mode stays until the outermost one is closed.
          if (!fragment_ && !current_is(Tag::frameset)) mode_ = Mode::AfterFrameset;
        }
        return;
      case TokenKind::EndOfFile:
        return;
    }
  }

  void after_frameset(Token& t) {
    switch (t.kind) {
      case TokenKind::Characters:
        return frameset_whitespace(t);
      case TokenKind::Comment:
        return insert_comment(t);
      case TokenKind::Doctype:
        return;
      case TokenKind::StartTag:
        if (t.name == "html") return in_body(t);
        if (t.name == "noframes") return in_head(t);
        return;
      case TokenKind::EndTag:
        if (t.name == "html") mode_ = Mode::AfterAfterFrameset;
        return;
      case TokenKind::EndOfFile:
        return;
    }
  }

  void after_after_body(Token& t) {
    switch (t.kind) {
      case TokenKind::Comment:
        // After the html end tag, comments belong to the document itself, beside the root element.
        return insert_comment(t, 0);
      case TokenKind::Doctype:
        return in_body(t);
      case TokenKind::Characters:
        if (split_leading_space(t, [&](std::string_view ws) { body_characters(ws); })) return;
        break;
      case TokenKind::StartTag:
        if (t.name == "html") return in_body(t);
        break;
      case TokenKind::EndOfFile:
        return;
      case TokenKind::EndTag:
        break;
    }
    mode_ = Mode::InBody;
    process(mode_, t);
  }

  void after_after_frameset(Token& t) {
    switch (t.kind) {
      case TokenKind::Comment:
        return insert_comment(t, 0);
      case TokenKind::Doctype:
        return in_body(t);
      case TokenKind::Characters: {
        std::string ws;
        for (const char c : t.data) {
          if (is_space(c)) ws.push_back(c);
        }
        // Goes through the body rules, so listed formatting elements may be reopened around the
        // whitespace.
        if (!ws.empty()) body_characters(ws);
        return;
      }
      case TokenKind::StartTag:
        if (t.name == "html") return in_body(t);
        if (t.name == "noframes") return in_head(t);
        return;
      case TokenKind::EndTag:
      case TokenKind::EndOfFile:
        return;
    }
  }
};

namespace {

Document run_parse(std::string_view html, const ParseLimits& limits,
                   const std::string_view* context, Namespace context_ns) {
  // Declared ahead of the tokenizer, which reads html through a view; the repaired text must last
  // until parsing is over.
  std::string repaired;
  if (!is_valid_utf8(html)) {
    repaired = to_valid_utf8(html);
    html = repaired;
  }
  Document doc;
  Tokenizer tokenizer(html);
  TreeBuilder builder(doc, tokenizer, limits);
  // Must come before run(), since it sets the tokenizer's first state and the builder's first
  // mode. A null context means a whole document.
  if (context != nullptr) builder.set_fragment_context(*context, context_ns);
  tokenizer.run(builder);
  // Pops what is still open, so an option without an end tag still reaches its select's
  // selectedcontent.
  builder.finish();
  return doc;
}

// Indents by two spaces per level after the leading bar. The text is written as it stands,
// including any newlines in it.
void append_escaped_line(std::string& out, std::size_t depth, std::string_view s) {
  out.append("| ");
  out.append(depth * 2, ' ');
  out.append(s);
  out.push_back('\n');
}

}  // namespace

Document parse_document(std::string_view html, const ParseLimits& limits) {
  return run_parse(html, limits, nullptr, Namespace::Html);
}

Document parse_fragment(std::string_view html, std::string_view context, Namespace context_ns,
                        const ParseLimits& limits) {
  return run_parse(html, limits, &context, context_ns);
}

// Prints the descendants of root, not root itself, in document order. An explicit stack serves
// instead of recursion because trees can be deep.
std::string dump_tree(const Document& doc, NodeId root) {
  std::string out;
  struct Item {
    NodeId id;
    std::size_t depth;
    // Marks an entry that prints the word content and then the children of a template's fragment,
    // one level further in.
    bool content_marker;
  };
  std::vector<Item> stack;
  auto push_children = [&](NodeId parent, std::size_t depth) {
    std::vector<NodeId> kids;
    for (NodeId c = doc.node(parent).first_child; c != kNoNode; c = doc.node(c).next_sibling)
      kids.push_back(c);
    // Pushed in reverse, so the first child is popped first and comes out before its siblings.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, depth, false});
  };
  push_children(root, 0);
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (item.content_marker) {
      append_escaped_line(out, item.depth, "content");
      push_children(item.id, item.depth + 1);
      continue;
    }
    const Node& node = doc.node(item.id);
    switch (node.kind) {
      case NodeKind::Doctype: {
        std::string line = "<!DOCTYPE " + std::string(doc.name(item.id));
        const std::string* pub = doc.public_id(item.id);
        const std::string* sys = doc.system_id(item.id);
        // If only one id is present, the other is printed as an empty pair of quotes, so its
        // position shows which is which.
        if (pub != nullptr || sys != nullptr) {
          line +=
              " \"" + (pub ? *pub : std::string()) + "\" \"" + (sys ? *sys : std::string()) + "\"";
        }
        line += ">";
        append_escaped_line(out, item.depth, line);
        break;
      }
      case NodeKind::Comment:
        append_escaped_line(out, item.depth, "<!-- " + std::string(doc.text(item.id)) + " -->");
        break;
      case NodeKind::Text:
        append_escaped_line(out, item.depth, "\"" + std::string(doc.text(item.id)) + "\"");
        break;
      case NodeKind::Element: {
        std::string line = "<";
        if (node.ns == Namespace::Svg) line += "svg ";
        if (node.ns == Namespace::MathMl) line += "math ";
        line += doc.name(item.id);
        line += ">";
        append_escaped_line(out, item.depth, line);
        std::vector<std::pair<std::string, std::string>> attrs;
        for (const auto& a : doc.attributes(item.id)) {
          std::string name;
          switch (a.ns) {
            case AttributeNamespace::XLink:
              name = "xlink ";
              break;
            case AttributeNamespace::Xml:
              name = "xml ";
              break;
            case AttributeNamespace::Xmlns:
              name = "xmlns ";
              break;
            case AttributeNamespace::None:
              break;
          }
          name += a.name;
          attrs.emplace_back(name, a.value);
        }
        // Sorting makes the output independent of the order in which the attributes were written.
        std::sort(attrs.begin(), attrs.end());
        for (const auto& [name, value] : attrs) {
          append_escaped_line(out, item.depth + 1, name + "=\"" + value + "\"");
        }
        // For a template the content fragment is followed in place of the child list.
        if (node.content != kNoNode) {
          stack.push_back({node.content, item.depth + 1, true});
        } else {
          push_children(item.id, item.depth + 1);
        }
        break;
      }
      case NodeKind::Document:
      case NodeKind::Fragment:
        break;
    }
  }
  return out;
}

}  // namespace vantrel::scan::html
