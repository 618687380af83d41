/*
 * Covers threat-intel lookups and rule-pack downloads, from reading the environment settings to
 * whole HTTP exchanges with local service doubles. The settings tests call the free functions
 * directly. The end-to-end tests point a client at a double's base URL, set what it answers on a
 * path, then check the parsed result and, in places, the request the double recorded. The log test
 * replaces process-wide logging state and has to put it back before it ends.
 */
#include "vantrel/net/scanning/threat_intel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "net_fixture.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/scanning_doubles.hpp"
#include "vantrel/testing/scoped_env.hpp"

namespace vantrel::net {
namespace {

using testing::RulePackDouble;
using testing::TestReply;
using testing::ThreatIntelDouble;
using namespace std::chrono_literals;

using ::vantrel::testing::ScopedEnv;

ServiceClientOptions no_deployment() {
  ServiceClientOptions options;
  options.deployment = nullptr;
  return options;
}

// Fills a body of `count` entries plus `extra` stray bytes. Dividing the index by 32 gives each
// byte of a 32-byte entry that entry's number modulo 256: bytes 0 to 31 are 0, bytes 32 to 63 are
// 1. A test can then recognise an entry from its first byte.
Bytes entries(std::size_t count, std::size_t extra = 0) {
  Bytes out(count * kThreatIntelEntryLen + extra);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i / 32);
  return out;
}

TEST(ThreatIntelSettings, BaseAndRulePackUrlsFromTheEnvironment) {
  struct Case {
    const char* value;
    std::optional<std::string> base, pack;
  };
  // Blank covers Unicode spaces such as U+3000 as well as ASCII ones, and counts as unset. The
  // value "///" is not blank: its base is an empty string, which differs from no value.
  const Case cases[] = {
      {nullptr, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" \t\u3000 ", std::nullopt, std::nullopt},
      {"  https://ti.example/  ", "https://ti.example", "https://ti.example/"},
      {"https://ti.example///", "https://ti.example", "https://ti.example///"},
      {"///", "", "///"},
  };
  for (const Case& c : cases) {
    // Both variables get the same text, so one row shows where the readers part: both trim spaces,
    // but only the base loses its trailing slashes.
    ScopedEnv ti("VANTREL_THREAT_INTEL_URL", c.value);
    ScopedEnv pack("VANTREL_RULE_PACK_URL", c.value);
    EXPECT_EQ(threat_intel_base_url(nullptr), c.base) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(rule_pack_url(nullptr), c.pack) << (c.value ? c.value : "(unset)");
  }
  // A blank setting gives no lookup at all.
  ScopedEnv blank("VANTREL_THREAT_INTEL_URL", "   ");
  EXPECT_EQ(threat_intel_lookup_new(test::test_runtime().handle(), no_deployment()), nullptr);
}

TEST(ThreatIntelSettings, PathAndEntries) {
  // Each byte becomes two lowercase hex digits with its leading zero kept, so 0x0a gives "0a" and
  // four bytes give eight digits.
  EXPECT_EQ(threat_intel_path({0x00, 0x0a, 0xff, 0x10}), "/v1/ti/000aff10");
  struct Case {
    std::size_t count, extra;
    std::optional<std::size_t> entries;
  };
  // An empty third field means the body is refused. Only whole entries are accepted, and at most
  // 4096 of them: one extra byte after 4096 entries fails, and so does a whole 4097th entry. An
  // empty body is valid and gives zero entries.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{4096, 0, 4096}, Case{4096, 1, {}},
                        Case{4097, 0, {}}, Case{1, 1, {}}, Case{0, 31, {}}}) {
    const Bytes body = entries(c.count, c.extra);
    auto got = threat_intel_entries(body);
    ASSERT_EQ(got.has_value(), c.entries.has_value()) << body.size();
    if (!got) continue;
    EXPECT_EQ(got->size(), *c.entries);
    // Calling `back()` on an empty list is undefined, so the zero-entry row stops here. For 4096
    // entries the expected byte is 4095 cut to eight bits, 255.
    if (!got->empty()) {
      EXPECT_EQ(got->back()[0], static_cast<std::uint8_t>(c.count - 1));
    }
  }
}

