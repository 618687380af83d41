/*
 * Reports on the links of an HTML text and compares what each one shows with where it leads.
 * scan_links runs the tokenizer into a LinkSink, which pairs every kept href with its text, and
 * hands each pair to check_link for parsing and warnings. scan_message_links puts two sanitising
 * passes in front of that. safe_link_url stands apart: it takes a single href and returns its
 * serialised form or nothing.
 */
#include "vantrel/scan/links/links.hpp"

#include <unicode/utf8.h>

#include <utility>

#include "vantrel/proto/text/url.hpp"
#include "vantrel/scan/html/tokenizer.hpp"
#include "vantrel/scan/links/confusables.hpp"

namespace vantrel::scan::links {
namespace {

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}

// Trimmed of ASCII white space and of any other Unicode White_Space at either end.
std::string_view trim(std::string_view s) {
  // One character goes per pass, so ASCII and other Unicode white space may alternate. A malformed
  // sequence counts as text and ends the trimming.
  while (!s.empty()) {
    if (ascii_space(s.front())) {
      s.remove_prefix(1);
      continue;
    }
    std::int32_t i = 0;
    UChar32 cp = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()),
            cp);
    if (cp < 0 || !is_white_space(static_cast<char32_t>(cp))) break;
    s.remove_prefix(static_cast<std::size_t>(i));
  }
  while (!s.empty()) {
    if (ascii_space(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    // U8_PREV moves `i` back to the start of the last code point, so size minus `i` is its length
    // in bytes. For "a" followed by U+00A0 the size is 3, `i` becomes 1 and two bytes go.
    auto i = static_cast<std::int32_t>(s.size());
    UChar32 cp = 0;
    U8_PREV(reinterpret_cast<const std::uint8_t*>(s.data()), 0, i, cp);
    if (cp < 0 || !is_white_space(static_cast<char32_t>(cp))) break;
    s.remove_suffix(s.size() - static_cast<std::size_t>(i));
  }
  return s;
}

// Calls `f` with every code point of well-formed UTF-8 (a malformed byte as U+FFFD).
template <class F>
void for_each_code_point(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 cp = 0;
    U8_NEXT(p, i, n, cp);
    // The callback returns false to stop early.
    if (!f(static_cast<char32_t>(cp < 0 ? 0xFFFD : cp))) return;
  }
}

bool has_white_space(std::string_view s) {
  bool found = false;
  for_each_code_point(s, [&](char32_t cp) {
    found = cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' ||
            is_white_space(cp);
    return !found;
  });
  return found;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The last label is at least two bytes of letters (ASCII, or alphabetic above U+00A9).
bool letter_tld(std::string_view host) {
  const std::size_t dot = host.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view tld = host.substr(dot + 1);
  if (tld.size() < 2) return false;
  bool letters = true;
  for_each_code_point(tld, [&](char32_t cp) {
    letters =
        (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp > 0xA9 && is_alphabetic(cp));
    return letters;
  });
  return letters;
}

// Mixed scripts, a character outside the identifier set, or the skeleton of an ASCII host.
std::optional<warning::LookAlike> look_alike(std::string_view host) {
  bool suspicious = false;
  std::size_t p = 0;
  // Scripts are compared label by label, so a Cyrillic label under a Latin top-level domain is not
  // mixed. The bound is `<=` with `p` stepping past the dot: for "a.b" the labels start at 0 and
  // 2, and `p` = 4 ends the loop.
  while (p <= host.size()) {
    std::size_t q = host.find('.', p);
    if (q == std::string_view::npos) q = host.size();
    if (!is_single_script(host.substr(p, q - p))) suspicious = true;
    p = q + 1;
  }
  for_each_code_point(host, [&](char32_t cp) {
    // The hyphen and the dot belong to host syntax and are exempt. A malformed byte arrives here
    // as U+FFFD.
    if (cp != '-' && cp != '.' && !identifier_allowed(cp)) suspicious = true;
    return !suspicious;
  });
  warning::LookAlike w;
  const std::string skeleton = confusable_skeleton(host);
  // check_link passes only hosts with a non-ASCII character, so an ASCII skeleton means that each
  // such character folds into ASCII look-alikes. `resembles` is filled in for this reason alone;
  // the other two give a warning without it.
  if (!skeleton.empty() && is_ascii(skeleton) && skeleton != host) {
    w.resembles = skeleton;
    suspicious = true;
  }
  if (!suspicious) return std::nullopt;
  return w;
}

// Holds at most one open link. An "a" start tag, an "a" end tag or the end of the file closes it,
// so take() is complete only after the tokenizer has run to the end.
class LinkSink final : public html::TokenSink {
 public:
  void on_token(html::Token& t) override {
    switch (t.kind) {
      case html::TokenKind::StartTag:
      case html::TokenKind::EndTag:
        if (t.name != "a") return;
        // Start tags close too, as anchors do not nest: `<a href=x>one<a href=y>two</a>` gives x
        // with "one" and y with "two". An "a" without href opens nothing, and its text is ignored.
        close();
        if (t.kind == html::TokenKind::StartTag) {
          if (const std::string* href = t.attribute("href")) {
            pending_ = Link{std::string(trim(*href)), {}};
          }
        }
        return;
      case html::TokenKind::Characters:
        // The limit is tested before the append, so the last run of characters is taken whole and
        // the text may end up longer than kLinkTextCollect.
        if (pending_ && pending_->text.size() < kLinkTextCollect) pending_->text.append(t.data);
        return;
      case html::TokenKind::EndOfFile:
        close();
        return;
      default:
        return;
    }
  }
  std::vector<Link> take() { return std::move(links_); }

 private:
  void close() {
    if (!pending_) return;
    // Links past kMaxLinks are dropped, but the pending one is still reset.
    if (links_.size() < kMaxLinks) links_.push_back(std::move(*pending_));
    pending_.reset();
  }
  std::optional<Link> pending_;
  std::vector<Link> links_;
};

}  // namespace

