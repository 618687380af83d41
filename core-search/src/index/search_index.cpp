#include "index/search_index.hpp"

#include <DefaultSimilarity.h>
#include <Explanation.h>
#include <FieldCache.h>
#include <IndexFileNames.h>
#include <MapFieldSelector.h>
#include <MergePolicy.h>
#include <PhraseQuery.h>
#include <SegmentInfo.h>
#include <SegmentInfos.h>
#include <SegmentReader.h>
#include <SerialMergeScheduler.h>
#include <Sort.h>
#include <SortField.h>
#include <TermPositions.h>
#include <TopFieldDocs.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "index/analyzers.hpp"
#include "index/encrypted_directory.hpp"
#include "index/index_files.hpp"
#include "index/postings.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/search/scan_search.hpp"

namespace vantrel::search {

namespace {

using Lucene::newLucene;
using Lucene::String;  // the engine's class macros name it unqualified
using proto::FolderRef;

constexpr std::uint64_t kMemoryBudget = 33'554'432;
constexpr std::uint32_t kCacheCapacity = 512;
constexpr std::int32_t kMergeFactor = 8;
constexpr std::int32_t kLargestMergedSegment = 25'000;
constexpr std::int32_t kSmallestLayer = 10'000;
constexpr std::uint64_t kUserFolderBase = 1000;
// Every 16th term of a segment is in its term index (the engine's default is every 128th): a term
// lookup reads at most 16 terms past the indexed one before it, where a query of a rare word spent
// most of its time reading up to 128 (each read makes a term). Each segment records its own
// interval, so segments written with another one read as before.
constexpr std::int32_t kTermIndexInterval = 16;

SearchError engine_error(const Lucene::LuceneException& e) {
  return {SearchError::Kind::Index, index::to_utf8(e.getError())};
}

SearchError writer_unavailable() { return {SearchError::Kind::Index, "writer unavailable"}; }

// Runs one engine step and turns whatever it throws into the `Index` error.
template <class F>
auto guarded(F&& step) -> IndexResult<decltype(step())> {
  try {
    if constexpr (std::is_void_v<decltype(step())>) {
      step();
      return {};
    } else {
      return step();
    }
  } catch (const Lucene::LuceneException& e) {
    return std::unexpected(engine_error(e));
  } catch (const std::exception& e) {
    return std::unexpected(SearchError{SearchError::Kind::Index, e.what()});
  }
}

// The "id" term's text: the id's hexadecimal form.
Lucene::String hex_id(const proto::Id16& id) {
  const std::string hex = proto::id16_to_hex(id);
  return Lucene::String(hex.begin(), hex.end());
}

std::optional<proto::Id16> parse_hex_id(const Lucene::String& text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (const wchar_t c : text) {
    if (c < 0 || c >= 0x80) return std::nullopt;
    narrow.push_back(static_cast<char>(c));
  }
  return proto::id16_from_hex(narrow);
}

// The word with every character of the query syntax escaped, so that it parses as plain text.
Lucene::String escaped(const Lucene::String& word) {
  static constexpr std::wstring_view kSyntax = L"\\+-!():^[]\"{}~*?|&";
  Lucene::String out;
  out.reserve(word.size() * 2);
  for (const wchar_t c : word) {
    if (kSyntax.find(c) != std::wstring_view::npos) out.push_back(L'\\');
    out.push_back(c);
  }
  return out;
}

Lucene::MapStringString commit_data() {
  auto data = Lucene::MapStringString::newInstance();
  data.put(index::kSchemaKey, index::schema_description());
  return data;
}

// The log merge policy of the writer, which also runs the groups a purge planned when the writer
// is asked to expunge deletes: each group merged as its runs of adjacent segments (the engine
// merges only adjacent segments), in order.
class PurgeMergePolicy final : public Lucene::LogDocMergePolicy {
 public:
  explicit PurgeMergePolicy(const Lucene::IndexWriterPtr& writer)
      : Lucene::LogDocMergePolicy(writer) {}
  LUCENE_CLASS(PurgeMergePolicy);

  void plan(std::vector<std::vector<Lucene::String>> groups) { planned_ = std::move(groups); }

  Lucene::MergeSpecificationPtr findMergesToExpungeDeletes(
      const Lucene::SegmentInfosPtr& infos) override {
    auto groups = std::exchange(planned_, {});
    if (groups.empty()) return {};
    auto spec = newLucene<Lucene::MergeSpecification>();
    for (const auto& group : groups) {
      std::vector<std::int32_t> places;
      for (const auto& name : group) {
        for (std::int32_t i = 0; i < infos->size(); ++i) {
          if (infos->info(i)->name == name) places.push_back(i);
        }
      }
      std::sort(places.begin(), places.end());
      for (std::size_t i = 0; i < places.size();) {
        std::size_t j = i + 1;
        while (j < places.size() && places[j] == places[j - 1] + 1) ++j;
        spec->add(makeOneMerge(infos, infos->range(places[i], places[j - 1] + 1)));
        i = j;
      }
    }
    return spec->merges.empty() ? Lucene::MergeSpecificationPtr{} : spec;
  }

 private:
  std::vector<std::vector<Lucene::String>> planned_;
};

// A writer with the index's settings: the memory budget, merges on the calling thread one at a
// time, and the log merge policy by document counts, writing no compound files.
Lucene::IndexWriterPtr open_writer(const SearchIndex::Impl& impl, bool create) {
  auto writer = newLucene<Lucene::IndexWriter>(impl.directory, impl.analyzer, create,
                                               Lucene::IndexWriter::MaxFieldLengthUNLIMITED);
  try {
    writer->setRAMBufferSizeMB(static_cast<double>(impl.memory_budget) / (1024.0 * 1024.0));
    writer->setMergeScheduler(newLucene<Lucene::SerialMergeScheduler>());
    writer->setTermIndexInterval(kTermIndexInterval);
    auto policy = newLucene<PurgeMergePolicy>(writer);
    policy->setMergeFactor(kMergeFactor);
    policy->setMaxMergeDocs(kLargestMergedSegment);
    policy->setMinMergeDocs(kSmallestLayer);
    policy->setCalibrateSizeByDeletes(false);
    // No compound files: a segment's stored fields stay files of their own, in the directory's
    // small chunks.
    policy->setUseCompoundFile(false);
    policy->setUseCompoundDocStore(false);
    writer->setMergePolicy(policy);
  } catch (...) {
    writer->rollback();
    throw;
  }
  return writer;
}

void reload_reader(SearchIndex::Impl& impl) {
  auto fresh = impl.reader->reopen();
  if (fresh != impl.reader) {
    impl.reader->close();
    impl.reader = fresh;
    // The columns of the segments the reader no longer has go with them.
    std::vector<Lucene::LuceneObjectPtr> keys;
    for (const auto& segment : impl.reader->getSequentialSubReaders()) {
      keys.push_back(segment->getFieldCacheKey());
    }
    std::erase_if(impl.id_columns, [&](const index::SegmentIds& s) {
      return std::find(keys.begin(), keys.end(), s.key) == keys.end();
    });
  }
}

// An exact phrase asked only whether it occurs: the hits go by date, so a document's count of
// the phrase (which the engine's phrase scorer reads every position for) is never used. The
// rarest term of a segment leads, the others skip to its documents, and a document's positions
// are read only once all terms are in it, up to the first place the phrase stands.
// A segment lacking a term gives no scorer.
class PhraseCheckScorer final : public Lucene::Scorer {
 public:
  struct Part {
    Lucene::TermPositionsPtr positions;
    std::int32_t offset = 0;  // the term's place in the phrase
    std::int32_t doc = -1;
    std::int32_t left = 0;   // the current document's places not yet read
    std::int32_t place = 0;  // the last one read, less the offset
  };