TEST(ThreatIntelE2e, LookupsFromAPlainThreadAndAWorker) {
  ThreatIntelDouble service;
  service.set_entries("000aff10", entries(3));
  // The three added slashes show that the base is normalised before the path is joined; the
  // recorded target below starts with a single slash.
  ScopedEnv url("VANTREL_THREAT_INTEL_URL", (service.base_url() + "///").c_str());
  auto lookup = threat_intel_lookup_new(test::test_runtime().handle(), no_deployment());
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->client().base(), service.base_url());

  const ThreatIntelPrefix prefix{0x00, 0x0a, 0xff, 0x10};
  auto plain = lookup->threat_intel_lookup(prefix);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 3u);
  EXPECT_EQ(service.server().requests().back().target, "/v1/ti/000aff10");

  // On a worker, the blocking call keeps the runtime serving.
  auto on_worker = [](std::shared_ptr<const ThreatIntelLookup> l,
                      ThreatIntelPrefix p) -> rt::awaitable<std::size_t> {
    // The lambda captures nothing. Its arguments are by-value parameters and so live in the
    // coroutine frame, which keeps the lookup alive while the worker blocks.
    auto got = l->threat_intel_lookup(p);
    // 999 marks a failed lookup, so that it can't be mistaken for an entry count the test expects.
    co_return got ? got->size() : 999;
  };
  EXPECT_EQ(test::run(on_worker(lookup, prefix)), 3u);
  // The double was given no entries for this prefix. The answer is a present but empty list, which
  // callers can tell from a failed lookup.
  auto empty = lookup->threat_intel_lookup({1, 2, 3, 4});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ThreatIntelE2e, AnswerSizesAndStatuses) {
  ThreatIntelDouble service;
  auto client = threat_intel_client_new(service.base_url(), no_deployment());
  ASSERT_TRUE(client);
  // Built straight from a client, so this test does not depend on the environment variable.
  const ThreatIntelLookup lookup(test::test_runtime().handle(), *client);
  const std::string path = "/v1/ti/01020304";
  struct Case {
    TestReply reply;
    std::optional<std::size_t> entries;
  };
  // The 404 and 500 rows carry a well-formed entry, which leaves the status as the only ground for
  // refusal. The raw replies test the declared length: 131073 is one byte more than 4096 entries
  // of 32 bytes, and the last reply promises 64 bytes but closes after five.
  const Case cases[] = {
      {TestReply::with_body(200, {}), 0},
      {TestReply::with_body(200, entries(4096)), 4096},
      {TestReply::with_body(200, entries(4096, 1)), std::nullopt},
      {TestReply::with_body(200, entries(1, 1)), std::nullopt},
      {TestReply::with_body(404, entries(1)), std::nullopt},
      {TestReply::with_body(500, entries(1)), std::nullopt},
      {TestReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 131073\r\n\r\n",
                            TestReply::After::Stall),
       std::nullopt},
      {TestReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\nshort",
                            TestReply::After::Close),
       std::nullopt},
  };
  for (const Case& c : cases) {
    service.set_fault(path, c.reply);
    auto got = lookup.threat_intel_lookup({1, 2, 3, 4});
    ASSERT_EQ(got.has_value(), c.entries.has_value()) << c.reply.status;
    if (got) {
      EXPECT_EQ(got->size(), *c.entries);
    }
  }
  // A stalled service is given up at 5 s.
  service.set_fault(path, TestReply::raw_bytes("", TestReply::After::Stall));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(lookup.threat_intel_lookup({1, 2, 3, 4}));
  // Only an upper bound is checked; three seconds above the limit leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