// Indexed by the variant's alternative, so the names must stay in the order of LinkWarning's
// alternatives, and a new alternative needs a name here.
std::string_view link_warning_name(const LinkWarning& w) noexcept {
  static constexpr std::string_view names[] = {"text_names_other_site", "look_alike",
                                               "unusual_scheme", "unparseable"};
  return names[w.index()];
}

std::string link_host_key(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string key = unicode_lower(host);
  if (key.size() >= 4 && key.starts_with("www.")) key.erase(0, 4);
  return key;
}

// An href that does not parse ends the check at once, while an unusual scheme only adds its
// warning and goes on. A URL without a host returns before any host or text comparison, leaving
// `host` unset.
LinkReport check_link(const Link& link) {
  LinkReport r;
  r.href = link.href;
  r.text = std::string(trim(link.text));
  auto url = proto::Url::parse(link.href);
  if (!url) {
    r.warnings.emplace_back(warning::Unparseable{});
    return r;
  }
  const std::string_view scheme = url->scheme();
  if (scheme != "https" && scheme != "http" && scheme != "mailto") {
    r.warnings.emplace_back(warning::UnusualScheme{});
  }
  if (url->host_kind() == proto::UrlHostKind::None) return r;
  const std::string ascii_host(url->hostname());
  // A host that does not convert is shown as it serialised, without the look-alike check.
  std::optional<std::string> unicode;
  if (url->host_kind() == proto::UrlHostKind::Domain)
    unicode = proto::domain_to_unicode(ascii_host);
  r.host = unicode.value_or(ascii_host);
  if (unicode && !is_ascii(*unicode)) {
    if (auto w = look_alike(*unicode)) r.warnings.emplace_back(std::move(*w));
  }

  const std::string_view t = r.text;
  // Only text that could itself be an address is compared: one word with a dot in it. "Click here"
  // stops at this line.
  if (has_white_space(t) || t.find('.') == std::string_view::npos) return r;
  std::string candidate;
  // Text such as "example.com" needs a scheme to parse; text that brings its own is parsed as it
  // stands.
  if (t.find("://") == std::string_view::npos) candidate = "https://";
  candidate.append(t);
  auto shown = proto::Url::parse(candidate);
  if (!shown || shown->host_kind() == proto::UrlHostKind::None) return r;
  std::string shown_host(shown->hostname());
  if (shown->host_kind() == proto::UrlHostKind::Domain) {
    if (auto u = proto::domain_to_unicode(shown_host)) shown_host = std::move(*u);
  }
  if (!letter_tld(shown_host)) return r;
  std::string a = link_host_key(shown_host);
  if (a != link_host_key(ascii_host) && a != link_host_key(*r.host)) {
    r.warnings.emplace_back(warning::TextNamesOtherSite{std::move(a)});
  }
  return r;
}

std::vector<LinkReport> scan_links(std::string_view html) {
  // Drops a UTF-8 byte order mark, which would otherwise reach the tokenizer as text.
  if (html.starts_with("\xEF\xBB\xBF")) html.remove_prefix(3);
  html::Tokenizer tokenizer(html);
  tokenizer.set_standalone(true);
  LinkSink sink;
  tokenizer.run(sink);
  std::vector<LinkReport> out;
  for (const auto& link : sink.take()) out.push_back(check_link(link));
  return out;
}

// The reports describe the markup left after both passes, not the body as received. Either pass
// can fail, and its error is returned in place of any reports.
std::expected<std::vector<LinkReport>, html::HtmlError> scan_message_links(std::string_view body) {
  auto first = html::sanitize_html(body);
  if (!first) return std::unexpected(first.error());
  auto second = html::sanitize_html(*first);
  if (!second) return std::unexpected(second.error());
  return scan_links(*second);
}

// Accepts http and https with a non-empty host, and mailto without that condition; any other
// scheme gives nullopt.
std::optional<std::string> safe_link_url(std::string_view href) {
  auto url = proto::Url::parse(trim(href));
  if (!url) return std::nullopt;
  const std::string_view scheme = url->scheme();
  if (scheme == "http" || scheme == "https") {
    if (url->host_kind() == proto::UrlHostKind::None || url->hostname().empty()) {
      return std::nullopt;
    }
  } else if (scheme != "mailto") {
    return std::nullopt;
  }
  const std::string& out = url->href();
  // The tests run on the serialised URL because that is the string returned, not the input.
  bool refused = has_white_space(out);
  for_each_code_point(out, [&](char32_t cp) {
    // Refuses control characters and the double quote, which would end a quoted attribute value.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == '"') refused = true;
    return !refused;
  });
  if (refused) return std::nullopt;
  return out;
}

}  // namespace vantrel::scan::links
