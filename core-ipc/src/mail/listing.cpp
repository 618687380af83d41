#include "vantrel/ipc/mail/listing.hpp"

#include <algorithm>
#include <limits>

#include "mail/counts.hpp"
#include "vantrel/ipc/json/args.hpp"
#include "vantrel/ipc/mail/place.hpp"
#include "vantrel/proto/mail/folder_names.hpp"

namespace vantrel::ipc {

namespace {

// The views whose page offset is limited to the total even with the default options.
bool offset_limited_view(std::string_view folder) {
  const auto place = parse_place_key(folder);
  return place && place->kind == PlaceKind::View;
}

void append_hex_byte(std::string& out, std::uint8_t b) {
  constexpr std::string_view kHex = "0123456789abcdef";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0f]);
}

}  // namespace

void sort_listing(std::vector<ListingItemView>& items, ListSort sort) {
  std::sort(items.begin(), items.end(), [sort](const ListingItemView& a, const ListingItemView& b) {
    if (a.pinned != b.pinned) return a.pinned;
    if (sort == ListSort::UnreadFirst && (a.unread > 0) != (b.unread > 0)) return a.unread > 0;
    if (a.latest != b.latest)
      return sort == ListSort::Oldest ? a.latest < b.latest : a.latest > b.latest;
    return a.id < b.id;
  });
}

std::string listing_cursor(const ListingItemView& item) {
  std::string out;
  out.reserve(50);
  append_hex_byte(out, item.pinned ? 1 : 0);
  for (int shift = 56; shift >= 0; shift -= 8) {
    append_hex_byte(out, static_cast<std::uint8_t>(item.latest >> shift));
  }
  out.append(item.id);
  return out;
}

FolderListing listing_page(std::string folder, std::vector<ListingItemView> items,
                           std::uint32_t offset, std::uint32_t limit, const ListOptions& options) {
  sort_listing(items, options.sort);
  FolderListing page;
  page.total = saturate_u32(items.size());
  const bool echo = options == ListOptions{} && !offset_limited_view(folder);
  page.offset = echo ? offset : std::min(offset, page.total);
  page.folder = std::move(folder);
  const std::size_t take = std::min(limit, kListingPageMax);
  if (offset < items.size()) {
    const auto first = items.begin() + offset;
    const auto last =
        first + static_cast<std::ptrdiff_t>(std::min<std::size_t>(take, items.size() - offset));
    page.items.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  }
  const std::uint64_t after = std::uint64_t{offset} + page.items.size();
  if (!page.items.empty() && after < page.total)
    page.next_cursor = listing_cursor(page.items.back());
  return page;
}

SearchResults search_results(std::vector<SearchHitView> hits) {
  SearchResults r;
  r.truncated = hits.size() > kSearchHitsMax;
  if (r.truncated) hits.resize(kSearchHitsMax);
  r.hits = std::move(hits);
  return r;
}

std::expected<void, proto::ErrorKind> check_search_request(const proto::SearchRequest& r) {
  const auto bad = std::unexpected(proto::ErrorKind::InvalidSettings);
  if (r.query.size() > kSearchQueryMax) return bad;
  if (r.from && (r.from->empty() || r.from->size() > kSearchFromMax)) return bad;
  if (r.date_from && r.date_to && *r.date_from >= *r.date_to) return bad;
  if (r.folder && !proto::is_folder_name(*r.folder)) return bad;
  return {};
}

std::expected<ImportMeta, proto::ErrorKind> read_import_meta(
    std::optional<std::string_view> header) {
  if (!header || header->size() > kImportHeaderMax) {
    return std::unexpected(proto::ErrorKind::InvalidImport);
  }
  auto meta = read_header<ImportMeta>(*header);
  if (!meta) return std::unexpected(proto::ErrorKind::InvalidImport);
  return *meta;
}

ReadResult Json<ImportTarget>::read(JsonRef v, ImportTarget& out, const ReadCtx& c) {
  if (v.type() == JsonType::Object) {
    bool seen[2] = {false, false};
    JsonRef k = v.first_child();
    for (std::uint32_t i = 0; i < v.size(); ++i) {
      const int e = key_index(k.as_string());
      if (e < 0) return std::unexpected(unknown_field(k.as_string(), all_keys()));
      if (seen[e]) return std::unexpected(duplicate_field(k.as_string()));
      seen[e] = true;
      k = k.next().next();
    }
  }
  return Record<ImportTarget>::read(v, out, c);
}

}  // namespace vantrel::ipc
