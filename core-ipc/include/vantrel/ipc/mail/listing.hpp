#pragma once
// The mailbox lists as the interface reads and writes them: the folder pane, one page of a
// listing and the options that ask for it, searches and saved searches, where a message stands,
// and the records of importing and exporting mail; with the rules that shape a page, check a
// search and read the import header.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::ipc {

// ---- the folder pane

enum class FolderItemKind : std::uint8_t { System, Folder, Label, View };

struct FolderItemView {
  std::string id;
  FolderItemKind kind = FolderItemKind::Folder;
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::uint32_t unread = 0;
  std::uint32_t total = 0;
  std::optional<std::string> parent;
  std::uint32_t depth = 0;
  std::optional<std::uint32_t> unread_tree;
  std::optional<std::string> path;
  std::optional<std::string> auto_tag;
  friend bool operator==(const FolderItemView&, const FolderItemView&) = default;
};

struct FoldersView {
  std::vector<FolderItemView> folders;
  std::vector<FolderItemView> labels;
  std::vector<FolderItemView> views;
  friend bool operator==(const FoldersView&, const FoldersView&) = default;
};

// ---- one page of a listing

struct DeliveryCountsView {
  std::uint32_t pending = 0;
  std::uint32_t delivered = 0;
  std::uint32_t read = 0;
  std::uint32_t failed = 0;
  friend bool operator==(const DeliveryCountsView&, const DeliveryCountsView&) = default;
};

struct ListingItemView {
  std::string id;  // 32 lower-case hex characters
  std::string subject;
  std::vector<std::string> participants;
  std::vector<std::string> participant_ids;
  std::string preview;
  std::uint64_t latest = 0;
  std::uint32_t message_count = 0;
  std::uint32_t unread = 0;
  bool starred = false;
  bool pinned = false;
  bool has_attachments = false;
  bool verified = false;
  std::optional<DeliveryCountsView> delivery;
  std::vector<std::string> labels;
  bool automated = false;
  friend bool operator==(const ListingItemView&, const ListingItemView&) = default;
};

struct FolderListing {
  std::string folder;
  std::uint32_t total = 0;
  std::uint32_t offset = 0;
  std::optional<std::string> next_cursor;
  std::vector<ListingItemView> items;
  friend bool operator==(const FolderListing&, const FolderListing&) = default;
};

enum class ListSort : std::uint8_t { Newest, Oldest, UnreadFirst };

struct ListOptions {
  ListSort sort = ListSort::Newest;
  bool threaded = true;
  friend bool operator==(const ListOptions&, const ListOptions&) = default;
};

inline constexpr std::uint32_t kListingPageMax = 200;

// Pinned items first; then by the sort ("unread_first": items with unread mail first, then
// newest); ties by id ascending. Ids are 32 lower-case hex characters of equal length, so their
// text order is the order of their bytes.
void sort_listing(std::vector<ListingItemView>& items, ListSort sort);

// The 25 bytes after an item as 50 lower-case hex characters: 1 when pinned else 0, `latest`
// big-endian, the 16-byte id.
std::string listing_cursor(const ListingItemView& item);

// One page of a whole listing: sorts `items`, keeps at most min(limit, 200) from `offset`. The
// offset is echoed for a folder listed with the default options and limited to `total` for the
// views "unread", "starred", "snoozed", "scheduled" and for any other options.
FolderListing listing_page(std::string folder, std::vector<ListingItemView> items,
                           std::uint32_t offset, std::uint32_t limit, const ListOptions& options);

// ---- searches

struct SearchHitView {
  std::string message_id;
  std::string conversation_id;
  std::string folder;
  std::string subject;
  std::string from;
  std::string preview;
  std::uint64_t date = 0;
  bool unread = false;
  bool has_attachments = false;
  friend bool operator==(const SearchHitView&, const SearchHitView&) = default;
};

struct SearchResults {
  std::vector<SearchHitView> hits;
  bool truncated = false;
  friend bool operator==(const SearchResults&, const SearchResults&) = default;
};

inline constexpr std::size_t kSearchHitsMax = 200;
// The index is asked for one match more than is listed, to know whether more matched.
inline constexpr std::size_t kSearchAskMax = kSearchHitsMax + 1;
inline constexpr std::size_t kSearchQueryMax = 512;
inline constexpr std::size_t kSearchFromMax = 256;

// At most 200 hits; `truncated` when the index gave more.
SearchResults search_results(std::vector<SearchHitView> hits);

// invalid_settings for a query over 512 bytes, a sender that is empty or over 256 bytes, both
// dates given with `dateFrom` not before `dateTo`, or a folder that is not a folder key. (The
// label is a number: nothing to check.)
std::expected<void, proto::ErrorKind> check_search_request(const proto::SearchRequest& r);

