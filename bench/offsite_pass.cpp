// Offsite passes beside the raw upload of the same bytes, one run each, servers on loopback:
// 1,000 messages of about 50 KiB copied by passes on a real store (queueing, the archive items,
// the record after each, the status; five passes, since a pass exports at most 200), plain and
// sealed into Apache's WebDAV and plain into s3rver, beside PUTting the 1,000 finished .eml
// bodies through the same destination and HTTP client (for S3, signed as the pass signs them).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vantrel/api/offsite/offsite_run.hpp"
#include "vantrel/api/offsite/s3_destination.hpp"
#include "vantrel/api/offsite/webdav_destination.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/offsite_peers.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::api::offsite;

constexpr int kMessages = 1'000;
constexpr std::size_t kBodyBytes = 50 * 1024;
// The fixed clock of the passes. Every message is dated one day earlier, so the {year} part of the
// paths does not depend on the day of the run.
constexpr std::uint64_t kNow = 1'800'000'000;

rt::Runtime& runtime() {
  static rt::Runtime r{rt::workers(2)};
  return r;
}

// Started on first use and tried only once; after a failure the port stays 0, which webdav_target
// turns into an empty result.
vantrel::testing::ApacheDav& apache() {
  static vantrel::testing::ApacheDav a;
  static bool started = false;
  if (!started) {
    started = true;
    if (auto why = a.start("bench", "bench-password")) std::fprintf(stderr, "%s\n", why->c_str());
  }
  return a;
}

vantrel::testing::NodeStoragePeer& s3rver() {
  static vantrel::testing::NodeStoragePeer p;
  static bool started = false;
  if (!started) {
    started = true;
    const auto dir = std::filesystem::path(vantrel::testing::beside_test(VANTREL_SOURCE_DIR)) /
                     "tests" / "offsite-peers";
    if (auto why = p.start_s3(dir, "bench", "AKIDBENCH", "bench-secret", "test"))
      std::fprintf(stderr, "%s\n", why->c_str());
  }
  return p;
}

// Where a benchmark copies to: the configured destination and the destination object itself.
struct Target {
  // Goes into the store's configuration, while destination is the object the bytes really pass
  // through. Both have to describe the same server and account.
  proto::OffsiteDestination config;
  std::shared_ptr<Destination> destination;
};

// Empty when the server is not running or the destination can't be made; run_passes and raw_upload
// then skip with an error.
std::optional<Target> webdav_target() {
  if (apache().port() == 0) return std::nullopt;
  auto dav = webdav_destination_new(apache().url(), "bench", "bench-password");
  if (!dav) return std::nullopt;
  // decltype names the type of each configuration field, and value() throws if the text does not
  // fit it.
  return Target{proto::WebDavDestination{
                    decltype(proto::WebDavDestination::url)::copy(apache().url()).value(),
                    decltype(proto::WebDavDestination::username)::copy("bench").value()},
                *dav};
}

std::optional<Target> s3_target() {
  if (s3rver().port() == 0) return std::nullopt;
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(s3rver().port());
  auto s3 = s3_destination_new(endpoint, "us-east-1", "bench", "", true,
                               S3Keys("AKIDBENCH", "bench-secret"), proto::system_clock_new());
  if (!s3) return std::nullopt;
  // Repeats the endpoint, region, bucket and path style passed to s3_destination_new above; a
  // change to one side has to be made on the other.
  proto::S3Destination d;
  d.endpoint = decltype(d.endpoint)::copy(endpoint).value();
  d.region = decltype(d.region)::copy("us-east-1").value();
  d.bucket = decltype(d.bucket)::copy("bench").value();
  d.path_style = true;
  return Target{d, *s3};
}

