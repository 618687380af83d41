#pragma once
// The interface's files, embedded into the program at build time: each file of ui/dist stored
// brotli-compressed under "/" + its path, with the content-security hashes of the pages' inline
// scripts (one list for every page, one list per page). The build tool vantrel-embed-assets
// writes the table as a generated source whose `embedded_interface()` answers it; tests build
// tables in memory from fixture folders.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::shell {

enum class HashKind : std::uint8_t { Script, Style };

// One hash source of the content-security policy: "'sha256-" + standard base64 + "'".
struct PolicyHash {
  HashKind kind = HashKind::Script;
  std::string_view text;

  friend bool operator==(const PolicyHash& a, const PolicyHash& b) noexcept {
    return a.kind == b.kind && a.text == b.text;
  }
};

struct EmbeddedAsset {
  std::string_view path;                 // "/index.html"
  std::span<const std::uint8_t> stored;  // brotli-compressed bytes
  std::size_t size = 0;                  // the bytes once decompressed
};

// The table. Its views point into static data of the generated source, or into `storage` for a
// table built at run time (which then owns them).
struct EmbeddedAssets {
  std::vector<EmbeddedAsset> assets;  // sorted by path, byte by byte
  std::vector<PolicyHash> every_page;
  std::vector<std::pair<std::string_view, std::vector<PolicyHash>>> by_page;  // sorted by path

  struct Storage {
    std::deque<std::string> texts;
    std::deque<std::vector<std::uint8_t>> blobs;
  };
  std::shared_ptr<Storage> storage;
};

// The interface of this build (the generated source).
EmbeddedAssets embedded_interface();

// The four operations through which the context reaches the table.
class AssetProvider {
 public:
  explicit AssetProvider(EmbeddedAssets table);

  // Called by the window host before the first page is served: nothing to prepare.
  void setup() const noexcept {}
  // The file's bytes, decompressed; none when `path` is not in the table (never an empty file
  // for a missing path). A stored entry that does not decompress to its size also answers none.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  bool contains(std::string_view path) const noexcept { return find(path) != nullptr; }
  // Every asset as (path, stored bytes), in path order.
  const std::vector<EmbeddedAsset>& iterate() const noexcept { return table_.assets; }
  // The hashes for every page, then those recorded for `path`.
  std::vector<PolicyHash> page_hashes(std::string_view path) const;

 private:
  const EmbeddedAsset* find(std::string_view path) const noexcept;
  EmbeddedAssets table_;
};

}  // namespace vantrel::shell