// The ids of the pinned saved searches, written as a bare array.
struct PinnedSearches {
  std::vector<std::uint32_t> ids;
  friend bool operator==(const PinnedSearches&, const PinnedSearches&) = default;
};

struct MailLocation {
  std::string conversation_id;
  std::string folder;
  friend bool operator==(const MailLocation&, const MailLocation&) = default;
};

// ---- import and export

enum class ImportFormat : std::uint8_t { Eml, Mbox };

struct ImportMeta {
  ImportFormat kind = ImportFormat::Eml;
  friend bool operator==(const ImportMeta&, const ImportMeta&) = default;
};

inline constexpr std::size_t kImportHeaderMax = 256;
inline constexpr std::size_t kImportBodyMax = std::size_t{256} << 20;
inline constexpr std::size_t kImportFilesMax = 500;

// The "x-mail-import" header: missing, over 256 bytes, or not an `ImportMeta` for any reason
// (unknown or repeated key, trailing text, a character that is not visible ASCII or a tab) is
// invalid_import.
std::expected<ImportMeta, proto::ErrorKind> read_import_meta(
    std::optional<std::string_view> header);

struct MailImportResult {
  std::uint32_t imported = 0;
  std::uint32_t duplicates = 0;
  std::uint32_t skipped = 0;
  friend bool operator==(const MailImportResult&, const MailImportResult&) = default;
};

struct ImportResult {
  std::uint32_t files = 0;
  std::uint32_t imported = 0;
  std::uint32_t duplicates = 0;
  std::uint32_t skipped = 0;
  std::uint32_t folders = 0;
  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

// Where `mail_import_files` puts the picked files. A key given twice is refused, in a payload too.
struct ImportTarget {
  std::optional<std::string> folder;
  bool mbox_folders = false;
  friend bool operator==(const ImportTarget&, const ImportTarget&) = default;
};

struct ExportFolder {
  std::string folder;
  std::string name;
  friend bool operator==(const ExportFolder&, const ExportFolder&) = default;
};

struct ExportAllResult {
  std::uint32_t folders = 0;
  std::uint32_t messages = 0;
  std::uint32_t missing = 0;
  friend bool operator==(const ExportAllResult&, const ExportAllResult&) = default;
};

// ---- descriptions

template <>
struct Json<FolderItemKind> : Enum<FolderItemKind> {
  static constexpr std::string_view name = "FolderItemKind";
  static constexpr std::array<std::string_view, 4> table = {"system", "folder", "label", "view"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<FolderItemView> : Record<FolderItemView> {
  using R = FolderItemView;
  static constexpr std::string_view name = "FolderItemView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id),
        member("kind", &R::kind),
        member("name", &R::name),
        member("color", &R::color),
        member("unread", &R::unread),
        member("total", &R::total),
        member("parent", &R::parent).omit_absent(),
        member("depth", &R::depth).omit_zero().defaulted(),
        member("unreadTree", &R::unread_tree).omit_absent(),
        member("path", &R::path).omit_absent(),
        member("autoTag", &R::auto_tag).omit_absent(),
    };
    return m;
  }
};

template <>
struct Json<FoldersView> : Record<FoldersView> {
  static constexpr std::string_view name = "FoldersView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("folders", &FoldersView::folders),
        member("labels", &FoldersView::labels),
        member("views", &FoldersView::views),
    };
    return m;
  }
};

template <>
struct Json<DeliveryCountsView> : Record<DeliveryCountsView> {
  using R = DeliveryCountsView;
  static constexpr std::string_view name = "DeliveryCountsView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("pending", &R::pending),
        member("delivered", &R::delivered),
        member("read", &R::read),
        member("failed", &R::failed),
    };
    return m;
  }
};

template <>
struct Json<ListingItemView> : Record<ListingItemView> {
  using R = ListingItemView;
  static constexpr std::string_view name = "ListingItemView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id),
        member("subject", &R::subject),
        member("participants", &R::participants),
        member("participantIds", &R::participant_ids),
        member("preview", &R::preview),
        member("latest", &R::latest),
        member("messageCount", &R::message_count),
        member("unread", &R::unread),
        member("starred", &R::starred),
        member("pinned", &R::pinned),
        member("hasAttachments", &R::has_attachments),
        member("verified", &R::verified),
        member("delivery", &R::delivery),
        member("labels", &R::labels),
        member("automated", &R::automated),
    };
    return m;
  }
};

template <>
struct Json<FolderListing> : Record<FolderListing> {
  using R = FolderListing;
  static constexpr std::string_view name = "FolderListing";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("folder", &R::folder), member("total", &R::total),
        member("offset", &R::offset), member("nextCursor", &R::next_cursor),
        member("items", &R::items),
    };
    return m;
  }
};

