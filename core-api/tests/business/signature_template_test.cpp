/*
 * Checks signature templates from source text to output, and the marked div blocks that hold a
 * signature inside HTML. Each template case runs one text through both the renderer and the
 * checker, which must agree on the error kind and its byte offset. The field values come from one
 * shared lookup whose strings bring out trimming, escaping and blank detection. A further test
 * looks at the parsed tree and at which fields the renderer asks for. The block cases look a block
 * up by kind and compare the text cut out by the returned range.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/api/business/signature_template.hpp"

namespace vantrel::api::business {
namespace {

// Each value has its edge: Name ends in a blank and a no-break space, Email needs its quotes
// escaped, Org its ampersand. Title is empty and Phone holds only whitespace, and both count as
// unset when a section tests them.
std::string value_of(TemplateField f) {
  switch (f) {
    case TemplateField::Name:
      return "  Ann Lee \u00A0";
    case TemplateField::Email:
      return "\"o'k\"";
    case TemplateField::Org:
      return "Acme & Co";
    case TemplateField::Title:
      return "";
    case TemplateField::Department:
      return "Ops";
    case TemplateField::Company:
      // The literal is split because a hex escape takes in all hex digits that follow it: written
      // together, the c would become part of the escape.
      return "a\u0085b\x7f"
             "c";
    case TemplateField::Phone:
      return " \t ";
    case TemplateField::Mobile:
      return "<b>\t1\n</b>x";
  }
  // Reached when the switch handles no such field; an empty string counts as unset.
  return {};
}

// nested(2) gives {#name}{#name}x{/name}{/name}. An opening tag is 7 bytes long, so in nested(9)
// the ninth starts at 8 * 7 = 56, the offset expected for the section that goes too deep.
std::string nested(int depth) {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += "{#name}";
    close += "{/name}";
  }
  return open + "x" + close;
}

TEST(SignatureResolutionTemplates, RenderAndParseErrors) {
  struct Case {
    const char* what;
    std::string text;
    std::string rendered;  // when it parses
    // Unset when the text parses. The number beside the kind is a byte offset: in {#org}x{/name}
    // the opening tag takes 6 bytes and the x one, so the wrong closing tag stands at 7.
    std::optional<TemplateError> error;
  };
  using K = TemplateErrorKind;
  // An offset points at the start of the faulty tag, not at the character inside it, so {#bogus}
  // gives 0. For a section left open it is the last one opened: 6 + 7 + 1 + 7 = 21 for {#title}.
  // The limits are inclusive: 16,384 bytes and eight levels pass, one more of either fails.
  const std::vector<Case> cases = {
      {"doubled braces around a word", "{{name}}", "{name}", {}},
      {"doubled braces around a section", "{{#org}}", "{#org}", {}},
      {"a field between markup, trimmed", "<b>{name}</b>", "<b>Ann Lee</b>", {}},
      {"a title section with an empty title", "{#title}{title}, {/title}{name}", "Ann Lee", {}},
      {"a set section", "{#department}{department}: {/department}{name}", "Ops: Ann Lee", {}},
      {"an inverted section on a blank phone", "{^phone}no phone{/phone}", "no phone", {}},
      {"an inverted section on a set value", "{^org}none{/org}!", "!", {}},
      {"ampersand escaped", "{org}", "Acme &amp; Co", {}},
      {"quotes and apostrophes escaped", "{email}", "&quot;o&#39;k&quot;", {}},
      {"markup escaped, tab and line feed a space", "{mobile}", "&lt;b&gt; 1 &lt;/b&gt;x", {}},
      {"U+0085 and U+007F a space", "{company}", "a b c", {}},
      {"text kept as it is", "<p class=\"x\">&amp;</p>", "<p class=\"x\">&amp;</p>", {}},
      {"eight nested sections", nested(8), "x", {}},
      {"16,384 bytes", std::string(16'384, 'a'), std::string(16'384, 'a'), {}},
      {"16,385 bytes", std::string(16'385, 'a'), "", TemplateError{K::TooLong, 0}},
      {"a lone closing brace", "a}", "", TemplateError{K::UnmatchedBrace, 1}},
      {"an opening brace never closed", "x{name", "", TemplateError{K::UnmatchedBrace, 1}},
      {"an empty tag", "ab{}", "", TemplateError{K::UnknownField, 2}},
      {"a capital letter", "{Name}", "", TemplateError{K::UnknownField, 0}},
      {"an unknown field after a sigil", "{#bogus}x{/bogus}", "",
       TemplateError{K::UnknownField, 0}},
      {"a sigil alone", "{^}", "", TemplateError{K::UnknownField, 0}},
      {"closed with another field", "{#org}x{/name}", "", TemplateError{K::UnbalancedSection, 7}},
      {"closed with nothing open", "x{/org}", "", TemplateError{K::UnbalancedSection, 1}},
      {"left open: the last opened", "{#org}{#name}x{/name}{#title}", "",
       TemplateError{K::UnbalancedSection, 21}},
      {"a ninth section", nested(9), "", TemplateError{K::TooDeep, 56}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rendered = render_signature_template(c.text, value_of);
    // The checker gets the text without the values, so whether a template is valid cannot depend
    // on them, and its answer must match the renderer's.
    EXPECT_EQ(check_signature_template(c.text), c.error);
    if (c.error) {
      ASSERT_FALSE(rendered);
      EXPECT_EQ(rendered.error(), *c.error);
    } else {
      ASSERT_TRUE(rendered);
      EXPECT_EQ(*rendered, c.rendered);
    }
  }
}

TEST(SignatureResolutionTemplates, TheParsedFormAndTheValuesAsked) {
  std::vector<TemplateField> asked;
  const auto rendered =
      render_signature_template("{{org}} {#title}{title}{/title}{name}", [&](TemplateField f) {
        // Records each request in order. Title is asked once, to decide on the section, and being
        // empty it keeps the {title} inside from being asked again.
        asked.push_back(f);
        return value_of(f);
      });
  ASSERT_TRUE(rendered);
  // The blank after the doubled braces is plain text and stays; the title section leaves nothing
  // behind it.
  EXPECT_EQ(*rendered, "{org} Ann Lee");
  // The doubled braces ask nothing; an empty section never asks for its content.
  EXPECT_EQ(asked, (std::vector<TemplateField>{TemplateField::Title, TemplateField::Name}));

  // Two nodes stand at the top: the text a and the inverted phone section, whose children are the
  // text b and the mobile field. The closing tag leaves no node of its own.
  const auto parsed = parse_signature_template("a{^phone}b{mobile}{/phone}");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->nodes.size(), 2u);
  EXPECT_EQ(parsed->nodes[0].text, "a");
  const TemplateNode& section = parsed->nodes[1];
  EXPECT_EQ(section.type, TemplateNode::Type::Section);
  EXPECT_EQ(section.field, TemplateField::Phone);
  EXPECT_TRUE(section.inverted);
  ASSERT_EQ(section.children.size(), 2u);
  EXPECT_EQ(section.children[1].type, TemplateNode::Type::Field);
  EXPECT_EQ(section.children[1].field, TemplateField::Mobile);
}

TEST(SignatureResolutionBlocks, FindingAndWritingABlock) {
  EXPECT_EQ(wrap_signature_block(SignatureBlockKind::Disclaimer, "<p>d</p>"),
            "<div data-signature=\"disclaimer\"><p>d</p></div>");
  struct Case {
    const char* what;
    std::string html;
    SignatureBlockKind kind;
    // The exact text the range must cut out, both tags included; unset when no block may be found.
    std::optional<std::string> block;
  };
  // Levels are counted by spelling: <div> and <div/ each add one, </div> takes one away. A line
  // break right after <div adds none, so there the first </div> already ends the block and c</div>
  // stays outside.
  const std::vector<Case> cases = {
      {"nested divs belong to the block",
       "<p>a</p><div data-signature=\"org\">x<div class=\"n\">y<div>z</div></div>w</div>tail",
       SignatureBlockKind::Org,
       "<div data-signature=\"org\">x<div class=\"n\">y<div>z</div></div>w</div>"},
      {"the first of two",
       "<div data-signature=\"user\">1</div><div data-signature=\"user\">2</div>",
       SignatureBlockKind::User, "<div data-signature=\"user\">1</div>"},
      {"another kind is not this one", "<div data-signature=\"user\">1</div>",
       SignatureBlockKind::Org, std::nullopt},
      {"never closed", "<div data-signature=\"org\">x<div>y</div>", SignatureBlockKind::Org,
       std::nullopt},
      {"no end of the opening tag", "<div data-signature=\"org\"", SignatureBlockKind::Org,
       std::nullopt},
      {"another attribute first", "<div class=\"a\" data-signature=\"org\">x</div>",
       SignatureBlockKind::Org, std::nullopt},
      {"single quotes", "<div data-signature='org'>x</div>", SignatureBlockKind::Org, std::nullopt},
      {"other letter case",
       "<div data-signature=\"Org\">x</div><DIV data-signature=\"org\">y</div>",
       SignatureBlockKind::Org, std::nullopt},
      {"a <div and a line break opens no level",
       "<div data-signature=\"org\">a<div\nclass=\"n\">b</div>c</div>", SignatureBlockKind::Org,
       "<div data-signature=\"org\">a<div\nclass=\"n\">b</div>"},
      {"<divx opens no level", "<div data-signature=\"org\">a<divx>b</div>c</div>",
       SignatureBlockKind::Org, "<div data-signature=\"org\">a<divx>b</div>"},
      {"a self-closed div opens a level", "<div data-signature=\"org\">a<div/>b</div>c</div>",
       SignatureBlockKind::Org, "<div data-signature=\"org\">a<div/>b</div>c</div>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto range = find_signature_block(c.html, c.kind);
    // Without a range there is nothing to cut out, so the case ends here.
    if (!c.block) {
      EXPECT_FALSE(range);
      continue;
    }
    ASSERT_TRUE(range);
    // end is exclusive and lies just past the closing tag, so the difference is the length.
    EXPECT_EQ(c.html.substr(range->begin, range->end - range->begin), *c.block);
  }
}

}  // namespace
}  // namespace vantrel::api::business
