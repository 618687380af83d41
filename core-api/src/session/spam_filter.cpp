/*
 * Turns messages into sets of hashed features, stores them as labelled samples and counts samples
 * into a spam model. Training finds the reported messages, stores one sample for each that can be
 * loaded, moves the messages, updates their search documents and then hands the samples to sync.
 * The model is built separately from the newest samples and kept in a process-wide cache, one
 * entry per session, which training clears. Features are plain hashes of prefixed text, so
 * changing a prefix, a phrase or the lowering makes new messages miss the counts of stored
 * samples.
 */
#include "vantrel/api/session/spam_filter.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/session/arrivals.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/mail_state_jobs.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/index_jobs.hpp"
#include "vantrel/mail/mailbox/node_id.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

namespace {

// Phrases must be lower case, because they are matched against lowered text, and non-empty,
// because the scan reads their first byte. TextScan holds one bit for each in 32 bits, so the list
// cannot grow past 32. The order is free, as the feature hashes the text and not the index.
constexpr std::array<std::string_view, 16> kPhrases = {
    "act now",          "click here",          "limited time", "winner",
    "you have won",     "free money",          "risk free",    "100% free",
    "no credit check",  "wire transfer",       "bitcoin",      "crypto investment",
    "claim your prize", "verify your account", "unsubscribe",  "dear friend"};

// The prefix keeps equal words of different origin apart: "s:winner" from a subject, "w:winner"
// from a body and "p:winner" as a phrase hash different texts.
std::uint32_t feature(std::string_view prefix, std::string_view value) {
  std::string text;
  text.reserve(prefix.size() + value.size());
  text.append(prefix).append(value);
  return mail::fnv1a32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Calls `f(code point)` for each code point; ill-formed bytes come as a negative value.
template <class F>
void each_code_point(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    // U8_NEXT moves i past what it read, ill-formed bytes included, so the loop always ends.
    U8_NEXT(s, i, n, c);
    f(c);
  }
}

bool shouting(std::string_view subject) {
  std::size_t letters = 0;
  std::size_t upper = 0;
  each_code_point(subject, [&](UChar32 c) {
    if (c < 0 || !u_isUAlphabetic(c)) return;
    ++letters;
    if (u_isUUppercase(c)) ++upper;
  });
  // At least six letters, of which 70 percent are upper case, in whole numbers. "FREE GIFTs" has 8
  // of 9, and 80 >= 63 holds; "HELLO you" has 5 of 8, and 50 >= 56 fails; "SALE" is too short to
  // count.
  return letters > 5 && upper * 10 >= letters * 7;
}

// Full Unicode lower-casing, with ASCII text (the same under either) lowered without ICU.
std::string lowered(std::string_view text) {
  for (const char c : text) {
    // The cast matters where plain char is signed: bytes from 0x80 up would be negative and pass
    // for ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return mail::unicode_lower(text);
  }
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Counts fall into four buckets named by their lower bound, so 7 links give "links3" and near
// counts share one feature.
std::string_view links_word(std::size_t l) {
  if (l == 0) return "links0";
  if (l <= 2) return "links1";
  if (l <= 9) return "links3";
  return "links10";
}

// One pass over a lowered text: the links in it (none of the three overlaps itself, so every
// place one starts counts) and the phrases it holds (bit i for kPhrases[i]).
struct TextScan {
  std::size_t links = 0;
  std::uint32_t phrases = 0;
};
TextScan scan_lowered(std::string_view text) {
  constexpr std::string_view kLinks[] = {"http://", "https://", "www."};
  // The phrases by their first byte.
  static const std::array<std::uint32_t, 256> kStarting = [] {
    std::array<std::uint32_t, 256> t{};
    // Several phrases can share a first byte, so each slot is a mask: 'c' has bits 1, 11 and 12
    // set, for "click here", "crypto investment" and "claim your prize".
    for (std::size_t p = 0; p < kPhrases.size(); ++p)
      t[static_cast<unsigned char>(kPhrases[p][0])] |= 1u << p;
    return t;
  }();
  TextScan out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto first = static_cast<unsigned char>(text[i]);
    if (first == 'h' || first == 'w') {
      const std::string_view rest = text.substr(i);
      for (std::string_view l : kLinks) {
        if (rest.starts_with(l) && out.links != SIZE_MAX) ++out.links;
      }
    }
    // Visits the candidate phrases by their lowest set bit and skips those already found. For 'w'
    // the mask is 0x208: bit 3 is tried, left &= left - 1 leaves 0x200, then bit 9 is tried.
    for (std::uint32_t left = kStarting[first] & ~out.phrases; left != 0; left &= left - 1) {
      const auto p = static_cast<std::size_t>(std::countr_zero(left));
      if (text.substr(i).starts_with(kPhrases[p])) out.phrases |= 1u << p;
    }
  }
  return out;
}

// Currency signs and the apostrophe belong to words, so "$500" and "don't" stay whole.
bool word_char(UChar32 c) { return c == '$' || c == '\'' || c == 0x20AC || u_isalnum(c); }

// Nothing but white space; stops at the first code point that is not.
bool blank(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// The text's words in order (at most 4,000), each handed to `take` as it is written; `take`
// answers false to stop.
template <class F>
void each_word(std::string_view text, F&& take) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t start = 0;
  std::size_t chars = 0;
  std::size_t kept = 0;
  bool more = true;
  auto end_word = [&](std::int32_t end) {
    // Length is counted in code points, while the slice is cut by byte offsets. A run of 30
    // letters is dropped whole, not shortened, and uses up none of the word limit.
    if (chars >= 2 && chars <= 24) {
      ++kept;
      more =
          take(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    chars = 0;
  };
  while (i < n && more && kept < kSpamWordsPerTextMax) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    // Ill-formed bytes end a word just as a separator does.
    if (c >= 0 && word_char(c)) {
      if (chars == 0) start = at;
      ++chars;
    } else if (chars > 0) {
      end_word(at);
    }
  }
  // A word that runs to the end of the text has no separator after it; without this call "win now"
  // would lose "now".
  if (more && chars > 0 && kept < kSpamWordsPerTextMax) end_word(n);
}

// Stays at the maximum, since wrapping to 0 would make the most frequent feature look unseen.
std::uint32_t saturating_add(std::uint32_t a) {
  return a == std::numeric_limits<std::uint32_t>::max() ? a : a + 1;
}

void count(mail::SpamCounts& c, bool spam) {
  if (spam) {
    c.spam = saturating_add(c.spam);
  } else {
    c.not_spam = saturating_add(c.not_spam);
  }
}

struct CacheEntry {
  std::weak_ptr<EngineHandle> engine;  // tells a later session at the same address apart
  std::shared_ptr<const mail::SpamModel> model;
};
std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
// The map has no lock of its own: each of the three cache functions takes cache_mutex before
// touching it.
std::map<const Session*, CacheEntry>& cache() {
  static std::map<const Session*, CacheEntry> c;
  return c;
}

}  // namespace

// The result is sorted by hash, free of repeats and at most kSpamSampleTokensMax long.
std::vector<std::uint32_t> spam_features(std::string_view sender, std::string_view subject,
                                         std::string_view body) {
  std::set<std::uint32_t> set;
  set.insert(mail::sender_feature(sender));
  if (shouting(subject)) set.insert(feature("r:", "caps_subject"));
  if (std::count(subject.begin(), subject.end(), '!') >= 3)
    set.insert(feature("r:", "bang_subject"));
  const std::string lowered_body = lowered(body);
  const TextScan in_body = scan_lowered(lowered_body);
  const TextScan in_subject = scan_lowered(lowered(subject));
  // Exactly one link bucket goes in for each message, "links0" included. Links in the subject are
  // scanned but not used, whereas phrases count from either text.
  set.insert(feature("r:", links_word(in_body.links)));
  for (std::size_t p = 0; p < kPhrases.size(); ++p) {
    if (((in_body.phrases | in_subject.phrases) & (1u << p)) != 0)
      set.insert(feature("p:", kPhrases[p]));
  }
  if (blank(body)) set.insert(feature("r:", "empty_body"));
  each_word(subject, [&](std::string_view w) {
    set.insert(feature("s:", lowered(w)));
    return true;
  });
  // A word met again adds nothing: it is lowered and hashed once.
  std::unordered_set<std::string_view> seen;
  each_word(body, [&](std::string_view w) {
    // The test comes before the insert, so body words can fill the set up to the limit but not
    // past it.
    if (set.size() > mail::kSpamSampleTokensMax - 1) return false;
    // seen holds views into body and compares words as written, so "Free" and "free" are each
    // hashed and meet as one value in the feature set.
    if (seen.insert(w).second) set.insert(feature("w:", lowered(w)));
    return true;
  });
  std::vector<std::uint32_t> out(set.begin(), set.end());
  // Only the features added before the body can exceed the limit. The set is ordered by hash, so
  // the cut drops the highest hashes, whatever their kind.
  if (out.size() > mail::kSpamSampleTokensMax) out.resize(mail::kSpamSampleTokensMax);
  return out;
}

mail::SpamModel build_spam_model(const records::SpamRecords& samples) {
  std::vector<const mail::SpamSample*> kept;
  kept.reserve(samples.size());
  for (const auto& [row, sample] : samples) kept.push_back(&sample);
  // Newest first, so the cut below discards the oldest samples; the stable sort keeps samples of
  // equal time in the order of the records. The pointers refer into samples, which must not change
  // until the counting is done.
  std::stable_sort(
      kept.begin(), kept.end(),
      [](const mail::SpamSample* a, const mail::SpamSample* b) { return a->at > b->at; });
  if (kept.size() > kSpamModelSamplesMax) kept.resize(kSpamModelSamplesMax);
  mail::SpamModel model;
  for (const mail::SpamSample* s : kept) {
    if (s->spam) {
      model.spam_total = saturating_add(model.spam_total);
    } else {
      model.not_spam_total = saturating_add(model.not_spam_total);
    }
    // Sender and tokens are counted apart. A token held once each by two spam samples and one
    // other ends with spam 2 and not_spam 1.
    count(model.sender_counts[s->sender_hash], s->spam);
    for (std::uint32_t t : s->tokens) count(model.token_counts[t], s->spam);
  }
  return model;
}

std::shared_ptr<const mail::SpamModel> spam_model_cached(const Session& session) {
  std::lock_guard lock(cache_mutex());
  const auto it = cache().find(&session);
  if (it == cache().end()) return nullptr;
  const auto engine = it->second.engine.lock();
  // The key is only an address, so a hit also needs the entry's engine to be alive and to be this
  // session's. A session without an engine never hits.
  if (!engine || engine != session.engine) return nullptr;
  return it->second.model;
}

void spam_model_cache_put(const Session& session, std::shared_ptr<const mail::SpamModel> model) {
  std::lock_guard lock(cache_mutex());
  // Entries of sessions that are gone go with the next put.
  std::erase_if(cache(), [](const auto& e) { return e.second.engine.expired(); });
  cache()[&session] = CacheEntry{session.engine, std::move(model)};
}

void spam_model_cache_clear(const Session& session) {
  std::lock_guard lock(cache_mutex());
  cache().erase(&session);
}

}  // namespace vantrel::api

