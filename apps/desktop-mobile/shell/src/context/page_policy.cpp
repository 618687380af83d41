/*
 * Serves interface assets and, for HTML pages, the content security policy that goes with each
 * page. serve_asset resolves the path, picks a content type, and replaces nonce placeholders in
 * the page with random numbers. It then adds those nonces and the page's hashes to the matching
 * directives, so the page text and the returned policy carry the same values. The policy is split
 * into a list of directives, edited there and joined back into text. Randomness comes from a
 * source passed in by the caller; system_random supplies one backed by crypto::random_fill.
 */
#include "vantrel/shell/context/page_policy.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::shell {
namespace {

constexpr std::string_view kPolicyText =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' blob: data:; connect-src ipc: ipc://localhost; frame-src 'self' blob:; "
    "object-src 'none'; base-uri 'none'";

constexpr std::string_view kLogTarget = "vantrel::shell::context";

using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

bool space_char(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim_spaces(std::string_view s) noexcept {
  while (!s.empty() && space_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && space_char(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps directives in their written order and drops empty pieces. For example, "a 'self';; b"
// gives two entries: `a` with one source and `b` with none.
Directives split_policy(std::string_view text) {
  Directives out;
  while (!text.empty()) {
    const std::size_t semi = text.find(';');
    const std::string_view piece = trim_spaces(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    if (piece.empty()) continue;
    std::vector<std::string> parts;
    std::string_view rest = piece;
    while (!rest.empty()) {
      const std::size_t sp = rest.find(' ');
      const std::string_view part = rest.substr(0, sp);
      if (!part.empty()) parts.emplace_back(part);
      rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    }
    if (parts.empty()) continue;
    std::string name = std::move(parts.front());
    parts.erase(parts.begin());
    out.emplace_back(std::move(name), std::move(parts));
  }
  return out;
}

std::string join_policy(const Directives& d) {
  std::string out;
  for (const auto& [name, sources] : d) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out.push_back(' ');
      out += s;
    }
  }
  return out;
}

// The length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view in, std::size_t i) noexcept {
  return proto::utf8_char_at(in.substr(i)).len;
}

// Puts U+FFFD in place of every byte that starts no well-formed UTF-8 sequence; a page that is
// well-formed (the usual case) is left as it is.
void repair_utf8(std::string& page) {
  std::size_t i = 0;
  while (i < page.size()) {
    // ASCII eight bytes at a time.
    std::uint64_t word;
    // The copy into `word` avoids an unaligned read. The mask picks the top bit of each byte, so a
    // zero result means that all eight are ASCII.
    if (i + 8 <= page.size() &&
        (std::memcpy(&word, page.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    const std::size_t n = utf8_sequence(page, i);
    if (n == 0) break;
    i += n;
  }
  if (i == page.size()) return;
  // Everything before the first bad byte is already known to be well-formed and is copied as it
  // stands.
  std::string out(page, 0, i);
  // A view into `page`, so `page` may be replaced only after the loop.
  const std::string_view in = page;
  while (i < in.size()) {
    const std::size_t n = utf8_sequence(in, i);
    if (n) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out.append("\xef\xbf\xbd");
      // Moves on by a single byte, so a three-byte sequence cut short after E2 82 becomes two
      // replacement characters.
      ++i;
    }
  }
  page = std::move(out);
}

// Replaces each placeholder, left to right, by a fresh nonce; answers the nonces in order, or
// none (the page unchanged) when the source fails.
std::optional<std::vector<std::string>> fill_nonces(std::string& page, std::string_view holder,
                                                    crypto::RandomSource& random) {
  std::vector<std::string> nonces;
  std::string out;
  std::size_t from = 0;
  // `from` counts in the original page and moves past each placeholder, so inserted nonces are not
  // searched again.
  for (std::size_t at = page.find(holder); at != std::string::npos; at = page.find(holder, from)) {
    std::array<std::uint8_t, 8> raw{};
    if (!random.fill(raw)) {
      VANTREL_EVENT(rt::log::Level::Warn, kLogTarget, "page_nonce_unavailable");
      // Only `out` has been written so far, which is what leaves the page unchanged here.
      return std::nullopt;
    }
    std::uint64_t n = 0;
    // Reads the bytes as a big-endian number, which is then written in decimal: six zero bytes
    // followed by 01 02 give "258".
    for (auto b : raw) n = (n << 8) | b;
    nonces.push_back(std::to_string(n));
    out.append(page, from, at - from);
    out += nonces.back();
    from = at + holder.size();
  }
  if (nonces.empty()) return nonces;
  out.append(page, from, std::string::npos);
  page = std::move(out);
  return nonces;
}

// Adds nonces and hashes to one directive, and leaves the policy alone when there are none of
// either.
void extend_directive(Directives& d, std::string_view name, const std::vector<std::string>& nonces,
                      const std::vector<std::string_view>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  // Takes the first entry of that name, which is also the one browsers obey when a directive is
  // repeated.
  auto it = std::find_if(d.begin(), d.end(), [&](const auto& e) { return e.first == name; });
  if (it == d.end()) {
    d.emplace_back(std::string(name), std::vector<std::string>{});
    it = std::prev(d.end());
  }
  auto& sources = it->second;
  // A directive created above would replace the default-src fallback for its kind, so 'self' is
  // put in to keep the interface's own files loadable.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.emplace_back("'self'");
  }
  for (const auto& n : nonces) sources.push_back(std::string("'nonce-") + n + "'");
  for (const auto h : hashes) sources.emplace_back(h);
}

class SystemRandom final : public crypto::RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) noexcept override {
    return crypto::random_fill(out).has_value();
  }
};

}  // namespace

std::string_view interface_content_policy() noexcept { return kPolicyText; }

SecuritySettings security_settings() {
  SecuritySettings s;
  s.content_policy = std::string(kPolicyText);
  return s;
}

// The setting is either a flag or a list: true blocks changes to every directive, false blocks
// none, and a list blocks just the directives it names. This matters for style-src, because
// browsers ignore 'unsafe-inline' once the same directive holds a nonce or a hash.
bool policy_may_extend(const PolicyRewriteDisabled& rewrite, std::string_view directive) {
  if (const bool* flag = std::get_if<bool>(&rewrite)) return !*flag;
  const auto& names = std::get<std::vector<std::string>>(rewrite);
  return std::find(names.begin(), names.end(), directive) == names.end();
}

// Freezing Object.prototype keeps scripts that run later from adding or replacing properties that
// ordinary objects inherit.
std::string_view init_script_prefix() noexcept { return "Object.freeze(Object.prototype);"; }

// Tries the exact path, then the path with ".html", then its index.html, and at last the root
// page. For "docs/" that means "/docs/", "/docs.html", "/docs/index.html" and "/index.html".
// Because of the last step, an unknown path gets the root page whenever there is one, even if it
// asked for an image or a script.
std::optional<std::string> resolve_asset(const AssetProvider& assets, std::string_view path) {
  std::string base(path);
  if (base.empty() || base.front() != '/') base.insert(base.begin(), '/');
  const auto has = [&](const std::string& p) { return assets.contains(p); };
  if (has(base)) return base;
  std::string stem = base;
  if (stem.size() > 1 && stem.back() == '/') stem.pop_back();
  if (stem != "/" && has(stem + ".html")) return stem + ".html";
  const std::string index = (stem == "/" ? std::string() : stem) + "/index.html";
  if (has(index)) return index;
  if (has("/index.html")) return std::string("/index.html");
  return std::nullopt;
}

// Matches the end of the path with case taken into account; ".PNG" therefore gets the fallback
// type.
std::string_view content_type_of(std::string_view path) noexcept {
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& r : kTypes) {
    if (path.ends_with(r.ext)) return r.type;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetProvider& assets,
                                       const SecuritySettings& security, std::string_view path,
                                       crypto::RandomSource& random) {
  auto resolved = resolve_asset(assets, path);
  if (!resolved) return std::nullopt;
  auto bytes = assets.get(*resolved);
  if (!bytes) return std::nullopt;
  ServedAsset out;
  // Must come before the next line, which moves the resolved path away.
  out.content_type = std::string(content_type_of(*resolved));
  out.path = std::move(*resolved);
  // Other assets, and pages without a policy, go out byte for byte, with any placeholders still in
  // them.
  if (!out.path.ends_with(".html") || !security.content_policy) {
    out.bytes = std::move(*bytes);
    return out;
  }
  std::string page(bytes->begin(), bytes->end());
  repair_utf8(page);
  Directives directives = split_policy(*security.content_policy);
  std::vector<std::string_view> script_hashes, style_hashes;
  // Held in a local to the end of the function, since the two hash lists store only views of the
  // texts.
  const auto hashes = assets.page_hashes(out.path);
  for (const auto& h : hashes) {
    (h.kind == HashKind::Script ? script_hashes : style_hashes).push_back(h.text);
  }
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"script-src", kScriptNoncePlaceholder}, {"style-src", kStyleNoncePlaceholder}};
  for (const auto& [name, holder] : kinds) {
    // Skipping a kind leaves its placeholders in the page and its hashes out of the policy.
    if (!policy_may_extend(security.policy_rewrite_disabled, name)) continue;
    const auto nonces = fill_nonces(page, holder, random);
    // If no nonces could be made, the page keeps its placeholders, but the hashes are still added.
    extend_directive(directives, name, nonces.value_or(std::vector<std::string>{}),
                     name == "script-src" ? script_hashes : style_hashes);
  }
  out.policy = join_policy(directives);
  out.bytes.assign(page.begin(), page.end());
  return out;
}

crypto::RandomSource& system_random() noexcept {
  static SystemRandom source;
  return source;
}

}  // namespace vantrel::shell
