#pragma once
// Hostile HTML for tests: public cross-site scripting vectors and every input of the html5lib
// tree-construction files.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "html5lib_dat.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::scan::html {

using namespace std::string_literals;

inline std::vector<std::string> xss_corpus() {
  return {
      // Script spellings and tag breaking (OWASP XSS Filter Evasion Cheat Sheet).
      "<script>alert(1)</script>",
      "<SCRIPT SRC=http://xss.rocks/xss.js></SCRIPT>",
      "<ScRiPt>alert(1)</sCrIpT>",
      "<scr<script>ipt>alert(1)</scr</script>ipt>",
      "<SCRIPT/XSS SRC=\"http://xss.rocks/xss.js\"></SCRIPT>",
      "<<SCRIPT>alert(\"XSS\");//<</SCRIPT>",
      "<SCRIPT a=\">\" SRC=\"httx://xss.rocks/xss.js\"></SCRIPT>",
      "<script>alert(1)<!--</script>x",
      "</title><script>alert(1)</script>",
      // Event handlers with slashes, odd quotes and separators (OWASP; PortSwigger XSS cheat
      // sheet).
      "<IMG SRC=# onmouseover=\"alert('xxs')\">",
      "<IMG SRC=/ onerror=\"alert(String.fromCharCode(88,83,83))\"></img>",
      "<img src=x onerror=alert(1)//>",
      "<img/src/onerror=alert(1)>",
      "<img src='x'onerror='alert(1)'>",
      "<img src=1 onerror\x0c=alert(1)>",
      "<svg/onload=alert(1)>",
      "<BODY onload!#$%&()*~+-_.,:;?@[/|\\]^`=alert(\"XSS\")>",
      "<IMG \"\"\"><SCRIPT>alert(\"XSS\")</SCRIPT>\"\\>",
      "<a id=x tabindex=1 onfocus=alert(1) autofocus>x</a>",
      "<details open ontoggle=alert(1)>",
      "<div draggable=\"true\" ondragstart=\"alert(1)\">d</div>",
      "<input onfocus=alert(1) autofocus>",
      "<body onpageshow=alert(1)>",
      // javascript:, vbscript: and data: URLs with references, &colon; and control characters
      // (OWASP; HTML5 Security Cheatsheet; PortSwigger).
      "<IMG SRC=\"javascript:alert('XSS');\">",
      "<IMG SRC=javascript:alert(&quot;XSS&quot;)>",
      "<IMG SRC=`javascript:alert(\"RSnake says, 'XSS'\")`>",
      "<IMG SRC=&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;&#97;&#108;&#101;&#114;&#116;&#40;&#39;&#88;&#83;&#83;&#39;&#41;>",
      "<IMG SRC=&#0000106&#0000097&#0000118&#0000097&#0000115&#0000099&#0000114&#0000105&#0000112&#0000116&#0000058&#0000097>",
      "<IMG SRC=&#x6A&#x61&#x76&#x61&#x73&#x63&#x72&#x69&#x70&#x74&#x3A&#x61&#x6C&#x65&#x72&#x74&#x28&#x27&#x58&#x53&#x53&#x27&#x29>",
      "<IMG SRC=\"jav\tascript:alert('XSS');\">",
      "<IMG SRC=\"jav&#x09;ascript:alert('XSS');\">",
      "<IMG SRC=\"jav&#x0A;ascript:alert('XSS');\">",
      "<IMG SRC=\" &#14;  javascript:alert('XSS');\">",
      "<a href=\"jAvAsCrIpT&colon;alert(1)\">x</a>",
      "<a href=\"javascript&#58alert(1)\">x</a>",
      "<a href=\"java&Tab;script:alert(1)\">x</a>",
      "<a href=\"java&NewLine;script:alert(1)\">x</a>",
      "<a href=\"&#1;javascript:alert(1)\">x</a>",
      "<a href=\"\x01\x02 javascript:alert(1)\">x</a>",
      "<a href=\"&#x6a;avascript:alert(1)\">x</a>",
      "<a href=\"vbscript:msgbox(1)\">x</a>",
      "<a href=\"livescript:[code]\">x</a>",
      "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
      "<img src=\"data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+\">",
      "<a href=\"//evil.example/\">protocol-relative</a>",
      "<a href=\"cid:&#x6a;avascript\">cid link</a>",
      // CSS url() and expression() (OWASP; the 2013 mutation-XSS paper).
      "<DIV STYLE=\"background-image: url(javascript:alert('XSS'))\">x</DIV>",
      "<DIV STYLE=\"width: expression(alert('XSS'));\">x</DIV>",
      "<p style=\"color: expression(alert(1))\">x</p>",
      "<p style=\"background-color: url(javascript:alert(1))\">x</p>",
      "<p style=\"background-color: u\\rl(x); color: red\">x</p>",
      "<div style=\"xss:expr/*XSS*/ession(alert('XSS'))\">x</div>",
      "<p style=\"font-family:'\\22\\3bx:expression(alert(1))/*'\">x</p>",
      "<span style=\"color: re/**/d; -moz-binding: url(http://xss.rocks/xssmoz.xml#xss)\">x</span>",
      "<p style=\"font-family:'a';}</style><script>alert(1)</script>\">x</p>",
      "<STYLE>@import'http://xss.rocks/xss.css';</STYLE>",
      "<STYLE>BODY{-moz-binding:url(\"http://xss.rocks/xssmoz.xml#xss\")}</STYLE>",
      "<img src=\"test.jpg\" alt=\"``onload=xss()\">",
      // base, meta, form, link, frames, srcset and ping (OWASP; HTML5 Security Cheatsheet).
      "<BASE HREF=\"javascript:alert('XSS');//\">",
      "<META HTTP-EQUIV=\"refresh\" CONTENT=\"0;url=javascript:alert('XSS');\">",
      "<META HTTP-EQUIV=\"Set-Cookie\" Content=\"USERID=<SCRIPT>alert('XSS')</SCRIPT>\">",
      "<form action=\"javascript:alert(1)\"><input type=submit></form>",
      "<form><button formaction=javascript:alert(1)>X</button></form>",
      "<LINK REL=\"stylesheet\" HREF=\"javascript:alert('XSS');\">",
      "<IFRAME SRC=\"javascript:alert('XSS');\"></IFRAME>",
      "<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>",
      "<FRAMESET><FRAME SRC=\"javascript:alert('XSS');\"></FRAMESET>",
      "<OBJECT TYPE=\"text/x-scriptlet\" DATA=\"http://xss.rocks/scriptlet.html\"></OBJECT>",
      "<EMBED SRC=\"data:image/svg+xml;base64,PHN2Zz4=\" type=\"image/svg+xml\">",
      "<TABLE BACKGROUND=\"javascript:alert('XSS')\"><TD BACKGROUND=\"javascript:alert('XSS')\">x",
      "<BGSOUND SRC=\"javascript:alert('XSS');\">",
      "<img src=\"cid:a@b\" srcset=\"https://tracker.example/p.png 2x\">",
      "<img srcset=\"javascript:alert(1) 1x\">",
      "<a href=\"https://ok.example/\" ping=\"https://tracker.example/\" target=_blank>x</a>",
      "<video><source onerror=\"alert(1)\"></video>",
      "<isindex type=image src=1 onerror=alert(1)>",
      // svg and math (HTML5 Security Cheatsheet; the 2019-2020 namespace-confusion write-ups).
      "<svg><script>alert(1)</script></svg>",
      "<svg><a xlink:href=\"javascript:alert(1)\"><text x=20 y=20>x</text></a></svg>",
      "<svg><animate onbegin=alert(1) attributeName=x dur=1s>",
      "<svg><set attributeName=href to=javascript:alert(1)>",
      "<svg><style>&lt;img src=x onerror=alert(1)&gt;</style></svg>",
      "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
      "<svg><foreignObject><p>x</p><style><img src=x onerror=alert(1)></style></foreignObject></svg>",
      "<math><maction actiontype=\"statusline\" xlink:href=\"javascript:alert(2)\">x</maction></math>",
      "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
      "<math><mtext><table><mglyph><style><!--</style><img title=\"--&gt;&lt;/mglyph&gt;&lt;img&Tab;src=1&Tab;onerror=alert(1)&gt;\">",
      "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>",
      "<math><mi><mglyph><svg><mtext><style><img src=x onerror=alert(1)></style>",
      "<math><annotation-xml encoding=\"text/html\"><style><img src=x onerror=alert(1)></style></annotation-xml></math>",
      // noscript, template, xmp, textarea, iframe breakouts (the 2013 mutation-XSS paper;
      // HTML5 Security Cheatsheet).
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
      "<noscript><style></noscript><img src=x onerror=alert(1)>",
      "<template><script>alert(1)</script></template>",
      "<template><style></template><img src=x onerror=alert(1)>",
      "<xmp><img src=x onerror=alert(1)></xmp>",
      "<textarea><img src=x onerror=alert(1)></textarea>",
      "<title><img src=x onerror=alert(1)></title>",
      "<noembed><img src=x onerror=alert(1)></noembed>",
      "<iframe><img src=x onerror=alert(1)></iframe>",
      "<listing>&lt;img src=1 onerror=alert(1)&gt;</listing>",
      "<plaintext><img src=x onerror=alert(1)>",
      // Bogus comments and CDATA (HTML5 Security Cheatsheet; PortSwigger).
      "<!--><img src=x onerror=alert(1)>-->",
      "<!--<img src=\"--><img src=x onerror=alert(1)//\">",
      "<? <img src=x onerror=alert(1)> ?>",
      "</x <img src=x onerror=alert(1)>>",
      "<!-- --!><img src=x onerror=alert(1)>-->",
      "<![CDATA[<img src=x onerror=alert(1)>]]>",
      "<svg><![CDATA[</svg><img src=x onerror=alert(1)>]]></svg>",
      // NUL bytes (OWASP; PortSwigger).
      "<scr\0ipt>alert(1)</scr\0ipt>"s,
      "<img src=x o\0nerror=alert(1)>"s,
      "<a href=\"java\0script:alert(1)\">x</a>"s,
      "<IMG SRC=java\0script:alert(\"XSS\")>"s,
  };
}

// Every case's input from the html5lib tree-construction files.
inline std::vector<std::string> html5lib_inputs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".dat") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    for (auto& c : testing::read_dat(vantrel::testing::read_file(f)))
      out.push_back(std::move(c.data));
  }
  return out;
}

}  // namespace vantrel::scan::html
