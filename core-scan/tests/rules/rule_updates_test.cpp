// Signed rule-pack envelopes, installing them into the rule state, and the daily update task
// (on manual time over a scripted fetcher, and over the rule-pack service double).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/scan/rules/rule_pack.hpp"
#include "vantrel/scan/rules/rule_state.hpp"
#include "vantrel/scan/rules/rule_updates.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/file_rule_pack_fetcher.hpp"
#include "vantrel/testing/rule_pack_signer.hpp"
#include "vantrel/testing/scanning_doubles.hpp"

namespace vantrel::scan::rules {
namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using proto::ErrorKind;
using testing::RulePackScript;
using testing::RulePackSigner;
namespace log = rt::log;
using InstallResult = std::expected<std::uint64_t, ErrorKind>;

// The signing key these tests trust. The static is built on first use and then shared, so the
// public key placed in a host's deployment matches the signature on an envelope signed later.
const RulePackSigner& service_key() {
  static const RulePackSigner signer;
  return signer;
}
// A signer whose public key the tests leave out of the trusted set or put ahead of the right one.
// Its envelopes are well formed, so a refusal comes from the key and not from the layout.
const RulePackSigner& foreign_key() {
  static const RulePackSigner signer(0x11);
  return signer;
}

// The version goes into both the rule name and the string it looks for, so a scan shows which pack
// is in force: version 1 gives rule pack_1, which matches the text "pack-1".
std::string versioned_rule(std::uint64_t version) {
  return "rule pack_" + std::to_string(version) + " { strings: $a = \"pack-" +
         std::to_string(version) + "\" condition: $a }";
}
Bytes pack_envelope(std::uint64_t version, const RulePackSigner& signer = service_key()) {
  return signer.sign(version, versioned_rule(version));
}

// An envelope written by hand, for bounds the encoder refuses.
Bytes raw_envelope(std::uint64_t rules_len) {
  // Format 0, version 1 and extra 0, one byte each. The caller appends the rules and the
  // signature, so the declared length can be chosen freely.
  Bytes out{0x00, 0x01, 0x00};
  std::uint64_t v = rules_len;
  // The length goes out seven bits at a time, lowest first, with the top bit set while more
  // follows. A length of 300 becomes AC 02: 300 & 0x7F is 44, which gives AC, and 300 >> 7 is 2.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(RulePackEnvelope, SignedMessageAndDecoding) {
  const Bytes rules{'r', 'u', 'l', 'e'};
  const auto message = rule_pack_signed_message(300, 2, rules);
  Bytes expected(kRulePackLabel.begin(), kRulePackLabel.end());
  // After the label come version 300 as AC 02, extra 2, the rules length 4 and the rules. The
  // format byte is not part of the signed message.
  expected.insert(expected.end(), {0xAC, 0x02, 0x02, 0x04, 'r', 'u', 'l', 'e'});
  EXPECT_EQ(message, expected);

  const Bytes envelope = service_key().sign(300, 2, rules);
  // In order: one format byte, two for version 300, one for extra, one for the length, four of
  // rules, and the signature.
  ASSERT_EQ(envelope.size(), 1u + 2 + 1 + 1 + 4 + proto::kHybridSignatureLen);
  const auto pack = decode_signed_rule_pack(envelope, service_key().public_key(), true, 0);
  EXPECT_EQ(pack, (RulePack{rules, 300, 2}));
}

TEST(RulePackEnvelope, RefusedEnvelopes) {
  const Bytes good = pack_envelope(5);
  // Every refusal below is decoded with no installed pack (false, 0), so the version check cannot
  // be what turns an envelope down.
  const auto& key = service_key().public_key();
  const auto decode = [&](const Bytes& b) { return decode_signed_rule_pack(b, key, false, 0); };
  ASSERT_TRUE(decode(good));

  // The leading format byte 0 is respelled as 80 00. It has the same value in a longer form, and
  // the decoder must refuse it so that an envelope has one spelling.
  Bytes long_version{0x80, 0x00};
  long_version.insert(long_version.end(), good.begin() + 1, good.end());
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes other_format = good;
  other_format[0] = 1;
  Bytes too_long = raw_envelope(kMaxRulePackText + 1);
  // The body is filled out to the length it declares, so the refusal comes from the bound and not
  // from missing bytes.
  too_long.resize(too_long.size() + kMaxRulePackText + 1 + proto::kHybridSignatureLen, 'a');
  Bytes at_bound = raw_envelope(kMaxRulePackText);
  at_bound.resize(at_bound.size() + kMaxRulePackText + proto::kHybridSignatureLen, 'a');
  // One byte short at the end, so the signature no longer has its full length although the fields
  // before it still read.
  const Bytes cut(good.begin(), good.end() - 1);
  for (const auto& [name, bytes] :
       {std::pair{"80 00", long_version}, std::pair{"trailing byte", trailing},
        std::pair{"format 1", other_format}, std::pair{"16,777,217 bytes of rules", too_long},
        std::pair{"short signature", cut}, std::pair{"empty", Bytes{}}}) {
    EXPECT_EQ(decode(bytes).error(), RulePackError::Malformed) << name;
  }
  // At the bound the envelope reads; only its signature is wrong.
  EXPECT_EQ(decode(at_bound).error(), RulePackError::BadSignature);

  // The signature is the tail of the envelope. Its first 64 bytes are the Ed25519 half and the
  // rest is the ML-DSA half, so one flipped bit in either region shows that both halves must
  // verify.
  const std::size_t signature_at = good.size() - proto::kHybridSignatureLen;
  Bytes ed25519_half = good;
  ed25519_half[signature_at + 3] ^= 0x10;
  Bytes mldsa_half = good;
  mldsa_half[signature_at + 64 + 1'000] ^= 0x01;
  Bytes extra = good;
  // Version 5 takes one byte, which puts extra at index 2, after format and version. Changing it
  // leaves a well-formed envelope whose signed message differs.
  extra[2] = 1;  // `extra` is signed too
  for (const auto& [name, bytes] :
       {std::pair{"Ed25519 half", ed25519_half}, std::pair{"ML-DSA half", mldsa_half},
        std::pair{"extra", extra}, std::pair{"foreign key", pack_envelope(5, foreign_key())}}) {
    EXPECT_EQ(decode(bytes).error(), RulePackError::BadSignature) << name;
  }
}

TEST(RulePackEnvelope, OnlyNewerPacks) {
  // The last two arguments say whether a pack is installed and at which version. With an installed
  // 7, version 7 is refused and 8 passes; with an installed 0, version 0 is refused. With none
  // installed, version 0 is accepted.
  const auto& key = service_key().public_key();
  EXPECT_EQ(decode_signed_rule_pack(pack_envelope(7), key, true, 7).error(),
            RulePackError::NotNewer);
  EXPECT_EQ(decode_signed_rule_pack(pack_envelope(8), key, true, 7)->version, 8u);
  EXPECT_EQ(decode_signed_rule_pack(pack_envelope(0), key, true, 0).error(),
            RulePackError::NotNewer);
  EXPECT_EQ(decode_signed_rule_pack(pack_envelope(1), key, true, 0)->version, 1u);
  EXPECT_EQ(decode_signed_rule_pack(pack_envelope(0), key, false, 0)->version, 0u);
}

TEST(RulePackInstall, InstallsVerifiedNewerPacksOnly) {
  // The new state already holds the built-in pack at version 0, so a signed version 0 counts as
  // already installed.
  auto state = new_rule_state(nullptr);
  const auto& key = service_key().public_key();
  EXPECT_EQ(install_rule_pack(*state, pack_envelope(0), key).error(),
            ErrorKind::AlreadyInitialized);
  EXPECT_EQ(install_rule_pack(*state, pack_envelope(1, foreign_key()), key).error(),
            ErrorKind::VerificationFailed);
  // A valid signature is not enough. Rules that do not compile, and rules that are not UTF-8 in
  // the next case, are reported with the same error as a bad signature.
  EXPECT_EQ(install_rule_pack(*state, service_key().sign(1, "rule broken {"), key).error(),
            ErrorKind::VerificationFailed);
  EXPECT_EQ(install_rule_pack(*state, service_key().sign(1, "rule \xff {}"), key).error(),
            ErrorKind::VerificationFailed);
  // None of the four refusals moved the state off the built-in pack.
  EXPECT_EQ(state->installed_version(), std::optional<std::uint64_t>(0));

  EXPECT_EQ(install_rule_pack(*state, pack_envelope(1), key), InstallResult(1));
  // The scan goes through the pack just installed, which proves that the rules were swapped and
  // not just the version number.
  const auto pack = state->current();
  EXPECT_EQ(scan_file(pack->rules, Bytes{'p', 'a', 'c', 'k', '-', '1'}, "a.txt", {}).rule_matches,
            std::vector<std::string>{"pack_1"});

  // Keys in order: a foreign first key does not stop the right one.
  const std::vector<proto::HybridPublicKey> keys{foreign_key().public_key(), key};
  EXPECT_EQ(install_rule_pack_any_key(*state, pack_envelope(2), keys), InstallResult(2));
  // The foreign key fails first, yet the result is AlreadyInitialized: once a later key verifies
  // the envelope, its version decides the error. An empty key list can verify nothing, so version
  // 3 fails verification although it is newer.
  EXPECT_EQ(install_rule_pack_any_key(*state, pack_envelope(2), keys).error(),
            ErrorKind::AlreadyInitialized);
  EXPECT_EQ(install_rule_pack_any_key(*state, pack_envelope(3), {}).error(),
            ErrorKind::VerificationFailed);

  // When the built-in pack failed, version 0 installs.
  RuleState empty(nullptr);
  EXPECT_EQ(install_rule_pack(empty, pack_envelope(0), key), InstallResult(0));
}

// Captures the log for as long as it lives: the constructor installs its own layer and the
// destructor uninstalls logging. The log is shared by the process, so keep one of these per test.
class UpdateEvents {
 public:
  UpdateEvents() : layer_(std::make_shared<log::CaptureLayer>()) {
    log::replace(log::Filter::level(log::Level::Info), {layer_});
  }
  ~UpdateEvents() { log::uninstall(); }
  // The update task's events as "name field=value ...".
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const auto& r : layer_->records()) {
      if (r.event != "scan_rules_updated" && r.event != "scan_rules_check_failed") continue;
      std::string line = r.event;
      for (const auto& [k, v] : r.fields) line.append(" ").append(k).append("=").append(v);
      out.push_back(std::move(line));
    }
    // Clearing makes each call return just what was logged since the last one. Call it when the
    // update task is asleep or done, so that no record arrives between the read and the clear.
    layer_->clear();
    return out;
  }