  PhraseCheckScorer(const Lucene::SimilarityPtr& similarity, std::vector<Part> parts)
      : Lucene::Scorer(similarity), parts_(std::move(parts)) {}
  LUCENE_CLASS(PhraseCheckScorer);

  ~PhraseCheckScorer() override {
    for (auto& part : parts_) part.positions->close();
  }

  std::int32_t docID() override { return doc_; }
  std::int32_t nextDoc() override {
    if (doc_ == NO_MORE_DOCS) return doc_;
    return doc_ = settle(step(parts_.front(), doc_ + 1));
  }
  std::int32_t advance(std::int32_t target) override {
    if (doc_ == NO_MORE_DOCS) return doc_;
    return doc_ = settle(step(parts_.front(), std::max(target, doc_ + 1)));
  }
  double score() override { return 1.0; }
  float termFreq() override { return 1.0F; }

 private:
  // The part moved to its first document at or past `target`.
  static std::int32_t step(Part& part, std::int32_t target) {
    if (part.doc == NO_MORE_DOCS || part.doc >= target) return part.doc;
    const bool more =
        part.doc + 1 == target ? part.positions->next() : part.positions->skipTo(target);
    part.doc = more ? part.positions->doc() : NO_MORE_DOCS;
    return part.doc;
  }

  // From the lead's document `doc`: the first document at or past it that holds the phrase.
  std::int32_t settle(std::int32_t doc) {
    while (doc != NO_MORE_DOCS) {
      std::int32_t ahead = doc;
      for (std::size_t i = 1; i < parts_.size() && ahead == doc; ++i) ahead = step(parts_[i], doc);
      if (ahead != doc) {
        doc = step(parts_.front(), ahead);
        continue;
      }
      if (holds_phrase()) return doc;
      doc = doc == NO_MORE_DOCS - 1 ? NO_MORE_DOCS : step(parts_.front(), doc + 1);
    }
    return NO_MORE_DOCS;
  }

  // Whether the terms stand at their offsets from one place in the current document: each
  // term's places read only up to the first place every term reaches (the rest the engine skips
  // when it moves on).
  bool holds_phrase() {
    std::int32_t start = std::numeric_limits<std::int32_t>::min();
    for (auto& part : parts_) {
      part.left = part.positions->freq();
      if (part.left <= 0) return false;
      start = std::max(start, read_place(part));
    }
    for (;;) {
      bool all = true;
      for (auto& part : parts_) {
        while (part.place < start) {
          if (part.left == 0) return false;
          read_place(part);
        }
        if (part.place > start) {
          start = part.place;
          all = false;
        }
      }
      if (all) return true;
    }
  }

  static std::int32_t read_place(Part& part) {
    --part.left;
    return part.place = part.positions->nextPosition() - part.offset;
  }

  std::vector<Part> parts_;
  std::int32_t doc_ = -1;
};

class PhraseCheckQuery;

class PhraseCheckWeight final : public Lucene::Weight {
 public:
  PhraseCheckWeight(const Lucene::QueryPtr& query, const Lucene::SimilarityPtr& similarity,
                    Lucene::Collection<Lucene::TermPtr> terms,
                    Lucene::Collection<std::int32_t> offsets)
      : query_(query), similarity_(similarity), terms_(terms), offsets_(offsets) {}
  LUCENE_CLASS(PhraseCheckWeight);

  Lucene::ExplanationPtr explain(const Lucene::IndexReaderPtr&, std::int32_t) override {
    return newLucene<Lucene::Explanation>(1.0, L"phrase present");
  }
  Lucene::QueryPtr getQuery() override { return query_; }
  double getValue() override { return 1.0; }
  void normalize(double) override {}
  double sumOfSquaredWeights() override { return 1.0; }

  Lucene::ScorerPtr scorer(const Lucene::IndexReaderPtr& reader, bool, bool) override {
    // A segment's positions through the index's own reader (the sub-readers of a directory's
    // reader are segments), each term looked up once for its documents and their count; any
    // other reader's through the engine's.
    const auto segment = boost::dynamic_pointer_cast<Lucene::SegmentReader>(reader);
    std::vector<std::pair<std::int32_t, PhraseCheckScorer::Part>> by_rarity;
    const auto none = [&by_rarity]() -> Lucene::ScorerPtr {
      for (auto& [count, part] : by_rarity) part.positions->close();
      return {};
    };
    for (std::int32_t i = 0; i < terms_.size(); ++i) {
      PhraseCheckScorer::Part part;
      part.offset = offsets_[i];
      std::int32_t count = 0;
      if (segment) {
        const auto positions = newLucene<index::PositionsReader>(segment);
        positions->seek(terms_[i]);
        count = positions->documents();
        part.positions = positions;
        if (count == 0) positions->close();
      } else if ((count = reader->docFreq(terms_[i])) > 0) {
        part.positions = reader->termPositions(terms_[i]);
      }
      if (count == 0) return none();
      by_rarity.emplace_back(count, std::move(part));
    }
    std::stable_sort(by_rarity.begin(), by_rarity.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PhraseCheckScorer::Part> parts;
    parts.reserve(by_rarity.size());
    for (auto& [count, part] : by_rarity) parts.push_back(std::move(part));
    return newLucene<PhraseCheckScorer>(similarity_, std::move(parts));
  }

 private:
  Lucene::QueryPtr query_;
  Lucene::SimilarityPtr similarity_;
  Lucene::Collection<Lucene::TermPtr> terms_;
  Lucene::Collection<std::int32_t> offsets_;
};

class PhraseCheckQuery final : public Lucene::Query {
 public:
  PhraseCheckQuery(Lucene::Collection<Lucene::TermPtr> terms,
                   Lucene::Collection<std::int32_t> offsets)
      : terms_(terms), offsets_(offsets) {}
  LUCENE_CLASS(PhraseCheckQuery);

