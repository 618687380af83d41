#include "asset_embed.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::shell::embed {
namespace {

constexpr std::size_t kPolicyHashLength = 53;

char lower_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The position of `needle` (lower case) in `hay` from `from`, compared without case.
std::size_t find_no_case(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < needle.size() && same; ++j) {
      same = lower_ascii(hay[i + j]) == needle[j];
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

bool html_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Whether the attribute text of a start tag names a "src" attribute.
bool has_src_attribute(std::string_view attrs) {
  for (std::size_t at = find_no_case(attrs, "src", 0); at != std::string_view::npos;
       at = find_no_case(attrs, "src", at + 1)) {
    const bool starts = at == 0 || html_space(attrs[at - 1]);
    const std::size_t after = at + 3;
    const bool ends = after == attrs.size() || attrs[after] == '=' || html_space(attrs[after]) ||
                      attrs[after] == '/';
    if (starts && ends) return true;
  }
  return false;
}

std::string escaped_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(char(c));
    } else {
      // Octal escapes of three digits never run into the next character.
      out.push_back('\\');
      out.push_back(char('0' + ((c >> 6) & 7)));
      out.push_back(char('0' + ((c >> 3) & 7)));
      out.push_back(char('0' + (c & 7)));
    }
  }
  out.push_back('"');
  return out;
}

std::string kind_name(HashKind k) {
  return k == HashKind::Script ? "HashKind::Script" : "HashKind::Style";
}

}  // namespace

std::string policy_hash_text(std::string_view text) {
  const auto digest = crypto::sha256(
      proto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return std::string("'sha256-") +
         proto::base64_encode(proto::ByteView(digest.data(), digest.size())) + "'";
}

std::expected<std::optional<std::string_view>, std::string> inline_script_of(
    std::string_view page) {
  std::optional<std::string_view> found;
  std::size_t at = 0;
  while ((at = find_no_case(page, "<script", at)) != std::string_view::npos) {
    const std::size_t name_end = at + 7;
    if (name_end < page.size() && !html_space(page[name_end]) && page[name_end] != '>') {
      at = name_end;  // "<scripts", not a script element
      continue;
    }
    const std::size_t tag_end = page.find('>', name_end);
    if (tag_end == std::string_view::npos) return std::unexpected("unterminated <script> tag");
    const std::size_t close = find_no_case(page, "</script", tag_end + 1);
    if (close == std::string_view::npos) return std::unexpected("unterminated <script> element");
    if (!has_src_attribute(page.substr(name_end, tag_end - name_end))) {
      if (found) return std::unexpected("a second inline <script>");
      found = page.substr(tag_end + 1, close - tag_end - 1);
    }
    at = close + 8;
  }
  return found;
}

std::expected<EmbeddedAssets, std::string> build_asset_table(const std::filesystem::path& dist) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dist, ec)) {
    return std::unexpected(std::string("not a folder: ") + dist.string());
  }
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  for (auto it = std::filesystem::recursive_directory_iterator(dist, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    files.emplace_back(std::string("/") + it->path().lexically_relative(dist).generic_string(),
                       it->path());
  }
  if (ec) return std::unexpected(std::string("cannot list ") + dist.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());

  EmbeddedAssets table;
  table.storage = std::make_shared<EmbeddedAssets::Storage>();
  auto& store = *table.storage;
  for (const auto& [key, file] : files) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof())
      return std::unexpected(std::string("cannot read ") + file.string());
    std::vector<std::uint8_t> stored(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t stored_size = stored.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               &stored_size, stored.data())) {
      return std::unexpected(std::string("cannot compress ") + file.string());
    }
    stored.resize(stored_size);
    const std::string_view path = store.texts.emplace_back(key);
    const auto& blob = store.blobs.emplace_back(std::move(stored));
    table.assets.push_back(EmbeddedAsset{path, blob, bytes.size()});

    if (key.ends_with(".html")) {
      const auto script = inline_script_of(bytes);
      if (!script) return std::unexpected(key + ": " + script.error());
      if (*script) {
        const std::string hash = policy_hash_text(**script);
        if (hash.size() != kPolicyHashLength) {
          return std::unexpected(key + ": a hash of " + std::to_string(hash.size()) +
                                 " characters");
        }
        table.every_page.push_back(PolicyHash{HashKind::Script, store.texts.emplace_back(hash)});
      }
      table.by_page.emplace_back(path, std::vector<PolicyHash>{});
    }
  }
  return table;
}

std::string write_asset_source(const EmbeddedAssets& table) {
  std::string out =
      "// Generated by vantrel-embed-assets from the interface's folder: do not edit.\n"
      "#include \"vantrel/shell/context/assets.hpp\"\n\n"
      "namespace vantrel::shell {\nnamespace {\n\n";
  for (std::size_t i = 0; i < table.assets.size(); ++i) {
    const auto& a = table.assets[i];
    out += std::string("// ") + std::string(a.path) + "\n";
    out += std::string("alignas(16) const std::uint8_t kAsset") + std::to_string(i) + "[] = {";
    for (std::size_t j = 0; j < a.stored.size(); ++j) {
      if (j % 20 == 0) out += "\n   ";
      out += std::string(" ") + std::to_string(a.stored[j]) + ",";
    }
    if (a.stored.empty()) out += " 0";
    out += "\n};\n";
  }
  out += "\n}  // namespace\n\nEmbeddedAssets embedded_interface() {\n  EmbeddedAssets t;\n";
  for (std::size_t i = 0; i < table.assets.size(); ++i) {
    const auto& a = table.assets[i];
    out += std::string("  t.assets.push_back({") + escaped_text(a.path) + ", {kAsset" +
           std::to_string(i) + std::string(", ") + std::to_string(a.stored.size()) + "}, " +
           std::to_string(a.size) + "});\n";
  }
  for (const auto& h : table.every_page) {
    out += std::string("  t.every_page.push_back({") + kind_name(h.kind) + ", " +
           escaped_text(h.text) + "});\n";
  }
  for (const auto& [page, hashes] : table.by_page) {
    out += std::string("  t.by_page.push_back({") + escaped_text(page) + ", {";
    for (std::size_t k = 0; k < hashes.size(); ++k) {
      out += std::string(k ? ", {" : "{") + kind_name(hashes[k].kind) + ", " +
             escaped_text(hashes[k].text) + "}";
    }
    out += "}});\n";
  }
  out += "  return t;\n}\n\n}  // namespace vantrel::shell\n";
  return out;
}

}  // namespace vantrel::shell::embed