namespace vantrel::api {

namespace {

// The report's ids as 16 bytes, in order, repeats kept.
KindResult<std::vector<proto::Id16>> report_ids(const std::vector<std::string>& texts) {
  // The report is taken whole or not at all: an empty or oversized list is an invalid setting, and
  // a single id that does not parse fails everything as not found.
  if (texts.empty() || texts.size() > kSpamReportIdsMax) {
    return std::unexpected(proto::ErrorKind::InvalidSetting);
  }
  std::vector<proto::Id16> ids;
  ids.reserve(texts.size());
  for (const std::string& t : texts) {
    auto id = parse_id_text(t);
    if (!id) return std::unexpected(proto::ErrorKind::NotFound);
    ids.push_back(*id);
  }
  return ids;
}

struct TrainingRows {
  std::vector<SpamRowEntry> rows;
  std::vector<mail::PrefixEntry> records;
  // Runs when the last shared_ptr holder goes, so the encoded rows are wiped on the early error
  // returns too.
  ~TrainingRows() {
    for (auto& [id, bytes] : rows) own_state::wipe_bytes(bytes);
  }
};

}  // namespace

// The steps are separate engine jobs, not one transaction: an error from the move or the index
// reaches the caller after the samples have been stored.
rt::awaitable<KindResult<std::uint32_t>> train_spam_filter(SessionHandle session,
                                                           std::vector<std::string> id_texts,
                                                           bool spam) {
  auto ids = report_ids(id_texts);
  if (!ids) co_return std::unexpected(ids.error());
  const mail::EngineHandle& engine = session_engine(*session);
  auto found_call = records::spam_candidates_job(mail::engine_job_context(engine), *ids);
  auto found = (co_await std::move(found_call)).outcome;
  if (!found) co_return std::unexpected(session_error_kind(found.error()));
  if (found->empty()) co_return std::unexpected(proto::ErrorKind::NotFound);
  // One time for the whole report, so its samples tie when build_spam_model sorts by age.
  const std::uint64_t now = session_now_secs(*session);

  // One sample per message, however often it was named.
  std::vector<proto::Id16> messages = *found;
  std::sort(messages.begin(), messages.end());
  messages.erase(std::unique(messages.begin(), messages.end()), messages.end());
  auto training = std::make_shared<TrainingRows>();
  for (const proto::Id16& id : messages) {
    auto view = co_await load_arrival_view(session, id);
    // A message whose view cannot be loaded gives no sample but stays in messages, so it is still
    // moved.
    if (!view) continue;
    const mail::SpamSample sample =
        mail::make_spam_sample(spam, now, view->sender_address,
                               spam_features(view->sender_address, view->subject, view->body));
    auto bytes = mail::encode_spam_sample(sample);
    if (!bytes) co_return std::unexpected(proto::ErrorKind::Internal);
    // The sync record takes a copy first, because the next line moves the bytes into the rows.
    training->records.emplace_back(std::string(kSpamRecordPrefix) + id_text(id), *bytes);
    training->rows.emplace_back(id, std::move(*bytes));
  }

  // Capturing the shared_ptr by value keeps the rows alive for as long as the job exists.
  auto write = [training](mail::MailState&, store::Store& store,
                          const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
    auto r = spam_rows_put(store, training->rows);
    if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
    return {};
  };
  auto written = co_await mail::engine_job(engine, std::move(write));
  if (!written) co_return std::unexpected(session_error_kind(written.error()));
  // Dropped only once the rows are stored; if cleared earlier, a model built from the old samples
  // could be cached again before the write.
  spam_model_cache_clear(*session);

  auto move = spam_move_job(messages, spam);
  auto moved = co_await mail::engine_job(engine, std::move(move));
  if (!moved) co_return std::unexpected(session_error_kind(moved.error()));
  // The moved messages' search documents name their new folder.
  auto applied = co_await mail::engine_apply_indexed(
      engine, messages, std::move(moved->changes.removed), mail::kRemovedByChange);
  if (!applied) co_return std::unexpected(session_error_kind(applied.error()));
  // Tested after the index step, so the search documents are brought up to date even when the
  // answer is NotFound.
  if (!moved->value) co_return std::unexpected(proto::ErrorKind::NotFound);

  if (!training->records.empty()) {
    auto synced = co_await mail::sync_write_prefix_batch(engine, std::string(kSpamRecordSpace),
                                                         std::move(training->records));
    // A failed sync is only logged, since the samples are already stored locally and the messages
    // moved.
    if (!synced) {
      VANTREL_EVENT(rt::log::Level::Warn, kSpamLogTarget, "spam_sync_failed",
                    rt::log::code(session_error_kind(synced.error())));
    }
  }
  // Counts what the lookup found, before repeats were removed: for A, A, B the answer is 3
  // although two messages were handled. The value is clamped before narrowing so that it cannot
  // wrap.
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(found->size(), std::numeric_limits<std::uint32_t>::max()));
  VANTREL_EVENT(rt::log::Level::Info, kSpamLogTarget, "spam_trained",
                rt::log::Field("count", count), rt::log::Field("spam", spam));
  co_return count;
}

}  // namespace vantrel::api
