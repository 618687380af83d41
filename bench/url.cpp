// URL parsing (an endpoint URL, a URL with every component, an internationalised host), beside
// ICU's UTS 46 conversion of the same host on its own and a plain copy of the text; link-text
// reading of a 1 MiB organisation sync text beside base64 decoding and a copy of the same size.
#include <benchmark/benchmark.h>

#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <cstring>
#include <memory>
#include <string>

#include "vantrel/proto/org/org_admin.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/url.hpp"

namespace {

using namespace vantrel::proto;

// Sets the URL and sync-text parsers beside the lower bounds of their work: a host conversion, a
// base64 decode and plain copies. Inputs are fixed and prepared before each loop, so an iteration
// holds one call and the release of its result. DoNotOptimize keeps the compiler from dropping
// results that nobody reads.
constexpr const char* kEndpoint = "https://directory.example.org/v1/";
// Has user info, an IPv6 host, a port, dot segments, percent escapes, a query and a fragment.
constexpr const char* kFull = "https://user:pw@[2001:db8::1]:8443/a/./b/../c%20d?q=1&r=%7E#frag";
// The literal is split after \xbc because a hex escape takes every hex digit that follows, and the
// c of "cher" is one.
constexpr const char* kIdna =
    "https://b\xc3\xbc"
    "cher.\xc3\xa9xample.org/x";

void BM_UrlParse(benchmark::State& state, const char* text) {
  for (auto _ : state) {
    auto u = Url::parse(text);
    benchmark::DoNotOptimize(u);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::strlen(text)));
}
BENCHMARK_CAPTURE(BM_UrlParse, endpoint, kEndpoint);
BENCHMARK_CAPTURE(BM_UrlParse, all_components, kFull);
BENCHMARK_CAPTURE(BM_UrlParse, idna_host, kIdna);

void BM_IcuUts46Host(benchmark::State& state) {
  UErrorCode status = U_ZERO_ERROR;
  // Created once outside the loop, so that only the conversion is timed.
  std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(
      UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, status));
  // The same host as in kIdna; change both together or the comparison no longer holds.
  const std::string host =
      "b\xc3\xbc"
      "cher.\xc3\xa9xample.org";
  for (auto _ : state) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    icu::IDNAInfo info;
    // Fresh each time, because ICU functions return at once when handed a status that already
    // holds a failure.
    UErrorCode st = U_ZERO_ERROR;
    idna->nameToASCII_UTF8(icu::StringPiece(host.data(), static_cast<std::int32_t>(host.size())),
                           sink, info, st);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_IcuUts46Host);

void BM_CopyText(benchmark::State& state) {
  for (auto _ : state) {
    std::string s(kFull);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CopyText);

std::string sync_text() {
  OrgSyncRecord s;
  s.org_id.fill(1);
  s.version = 9;
  // 1 << 20 is 1,048,576 bytes, and value() insists that they fit the bound.
  s.ciphertext = BoundedBytes<kOrgSyncCiphertextMax>::from(Bytes(1 << 20, 0x5A)).value();
  return encode_org_sync_text(s).value();
}

void BM_ParseOrgSyncText1MiB(benchmark::State& state) {
  const std::string text = sync_text();
  for (auto _ : state) {
    auto r = parse_org_sync_text(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOrgSyncText1MiB);

void BM_Base64UrlDecode1MiB(benchmark::State& state) {
  const std::string text = base64url_encode(Bytes(1 << 20, 0x5A));
  for (auto _ : state) {
    auto r = base64url_decode(text);
    benchmark::DoNotOptimize(r);
  }
  // Counts the encoded text, about a third longer than the 1 MiB it decodes to, whereas the copy
  // below counts the 1 MiB itself.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64UrlDecode1MiB);

void BM_Copy1MiB(benchmark::State& state) {
  const Bytes src(1 << 20, 0x5A);
  for (auto _ : state) {
    Bytes dst(src);
    benchmark::DoNotOptimize(dst);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Copy1MiB);

}  // namespace

BENCHMARK_MAIN();