// Printable text of about 50 KiB, different for each message.
ExportInput message(int n) {
  // Seeded with the message number, so message n has the same text wherever it is built.
  std::mt19937 gen(static_cast<unsigned>(n));
  ExportInput in;
  // The number is split over the first two id bytes: 999 becomes 3 and 231, as 3 * 256 + 231 =
  // 999. Ids stay distinct up to 65,535.
  in.source.item_id[0] = static_cast<std::uint8_t>(n >> 8);
  in.source.item_id[1] = static_cast<std::uint8_t>(n);
  in.source.date = kNow - 86'400;
  in.source.folder = "Inbox";
  in.source.from = {"Ann", "ann.0123-4567-89ab"};
  in.source.to = {{"Bob", "bob.abcd-efgh-jkmn"}};
  in.source.subject = "message " + std::to_string(n);
  in.source.text.reserve(kBodyBytes);
  while (in.source.text.size() < kBodyBytes) {
    in.source.text += static_cast<char>('a' + gen() % 26);
    // The break itself counts towards the size: the first line has 72 letters, and the later ones
    // 71 plus their break. The text ends at exactly 51,200 bytes, since the last break falls at
    // 51,192.
    if (in.source.text.size() % 72 == 0) in.source.text += '\n';
  }
  in.owner = "bob.abcd-efgh-jkmn";
  in.selection = Selection::WithAttachments;
  in.revision = 1;
  return in;
}

// Built once and shared, so the passes and the raw uploads work from the same messages.
const std::map<proto::Id16, ExportInput>& mailbox() {
  static const auto m = [] {
    std::map<proto::Id16, ExportInput> out;
    for (int i = 0; i < kMessages; ++i) {
      auto in = message(i);
      out.emplace(in.source.item_id, std::move(in));
    }
    return out;
  }();
  return m;
}

std::optional<ArchiveKey> archive_key() {
  std::array<std::uint8_t, 32> x_secret{};
  x_secret.fill(0x42);
  ArchiveKey key;
  key.node_id.fill(0x11);
  // Only public halves go into the key, as sealing needs no private one. The inputs are fixed, so
  // each run seals to the same key.
  key.x25519_key.bytes = crypto::x25519_public_key(x_secret);
  key.kem_key = crypto::kem_keypair_from_seed(std::array<std::uint8_t, 64>{9}).public_key();
  return key;
}