  Lucene::WeightPtr createWeight(const Lucene::SearcherPtr& searcher) override {
    return newLucene<PhraseCheckWeight>(
        boost::static_pointer_cast<Lucene::Query>(shared_from_this()), getSimilarity(searcher),
        terms_, offsets_);
  }
  Lucene::LuceneObjectPtr clone(const Lucene::LuceneObjectPtr& = {}) override {
    auto copy = newLucene<PhraseCheckQuery>(terms_, offsets_);
    copy->setBoost(getBoost());
    return copy;
  }
  void extractTerms(Lucene::SetTerm terms) override {
    for (const auto& term : terms_) terms.add(term);
  }
  Lucene::String toString(const Lucene::String&) override {
    Lucene::String out = L"phrase(";
    for (const auto& term : terms_) out += term->toString() + L" ";
    return out + L")";
  }

 private:
  Lucene::Collection<Lucene::TermPtr> terms_;
  Lucene::Collection<std::int32_t> offsets_;
};

// The query with every exact phrase of two or more terms asked as a `PhraseCheckQuery`.
Lucene::QueryPtr checked_phrases(const Lucene::QueryPtr& query) {
  if (const auto phrase = boost::dynamic_pointer_cast<Lucene::PhraseQuery>(query)) {
    if (phrase->getSlop() != 0 || phrase->getTerms().size() < 2) return query;
    auto checked = newLucene<PhraseCheckQuery>(phrase->getTerms(), phrase->getPositions());
    checked->setBoost(phrase->getBoost());
    return checked;
  }
  if (const auto group = boost::dynamic_pointer_cast<Lucene::BooleanQuery>(query)) {
    for (const auto& clause : group->getClauses())
      clause->setQuery(checked_phrases(clause->getQuery()));
  }
  return query;
}

// A field's name as typed before ":" ("From:", "TO:"), in ASCII lower case: the fields' names are.
Lucene::String field_named(const Lucene::String& typed) {
  Lucene::String field = typed;
  for (auto& c : field) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return field;
}

// The parser of the five text fields. A field is named in any letter case ("From:ben"). Word
// beginnings ("zephyr*") go through the text fields' analyzer as whole words do, so that "Grü*"
// finds "grüße", indexed as "grusse"; the engine would only lower-case them. A beginning the
// analyzer splits or drops is left as typed.
class TextParser final : public Lucene::MultiFieldQueryParser {
 public:
  TextParser(Lucene::Collection<Lucene::String> fields, const Lucene::AnalyzerPtr& analyzer,
             Lucene::MapStringDouble boosts)
      : MultiFieldQueryParser(Lucene::LuceneVersion::LUCENE_30, fields, analyzer, boosts),
        analyzer_(analyzer) {}
  LUCENE_CLASS(TextParser);

 protected:
  Lucene::QueryPtr getFieldQuery(const Lucene::String& field, const Lucene::String& text) override {
    return MultiFieldQueryParser::getFieldQuery(field_named(field), text);
  }
  Lucene::QueryPtr getFieldQuery(const Lucene::String& field, const Lucene::String& text,
                                 std::int32_t slop) override {
    return MultiFieldQueryParser::getFieldQuery(field_named(field), text, slop);
  }
  Lucene::QueryPtr getPrefixQuery(const Lucene::String& typed,
                                  const Lucene::String& start) override {
    const Lucene::String field = field_named(typed);
    if (field.empty()) return MultiFieldQueryParser::getPrefixQuery(field, start);
    const auto tokens = index::analyze(analyzer_, index::to_utf8(field), index::to_utf8(start));
    const Lucene::String folded =
        tokens.size() == 1 ? index::to_engine_text(tokens.front().text) : start;
    return MultiFieldQueryParser::getPrefixQuery(field, folded);
  }