 private:
  std::shared_ptr<log::CaptureLayer> layer_;
};

using Events = std::vector<std::string>;

// The session side of the update task with its answers set by the tests. It counts as configured
// from the start, with an endpoint and one trusted key, and the flags below turn single steps into
// failures. The entity tag is kept in the base class.
class TestUpdateHost final : public RuleUpdateHost {
 public:
  TestUpdateHost() : state_(new_rule_state(nullptr)) {
    deployment_.mode = config::Mode::Sovereign;
    deployment_.insecure_local_transport = true;
    deployment_.endpoints.rule_packs = "https://rules.quenvale.test/pack";
    deployment_.trust.rule_pack_keys = {service_key().public_key()};
  }

  RuleState& rule_state() override { return *state_; }
  const config::Deployment* deployment() const override { return &deployment_; }
  std::chrono::nanoseconds wall_time() const override { return wall; }
  std::unique_ptr<RulePackFetcher> rule_pack_fetcher(std::string_view url) override {
    // The address is recorded before the outcome is chosen, so urls also shows requests for a
    // fetcher that could not be built.
    urls.push_back(std::string(url));
    if (over_http) return rule_pack_client_fetcher(url, &deployment_);
    if (!client_builds) return nullptr;
    return std::make_unique<testing::FileRulePackFetcher>(scripts);
  }
  rt::awaitable<std::expected<void, ErrorKind>> save_rule_pack(Bytes envelope) override {
    // The throw is checked before save_error, so it wins when both are set. This is a coroutine,
    // so the exception surfaces in the caller's co_await.
    if (save_throws) throw std::runtime_error("the pool is gone");
    if (save_error) co_return std::unexpected(*save_error);
    saved = std::move(envelope);
    co_return std::expected<void, ErrorKind>{};
  }

