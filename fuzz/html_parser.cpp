// Any bytes, parsed as a document and as fragments in several contexts: nothing crashes and no
// element lies deeper than the open-element bound.
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/scan/html/parser.hpp"

namespace {

using namespace vantrel::scan::html;

// Depth in elements (template contents count as children of their template).
std::size_t element_depth(const Document& doc) {
  std::size_t best = 0;
  std::vector<std::pair<NodeId, std::size_t>> work{{doc.document(), 0}};
  while (!work.empty()) {
    const auto [id, depth] = work.back();
    work.pop_back();
    const Node& n = doc.node(id);
    const std::size_t d = depth + (n.kind == NodeKind::Element ? 1 : 0);
    if (d > best) best = d;
    for (NodeId c = n.first_child; c != kNoNode; c = doc.node(c).next_sibling)
      work.emplace_back(c, d);
    if (n.content != kNoNode) work.emplace_back(n.content, d);
  }
  return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (element_depth(parse_document(text)) > 512) std::abort();
  const std::pair<const char*, Namespace> contexts[] = {
      {"div", Namespace::Html},    {"table", Namespace::Html}, {"template", Namespace::Html},
      {"select", Namespace::Html}, {"svg", Namespace::Svg},    {"mi", Namespace::MathMl}};
  for (const auto& [name, ns] : contexts) {
    const Document doc = parse_fragment(text, name, ns);
    if (element_depth(doc) > 512) std::abort();
    (void)dump_tree(doc, doc.root());
  }
  return 0;
}