 private:
  Lucene::AnalyzerPtr analyzer_;
};

Lucene::QueryParserPtr make_parser(const Lucene::AnalyzerPtr& analyzer) {
  auto fields = Lucene::newCollection<Lucene::String>(index::kSubjectField, index::kBodyField,
                                                      index::kFromField, index::kToField,
                                                      index::kAttachmentField);
  auto boosts = Lucene::MapStringDouble::newInstance();
  boosts.put(index::kSubjectField, 2.0);
  auto parser = newLucene<TextParser>(fields, analyzer, boosts);
  parser->setDefaultOperator(Lucene::QueryParser::AND_OPERATOR);
  return parser;
}

Lucene::DocumentPtr build_document(const IndexedMessage& m) {
  auto doc = newLucene<Lucene::Document>();
  const auto term = [&doc](const wchar_t* name, const Lucene::String& value, bool stored) {
    auto field = newLucene<Lucene::Field>(
        name, value, stored ? Lucene::Field::STORE_YES : Lucene::Field::STORE_NO,
        Lucene::Field::INDEX_NOT_ANALYZED_NO_NORMS);
    field->setOmitTermFreqAndPositions(true);
    doc->add(field);
  };
  const auto number = [&doc](const wchar_t* name, std::uint64_t value) {
    auto field = newLucene<Lucene::NumericField>(name, index::precision_step(name),
                                                 Lucene::Field::STORE_NO, true);
    field->setLongValue(index::ordered_value(value));
    doc->add(field);
  };
  const auto text = [&doc](const wchar_t* name, std::string_view value) {
    doc->add(newLucene<Lucene::Field>(name, index::to_engine_text(value), Lucene::Field::STORE_NO,
                                      Lucene::Field::INDEX_ANALYZED));
  };
  term(index::kIdField, hex_id(m.message_id), true);
  number(index::kDateField, m.date);
  text(index::kSubjectField, m.subject);
  text(index::kBodyField, m.body);
  text(index::kFromField, m.sender_name);
  text(index::kFromField, m.sender_address);
  auto address =
      newLucene<Lucene::Field>(index::kFromAddrField, index::to_engine_text(m.sender_address),
                               Lucene::Field::STORE_NO, Lucene::Field::INDEX_ANALYZED);
  address->setOmitTermFreqAndPositions(true);
  doc->add(address);
  for (const auto& [name, addr] : m.recipients) {
    text(index::kToField, name);
    text(index::kToField, addr);
  }
  for (const auto& name : m.attachment_names) text(index::kAttachmentField, name);
  term(index::kHasAttachmentField, m.attachment_names.empty() ? L"0" : L"1", false);
  number(index::kFolderField, m.folder_code);
  const HitText shown = hit_text(m.subject, m.sender_name, m.sender_address, m.body);
  auto packed = Lucene::ByteArray::newInstance(static_cast<std::int32_t>(
      8 + shown.subject.size() + shown.from.size() + shown.preview.size()));
  std::uint8_t* at = packed.get();
  for (const auto* part : {&shown.subject, &shown.from}) {
    const auto n = static_cast<std::uint32_t>(part->size());
    for (int i = 0; i < 4; ++i) *at++ = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  }
  for (const auto* part : {&shown.subject, &shown.from, &shown.preview}) {
    std::memcpy(at, part->data(), part->size());
    at += part->size();
  }
  doc->add(newLucene<Lucene::Field>(index::kShownField, packed, Lucene::Field::STORE_YES));
  return doc;
}

// The segments of the last commit that hold deleted documents, in the purge's groups: smallest
// live count first, each group at most kLargestMergedSegment live documents unless a segment is
// larger on its own.
std::pair<std::uint64_t, std::vector<std::vector<Lucene::String>>> purge_groups(
    const Lucene::DirectoryPtr& directory) {
  auto infos = newLucene<Lucene::SegmentInfos>();
  infos->read(directory);
  struct Kept {
    Lucene::String name;
    std::uint64_t live = 0;
  };
  std::vector<Kept> kept;
  for (std::int32_t i = 0; i < infos->size(); ++i) {
    const auto info = infos->info(i);
    if (!info->hasDeletions()) continue;
    const auto deleted = std::max(info->getDelCount(), 0);
    kept.push_back({info->name, static_cast<std::uint64_t>(std::max(info->docCount - deleted, 0))});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.live < b.live; });
  std::vector<std::vector<Lucene::String>> groups;
  std::uint64_t total = 0;
  for (const auto& k : kept) {
    const std::uint64_t with = total > std::numeric_limits<std::uint64_t>::max() - k.live
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : total + k.live;
    if (groups.empty() || with > kLargestMergedSegment) {
      groups.push_back({k.name});
      total = k.live;
    } else {
      groups.back().push_back(k.name);
      total = with;
    }
  }
  return {kept.size(), std::move(groups)};
}

// The files of the directory that the last commit does not use.
std::uint64_t unused_files(const Lucene::DirectoryPtr& directory) {
  auto infos = newLucene<Lucene::SegmentInfos>();
  infos->read(directory);
  auto used = infos->files(directory, true);
  std::uint64_t count = 0;
  for (const auto& name : index::directory_files(directory)) {
    if (name == Lucene::IndexFileNames::SEGMENTS_GEN() || name == L"write.lock") continue;
    if (!used.contains(name)) ++count;
  }
  return count;
}

IndexResult<void> add_document(SearchIndex::Impl& impl, const IndexedMessage& message) {
  if (!impl.writer) return std::unexpected(writer_unavailable());
  return guarded([&] {
    impl.writer->updateDocument(index::id_term(message.message_id), build_document(message));
  });
}

IndexResult<void> delete_document(SearchIndex::Impl& impl, const proto::Id16& id) {
  if (!impl.writer) return std::unexpected(writer_unavailable());
  return guarded([&] { impl.writer->deleteDocuments(index::id_term(id)); });
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// The hits are ordered by date, never by score, so a search weighs no term: the weights of the
// engine's queries ask each term's document frequency of every segment first (one term lookup
// each, before the lookup that reads its postings), which this similarity leaves out.
class UnweighedIdf final : public Lucene::IDFExplanation {
 public:
  LUCENE_CLASS(UnweighedIdf);
  double getIdf() override { return 1.0; }
  Lucene::String explain() override { return L"unweighed"; }
};

class DateOrderSimilarity final : public Lucene::DefaultSimilarity {
 public:
  LUCENE_CLASS(DateOrderSimilarity);
  Lucene::IDFExplanationPtr idfExplain(const Lucene::TermPtr&,
                                       const Lucene::SearcherPtr&) override {
    return newLucene<UnweighedIdf>();
  }
  Lucene::IDFExplanationPtr idfExplain(Lucene::Collection<Lucene::TermPtr>,
                                       const Lucene::SearcherPtr&) override {
    return newLucene<UnweighedIdf>();
  }
};

// A set of message ids, open addressing with linear probing: ids are random bytes, so their
// first eight bytes hash well enough as they are. Checked once for each document a query
// matches, it costs what the query's own matching costs, whatever the number of ids.
class IdSet {
 public:
  explicit IdSet(const std::vector<proto::Id16>& ids) {
    std::size_t capacity = 16;
    while (capacity < ids.size() * 2) capacity *= 2;
    slots_.resize(capacity);
    used_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (const auto& id : ids) {
      std::size_t at = slot_of(id);
      while (used_[at] != 0 && slots_[at] != id) at = (at + 1) & mask_;
      slots_[at] = id;
      used_[at] = 1;
    }
  }

  bool contains(const proto::Id16& id) const noexcept {
    for (std::size_t at = slot_of(id); used_[at] != 0; at = (at + 1) & mask_) {
      if (slots_[at] == id) return true;
    }
    return false;
  }

 private:
  std::size_t slot_of(const proto::Id16& id) const noexcept {
    std::uint64_t head = 0;
    std::memcpy(&head, id.data(), sizeof head);
    return static_cast<std::size_t>((head * 0x9E3779B97F4A7C15ULL) >> 20) & mask_;
  }

  std::vector<proto::Id16> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t mask_ = 0;
};

// Hands the documents the query matches to the collector that orders them, leaving out those
// whose id is not among the candidates or is among the ids already seen, and keeps each
// segment's id column so the ids of the collected documents need no stored-document read.
class CheckedCollector final : public Lucene::Collector {
 public:
  CheckedCollector(const SearchIndex::Impl& impl, Lucene::TopFieldCollectorPtr inner,
                   const IdSet* only, const IdSet* left)
      : impl_(impl), inner_(std::move(inner)), only_(only), left_(left) {}
  LUCENE_CLASS(CheckedCollector);

  void setScorer(const Lucene::ScorerPtr& scorer) override { inner_->setScorer(scorer); }

  void collect(std::int32_t doc) override {
    const auto at = static_cast<std::size_t>(doc);
    if (column_->present[at] != 0) {
      const auto& id = column_->ids[at];
      if (only_ != nullptr && !only_->contains(id)) return;
      if (left_ != nullptr && left_->contains(id)) return;
    } else if (only_ != nullptr) {
      return;
    }
    inner_->collect(doc);
  }

  void setNextReader(const Lucene::IndexReaderPtr& reader, std::int32_t base) override {
    column_ = &index::segment_ids(impl_, reader);
    segments_.emplace_back(base, column_);
    inner_->setNextReader(reader, base);
  }

  // In order: a disjunction (a word or a phrase over the five fields) is then merged from the
  // fields' scorers that exist in the segment, not gathered through the engine's table of 2,048
  // buckets made for each segment.
  bool acceptsDocsOutOfOrder() override { return false; }

  // The id of a document collected, by its number in the whole reader.
  std::optional<proto::Id16> id_of(std::int32_t doc) const {
    auto segment = std::upper_bound(
        segments_.begin(), segments_.end(), doc,
        [](std::int32_t d, const std::pair<std::int32_t, const index::IdColumn*>& s) {
          return d < s.first;
        });
    if (segment == segments_.begin()) return std::nullopt;
    --segment;
    const auto at = static_cast<std::size_t>(doc - segment->first);
    const auto& column = *segment->second;
    if (at >= column.present.size() || column.present[at] == 0) return std::nullopt;
    return column.ids[at];
  }

 private:
  const SearchIndex::Impl& impl_;
  Lucene::TopFieldCollectorPtr inner_;
  const IdSet* only_;
  const IdSet* left_;
  const index::IdColumn* column_ = nullptr;
  std::vector<std::pair<std::int32_t, const index::IdColumn*>> segments_;
};

}  // namespace

namespace {

// The encrypted directory's store work left by a commit or a close (the files the engine deleted
// after it, the rollback's among them). A failure leaves it for the next, and files no commit uses
// for the next open, which deletes them.
void write_directory_work(const SearchIndex::Impl& impl) {
  if (const auto directory = boost::dynamic_pointer_cast<EncryptedDirectory>(impl.directory)) {
    (void)flush_index_store_work(*directory->state());
  }
}

}  // namespace

SearchIndex::SearchIndex(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
SearchIndex::SearchIndex(SearchIndex&&) noexcept = default;
SearchIndex& SearchIndex::operator=(SearchIndex&&) noexcept = default;

SearchIndex::~SearchIndex() {
  if (!impl_) return;
  // Closing commits nothing beyond the last commit: the writer's pending changes are dropped.
  // Nothing leaves the destructor: besides its own exceptions the library can throw others (an
  // index released at process exit, after the library's statics are gone, throws from its
  // locking), and any of them would end the program.
  try {
    if (impl_->writer) impl_->writer->rollback();
    if (impl_->reader) impl_->reader->close();
  } catch (...) {
  }
  write_directory_work(*impl_);
}

SearchLimits search_limits() noexcept { return {kMemoryBudget, kCacheCapacity}; }

std::uint64_t folder_code(const FolderRef& folder) noexcept {
  switch (folder.number) {
    case FolderRef::kUser:
      return kUserFolderBase + folder.node;
    case FolderRef::kSupport:
      return 6;
    case FolderRef::kSpam:
      return 7;
    default:
      return folder.number;  // inbox 0 to trash 5 keep their numbers
  }
}

namespace {

constexpr std::size_t kHitPreviewChars = 160;

bool hit_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string hit_preview(std::string_view body) {
  const std::string text = proto::take_chars(body, std::numeric_limits<std::size_t>::max());
  std::string joined;
  // 160 characters are at most 640 bytes: the words past them are never shown.
  constexpr std::size_t kEnough = kHitPreviewChars * 4 + 1;
  joined.reserve(std::min(text.size(), kEnough));
  bool gap = false;
  for (const char c : text) {
    if (joined.size() >= kEnough) break;
    if (hit_space(c)) {
      gap = !joined.empty();
      continue;
    }
    if (gap) joined.push_back(' ');
    gap = false;
    joined.push_back(c);
  }
  return proto::take_chars(joined, kHitPreviewChars);
}

std::vector<std::string> index_words(std::string_view text) {
  make_engine_singletons();
  std::vector<std::string> words;
  try {
    for (auto& token : index::analyze(index::registered_analyzer("vantrel_text"), "body", text))
      words.push_back(std::move(token.text));
  } catch (const Lucene::LuceneException&) {
    words.clear();
  }
  return words;
}

HitText hit_text(std::string_view subject, std::string_view sender_name,
                 std::string_view sender_address, std::string_view body) {
  const bool blank_name = std::all_of(sender_name.begin(), sender_name.end(), hit_space);
  return {std::string(subject), std::string(blank_name ? sender_address : sender_name),
          hit_preview(body)};
}

IndexedMessage indexed_message(const proto::MailItem& item, const proto::MessageContent& content) {
  IndexedMessage m;
  m.subject = content.subject.view();
  m.body = content.text_body.view();
  m.sender_name = content.from.display_name.view();
  m.sender_address = content.from.user_id.view();
  m.recipients.reserve(content.to.size() + content.cc.size());
  for (const auto* list : {&content.to, &content.cc}) {
    for (const auto& p : *list) m.recipients.emplace_back(p.display_name.view(), p.user_id.view());
  }
  m.attachment_names.reserve(content.attachments.size());
  for (const auto& a : content.attachments) m.attachment_names.emplace_back(a.name.view());
  m.message_id = item.id;
  m.date = item.date;
  m.folder_code = folder_code(item.folder);
  return m;
}

IndexResult<void> index_add_documents(SearchIndex& index, const IndexedMessage& message) {
  return add_document(index.impl(), message);
}

IndexResult<void> index_delete_message(SearchIndex& index, const proto::Id16& id) {
  return delete_document(index.impl(), id);
}

IndexResult<void> index_commit(SearchIndex& index) {
  auto& impl = index.impl();
  if (!impl.writer) return std::unexpected(writer_unavailable());
  auto committed = guarded([&] {
    impl.writer->commit(commit_data());
    reload_reader(impl);
  });
  write_directory_work(impl);
  return committed;
}

IndexResult<PurgeCounts> index_commit_and_purge(SearchIndex& index) {
  auto& impl = index.impl();
  if (!impl.writer) return std::unexpected(writer_unavailable());
  if (auto committed = guarded([&] { impl.writer->commit(commit_data()); }); !committed)
    return std::unexpected(committed.error());
  // The writer is closed and opened again; between the two the index has none.
  auto old = std::exchange(impl.writer, nullptr);
  if (auto closed = guarded([&] { old->close(true); }); !closed)
    return std::unexpected(closed.error());
  auto opened = guarded([&] { return open_writer(impl, false); });
  if (!opened) return std::unexpected(opened.error());
  impl.writer = std::move(*opened);

  auto purged = guarded([&] {
    PurgeCounts counts;
    auto [with_deletes, groups] = purge_groups(impl.directory);
    counts.segments_with_deletes = with_deletes;
    const auto before = index::directory_files(impl.directory);
    if (!groups.empty()) {
      boost::dynamic_pointer_cast<PurgeMergePolicy>(impl.writer->getMergePolicy())
          ->plan(std::move(groups));
      impl.writer->expungeDeletes(true);
    }
    // The commit records the merged segments and deletes the files nothing uses any more.
    impl.writer->commit(commit_data());
    reload_reader(impl);
    const auto after = index::directory_files(impl.directory);
    counts.files_removed = static_cast<std::uint64_t>(
        std::count_if(before.begin(), before.end(),
                      [&](const Lucene::String& name) { return !after.contains(name); }));
    counts.files_not_deleted = unused_files(impl.directory);
    return counts;
  });
  write_directory_work(impl);
  return purged;
}

namespace {

// The sender address term of `address`, made by the address field's own analyzer, so that both
// sides are lowered alike.
Lucene::QueryPtr sender_address_query(const SearchIndex& index, std::string_view address) {
  const auto tokens = index::analyze(index.impl().analyzer, "from_addr", address);
  const std::string lowered = tokens.empty() ? std::string() : tokens.front().text;
  return newLucene<Lucene::TermQuery>(
      newLucene<Lucene::Term>(index::kFromAddrField, index::to_engine_text(lowered)));
}

// A recipient's address: its words in the recipients' field, in their order; null for an address
// without a word.
Lucene::QueryPtr recipient_address_query(const SearchIndex& index, std::string_view address) {
  const auto tokens =
      index::analyze(index.impl().analyzer, index::to_utf8(index::kToField), address);
  if (tokens.empty()) return nullptr;
  const auto term = [](const index::AnalyzedToken& t) {
    return newLucene<Lucene::Term>(index::kToField, index::to_engine_text(t.text));
  };
  if (tokens.size() == 1) return newLucene<Lucene::TermQuery>(term(tokens.front()));
  auto phrase = newLucene<Lucene::PhraseQuery>();
  for (const auto& t : tokens) phrase->add(term(t), static_cast<std::int32_t>(t.position));
  return phrase;
}

// The engine refuses a group of more than 1,024 clauses: alternatives beyond this many go in
// groups of groups.
constexpr std::size_t kAlternativesPerGroup = 512;

// A query that any one of `alternatives` (at least one) matches.
Lucene::QueryPtr any_of(std::vector<Lucene::QueryPtr> alternatives) {
  while (alternatives.size() > 1) {
    std::vector<Lucene::QueryPtr> groups;
    for (std::size_t at = 0; at < alternatives.size(); at += kAlternativesPerGroup) {
      auto group = newLucene<Lucene::BooleanQuery>();
      const std::size_t end = std::min(alternatives.size(), at + kAlternativesPerGroup);
      for (std::size_t i = at; i < end; ++i)
        group->add(alternatives[i], Lucene::BooleanClause::SHOULD);
      groups.push_back(group);
    }
    alternatives = std::move(groups);
  }
  return alternatives.front();
}

// A named party word's parse and what stands for it: the parse or any of the named addresses.
struct NamedParty {
  Lucene::QueryPtr word;
  Lucene::QueryPtr alternatives;
};

// `query` with each part equal to a named party word's own parse (the whole text's parse and the
// word-by-word one give a word the query it gives alone) replaced by its alternatives.
Lucene::QueryPtr replaced_parties(const Lucene::QueryPtr& query,
                                  const std::vector<NamedParty>& named) {
  for (const auto& party : named) {
    if (query->equals(party.word)) return party.alternatives;
  }
  if (const auto group = boost::dynamic_pointer_cast<Lucene::BooleanQuery>(query)) {
    for (const auto& clause : group->getClauses())
      clause->setQuery(replaced_parties(clause->getQuery(), named));
  }
  return query;
}

// The parse of the text with every party word that names people matching their mail as well.
Lucene::QueryPtr with_named_parties(const SearchIndex& index, const Lucene::QueryPtr& query,
                                    const PartyNames& names) {
  std::vector<NamedParty> named;
  for (const auto& [word, addresses] : names) {
    const auto party = party_word(word);
    if (!party || addresses.empty()) continue;
    auto parsed = index::parse_word(index, word);
    if (!parsed) continue;
    std::vector<Lucene::QueryPtr> alternatives{parsed};
    for (const auto& address : addresses) {
      auto one = party->part == PartyWord::Part::Sender ? sender_address_query(index, address)
                                                        : recipient_address_query(index, address);
      if (one) alternatives.push_back(std::move(one));
    }
    named.push_back({std::move(parsed), any_of(std::move(alternatives))});
  }
  return named.empty() ? query : replaced_parties(query, named);
}

IndexResult<std::vector<proto::Id16>> run_query(const SearchIndex& index, std::string_view text,
                                                const IndexQuery& query, std::size_t limit,
                                                std::vector<std::optional<HitText>>* texts) {
  // An upper date bound of 0 leaves no date below it.
  if (query.date_to && *query.date_to == 0) return std::vector<proto::Id16>{};
  auto built = guarded([&]() -> Lucene::QueryPtr {
    auto all = newLucene<Lucene::BooleanQuery>();
    const auto require = [&all](const Lucene::QueryPtr& clause) {
      all->add(clause, Lucene::BooleanClause::MUST);
    };
    if (!blank(text)) {
      // Text that gives no term at all (only separators, a dropped long token) matches nothing.
      auto words = index::parse_lenient(index, text);
      if (!words) return newLucene<Lucene::BooleanQuery>();
      require(checked_phrases(with_named_parties(index, words, query.names)));
    }
    if (query.from) require(sender_address_query(index, *query.from));
    if (query.date_from || query.date_to) {
      const std::uint64_t to =
          query.date_to ? *query.date_to - 1 : std::numeric_limits<std::uint64_t>::max();
      require(index::integer_range(index::kDateField, query.date_from.value_or(0), to));
    }
    if (query.has_attachment) {
      require(newLucene<Lucene::TermQuery>(newLucene<Lucene::Term>(
          index::kHasAttachmentField, *query.has_attachment ? L"1" : L"0")));
    }
    if (all->getClauses().empty()) return newLucene<Lucene::MatchAllDocsQuery>();
    return all;
  });
  if (!built) return std::unexpected(built.error());
  return index::matching_ids(index, *built, std::max<std::size_t>(limit, 1), query.candidates,
                             query.excluded, texts);
}

}  // namespace

IndexResult<std::vector<proto::Id16>> run_search_query(const SearchIndex& index,
                                                       std::string_view text,
                                                       const IndexQuery& query, std::size_t limit) {
  return run_query(index, text, query, limit, nullptr);
}

IndexResult<IndexPage> run_search_page(const SearchIndex& index, std::string_view text,
                                       const IndexQuery& query, std::size_t limit) {
  IndexPage page;
  auto ids = run_query(index, text, query, limit, &page.texts);
  if (!ids) return std::unexpected(ids.error());
  page.ids = std::move(*ids);
  page.texts.resize(page.ids.size());
  return page;
}

std::uint64_t index_document_count(const SearchIndex& index) noexcept {
  try {
    const auto& reader = index.impl().reader;
    return reader ? static_cast<std::uint64_t>(std::max<std::int32_t>(reader->numDocs(), 0)) : 0;
  } catch (...) {
    return 0;
  }
}

IndexResult<std::vector<proto::Id16>> index_document_ids(const SearchIndex& index) {
  const auto& reader = index.impl().reader;
  return guarded([&] {
    std::vector<proto::Id16> ids;
    const std::int32_t count = reader->maxDoc();
    ids.reserve(static_cast<std::size_t>(reader->numDocs()));
    for (std::int32_t doc = 0; doc < count; ++doc) {
      if (reader->isDeleted(doc)) continue;
      if (auto id = parse_hex_id(reader->document(doc)->get(index::kIdField))) ids.push_back(*id);
    }
    return ids;
  });
}

MessageDocuments message_documents(const MailSource& source, std::span<const proto::Id16> ids) {
  MessageDocuments out;
  out.documents.reserve(ids.size());
  for (const auto& id : ids) {
    const proto::MailItem* item = mail::mailbox_find(source.mailbox(), id);
    const auto content = item != nullptr ? source.load(*item) : nullptr;
    if (content != nullptr) {
      out.documents.push_back(indexed_message(*item, *content));
    } else {
      out.gone.push_back(id);
    }
  }
  return out;
}

IndexResult<void> index_write_documents(SearchIndex& index, const MessageDocuments& messages) {
  // The gone documents' terms handed to the writer in one call: one hold of its buffer's lock
  // for the batch, where a call a term took it again for each.
  if (!messages.gone.empty()) {
    auto& impl = index.impl();
    if (!impl.writer) return std::unexpected(writer_unavailable());
    auto terms = Lucene::Collection<Lucene::TermPtr>::newInstance();
    for (const auto& id : messages.gone) terms.add(index::id_term(id));
    if (auto deleted = guarded([&] { impl.writer->deleteDocuments(terms); }); !deleted)
      return deleted;
  }
  for (const auto& document : messages.documents) {
    if (auto added = index_add_documents(index, document); !added) return added;
  }
  return index_commit(index);
}

IndexResult<void> index_write_messages(SearchIndex& index, const MailSource& source,
                                       std::span<const proto::Id16> ids) {
  return index_write_documents(index, message_documents(source, ids));
}

IndexResult<void> index_delete_messages(SearchIndex& index, std::span<const proto::Id16> ids) {
  if (ids.empty()) return {};
  for (const auto& id : ids) {
    if (auto deleted = index_delete_message(index, id); !deleted) return deleted;
  }
  auto purged = index_commit_and_purge(index);
  if (!purged) return std::unexpected(purged.error());
  return {};
}

namespace index {

Lucene::String schema_description() {
  return L"id:bytes,indexed,stored;date:u64/8,indexed,fast;subject:text,positions,vantrel_text;"
         L"body:text,positions,vantrel_text;from:text,positions,vantrel_text;"
         L"to:text,positions,vantrel_text;attachment:text,positions,vantrel_text;"
         L"from_addr:text,docs,vantrel_addr;has_attachment:bool,indexed;"
         L"folder:u64/64,indexed,fast;label:u64/64,indexed";
}

IndexResult<SearchIndex> open_index_in(const Lucene::DirectoryPtr& directory,
                                       std::uint64_t memory_budget, std::uint32_t cache_capacity) {
  auto impl = std::make_unique<SearchIndex::Impl>();
  impl->directory = directory;
  impl->memory_budget = memory_budget;
  impl->cache_capacity = cache_capacity;
  auto opened = guarded([&]() -> IndexResult<void> {
    impl->analyzer = field_analyzer();
    const bool exists = Lucene::IndexReader::indexExists(directory);
    if (exists) {
      const auto data = Lucene::IndexReader::getCommitUserData(directory);
      if (!data.contains(kSchemaKey) || data.get(kSchemaKey) != schema_description())
        return std::unexpected(SearchError{SearchError::Kind::Index, "index schema differs"});
    }
    impl->writer = open_writer(*impl, !exists);
    // A new index records its schema in a first commit. Lucene skips a commit that changes
    // nothing, and the segments file it writes when it creates an index carries no data, so the
    // commit is marked as a change: else an index closed before its first document would be
    // refused as another schema when it is opened again.
    if (!exists) {
      impl->writer->deleteAll();
      impl->writer->commit(commit_data());
    }
    impl->reader = Lucene::IndexReader::open(directory, true);
    impl->parser = make_parser(impl->analyzer);
    return {};
  });
  if (!opened || !*opened) {
    // Nothing made so far is kept; the writer gives its lock back.
    if (impl->writer) {
      try {
        impl->writer->rollback();
      } catch (const Lucene::LuceneException&) {
      }
      impl->writer.reset();
    }
    write_directory_work(*impl);
    return std::unexpected(!opened ? opened.error() : opened->error());
  }
  // Opening deletes the files no commit uses.
  write_directory_work(*impl);
  return SearchIndex(std::move(impl));
}

std::int32_t precision_step(const wchar_t* field) noexcept {
  return std::wstring_view(field) == kDateField ? kDatePrecisionStep : kCodePrecisionStep;
}

Lucene::QueryPtr integer_range(const wchar_t* field, std::uint64_t from, std::uint64_t to) {
  return Lucene::NumericRangeQuery::newLongRange(field, precision_step(field), ordered_value(from),
                                                 ordered_value(to), true, true);
}

Lucene::TermPtr id_term(const proto::Id16& id) {
  return newLucene<Lucene::Term>(kIdField, hex_id(id));
}

Lucene::QueryPtr parse_word(const SearchIndex& index, std::string_view word) {
  const auto& parser = index.impl().parser;
  const Lucene::String w = to_engine_text(word);
  const auto parsed = [&]() -> Lucene::QueryPtr {
    try {
      return parser->parse(w);
    } catch (const Lucene::LuceneException&) {
    }
    // Escaped, a word is plain text; an operator word ("AND", "OR", "NOT") alone still is an
    // operator unless quoted.
    try {
      return parser->parse(escaped(w));
    } catch (const Lucene::LuceneException&) {
      return parser->parse(L"\"" + escaped(w) + L"\"");
    }
  }();
  // A word of nothing but separators parses to an empty group, which would match nothing.
  const auto group = boost::dynamic_pointer_cast<Lucene::BooleanQuery>(parsed);
  return group && group->getClauses().empty() ? nullptr : parsed;
}

Lucene::QueryPtr parse_lenient(const SearchIndex& index, std::string_view text) {
  const auto& parser = index.impl().parser;
  const Lucene::String whole = to_engine_text(text);
  try {
    if (auto query = parser->parse(whole)) return query;
  } catch (const Lucene::LuceneException&) {
  }
  auto all = newLucene<Lucene::BooleanQuery>();
  for (const auto& word : split_query_words(text)) {
    if (const Lucene::QueryPtr query = parse_word(index, word))
      all->add(query, Lucene::BooleanClause::MUST);
  }
  return all;
}

const IdColumn& segment_ids(const SearchIndex::Impl& impl, const Lucene::IndexReaderPtr& segment) {
  const auto key = segment->getFieldCacheKey();
  for (const auto& s : impl.id_columns) {
    if (s.key == key) return *s.column;
  }
  auto column = std::make_shared<IdColumn>();
  const auto count = static_cast<std::size_t>(std::max(segment->maxDoc(), 0));
  column->ids.resize(count);
  column->present.assign(count, 0);
  auto terms = segment->terms(newLucene<Lucene::Term>(kIdField, L""));
  auto docs = segment->termDocs();
  do {
    const auto term = terms->term();
    if (!term || term->field() != kIdField) break;
    const auto id = parse_hex_id(term->text());
    if (!id) continue;
    docs->seek(terms);
    while (docs->next()) {
      const auto at = static_cast<std::size_t>(docs->doc());
      column->ids[at] = *id;
      column->present[at] = 1;
    }
  } while (terms->next());
  docs->close();
  terms->close();
  impl.id_columns.push_back({key, column});
  return *column;
}

namespace {

// The hit text of the binary field, when it is well formed.
std::optional<HitText> unpacked_text(const Lucene::FieldablePtr& field) {
  const auto bytes = field->getBinaryValue();
  const auto length = static_cast<std::size_t>(std::max(field->getBinaryLength(), 0));
  const std::uint8_t* p = bytes.get() + std::max(field->getBinaryOffset(), 0);
  if (length < 8) return std::nullopt;
  std::array<std::size_t, 2> sizes{};
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t i = 0; i < 4; ++i) sizes[k] = (sizes[k] << 8) | p[4 * k + i];
  }
  if (sizes[0] > length - 8 || sizes[1] > length - 8 - sizes[0]) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(p + 8);
  return HitText{std::string(text, sizes[0]), std::string(text + sizes[0], sizes[1]),
                 std::string(text + sizes[0] + sizes[1], length - 8 - sizes[0] - sizes[1])};
}

// The hit text a document keeps, when it keeps one.
std::optional<HitText> kept_text(Lucene::IndexSearcher& searcher,
                                 const Lucene::FieldSelectorPtr& shown, std::int32_t doc) {
  const auto document = searcher.doc(doc, shown);
  if (const auto packed = document->getFieldable(kShownField); packed && packed->isBinary())
    return unpacked_text(packed);
  const auto subject = document->getField(kShownSubjectField);
  const auto from = document->getField(kShownFromField);
  const auto preview = document->getField(kShownPreviewField);
  if (!subject || !from || !preview) return std::nullopt;
  return HitText{to_utf8(subject->stringValue()), to_utf8(from->stringValue()),
                 to_utf8(preview->stringValue())};
}

}  // namespace

IndexResult<std::vector<proto::Id16>> matching_ids(
    const SearchIndex& index, const Lucene::QueryPtr& query, std::size_t limit,
    const std::optional<std::vector<proto::Id16>>& only, const std::vector<proto::Id16>& left,
    std::vector<std::optional<HitText>>* texts) {
  const auto& impl = index.impl();
  const auto& reader = impl.reader;
  auto found = guarded([&]() -> IndexResult<std::vector<proto::Id16>> {
    std::vector<proto::Id16> ids;
    const auto most = std::min<std::size_t>(limit, static_cast<std::size_t>(reader->maxDoc()));
    if (most == 0 || (only && only->empty())) return ids;
    auto searcher = newLucene<Lucene::IndexSearcher>(reader);
    static const Lucene::SimilarityPtr unweighed = newLucene<DateOrderSimilarity>();
    searcher->setSimilarity(unweighed);
    // The dates are trie-coded longs; the field cache reads their full-precision terms.
    auto newest = newLucene<Lucene::Sort>(newLucene<Lucene::SortField>(
        kDateField, Lucene::FieldCache::NUMERIC_UTILS_LONG_PARSER(), true));
    auto top = Lucene::TopFieldCollector::create(newest, static_cast<std::int32_t>(most), false,
                                                 false, false, false);
    std::optional<IdSet> only_set;
    if (only) only_set.emplace(*only);
    std::optional<IdSet> left_set;
    if (!left.empty()) left_set.emplace(left);
    auto checked = newLucene<CheckedCollector>(impl, top, only_set ? &*only_set : nullptr,
                                               left_set ? &*left_set : nullptr);
    searcher->search(query, Lucene::FilterPtr(), checked);
    const auto hits = top->topDocs()->scoreDocs;
    Lucene::FieldSelectorPtr shown;
    if (texts != nullptr) {
      shown = newLucene<Lucene::MapFieldSelector>(Lucene::newCollection<Lucene::String>(
          kShownField, kShownSubjectField, kShownFromField, kShownPreviewField));
    }
    ids.reserve(static_cast<std::size_t>(hits.size()));
    for (const auto& hit : hits) {
      auto id = checked->id_of(hit->doc);
      if (!id)
        return std::unexpected(SearchError{SearchError::Kind::Malformed, "stored message id"});
      ids.push_back(*id);
      if (texts != nullptr) texts->push_back(kept_text(*searcher, shown, hit->doc));
    }
    return ids;
  });
  if (!found) return std::unexpected(found.error());
  return std::move(*found);
}

std::set<Lucene::String> directory_files(const Lucene::DirectoryPtr& directory) {
  std::set<Lucene::String> names;
  for (const auto& name : directory->listAll()) names.insert(name);
  return names;
}

}  // namespace index

IndexResult<SearchIndex> open_search_index(std::shared_ptr<rt::Mutex<store::Store>> store,
                                           std::uint64_t memory_budget,
                                           std::uint32_t cache_capacity) {
  auto directory = open_encrypted_directory(std::move(store), cache_capacity);
  if (!directory) return std::unexpected(directory.error());
  return index::open_index_in(*directory, memory_budget, cache_capacity);
}

IndexResult<void> drop_search_index(store::Store& store) { return drop_index_storage(store); }

}  // namespace vantrel::search