template <>
struct Json<ListSort> : Enum<ListSort> {
  static constexpr std::string_view name = "ListSort";
  static constexpr std::array<std::string_view, 3> table = {"newest", "oldest", "unread_first"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<ListOptions> : Record<ListOptions> {
  static constexpr std::string_view name = "ListOptions";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("sort", &ListOptions::sort).defaulted(ListSort::Newest),
        member("threaded", &ListOptions::threaded).defaulted(true),
    };
    return m;
  }
};

template <>
struct Json<SearchHitView> : Record<SearchHitView> {
  using R = SearchHitView;
  static constexpr std::string_view name = "SearchHitView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("messageId", &R::message_id),
        member("conversationId", &R::conversation_id),
        member("folder", &R::folder),
        member("subject", &R::subject),
        member("from", &R::from),
        member("preview", &R::preview),
        member("date", &R::date),
        member("unread", &R::unread),
        member("hasAttachments", &R::has_attachments),
    };
    return m;
  }
};

template <>
struct Json<SearchResults> : Record<SearchResults> {
  static constexpr std::string_view name = "SearchResults";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("hits", &SearchResults::hits),
        member("truncated", &SearchResults::truncated),
    };
    return m;
  }
};

template <>
struct Json<proto::SearchRequest> : Record<proto::SearchRequest> {
  using R = proto::SearchRequest;
  static constexpr std::string_view name = "SearchRequest";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("query", &R::query).defaulted(),
        member("from", &R::from),
        member("dateFrom", &R::date_from),
        member("dateTo", &R::date_to),
        member("hasAttachment", &R::has_attachment),
        member("label", &R::label),
        member("folder", &R::folder),
    };
    return m;
  }
};

// A saved search as `SavedSearchView`.
template <>
struct Json<proto::SavedSearch> : Record<proto::SavedSearch> {
  using R = proto::SavedSearch;
  static constexpr std::string_view name = "SavedSearchView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id),
        member("name", &R::name),
        member("request", &R::request),
    };
    return m;
  }
};

template <>
struct Json<PinnedSearches> {
  static void write(JsonWriter& w, const PinnedSearches& p) { write_json(w, p.ids); }
  static ReadResult read(JsonRef v, PinnedSearches& out, const ReadCtx& c) {
    return JsonCodec<std::vector<std::uint32_t>>::read(v, out.ids, c);
  }
  static std::string expecting() { return "a sequence"; }
};

template <>
struct Json<MailLocation> : Record<MailLocation> {
  static constexpr std::string_view name = "MailLocation";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("conversationId", &MailLocation::conversation_id),
        member("folder", &MailLocation::folder),
    };
    return m;
  }
};

template <>
struct Json<ImportFormat> : Enum<ImportFormat> {
  static constexpr std::string_view name = "ImportFormat";
  static constexpr std::array<std::string_view, 2> table = {"eml", "mbox"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<ImportMeta> : Record<ImportMeta> {
  static constexpr std::string_view name = "ImportMeta";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("kind", &ImportMeta::kind)};
    return m;
  }
};

template <>
struct Json<MailImportResult> : Record<MailImportResult> {
  using R = MailImportResult;
  static constexpr std::string_view name = "MailImportResult";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("imported", &R::imported),
        member("duplicates", &R::duplicates),
        member("skipped", &R::skipped),
    };
    return m;
  }
};

template <>
struct Json<ImportResult> : Record<ImportResult> {
  using R = ImportResult;
  static constexpr std::string_view name = "ImportResult";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("files", &R::files),           member("imported", &R::imported),
        member("duplicates", &R::duplicates), member("skipped", &R::skipped),
        member("folders", &R::folders),
    };
    return m;
  }
};

template <>
struct Json<ImportTarget> : Record<ImportTarget> {
  static constexpr std::string_view name = "ImportTarget";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("folder", &ImportTarget::folder),
        member("mboxFolders", &ImportTarget::mbox_folders),
    };
    return m;
  }
  // A payload keeps every member of an object, so a repeat is found here before the record is
  // read (in the repeat's place, after an earlier unknown key's failure).
  static ReadResult read(JsonRef v, ImportTarget& out, const ReadCtx& c);
};

template <>
struct Json<ExportFolder> : Record<ExportFolder> {
  static constexpr std::string_view name = "ExportFolder";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("folder", &ExportFolder::folder),
        member("name", &ExportFolder::name),
    };
    return m;
  }
};

template <>
struct Json<ExportAllResult> : Record<ExportAllResult> {
  using R = ExportAllResult;
  static constexpr std::string_view name = "ExportAllResult";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("folders", &R::folders),
        member("messages", &R::messages),
        member("missing", &R::missing),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