TEST(ThreatIntelE2e, AnUnbuildableClientIsLogged) {
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(*rt::log::Filter::parse("warn"), {capture});
  ScopedEnv url("VANTREL_THREAT_INTEL_URL", "https://ti.example");
  ServiceClientOptions options = no_deployment();
  // The URL is valid here, so the null result comes from the unusable CA text and not from a blank
  // setting. That difference is what the log event reports.
  options.trust = TlsTrust::with_test_ca("not a certificate");
  EXPECT_EQ(threat_intel_lookup_new(test::test_runtime().handle(), options), nullptr);
  EXPECT_EQ(capture->named("threat_intel_refused").size(), 1u);
  // Without this, later tests in the same process would keep logging into this capture. The checks
  // above are EXPECTs, which do not leave the test on failure, so this line is still reached.
  rt::log::uninstall();
}

TEST(RulePackE2e, ConditionalDownloadAndItsLimits) {
  RulePackDouble service;
  service.set_pack(Bytes{1, 2, 3}, "\"v1\"");
  const std::string url = service.base_url() + "/packs/current/";
  auto client = rule_pack_client_new(url, no_deployment());
  ASSERT_TRUE(client);
  // Unlike the threat-intel base, the pack URL is used exactly as given, including its final
  // slash.
  EXPECT_EQ(client->url(), url);

  auto first = test::run(rule_pack_fetch_future(*client, std::nullopt));
  ASSERT_TRUE(std::holds_alternative<RulePackDownloaded>(first));
  EXPECT_EQ(std::get<RulePackDownloaded>(first), (RulePackDownloaded{Bytes{1, 2, 3}, "\"v1\""}));
  EXPECT_EQ(service.server().requests().back().target, "/packs/current/");
  EXPECT_FALSE(service.server().requests().back().header("If-None-Match"));

  // The tag is passed and sent with its quotes, as part of the value.
  auto again = test::run(rule_pack_fetch_future(*client, "\"v1\""));
  EXPECT_TRUE(std::holds_alternative<RulePackNotModified>(again));
  EXPECT_EQ(service.server().requests().back().header("If-None-Match"), "\"v1\"");

  // Tags: a tab is kept, 257 bytes or bytes above 126 are dropped, the pack still arrives.
  for (auto [tag, kept] :
       {std::pair{std::string("a\tb"), true}, std::pair{std::string(256, 'x'), true},
        std::pair{std::string(257, 'x'), false}, std::pair{std::string("caf\xc3\xa9"), false}}) {
    service.set_pack(Bytes{9}, tag);
    auto got = test::run(rule_pack_fetch_future(*client, std::nullopt));
    ASSERT_TRUE(std::holds_alternative<RulePackDownloaded>(got)) << tag.size();
    // A tag that is not kept leaves `entity_tag` empty and does not turn the download into a
    // failure.
    EXPECT_EQ(std::get<RulePackDownloaded>(got).entity_tag.has_value(), kept) << tag.size();
  }

  const std::string path = "/packs/current/";
  // Sets the reply for the pack path, then fetches without a tag. True means `RulePackFailed` and
  // nothing else, so the final EXPECT_FALSE accepts any other outcome.
  const auto failed = [&](TestReply reply) {
    service.set_fault(path, std::move(reply));
    return std::holds_alternative<RulePackFailed>(
        test::run(rule_pack_fetch_future(*client, std::nullopt)));
  };
  EXPECT_TRUE(failed(TestReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 16842753\r\n\r\n",
                                          TestReply::After::Stall)));
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk size is hexadecimal: 100000 is 1 MiB, so 17 chunks carry 17 MiB. No Content-Length
  // announces that total, so the limit has to be applied to the bytes as they arrive.
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'r') + "\r\n";
  for (int i = 0; i < 17; ++i) chunked += chunk;
  chunked += "0\r\n\r\n";
  EXPECT_TRUE(failed(TestReply::raw_bytes(chunked, TestReply::After::Close)));
  EXPECT_TRUE(failed(TestReply::with_body(500, Bytes{1})));
  EXPECT_TRUE(failed(TestReply::with_body(404, {})));
  // The limit is inclusive: a body of exactly `kRulePackMax` bytes does not fail.
  EXPECT_FALSE(failed(TestReply::with_body(200, Bytes(kRulePackMax, 'p'))));
}

}  // namespace
}  // namespace vantrel::net