// Runs passes until every message is copied; the time of all of them.
void run_passes(benchmark::State& state, bool sealed, const std::string& folder,
                const std::optional<Target>& target) {
  // Tested before anything else, because the configuration and the open_destination callback both
  // dereference target.
  if (!target) return state.SkipWithError("the server did not start");
  // A new, empty store for each benchmark, so no message counts as copied already from an earlier
  // one.
  const auto dir = store::testing::make_temp_dir();
  auto opened = store::open_store(dir, store::testing::key_of(0x42).view());
  if (!opened) return state.SkipWithError("the store did not open");
  store::Store st = std::move(*opened);
  proto::OffsiteConfig config = proto::default_offsite_config();
  config.enabled = true;
  config.destination = target->config;
  // The folder argument keeps the plain and the sealed copies apart when both go to the same
  // server.
  config.settings.path_template =
      decltype(config.settings.path_template)::copy(folder + "/{year}/{folder}").value();
  if (!save_offsite_config(st, config)) return state.SkipWithError("the configuration");

  std::mt19937_64 rng(1);
  PassSources s;
  s.owner = "bob.abcd-efgh-jkmn";
  // The callbacks hold st, policy, rng and target by reference, so these must outlive the last
  // pass. A store body that returns false is reported as StorageFailed.
  s.run_store = [&](const PassSources::StoreBody& body) -> PassAnswer<void> {
    if (!body(st)) return std::unexpected(proto::ErrorKind::StorageFailed);
    return {};
  };
  proto::PolicyDocument policy;
  if (sealed) {
    // The node entry has to exist before its keys can be assigned.
    policy.archive.node.emplace();
    const auto key = *archive_key();
    policy.archive.node->x25519_key = key.x25519_key;
    policy.archive.node->kem_key = key.kem_key;
  }
  // Returns a copy of the policy on each call.
  s.policy = [&] { return policy; };
  s.now = [] { return kNow; };
  s.random = [&] { return rng(); };
  // Offers all 1,000 messages at every pass, copied or not; picking those still to do is left to
  // the pass and its records in the store.
  s.messages = [](const OffsitePlan&) {
    std::vector<QueueCandidate> out;
    for (const auto& [id, m] : mailbox()) out.push_back({id, m.source.date, m.selection, 1});
    return out;
  };
  s.read_message = [](const proto::Id16& id, const OffsitePlan&) -> PassSources::Read {
    return mailbox().at(id);
  };
  // Hands out the ready-made destination whatever the plan says, so every pass goes through the
  // same object.
  s.open_destination =
      [&](const OffsitePlan&,
          const proto::Digest32&) -> std::expected<std::shared_ptr<Destination>, DestinationError> {
    return target->destination;
  };
  // Saves the configuration a second time with encryption on. This has to happen before the first
  // pass, which would otherwise store plain copies.
  if (sealed) {
    config.settings.encrypt = true;
    if (!save_offsite_config(st, config)) return state.SkipWithError("the configuration");
  }
  std::mutex guard;
  // Lives outside the timed loop and is not reset, so a second iteration would find nothing to
  // copy. The registrations below must therefore keep Iterations(1).
  std::uint32_t copied = 0;
  for (auto _ : state) {
    while (copied < kMessages) {
      auto r = offsite_run_pass(s, runtime().handle(), guard);
      // A pass that copies nothing counts as failed; without that test the loop would never end.
      if (!r || r->summary.failed > 0 || r->summary.copied == 0) {
        return state.SkipWithError("a pass failed");
      }
      // At 200 messages a pass, this goes 200, 400 and so on, and reaches 1,000 after the fifth.
      copied += r->summary.copied;
    }
  }
  state.SetItemsProcessed(kMessages);
  // With an error code the removal does not throw, so a leftover directory can't spoil a finished
  // measurement.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void BM_PassIntoWebDav(benchmark::State& state) {
  run_passes(state, false, "plain", webdav_target());
}
BENCHMARK(BM_PassIntoWebDav)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SealedPassIntoWebDav(benchmark::State& state) {
  run_passes(state, true, "sealed", webdav_target());
}
BENCHMARK(BM_SealedPassIntoWebDav)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same .eml bodies, built beforehand, PUT through the same destination.
void raw_upload(benchmark::State& state, const std::optional<Target>& target) {
  if (!target) return state.SkipWithError("the server did not start");
  const auto tmpl = parse_path_template("raw/{year}/{folder}").value();
  // Path and finished bytes of each message, made before timing so that the loop holds only the
  // uploads.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> bodies;
  for (const auto& [id, m] : mailbox()) {
    auto item = archive_item_eml(m.source, m.owner, tmpl, true, false).value();
    bodies.emplace_back(item.directory + "/" + item.file_name,
                        std::vector<std::uint8_t>(item.eml.begin(), item.eml.end()));
  }
  for (auto _ : state) {
    for (auto& [path, body] : bodies) {
      // Each PUT is waited for before the next one starts, so the bodies go up one at a time.
      if (!rt::block_on(runtime().handle(), target->destination->put(path, body))) {
        return state.SkipWithError("a put failed");
      }
    }
  }
  state.SetItemsProcessed(kMessages);
}

void BM_RawUploadOfTheSameBytes(benchmark::State& state) { raw_upload(state, webdav_target()); }
BENCHMARK(BM_RawUploadOfTheSameBytes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_PassIntoS3(benchmark::State& state) { run_passes(state, false, "plain", s3_target()); }
BENCHMARK(BM_PassIntoS3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The PUTs go through the S3 destination, so hashing and signing each body is inside this figure
// as well.
void BM_RawSignedUploadIntoS3(benchmark::State& state) { raw_upload(state, s3_target()); }
BENCHMARK(BM_RawSignedUploadIntoS3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
