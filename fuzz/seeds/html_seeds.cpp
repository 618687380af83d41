// Seeds of the mail HTML targets: the same texts for the tokenizer, the tree builder, the
// sanitiser and the text conversions. Each shows a shape mail carries: a whole message with
// styles, images and a quoted reply, tables and forms, foreign content and templates, raw text
// elements and character references, links of every kind, the quote forms of common mail
// programs, misnested markup, and bytes that are not UTF-8.
#include <array>
#include <string_view>

#include "corpora.hpp"

namespace vantrel::fuzz_seeds {

void html_seeds(Corpora& c) {
  using namespace std::string_view_literals;
  struct Text {
    const char* name;
    std::string_view html;
  };
  static constexpr std::array<Text, 8> kTexts = {{
      {"message",
       "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Report</title>"
       "<style>p { color: #333; } .x { background: url(https://example.org/t.png) }</style>"
       "</head><body style=\"margin:0\"><p>Hi Ann,</p><p>See <a "
       "href=\"https://example.org/report?id=7&amp;x=1\">the report</a> and the logo <img "
       "src=\"cid:logo@mail\" alt=\"logo\" width=\"40\"> below.</p><p>Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x80\x94 \xe4\xbd\xa0\xe5\xa5\xbd</p><blockquote type=\"cite\"><div>On Mon, Bob "
       "wrote:</div><p>Earlier text</p></blockquote></body></html>"},
      {"tables-and-forms",
       "<table border=1><caption>Q3</caption><colgroup><col span=2></colgroup><tr><th>Item<td>"
       "Price</tr><tr><td colspan=2>Total</table><form action=/send method=post><input name=q "
       "value='a'><select name=s><option selected>1<option>2<optgroup label=g><option>3"
       "</select><button type=submit>Go</button></form>"},
      {"foreign-and-template",
       "<svg viewBox=\"0 0 10 10\"><circle r=\"4\"/><foreignObject><p>x</p></foreignObject>"
       "<desc><b>d</b></desc></svg><math><mi>x</mi><mo>=</mo><annotation-xml "
       "encoding=\"text/html\"><div>y</div></annotation-xml></math><template><tr><td>t</td>"
       "</tr></template><table><template><td>in table</td></template></table>"},
      {"raw-text-and-references",
       "<script>if (a < b && c > d) { document.write('</scr' + 'ipt>'); }</script><!-- note -- "
       "--><![CDATA[ raw ]]><textarea>&lt;b&gt; &copy; &#x263A; &#0; &notanentity; &amp</textarea>"
       "<title>&AElig;</title><noscript><b>n</b></noscript><xmp><i>x</i></xmp><iframe "
       "srcdoc=\"<b>y</b>\"></iframe><plaintext>the rest <b>stays text"},
      {"links",
       "<p>Visit www.example.com or https://example.org/a_(b)?q=1#f, mail <a "
       "href=\"mailto:ann@example.org?subject=Hi\">Ann</a>; <a href=\"javascript:alert(1)\">x</a> "
       "<a href=\"https://examp1e.com/login\" title=\"https://example.com\">https://example.com"
       "</a> <a href=\"http://xn--80ak6aa92e.com/\">\xd0\xb0\xd1\x80\xd1\x80\xd3\x8f\xd0\xb5</a> "
       "<a href=\"data:text/html;base64,PGI+\">d</a> <a href=\"//example.net\">n</a> <area "
       "href=\"ftp://example.org/f\"></p>"},
      {"quoted-replies",
       "<div>Thanks!</div><div class=\"gmail_quote\"><div>On Tue, 3 Dec 2024 at 10:00, Bob "
       "&lt;bob@example.org&gt; wrote:<br></div><blockquote class=\"gmail_quote\" "
       "style=\"margin:0 0 0 .8ex;border-left:1px #ccc solid\">&gt; first line<br>&gt; second"
       "</blockquote></div><div id=\"divRplyFwdMsg\"><hr><b>From:</b> Carol<br><b>Sent:</b> "
       "Monday</div><div>older</div><div class=\"moz-cite-prefix\">On 1/2/24 Dan wrote:</div>"
       "<blockquote type=\"cite\" cite=\"mid:1@x\">quoted</blockquote>"},
      {"misnested",
       "<b><i>bold italic</b> italic?</i><p><div>x</p></div><a href=x><a href=y>nested</a></a>"
       "<table><b>misnested</table></b><ul><li>one<li>two</ul></li><h1><h2>heads</h1></h2>"
       "<frameset><frame></frameset><body bgcolor=red><p>late body</p></html><p>after html"},
      {"not-utf8",
       "<p title=\"\xff\xfe\">caf\xe9 \x80\x81 \xc3</p><img src=x onerror=\"alert(1)\"><p "
       "style=\"expression(alert(1))\">\xe2\x82</p>\x00<b>\x0c\x7f</b>"sv},
  }};
  for (const auto& text : kTexts) {
    for (const char* target :
         {"fuzz-html-tokenizer", "fuzz-html-parser", "fuzz-sanitize-html", "fuzz-mail-html-text"})
      c.add_text(target, text.name, text.html);
    // The renderer (0), the settler (1) and the link list (2) each read every text.
    const char* const readers[] = {"-render", "-settle", "-links"};
    for (std::uint8_t pick = 0; pick < 3; ++pick) {
      std::string picked(1, static_cast<char>(pick));
      picked.append(text.html);
      c.add_text("fuzz-html-readers", std::string(text.name) + readers[pick], picked);
    }
  }
}

}  // namespace vantrel::fuzz_seeds
