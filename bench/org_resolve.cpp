// One organisation address resolved on a running session, against nsd (a signed zone) and the
// resolution double on loopback, beside the same run's bare `net::org_resolve` of the same
// address through the same resolver settings: the difference is the answer's checks, the pins,
// the store write of the pin table and the JSON. Target: at most 1.2 times. The store is on the
// temporary directory (TMPDIR=/dev/shm, as the other session benchmarks).
// Needs nsd and ldnsutils; without them the program says so and runs nothing.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_main.hpp"
#include "vantrel/api/domains/org_addresses.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/org/org_discovery.hpp"
#include "vantrel/testing/dns_fixture.hpp"
#include "vantrel/testing/resolve_double.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Aborting instead of using assert keeps the test in builds with NDEBUG, so a failed setup or
// resolve ends the program rather than being timed.
void check(bool ok) {
  if (!ok) std::abort();
}

// Built on the first call, which comes from the `Resolving` constructor. As a function-local
// static it is destroyed only after main returns, so `~Resolving` can still stop its session here.
testing::SessionWorld& world() {
  static testing::SessionWorld w;
  return w;
}

struct Resolving {
  crypto::IdentityKey org = crypto::generate_identity_key().value();
  crypto::IdentityKey member = crypto::generate_identity_key().value();
  // Derived from `member`, so `member` must stay declared above it: members are initialised in
  // declaration order.
  proto::UserAddress user = crypto::user_fingerprint(member.public_key().view(), "ann");
  testing::ResolveDouble base;
  std::unique_ptr<testing::DnsFixture> dns;
  std::unique_ptr<api::Account> account;
  api::SessionHandle session;
  std::shared_ptr<api::AppSession> app;

  Resolving() {
    const proto::Digest32 digest = crypto::blake3_hash(org.public_key().view());
    // The signed zone publishes the BLAKE3 digest of the public key of `org`, the same key that
    // signs the binding below. Changing one without the other would break the match between DNS
    // and the answer.
    dns = std::make_unique<testing::DnsFixture>(std::vector<testing::DnsZone>{
        {"signed.example",
         {"_vantrel IN TXT \"" + proto::org_discovery_record_text(digest) + "\""},
         testing::DnsZone::Signing::Signed}});
    check(dns->running());
    account = std::make_unique<api::Account>(world().unlock("resolver"));
    auto started = world().start(*account);
    check(started.has_value());
    session = *started;
    // The session is started with `account`, while the AppSession takes ownership of an account of
    // its own. That one gets fresh device keys but the same user address and identity key, and its
    // server is the double, where the answer is placed.
    api::Account own(crypto::generate_device_key_set(1'700'000'000).value(),
                     api::new_event_channel());
    own.user_address = account->user_address;
    own.identity_key = account->identity_key;
    own.server = base.base_url();
    app = std::make_shared<api::AppSession>(std::move(own), session, nullptr, nullptr, 0);
    // The binding's window is set around the session's clock, from 60 seconds before it to 86,400
    // seconds (one day) after.
    const std::uint64_t now = api::session_now_secs(*session);
    auto mail = proto::parse_mail_address("ann@signed.example").value();
    auto binding = crypto::sign_org_binding(org, mail, user, now - 60, now + 86'400).value();
    proto::OrgAddressAnswer answer;
    answer.binding = crypto::countersign_org_binding(member, user, binding).value();
    answer.member_key = member.public_key();
    // The key is the address in percent-encoded form, with "@" written as %40.
    base.set_answer("ann%40signed.example", answer);
  }
  ~Resolving() {
    // The AppSession was given the session handle, so it is released before the session is
    // stopped.
    app.reset();
    if (session) world().stop(session);
  }
  // Makes a new resolver on each call. Both benchmarks call it inside their timed loops, so its
  // construction counts on both sides and cancels out of the comparison.
  net::DnsResolver resolver() const {
    net::DnsResolverSettings settings;
    settings.servers = {*net::parse_dns_server(dns->server())};
    settings.query_timeout = 2s;
    auto made = net::DnsResolver::with_anchors(settings, dns->anchors());
    check(made.has_value());
    return std::move(*made);
  }
  api::domains::OrgResolveOptions options() const {
    api::domains::OrgResolveOptions o;
    o.http.deployment = nullptr;
    return o;
  }
};

// Benchmark functions receive only their State, so the fixture in main reaches them through this
// pointer. It must be set before the benchmarks run.
Resolving* g_resolving = nullptr;

void BM_ResolveOnTheSession(benchmark::State& state) {
  Resolving& r = *g_resolving;
  for (auto _ : state) {
    auto found = world().run(
        api::domains::resolve_org_address(r.app, r.resolver(), "ann@signed.example", r.options()));
    check(found.has_value());
    // Serialising inside the loop puts the JSON in the measured time.
    benchmark::DoNotOptimize(ipc::org_address_result_ser(*found));
  }
}
BENCHMARK(BM_ResolveOnTheSession)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareOrgResolve(benchmark::State& state) {
  Resolving& r = *g_resolving;
  // Parsed once outside the loop, whereas the session benchmark passes the address as text on each
  // pass.
  const auto address = proto::parse_mail_address("ann@signed.example").value();
  for (auto _ : state) {
    auto client = net::org_client_new(r.resolver(), r.base.base_url(), r.options().http);
    check(client.has_value());
    auto found = world().run(net::org_resolve(std::move(*client), address));
    check(found.has_value());
    benchmark::DoNotOptimize(found->answer);
  }
}
BENCHMARK(BM_BareOrgResolve)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  if (auto missing = vantrel::testing::DnsFixture::missing_tools(); !missing.empty()) {
    std::fprintf(stderr, "%s is not installed (apt-get install nsd ldnsutils)\n",
                 missing.front().c_str());
    return 0;
  }
  // Constructed only after the tools check, because the constructor aborts when the DNS fixture is
  // not running.
  vantrel::Resolving resolving;
  vantrel::g_resolving = &resolving;
  return vantrel::bench::run_then(argc, argv, [] { vantrel::g_resolving = nullptr; });
}
