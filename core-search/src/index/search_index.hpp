#pragma once
// The engine behind `SearchIndex`: the writer, the reader that follows it commit by commit, the
// query parser of the five text fields, and the opening of an index on any engine directory.

#include <LuceneHeaders.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "vantrel/search/search_index.hpp"

namespace vantrel::search {

namespace index {
// One segment's message ids by document number, read from its "id" terms: a document without a
// well-formed id term (32 hexadecimal digits) is not `present`. A segment's documents never
// change, only its deletions, so the column lives as long as the segment.
struct IdColumn {
  std::vector<proto::Id16> ids;
  std::vector<std::uint8_t> present;
};
struct SegmentIds {
  Lucene::LuceneObjectPtr key;  // the segment's field-cache key, shared by its reopened forms
  std::shared_ptr<const IdColumn> column;
};
}  // namespace index

struct SearchIndex::Impl {
  Lucene::DirectoryPtr directory;
  Lucene::AnalyzerPtr analyzer;
  // Null only after a purge failed between closing the old writer and opening the new one.
  Lucene::IndexWriterPtr writer;
  // Opened on the directory, never on the writer: it sees a commit only once reloaded.
  Lucene::IndexReaderPtr reader;
  Lucene::QueryParserPtr parser;
  // The id columns of the reader's segments, made on a segment's first search and dropped with
  // the segment at the next reload. Searches run under the index's mutex, like every call.
  mutable std::vector<index::SegmentIds> id_columns;
  std::uint64_t memory_budget = 0;
  std::uint32_t cache_capacity = 0;
};

namespace index {

// The field names, in schema order.
inline constexpr const wchar_t* kIdField = L"id";
inline constexpr const wchar_t* kDateField = L"date";
inline constexpr const wchar_t* kSubjectField = L"subject";
inline constexpr const wchar_t* kBodyField = L"body";
inline constexpr const wchar_t* kFromField = L"from";
inline constexpr const wchar_t* kToField = L"to";
inline constexpr const wchar_t* kAttachmentField = L"attachment";
inline constexpr const wchar_t* kFromAddrField = L"from_addr";
inline constexpr const wchar_t* kHasAttachmentField = L"has_attachment";
inline constexpr const wchar_t* kFolderField = L"folder";
inline constexpr const wchar_t* kLabelField = L"label";
// Stored only, never searched: what a hit shows (`HitText`), as one binary field (the subject's
// and the sender's lengths, 4 bytes big-endian each, then the three texts' UTF-8), read without
// the engine's wide-text conversions; documents written before keep the three text fields below,
// or none.
inline constexpr const wchar_t* kShownField = L"shown";
inline constexpr const wchar_t* kShownSubjectField = L"shown_subject";
inline constexpr const wchar_t* kShownFromField = L"shown_from";
inline constexpr const wchar_t* kShownPreviewField = L"shown_preview";

// The key of the commit data that records the schema an index was created with.
inline constexpr const wchar_t* kSchemaKey = L"vantrel.schema";
// The schema's description kept there.
Lucene::String schema_description();

// Opens the index kept in `directory`, or creates it there, with a writer of `memory_budget`
// bytes. `cache_capacity` is only kept, for the directory's next opening. An index created with
// another schema is refused; a failure keeps nothing open.
IndexResult<SearchIndex> open_index_in(const Lucene::DirectoryPtr& directory,
                                       std::uint64_t memory_budget, std::uint32_t cache_capacity);

// The 64-bit integer fields are kept as signed values whose order is the unsigned order.
constexpr std::int64_t ordered_value(std::uint64_t value) noexcept {
  return static_cast<std::int64_t>(value ^ (std::uint64_t{1} << 63));
}

// The trie steps of the integer fields: "date" is searched by ranges (eight terms a value);
// "folder" and "label" only by value (one term a value).
inline constexpr std::int32_t kDatePrecisionStep = 8;
inline constexpr std::int32_t kCodePrecisionStep = 64;
std::int32_t precision_step(const wchar_t* field) noexcept;

// The documents whose integer `field` lies in [from, to].
Lucene::QueryPtr integer_range(const wchar_t* field, std::uint64_t from, std::uint64_t to);

// The "id" term of a message: its 16 bytes as 32 lower-case hexadecimal digits.
Lucene::TermPtr id_term(const proto::Id16& id);

// One word through the index's parser: as typed, else escaped (plain text), else also quoted (an
// operator word such as "AND" alone); null for a word of nothing but separators, which stands for
// no word.
Lucene::QueryPtr parse_word(const SearchIndex& index, std::string_view word);

// The query text through the index's parser; where the whole text does not parse, each
// white-space separated word is parsed alone, a word that does not parse is taken as plain text,
// and every word is required.
Lucene::QueryPtr parse_lenient(const SearchIndex& index, std::string_view text);

// The ids of the documents matching `query` in the reader, the newest first by "date", at most
// `limit`; with `only`, just the documents whose id is one of it, and never one of `left`. Each
// document's id comes from its segment's id column. A matching document without a well-formed id
// fails the whole search (`Malformed` "stored message id"), unless `only` leaves it out. With
// `texts`, each id's hit text read from its stored document is put there in the ids' order.
IndexResult<std::vector<proto::Id16>> matching_ids(
    const SearchIndex& index, const Lucene::QueryPtr& query, std::size_t limit,
    const std::optional<std::vector<proto::Id16>>& only = std::nullopt,
    const std::vector<proto::Id16>& left = {},
    std::vector<std::optional<HitText>>* texts = nullptr);

// The id column of one segment reader of the index's reader, made on its first use.
const IdColumn& segment_ids(const SearchIndex::Impl& impl, const Lucene::IndexReaderPtr& segment);

// The names of the files the directory holds now.
std::set<Lucene::String> directory_files(const Lucene::DirectoryPtr& directory);

}  // namespace index
}  // namespace vantrel::search
