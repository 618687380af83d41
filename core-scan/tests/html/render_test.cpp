// Received HTML as rendered: link markers in step with the link list, inline images, the
// sentinel host, and the alignment of markers and list over hostile and generated bodies.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "hostile_corpus.hpp"
#include "vantrel/scan/html/render.hpp"
#include "vantrel/scan/html/tokenizer.hpp"
#include "vantrel/scan/links/links.hpp"

namespace vantrel::scan::html {
namespace {

std::string rendered(std::string_view html, const InlineImages& images = {}) {
  return render_received_html(html, images).value();
}

// The marker takes the place of the href. Without one an anchor is neither focusable nor announced
// as a link, which tabindex and role make up for.
std::string marker(int i) {
  return "data-vantrel-link=\"" + std::to_string(i) + "\" tabindex=\"0\" role=\"link\"";
}

// The sentinel as the plain loop finds it.
std::string sentinel_by_loop(std::string_view text) {
  // Each candidate extends the one before, so the loop stops at the shortest one absent from the
  // text.
  std::string s = "vantrel-link-0";
  while (text.find(s) != std::string_view::npos) s.push_back('0');
  return s;
}

TEST(HtmlRender, Table) {
  // The key is in lower case without spaces; the row with " CID:Logo@X " shows that the lookup
  // trims the src and ignores case.
  const InlineImages images = {{"logo@x", "data:image/png;base64,AA=="}};
  struct Case {
    const char* what;
    std::string html;
    std::string out;
  };
  // Only links that get a marker use up an index: after an anchor with a cid href, the next link
  // is still number 0. The sentinel rows hold text that looks like the placeholder, which must
  // come through untouched while the real link is still marked.
  const Case cases[] = {
      {"two links",
       "<a href=\"https://a.example\" title=\"t\">a</a><a href=\"https://b.example\">b</a>",
       "<a " + marker(0) + " rel=\"noopener noreferrer\">a</a><a " + marker(1) +
           " rel=\"noopener noreferrer\">b</a>"},
      {"sentinel 00", "<p>vantrel-link-0 <a href=\"https://a.example\">a</a></p>",
       "<p>vantrel-link-0 <a " + marker(0) + " rel=\"noopener noreferrer\">a</a></p>"},
      {"sentinel 000", "<p>vantrel-link-0 vantrel-link-00<a href=\"https://a.example\">a</a></p>",
       "<p>vantrel-link-0 vantrel-link-00<a " + marker(0) +
           " rel=\"noopener noreferrer\">a</a></p>"},
      {"a without href", "<a name=\"x\">t</a>", "<a rel=\"noopener noreferrer\">t</a>"},
      {"cid href", "<a href=\"cid:part\">c</a><a href=\"https://a.example\">a</a>",
       "<a rel=\"noopener noreferrer\">c</a><a " + marker(0) +
           " rel=\"noopener noreferrer\">a</a>"},
      {"cid image in capitals", "<img src=\" CID:Logo@X \" alt=\"l\">",
       "<img src=\"data:image/png;base64,AA==\" alt=\"l\">"},
      {"unknown cid image", "<img src=\"cid:other\" alt=\"l\">", "<img alt=\"l\">"},
      {"remote image", "<img src=\"https://x.example/p.png\" width=\"3\">", "<img width=\"3\">"},
      {"text only", "plain <b>text</b>", "plain <b>text</b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(rendered(c.html, images), c.out) << c.what;

  std::string many;
  // With 1001 links the body gets no markers, and no href is left either, so no link stays live
  // without an entry to match it.
  for (int i = 0; i < 1001; ++i) many += "<a href=\"https://x.example/\">x</a>";
  const std::string out = rendered(many);
  EXPECT_EQ(out.find("data-vantrel-link"), std::string::npos);
  EXPECT_EQ(out.find("href"), std::string::npos);
  EXPECT_EQ(render_received_html(std::string(kMaxHtmlBytes + 1, 'a'), {}),
            std::unexpected(HtmlError::TooLarge));
}

TEST(HtmlRender, SentinelInOnePass) {
  // The seed is fixed and mt19937's sequence is set by the standard, so a failure repeats on the
  // next run.
  std::mt19937 rng(52);
  // The pieces join into runs of zeros across their borders: "vantrel-link-", "0" and "00" make a
  // run of three, so the sentinel needs four.
  const std::string pieces[] = {"vantrel-link-", "0", "00", "x", "vantrel-link"};
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (int k = rng() % 12; k > 0; --k) text += pieces[rng() % 5];
    EXPECT_EQ(link_sentinel(text), sentinel_by_loop(text)) << text;
  }
  // The loop would search 10 MiB ten million times here.
  std::string big(kMaxHtmlBytes - 13, '0');
  big.insert(0, "vantrel-link-");
  EXPECT_EQ(link_sentinel(big), "vantrel-link-" + std::string(kMaxHtmlBytes - 12, '0'));
}

// Collects, per marker index, the text of its anchor as the link list collects a link's text.
class MarkedAnchors final : public TokenSink {
 public:
  // Any start tag "a" closes the anchor before it, as anchors do not nest; one without a marker
  // closes it and opens none, so its text is not collected. The end of input closes an anchor left
  // open.
  void on_token(Token& t) override {
    if ((t.kind == TokenKind::StartTag || t.kind == TokenKind::EndTag) && t.name == "a") {
      close();
      if (t.kind == TokenKind::StartTag) {
        if (const std::string* i = t.attribute("data-vantrel-link")) {
          current_ = std::stoul(*i);
          text_.clear();
        }
      }
    } else if (t.kind == TokenKind::Characters && current_ &&
               text_.size() < links::kLinkTextCollect) {
      // The limit is tested before appending, so the token that crosses it is still added whole.
      text_ += t.data;
    } else if (t.kind == TokenKind::EndOfFile) {
      close();
    }
  }
  std::vector<std::pair<std::size_t, std::string>> anchors;

 private:
  void close() {
    if (current_) anchors.emplace_back(*current_, text_);
    // Clearing the index makes a second close() do nothing, so an end tag followed by the end of
    // input records the anchor once.
    current_.reset();
  }
  // Empty while no marked anchor is open; text_ has meaning only while this is set.
  std::optional<std::size_t> current_;
  std::string text_;
};

std::string trimmed(std::string_view s) {
  // These are HTML's five white space characters. A no-break space is not among them and has to
  // match in the comparison.
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

TEST(HtmlRender, MarkersAlignWithTheLinkList) {
  std::vector<std::string> bodies = xss_corpus();
  if (const auto dir = vantrel::testing::find_testdata("html5lib/tree-construction")) {
    for (auto& s : html5lib_inputs(*dir)) bodies.push_back(std::move(s));
  } else if (vantrel::testing::in_ci()) {
    // In CI missing data is a failure; elsewhere the test goes on with the other bodies.
    FAIL() << "test data missing: html5lib/tree-construction";
  }
  std::mt19937 rng(7);
  const std::string parts[] = {"<a href=\"https://a.example/\">",
                               "</a>",
                               "<b>",
                               "</b>",
                               "text ",
                               "<a href=\"cid:x\">",
                               "<a>",
                               "<blockquote>",
                               "</blockquote>",
                               "<p>",
                               "<table><tr><td>",
                               "<a href=\"javascript:x\">",
                               "<a href=\"https://b.example\" title=t>",
                               "vantrel-link-0"};
  for (int i = 0; i < 300; ++i) {
    std::string body;
    // Between 1 and 20 parts, so unclosed, misnested and table-bound anchors come up often.
    for (int k = 1 + rng() % 20; k > 0; --k) body += parts[rng() % 14];
    bodies.push_back(std::move(body));
  }
  std::size_t with_markers = 0;
  for (const auto& body : bodies) {
    const std::string out = rendered(body);
    // The list is built from the original body and the markers from the rendered output, so
    // agreement shows that both number the links alike.
    const auto list = links::scan_message_links(body).value();
    Tokenizer tokenizer(out);
    tokenizer.set_standalone(true);
    MarkedAnchors sink;
    tokenizer.run(sink);
    // A body without markers proves nothing about alignment, and its list need not be empty, as
    // with too many links. The count at the end keeps the test from passing on skipped bodies
    // alone.
    if (sink.anchors.empty()) continue;
    ++with_markers;
    // The assertion must stop the test here, because the loop below indexes the anchors by the
    // list's size.
    ASSERT_EQ(sink.anchors.size(), list.size()) << body;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(sink.anchors[i].first, i) << body;
      EXPECT_EQ(trimmed(sink.anchors[i].second), list[i].text) << body;
    }
  }
  EXPECT_GT(with_markers, 100u);
}

}  // namespace
}  // namespace vantrel::scan::html
