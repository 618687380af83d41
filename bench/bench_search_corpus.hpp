#pragma once
// Generated mail for the search benchmarks (fixed seed): subjects of 3–12 words, bodies of
// 50–400 words from a Zipf vocabulary of 50,000 words (one in eight with an accent), 1–5
// recipients, one message in five with an attachment; and the two query sets over it, 500 pairs
// of words among the 200 most frequent, and 500 pairs of a frequent and a rare word.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/search/search_index.hpp"

namespace vantrel::bench {

inline constexpr std::size_t kSearchVocabulary = 50'000;
inline constexpr std::size_t kSearchQueries = 500;

// VANTREL_BENCH_SEARCH_MESSAGES, else `fallback`.
inline std::size_t search_message_count(std::size_t fallback) {
  const char* n = std::getenv("VANTREL_BENCH_SEARCH_MESSAGES");
  return n != nullptr ? static_cast<std::size_t>(std::strtoul(n, nullptr, 10)) : fallback;
}

// Word k of the vocabulary: letters from its number, one in eight with an accented letter.
inline std::string search_word(std::size_t k) {
  static const char* kLetters = "etaoinshrdlucmfwypvbgkqjxz";
  std::string w;
  std::size_t v = k + 27;
  while (v > 0) {
    w.push_back(kLetters[v % 26]);
    v /= 26;
  }
  if (k % 8 == 3) w += "\xc3\xa9";  // é
  return w;
}

// Half the messages in the inbox (code 0), half in the archive (code 4); one in sixteen carries
// the label the label queries ask for (the index keeps no labels: they pick candidates).
inline std::uint64_t search_folder_code(std::size_t n) { return n % 2 == 0 ? 0 : 4; }
inline bool search_labelled(std::size_t n) { return n % 16 == 5; }

struct SearchCorpus {
  std::vector<std::string> words;
  std::vector<search::IndexedMessage> messages;
  std::vector<std::size_t> by_frequency;  // word numbers, most frequent first
};

// `total` messages; message n's id holds n in its first eight bytes and 0xB5 in its last.
inline SearchCorpus make_search_corpus(std::size_t total) {
  SearchCorpus out;
  for (std::size_t k = 0; k < kSearchVocabulary; ++k) out.words.push_back(search_word(k));
  // Zipf (s = 1) by its cumulative weights.
  std::vector<double> cumulative(kSearchVocabulary);
  double sum = 0;
  for (std::size_t k = 0; k < kSearchVocabulary; ++k) cumulative[k] = sum += 1.0 / double(k + 1);
  std::mt19937_64 rng(2027);
  std::uniform_real_distribution<double> unit(0, sum);
  std::vector<std::uint64_t> counts(kSearchVocabulary);
  const auto word = [&] {
    const auto k = static_cast<std::size_t>(
        std::lower_bound(cumulative.begin(), cumulative.end(), unit(rng)) - cumulative.begin());
    ++counts[std::min(k, kSearchVocabulary - 1)];
    return out.words[std::min(k, kSearchVocabulary - 1)];
  };
  const auto words = [&](std::size_t lo, std::size_t hi) {
    std::string s;
    const std::size_t n = lo + rng() % (hi - lo + 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) s += (rng() % 11 == 0) ? ". " : " ";
      s += word();
    }
    return s;
  };
  out.messages.reserve(total);
  for (std::size_t n = 0; n < total; ++n) {
    search::IndexedMessage m;
    for (int b = 0; b < 8; ++b) m.message_id[b] = static_cast<std::uint8_t>(n >> (8 * b));
    m.message_id[15] = 0xB5;
    m.subject = words(3, 12);
    m.body = words(50, 400);
    m.sender_name = "Sender " + std::to_string(n % 500);
    m.sender_address = "sender" + std::to_string(n % 500) + "@one.example";
    const std::size_t recipients = 1 + rng() % 5;
    for (std::size_t r = 0; r < recipients; ++r) {
      const auto who = std::to_string((n + r * 7) % 300);
      m.recipients.emplace_back("Person " + who, "person" + who + "@two.example");
    }
    if (n % 5 == 0) m.attachment_names = {word() + ".pdf"};
    m.date = 1'700'000'000 + n * 37 + rng() % 37;
    m.folder_code = search_folder_code(n);
    out.messages.push_back(std::move(m));
  }
  out.by_frequency.resize(kSearchVocabulary);
  for (std::size_t k = 0; k < kSearchVocabulary; ++k) out.by_frequency[k] = k;
  std::stable_sort(out.by_frequency.begin(), out.by_frequency.end(),
                   [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
  return out;
}

// The query pairs: both among the 200 most frequent, or one of them and one of rank
// 5,000–20,000.
inline std::vector<std::pair<std::string, std::string>> search_pairs(const SearchCorpus& c,
                                                                     bool rare) {
  std::mt19937_64 rng(rare ? 11 : 7);
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < kSearchQueries; ++i) {
    const std::string a = c.words[c.by_frequency[rng() % 200]];
    const std::string b = c.words[c.by_frequency[rare ? 5'000 + rng() % 15'000 : rng() % 200]];
    out.emplace_back(a, b);
  }
  return out;
}

// The median, the 95th percentile and the mean of a set of query times.
struct QueryFigures {
  double p50 = 0;
  double p95 = 0;
  double mean = 0;
};
inline QueryFigures query_figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 95 / 100)],
          std::accumulate(us.begin(), us.end(), 0.0) / double(us.size())};
}

}  // namespace vantrel::bench
