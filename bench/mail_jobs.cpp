// Mail filter matching: 200 rules with a text condition each (none matching, so every rule
// searches the whole body) against one message with a 64 KiB body, the message lowered once
// for all rules, beside the floor of one full lower-casing of the message's texts followed by
// 200 plain substring searches in them.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vantrel/api/session/mail_filters.hpp"
#include "vantrel/mail/mailbox/node_id.hpp"

namespace vantrel {
namespace {

constexpr std::size_t kRules = 200;
constexpr std::size_t kBodyBytes = 64 * 1024;

api::FilterMessage message() {
  api::FilterMessage m;
  m.sender_address = "Anna.Berg@Example.org";
  m.sender_name = "Anna Berg";
  m.subject = "Quarterly report for the Ünïcode team";
  m.recipients = {{"team@example.org", "The Team"}, {"carl@example.org", "Carl Ståhl"}};
  const std::string line = "Dear team, the figures for Östersund and Zürich are attached. ";
  while (m.body.size() < kBodyBytes) m.body += line;
  m.body.resize(kBodyBytes);
  m.has_attachments = true;
  return m;
}

std::vector<proto::FilterRule> rules() {
  std::vector<proto::FilterRule> out;
  for (std::size_t i = 0; i < kRules; ++i) {
    proto::FilterRule r;
    r.enabled = true;
    r.body = "Invoice number " + std::to_string(i);
    out.push_back(std::move(r));
  }
  return out;
}

void BM_FilterRulesMatch(benchmark::State& state) {
  const api::FilterMessage m = message();
  const std::vector<proto::FilterRule> all = rules();
  for (auto _ : state) {
    const api::LoweredFilterMessage lowered = api::lower_filter_message(m);
    std::size_t matched = 0;
    for (const auto& r : all) matched += api::filter_rule_matches(r, lowered);
    benchmark::DoNotOptimize(matched);
  }
}
BENCHMARK(BM_FilterRulesMatch)->Unit(benchmark::kMicrosecond);

void BM_LowerOnceAndSearch(benchmark::State& state) {
  const api::FilterMessage m = message();
  std::vector<std::string> needles;
  for (const auto& r : rules()) needles.push_back(mail::unicode_lower(*r.body));
  for (auto _ : state) {
    std::vector<std::string> texts{mail::unicode_lower(m.sender_address),
                                   mail::unicode_lower(m.sender_name),
                                   mail::unicode_lower(m.subject), mail::unicode_lower(m.body)};
    for (const auto& r : m.recipients) {
      texts.push_back(mail::unicode_lower(r.address));
      texts.push_back(mail::unicode_lower(r.name));
    }
    std::size_t found = 0;
    for (const auto& n : needles) found += texts[3].find(n) != std::string::npos;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LowerOnceAndSearch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