  config::Deployment deployment_;
  std::shared_ptr<RuleState> state_;
  std::shared_ptr<testing::RulePackScripts> scripts = std::make_shared<testing::RulePackScripts>();
  std::chrono::nanoseconds wall{0};
  bool client_builds = true;
  bool over_http = false;
  bool save_throws = false;
  std::optional<ErrorKind> save_error;
  std::optional<Bytes> saved;
  std::vector<std::string> urls;
};

// Runs the update code on manual time with a scripted fetcher. Tests either call check() for one
// check or spawn the daily task and move the clock. Members are destroyed in reverse order, so the
// runtime is gone before events_ uninstalls the log.
class RuleUpdates : public ::testing::Test {
 protected:
  RuleUpdates()
      : time_(std::make_shared<rt::ManualTime>()),
        runtime_(rt::workers(2).with_time(time_)),
        dir_(std::filesystem::temp_directory_path() /
             ("vantrel-rule-updates-" + std::to_string(::getpid()))),
        host_(std::make_shared<TestUpdateHost>()) {
    std::filesystem::create_directories(dir_);
  }
  ~RuleUpdates() override { std::filesystem::remove_all(dir_); }

  // Serves `body` with the script's other settings.
  void serve(const Bytes& body, RulePackScript script = {}) {
    script.body_file = dir_ / "pack";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the script that names it is handed over.
    std::ofstream(script.body_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(body.data()),
               static_cast<std::streamsize>(body.size()));
    host_->scripts->set(std::move(script));
  }
  Events check() {
    // Runs a single check to its end on the calling thread, without the first delay or the daily
    // sleep, then returns what it logged.
    rt::block_on(runtime_.handle(), rule_update_check(host_));
    return events_.take();
  }
  // Waits until the task's only sleep is the one until `due` (manual time since the start): the
  // instant tells one day's sleep from the next, which a count of sleeps does not.
  ::testing::AssertionResult wait_for_sleep_until(std::chrono::seconds due) {
    const rt::Instant at(due);
    const auto sleeping_until_due = [&] {
      return time_->pending_timers() == 1 && time_->timers().earliest() == at;
    };
    if (testing::eventually(sleeping_until_due, 5s)) return ::testing::AssertionSuccess();
    // Read again for the message, so these values can be newer than the ones the last poll saw.
    const auto pending = time_->pending_timers();
    const auto earliest = time_->timers().earliest();
    auto failure = ::testing::AssertionFailure() << pending << " sleeps pending";
    if (earliest) {
      failure
          << ", the first until "
          << std::chrono::duration_cast<std::chrono::seconds>(earliest->time_since_epoch()).count()
          << " s";
    }
    return failure;
  }
  // Waits until the task has ended, so that a task that goes on fails the test instead of
  // blocking its join.
  ::testing::AssertionResult wait_until_finished(const rt::TaskHandle<void>& task) {
    if (testing::eventually([&] { return task.is_finished(); }, 5s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the task still runs, " << time_->pending_timers() << " sleeps pending";
  }

  UpdateEvents events_;
  std::shared_ptr<rt::ManualTime> time_;
  rt::Runtime runtime_;
  std::filesystem::path dir_;
  std::shared_ptr<TestUpdateHost> host_;
};

TEST_F(RuleUpdates, FirstCheckDelay) {
  // The delay is 120 s plus the nanoseconds within the current second, modulo 3,600, taken as
  // seconds. Here 1,234 ns gives 120 + 1,234 = 1,354 s; the whole seconds do not count.
  EXPECT_EQ(first_rule_check_delay(1'700'000'000s + 1'234ns), 1'354s);
  EXPECT_EQ(first_rule_check_delay(0ns), 120s);
  // 999,999,999 modulo 3,600 is 2,799, so the delay is 2,919 s. Times before 1970 get the plain
  // 120 s, even with 1,234 ns added.
  EXPECT_EQ(first_rule_check_delay(999'999'999ns),
            120s + std::chrono::seconds(999'999'999 % 3'600));
  EXPECT_EQ(first_rule_check_delay(-1ns), 120s);
  EXPECT_EQ(first_rule_check_delay(-5s + 1'234ns), 120s);
}

TEST_F(RuleUpdates, DailyChecksUntilTheHostIsGone) {
  serve(pack_envelope(1), RulePackScript().with_tag("\"p1\""));
  host_->wall = 1'700'000'000s + 1'234ns;
  auto task = runtime_.spawn("rule-updates", check_rule_updates(host_));
  // Wait for the sleep before moving the clock. Advancing first could pass before the task has set
  // its timer, and the sleep would then end at a later instant than expected.
  ASSERT_TRUE(wait_for_sleep_until(1'354s));
  // One second short of the due time: the same sleep must still be pending and nothing fetched.
  // The next second starts the check.
  time_->advance(1'353s);
  ASSERT_TRUE(wait_for_sleep_until(1'354s));
  EXPECT_TRUE(host_->scripts->requests().empty());
  time_->advance(1s);
  // The next check is a day after the first.
  ASSERT_TRUE(wait_for_sleep_until(1'354s + 86'400s));
  EXPECT_EQ(host_->scripts->requests().size(), 1u);
  EXPECT_EQ(events_.take(), (Events{"scan_rules_updated version=1"}));
  time_->advance(86'399s);
  ASSERT_TRUE(wait_for_sleep_until(1'354s + 86'400s));
  EXPECT_EQ(host_->scripts->requests().size(), 1u);
  time_->advance(1s);
  ASSERT_TRUE(wait_for_sleep_until(1'354s + 2 * 86'400s));
  // The second day asks with the remembered tag; the same pack is current, so nothing is said.
  EXPECT_EQ(host_->scripts->requests(),
            (std::vector<std::optional<std::string>>{std::nullopt, "\"p1\""}));
  EXPECT_EQ(events_.take(), Events{});

  // Between checks nothing holds the host: once the session lets go, the next wake-up ends the
  // task without a third check.
  std::weak_ptr<TestUpdateHost> weak = host_;
  host_.reset();
  EXPECT_TRUE(weak.expired());
  time_->advance(86'400s);
  ASSERT_TRUE(wait_until_finished(task));
  EXPECT_TRUE(rt::block_on(runtime_.handle(), task.join()).has_value());
}

TEST_F(RuleUpdates, BeforeNineteenSeventyTheFirstCheckIsAfterTwoMinutes) {
  serve(pack_envelope(1));
  host_->wall = -3s;
  auto task = runtime_.spawn("rule-updates", check_rule_updates(host_));
  ASSERT_TRUE(wait_for_sleep_until(120s));
  time_->advance(119s);
  ASSERT_TRUE(wait_for_sleep_until(120s));
  EXPECT_TRUE(host_->scripts->requests().empty());
  time_->advance(1s);
  ASSERT_TRUE(wait_for_sleep_until(120s + 86'400s));
  EXPECT_EQ(host_->scripts->requests().size(), 1u);
  // The host is still alive, so the task would keep sleeping and checking; it has to be stopped by
  // hand.
  task.abort();
}

TEST_F(RuleUpdates, InstallsSavesAndRemembersTheTag) {
  const Bytes seven = pack_envelope(7);
  serve(seven, RulePackScript().with_tag("\"seven\""));
  EXPECT_EQ(check(), (Events{"scan_rules_updated version=7"}));
  EXPECT_EQ(host_->saved, seven);
  EXPECT_EQ(host_->entity_tag(), "\"seven\"");
  EXPECT_EQ(host_->urls, std::vector<std::string>{"https://rules.quenvale.test/pack"});

  // A 304 reply leaves both the pack and the tag as they were. The reply after it carries a body
  // that is not newer, which still replaces the tag, and version 8 comes without a tag, which
  // clears it.
  serve(seven, RulePackScript().with_status(304));
  EXPECT_EQ(check(), Events{});
  EXPECT_EQ(host_->entity_tag(), "\"seven\"");
  serve(seven, RulePackScript().with_tag("\"seven-again\""));
  EXPECT_EQ(check(), Events{});  // not newer: not reported
  EXPECT_EQ(host_->entity_tag(), "\"seven-again\"");
  serve(pack_envelope(8));
  EXPECT_EQ(check(), (Events{"scan_rules_updated version=8"}));
  EXPECT_EQ(host_->entity_tag(), std::nullopt);
  EXPECT_EQ(host_->scripts->requests(),
            (std::vector<std::optional<std::string>>{std::nullopt, "\"seven\"", "\"seven\"",
                                                     "\"seven-again\""}));

  // The saved row installs again at the next session start.
  auto next_session = new_rule_state(nullptr);
  EXPECT_EQ(install_rule_pack_any_key(*next_session, *host_->saved,
                                      host_->deployment_.trust.rule_pack_keys),
            InstallResult(8));
}

TEST_F(RuleUpdates, EntityTagsKeptOnlyWhenUsable) {
  std::uint64_t version = 0;
  // The limit is 256 characters. A tab is accepted, while a newline and DEL are not.
  for (const auto& [tag, kept] :
       {std::pair{std::string("a\tb"), true}, std::pair{std::string(256, 't'), true},
        std::pair{std::string(257, 't'), false}, std::pair{std::string("a\nb"), false},
        std::pair{std::string("a\x7f"), false}}) {
    serve(pack_envelope(++version), RulePackScript().with_tag(tag));
    // An old tag is set first to show that an unusable new one clears it. Keeping "old" would
    // describe a pack other than the one just fetched.
    host_->set_entity_tag("old");
    EXPECT_EQ(check().size(), 1u);
    EXPECT_EQ(host_->entity_tag(), kept ? std::optional(tag) : std::nullopt) << tag.size();
  }
  // A pack that no key verifies keeps its tag.
  serve(pack_envelope(9, foreign_key()), RulePackScript().with_tag("\"foreign\""));
  EXPECT_EQ(check(), (Events{"scan_rules_check_failed code=verification_failed"}));
  EXPECT_EQ(host_->entity_tag(), "\"foreign\"");
  EXPECT_EQ(host_->state_->installed_version(), std::optional<std::uint64_t>(version));
}

TEST_F(RuleUpdates, FailedChecks) {
  const Bytes pack = pack_envelope(3);
  // One byte over the body limit and served without a declared length, so the limit has to be
  // enforced while reading.
  Bytes over(kMaxRulePackBody + 1, 'x');
  const std::string unreachable = "scan_rules_check_failed code=server_unreachable";
  for (const auto& [name, body, script] : {
           std::tuple{"500", pack, RulePackScript().with_status(500)},
           std::tuple{"199", pack, RulePackScript().with_status(199)},
           std::tuple{"transport", pack, RulePackScript().failing_transport()},
           std::tuple{"declared", pack,
                      RulePackScript().with_declared_length(kMaxRulePackBody + 1)},
           std::tuple{"longer body", over, RulePackScript().without_declared_length()},
           std::tuple{"read error", pack, RulePackScript().failing_read().with_chunk(100)},
       }) {
    // A failed fetch must keep the tag, since the pack it belongs to is still the newest one seen.
    host_->set_entity_tag("kept");
    serve(body, script);
    EXPECT_EQ(check(), Events{unreachable}) << name;
    EXPECT_EQ(host_->entity_tag(), "kept") << name;
  }
  host_->client_builds = false;
  EXPECT_EQ(check(), Events{unreachable});
  host_->client_builds = true;
  EXPECT_EQ(host_->state_->installed_version(), std::optional<std::uint64_t>(0));
  EXPECT_FALSE(host_->saved);

  // Chunks up to the limit are read whole.
  serve(pack, RulePackScript().with_chunk(1'000));
  host_->save_error = ErrorKind::StorageFailed;
  EXPECT_EQ(check(), (Events{"scan_rules_check_failed code=storage_failed"}));
  // The pack is installed before it is saved, so a failed save is reported while version 3 stays
  // in force for this session.
  EXPECT_EQ(host_->state_->installed_version(), std::optional<std::uint64_t>(3));
  serve(pack_envelope(4));
  // An exception from the save must not escape the check; it is logged as code internal.
  host_->save_throws = true;
  EXPECT_EQ(check(), (Events{"scan_rules_check_failed code=internal"}));
}

TEST_F(RuleUpdates, NoEndpointOrNoKeyFetchesNothing) {
  serve(pack_envelope(1));
  // An endpoint of blanks counts as none. In this case, and with no endpoint or no usable key, the
  // check ends silently before asking for a fetcher, which is why urls holds one entry at the end.
  host_->deployment_.endpoints.rule_packs = "  ";
  EXPECT_EQ(check(), Events{});
  host_->deployment_.endpoints.rule_packs.reset();
  EXPECT_EQ(check(), Events{});
  // Surrounding blanks are trimmed from the address, but its trailing slash is kept, as the last
  // assertion shows.
  host_->deployment_.endpoints.rule_packs = " https://rules.quenvale.test/pack/ ";
  host_->deployment_.trust.rule_pack_keys = {proto::HybridPublicKey{}};  // does not parse
  EXPECT_EQ(check(), Events{});
  EXPECT_TRUE(host_->scripts->requests().empty());
  // A key that does not parse is passed over and does not spoil the usable key beside it.
  host_->deployment_.trust.rule_pack_keys = {proto::HybridPublicKey{}, service_key().public_key()};
  EXPECT_EQ(check(), (Events{"scan_rules_updated version=1"}));
  EXPECT_EQ(host_->urls, std::vector<std::string>{"https://rules.quenvale.test/pack/"});
}

TEST(RuleUpdatesE2e, OverTheRulePackService) {
  UpdateEvents events;
  rt::Runtime runtime(rt::workers(2));
  testing::RulePackDouble service;
  auto host = std::make_shared<TestUpdateHost>();
  // The host now builds the real client fetcher, so the tag and the status codes travel over HTTP
  // instead of through the script.
  host->over_http = true;
  host->deployment_.endpoints.rule_packs = service.base_url() + "/v1/rules";
  const auto run = [&] {
    rt::block_on(runtime.handle(), rule_update_check(host));
    return events.take();
  };

  const Bytes pack = pack_envelope(5);
  service.set_pack(testing::ByteString(pack.begin(), pack.end()), "\"five\"");
  EXPECT_EQ(run(), (Events{"scan_rules_updated version=5"}));
  EXPECT_EQ(host->saved, pack);
  EXPECT_EQ(run(), Events{});  // 304
  EXPECT_EQ(service.server().requests().back().header("If-None-Match"), "\"five\"");
  // The fault replaces the reply for this path. The check fails like an unreachable server and
  // version 5 stays installed.
  service.set_fault("/v1/rules", testing::TestReply::with_body(500, {}));
  EXPECT_EQ(run(), (Events{"scan_rules_check_failed code=server_unreachable"}));
  EXPECT_EQ(host->state_->installed_version(), std::optional<std::uint64_t>(5));
}

}  // namespace
}  // namespace vantrel::scan::rules
