#include "vantrel/shell/context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace vantrel::shell {

AssetProvider::AssetProvider(EmbeddedAssets table) : table_(std::move(table)) {}

const EmbeddedAsset* AssetProvider::find(std::string_view path) const noexcept {
  const auto it =
      std::lower_bound(table_.assets.begin(), table_.assets.end(), path,
                       [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table_.assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetProvider::get(std::string_view path) const {
  const EmbeddedAsset* asset = find(path);
  if (!asset) return std::nullopt;
  std::vector<std::uint8_t> out(asset->size);
  std::size_t decoded = out.size();
  const BrotliDecoderResult r =
      BrotliDecoderDecompress(asset->stored.size(), asset->stored.data(), &decoded, out.data());
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset->size) return std::nullopt;
  return out;
}

std::vector<PolicyHash> AssetProvider::page_hashes(std::string_view path) const {
  std::vector<PolicyHash> out = table_.every_page;
  const auto it =
      std::lower_bound(table_.by_page.begin(), table_.by_page.end(), path,
                       [](const auto& entry, std::string_view p) { return entry.first < p; });
  if (it != table_.by_page.end() && it->first == path) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

}  // namespace vantrel::shell
