// The organisation commands through the dispatcher on an unlocked account, with the billing
// double beside it and the organisation keys on a software TPM: the frame's refusals and events,
// two writers serialised by the business lock, and founding an organisation and its domains.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../billing/billing_fixture.hpp"
#include "org_chip.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/key_store.hpp"
#include "vantrel/api/business/handover.hpp"
#include "vantrel/api/own_state/handover_records.hpp"
#include "vantrel/api/business/org_exchange.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/org/invitation.hpp"
#include "vantrel/mail/enroll/enrolment.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/proto/org/handover.hpp"
#include "vantrel/proto/org/enroll_link.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/business/business_commands.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/policy_double.hpp"
#include "vantrel/testing/scoped_env.hpp"
#include "vantrel/testing/swtpm.hpp"

namespace vantrel::shell::testing {
namespace {

// Fixture for the organisation commands on a single account. Commands go through the same registry
// a caller would use, so a reply is text: "ok:" followed by JSON, or "err:" followed by a refusal
// object. Tests put a chip in place with use_chip before a command needs organisation keys, and
// without one the framed commands answer hardware_unavailable.
class BusinessCommandsTest : public BillingCommandsTest {
 protected:
  // The base set-up runs first because the lines below register into the world it prepares. The
  // BusinessLock has to be among the world's states beside the commands, since it is what makes
  // two writers run one after the other.
  void SetUp() override {
    BillingCommandsTest::SetUp();
    add_business_commands(world_.registry());
    world_.states().add(std::make_shared<BusinessLock>());
  }
  void use_chip(const vantrel::testing::Swtpm& tpm) { chip_.use(tpm); }
  static void use_no_chip() { OrgChip::none(); }
  // Hands every invocation to the registry before waiting; the replies in delivery order.
  std::vector<std::string> invoke_together(std::vector<Invocation> all) {
    // The count taken here makes the wait below look for as many further answers as were sent,
    // even if earlier ones are still queued.
    const std::size_t before = answers_.size();
    // Moving out of the elements leaves the vector's length as it was, so all.size() in the wait
    // below is still the number of invocations sent.
    for (Invocation& inv : all) EXPECT_TRUE(world_.registry().ipc_invoke_handler(std::move(inv)));
    EXPECT_TRUE(
        vantrel::testing::eventually([&] { return answers_.size() >= before + all.size(); }));
    std::vector<std::string> out;
    for (const auto& a : answers_.take()) out.push_back(reply_text(a.reply));
    return out;
  }
  // Cuts the three bytes "ok:" and parses the rest. A refusal is recorded as a test failure and
  // answered with null JSON, because cutting three bytes off "err:{...}" would leave ":{...}", on
  // which the parser throws.
  static nlohmann::json status_of(const std::string& reply) {
    EXPECT_TRUE(reply.starts_with("ok:")) << reply;
    if (!reply.starts_with("ok:")) return {};
    return nlohmann::json::parse(reply.substr(3));
  }

  OrgChip chip_;
};

// Builds only the start of a refusal, for use with starts_with. For "not_found" it gives
// err:{"code":"not_found" with the closing quote but no closing brace, so a longer code does not
// match by accident while further fields after the code are still allowed.
std::string refusal(std::string_view code) { return "err:{\"code\":\"" + std::string(code); }

// Walks one command set through two states: first no session, then a session without a key store.
// The log capture is installed before the first call, so the event counts below start from
// nothing.
TEST_F(BusinessCommandsTest, FrameRefusesWithoutASessionAndWithoutAKeyStoreAndLogsTheOutcome) {
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(*rt::log::Filter::parse("info"), {capture});
  // No account unlocked: every framed command answers not_initialized with its warn event.
  struct Case {
    const char* command;
    const char* body;
    const char* event;
  };
  // Each command is paired with an event name of its own, which is why the loop can expect exactly
  // one event for each. The bodies are well formed, so the refusal comes from the missing session
  // and not from the arguments.
  const Case cases[] = {
      {"business_create", R"({"name":"Acme","domain":"acme.test"})", "business_created"},
      {"business_add_domain", R"({"domain":"acme.test"})", "business_domain_added"},
      {"business_verify_domain", R"({"domain":"acme.test"})", "business_domain_verified"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(call(c.command, c.body).starts_with(refusal("not_initialized"))) << c.command;
    const auto events = capture->named(c.event);
    ASSERT_EQ(events.size(), 1u) << c.command;
    EXPECT_EQ(events[0].level, rt::log::Level::Warn);
    EXPECT_EQ(events[0].target, "vantrel::shell::business");
    // The whole field list is compared, so an event that also carried the name or the domain from
    // the body would fail here.
    EXPECT_EQ(events[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"code", "not_initialized"}}));
  }
  // An argument the glue refuses runs nothing and logs nothing.
  EXPECT_FALSE(call("business_add_domain", R"({})").starts_with("ok:"));
  // The one event counted is the one from the loop above. A second would mean that the call with
  // the missing argument had reached the frame.
  EXPECT_EQ(capture->named("business_domain_added").size(), 1u);

  // Unlocked, without a chip and without a deployment that allows software keys: the framed
  // commands answer hardware_unavailable, while the screen still builds the status.
  install_and_unlock();
  // Set after the unlock, so the account itself opens normally and only the organisation keys are
  // out of reach.
  use_no_chip();
  EXPECT_TRUE(call("business_create", R"({"name":"Acme","domain":"acme.test"})")
                  .starts_with(refusal("hardware_unavailable")));
  // The status has to build without any key, because the screen is also what tells the user that
  // the hardware is missing. It logs no event under its own name, which the check for
  // business_screen below pins.
  const auto screen = status_of(call("business_screen"));
  EXPECT_EQ(screen["business"]["role"], "none");
  EXPECT_EQ(screen["hardware"], false);
  EXPECT_EQ(screen["offline"], false);
  EXPECT_TRUE(capture->named("business_screen").empty());
  rt::log::uninstall();
}

// Goes through founding, repeated founding and adding domains on one account. After each group of
// refusals the status is read again, so a command that answered a refusal but had already saved
// something would be caught.
TEST_F(BusinessCommandsTest, CreateAndDomainsAnswerTheStatusAndEveryRefusalChangesNothing) {
  VANTREL_SWTPM(tpm);
  use_chip(tpm);
  install_and_unlock();

  // No organisation: role "none", no billing call.
  const std::size_t before = billing_.calls().size();
  auto none = status_of(call("business_screen"));
  EXPECT_EQ(none["business"]["role"], "none");
  EXPECT_EQ(none["hardware"], true);
  EXPECT_EQ(none["software_keys"], false);
  EXPECT_TRUE(none["dns"].empty());
  EXPECT_TRUE(none["status"].is_null());
  EXPECT_TRUE(none["members"].is_null());
  EXPECT_EQ(billing_.calls().size(), before);

  // Refused names and domains found nothing.
  struct Refused {
    const char* body;
    const char* code;
  };
  // One byte over what the command takes. This body is put together in the loop, which is why its
  // entry in the table has a null body and only a code.
  const std::string long_name(65, 'a');
  const Refused create_refusals[] = {
      {R"({"name":"   ","domain":"acme.test"})", "invalid_settings"},
      {nullptr, "invalid_settings"},  // 65 bytes
      {R"({"name":"Acme","domain":"-acme.test"})", "invalid_address"},
  };
  for (const Refused& r : create_refusals) {
    const std::string body =
        r.body ? r.body : R"({"name":")" + long_name + R"(","domain":"acme.test"})";
    EXPECT_TRUE(call("business_create", body).starts_with(refusal(r.code))) << body;
    // Asked again after each refusal, so a half-founded organisation shows up at the body that
    // caused it.
    EXPECT_EQ(status_of(call("business_screen"))["business"]["role"], "none") << body;
  }

  // Both inputs are normalised before they are stored: the name loses its outer spaces, and
  // "Acme.Test." becomes "acme.test", in lower case and without the final dot. The TXT name below
  // ends in a dot again because it is rendered as a full DNS name, while the URL uses the bare
  // domain.
  auto created = status_of(call("business_create", R"({"name":"  Acme  ","domain":"Acme.Test."})"));
  EXPECT_EQ(created["business"]["role"], "admin");
  EXPECT_EQ(created["business"]["name"], "Acme");
  EXPECT_EQ(created["is_admin"], true);
  ASSERT_EQ(created["dns"].size(), 1u);
  EXPECT_EQ(created["dns"][0]["domain"], "acme.test");
  EXPECT_EQ(created["dns"][0]["txt_name"], "_vantrel.acme.test.");
  EXPECT_EQ(created["dns"][0]["well_known_url"], "https://acme.test/.well-known/vantrel");
  // Either a member list or the offline mark is accepted, so founding does not depend on the seat
  // list being readable at that moment.
  EXPECT_TRUE(created["members"].is_array() || created["offline"] == true);
  // Founding twice is already_initialized.
  EXPECT_TRUE(call("business_create", R"({"name":"Other","domain":"other.test"})")
                  .starts_with(refusal("already_initialized")));
  // An account that already has an organisation is told so, whatever the invitation text is worth.
  // The same command without an organisation judges the text and answers invalid_invite for a bad
  // one.
  EXPECT_TRUE(call("business_join", R"({"invite":"vantrel-org-invite:AAAA"})")
                  .starts_with(refusal("already_initialized")));

  // Only the "business" part is kept for comparison. It holds the record version and the domains,
  // so an unwanted save is visible even if the list of domains looks the same.
  const auto kept = status_of(call("business_screen"))["business"];
  // The first two spellings both normalise to the founding domain "acme.test", so the duplicate
  // check has to run on the normalised form and not on the text as typed.
  const Refused domain_refusals[] = {
      {R"({"domain":"ACME.test"})", "already_initialized"},
      {R"({"domain":"acme.test."})", "already_initialized"},
      {R"({"domain":"bad_domain"})", "invalid_address"},
  };
  for (const Refused& r : domain_refusals) {
    EXPECT_TRUE(call("business_add_domain", r.body).starts_with(refusal(r.code))) << r.body;
    // The record as it was: same version, same domains.
    EXPECT_EQ(status_of(call("business_screen"))["business"], kept) << r.body;
  }
  // The founding domain is the first entry and this loop adds fifteen more, d2 to d16, which makes
  // sixteen. The next one, d17, is refused with invalid_settings, so sixteen is the most a record
  // takes.
  for (int i = 2; i <= 16; ++i) {
    const std::string body = R"({"domain":"d)" + std::to_string(i) + R"(.acme.test"})";
    ASSERT_TRUE(call("business_add_domain", body).starts_with("ok:")) << body;
  }
  EXPECT_TRUE(call("business_add_domain", R"({"domain":"d17.acme.test"})")
                  .starts_with(refusal("invalid_settings")));
  const auto listed = status_of(call("business_screen"));
  ASSERT_EQ(listed["business"]["domains"].size(), 16u);
  ASSERT_EQ(listed["dns"].size(), 16u);
  // Domains keep the order in which they were added: index 0 is the founding domain and index 1 is
  // d2. The DNS entries follow the same order, and callers can rely on the index.
  EXPECT_EQ(listed["dns"][1]["domain"], "d2.acme.test");
  // Nothing found here is verified yet; an unlisted domain is not_found before anything is sent.
  EXPECT_EQ(listed["business"]["domains"][0]["verified_at"], 0);
  EXPECT_TRUE(call("business_verify_domain", R"({"domain":"elsewhere.test"})")
                  .starts_with(refusal("not_found")));
}

// Pins the serialisation that the BusinessLock gives. Each command loads the record, changes it
// and saves it whole, so two that overlap would both start from one domain and the later save
// would drop the other's addition.
TEST_F(BusinessCommandsTest, TwoWritersStartedTogetherRunOneAfterTheOther) {
  VANTREL_SWTPM(tpm);
  use_chip(tpm);
  install_and_unlock();
  ASSERT_TRUE(
      call("business_create", R"({"name":"Acme","domain":"acme.test"})").starts_with("ok:"));
  // Both start before either answers; the second loads what the first saved, so both domains
  // are kept (an unserialised pair would save over one of them).
  std::vector<Invocation> both;
  // Both invocations are built before either is handed over, which keeps the gap between the two
  // starts as short as the test can make it.
  both.push_back(
      json_invocation(answers_, "business_add_domain", R"({"domain":"one.test"})", states_));
  both.push_back(
      json_invocation(answers_, "business_add_domain", R"({"domain":"two.test"})", states_));
  const auto replies = invoke_together(std::move(both));
  // The sizes show the order: one founding domain plus one makes two in the first reply, and one
  // more makes three in the second. Which of the two domains came first is left open, because the
  // test fixes only that they do not overlap.
  ASSERT_EQ(replies.size(), 2u);
  // The one that answered first saved first; the other loaded its domain and added its own.
  EXPECT_EQ(status_of(replies[0])["business"]["domains"].size(), 2u) << replies[0];
  EXPECT_EQ(status_of(replies[1])["business"]["domains"].size(), 3u) << replies[1];
  // Read back from the stored record, since the replies alone would not show that the last save
  // kept both.
  EXPECT_EQ(status_of(call("business_screen"))["business"]["domains"].size(), 3u);
}

TEST_F(BusinessCommandsTest, JoinRefusesTextsThatAreNoInvitationAndChangesNothing) {
  install_and_unlock();
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(*rt::log::Filter::parse("info"), {capture});
  // A correct prefix followed by a long run of letters from the base64 alphabet. It gets past a
  // prefix check, and its body would be easy to spot if the reply repeated it.
  const std::string secretish = "vantrel-org-invite:" + std::string(1100, 'A');
  struct Case {
    std::string invite;
    const char* code;
  };
  const Case cases[] = {
      {"vantrel-family:AAAA", "invalid_invite"},
      {"vantrel-org-invite:not*base64", "invalid_invite"},
      {secretish, "invalid_invite"},
      {"", "invalid_invite"},
  };
  // Counted before the loop and compared after it, so a text that is refused must not have caused
  // a claim at the billing service.
  const std::size_t claims = calls_of("/v1/family/claim");
  for (const Case& c : cases) {
    const std::string reply = call("business_join", nlohmann::json{{"invite", c.invite}}.dump());
    EXPECT_TRUE(reply.starts_with(refusal(c.code))) << c.invite.substr(0, 40) << " " << reply;
    // The pasted text is never echoed back.
    EXPECT_EQ(reply.find("AAAA"), std::string::npos);
  }
  EXPECT_EQ(calls_of("/v1/family/claim"), claims);
  EXPECT_EQ(status_of(call("business_screen"))["business"]["role"], "none");
  // Never joined: no join request to make.
  EXPECT_TRUE(call("business_join_request").starts_with(refusal("not_found")));
  const auto events = capture->named("business_joined");
  // One event for each refused text. The screen and the join request called in between use other
  // names and do not add to this count.
  ASSERT_EQ(events.size(), std::size(cases));
  for (const auto& e : events) {
    EXPECT_EQ(e.level, rt::log::Level::Warn);
    // The code is the only field, so no part of the pasted invitation reaches the log either.
    EXPECT_EQ(e.fields,
              (std::vector<std::pair<std::string, std::string>>{{"code", "invalid_invite"}}));
  }
  rt::log::uninstall();
}

// A registered account verifies its domain at the directory double, which holds the proof of
// one key for the domain: another key is refused and nothing changes; the right one is answered
// and the domain's time kept.
class BusinessDirectoryTest : public ::testing::Test {
 protected:
  // The order matters. The billing address is set and the directory started before the world is
  // built, because the world takes the directory's address in its constructor. The commands and
  // the lock are registered before the onboarding, which then ends in an unlocked account with the
  // name ada.
  void SetUp() override {
    ::setenv("VANTREL_BILLING_URL", billing_.base_url().c_str(), 1);
    directory_ = onboarding_directory();
    world_ = std::make_unique<OnboardingWorld>(directory_->base_url());
    world_->with_session_directory();
    add_business_commands(world_->registry());
    world_->states().add(std::make_shared<BusinessLock>());
    world_->begin_confirmed("ada");
    const std::string setup = world_->call(
        "onboarding_finish",
        R"({"method":"password","secret":"correct horse battery","autoLockMinutes":15})");
    ASSERT_TRUE(setup.starts_with("ok:")) << setup;
  }
  // Takes things down in the reverse order: the key platform first, so that no key store factory
  // from the test stays behind for the next one, then the world, and only then the directory that
  // the world talks to.
  void TearDown() override {
    api::set_key_platform({});
    world_.reset();
    directory_.reset();
    ::unsetenv("VANTREL_BILLING_URL");
  }
  // Being a plain member, it exists before SetUp runs and outlives the body of TearDown, so the
  // address put in the environment is served for as long as the world is there.
  vantrel::testing::BillingDouble billing_;
  std::unique_ptr<vantrel::testing::DirectoryDouble> directory_;
  std::unique_ptr<OnboardingWorld> world_;
};

// Runs the same command against two published proofs, first a key that is not the organisation's
// and then its own. Only the second may change the record.
TEST_F(BusinessDirectoryTest, TheDirectoryChecksTheKeyOfTheDomainsProof) {
  VANTREL_SWTPM(tpm);
  const std::string tcti = tpm.tcti();
  // The process id in the name keeps test processes that run at the same time out of each other's
  // key directory. The publishing test below uses another prefix, so the two do not share keys
  // within one process either.
  const std::filesystem::path keys = std::filesystem::temp_directory_path() /
                                     ("vantrel-business-dir-chip-" + std::to_string(::getpid()));
  std::filesystem::create_directories(keys);
  // The factory is called later, whenever a command asks for the key store, so it holds its own
  // copies of the connection text and the path instead of references to these locals. A chip that
  // does not open gives a null pointer, which is how the platform learns that there is none.
  api::set_key_platform({[tcti, keys]() -> std::unique_ptr<platform::SecureChip> {
                           auto chip = platform::open_secure_chip_at(tcti, keys);
                           if (!chip) return nullptr;
                           return std::make_unique<platform::TpmChip>(std::move(*chip));
                         },
                         {}});
  const std::string created =
      world_->call("business_create", R"({"name":"Acme","domain":"acme.test"})");
  ASSERT_TRUE(created.starts_with("ok:")) << created;
  const auto status = nlohmann::json::parse(created.substr(3));
  // The fingerprint shown for the DNS proof is the base32 text of the organisation id. Decoding it
  // gives the exact bytes that the directory is told to publish further down, so the test never
  // has to reach into the stored record.
  const std::string fp = status["dns"][0]["org_fp"];
  const auto org_id = proto::decode_base32_key(fp);
  ASSERT_TRUE(org_id) << fp;

  // The published proof names another key: refused, nothing kept.
  directory_->set_domain_key("acme.test", proto::Digest32{});
  const std::string refused = world_->call("business_verify_domain", R"({"domain":"acme.test"})");
  EXPECT_TRUE(refused.starts_with("err:")) << refused;
  const auto after = nlohmann::json::parse(world_->call("business_screen").substr(3));
  // Compared with the status from the founding, version included: a failed verification may not
  // even count as a save.
  EXPECT_EQ(after["business"], status["business"]);

  // The organisation's own key: verified, at the clock, the record stamped.
  directory_->set_domain_key("acme.test", *org_id);
  // Read before the command runs, so a time stamped during it cannot be smaller.
  const std::uint64_t before = unix_now_secs();
  // Spaces, capitals and the final dot are all in the argument. It must normalise to "acme.test"
  // to find the listed domain, in the same way as founding and adding do.
  const std::string verified =
      world_->call("business_verify_domain", R"({"domain":" ACME.test. "})");
  ASSERT_TRUE(verified.starts_with("ok:")) << verified;
  const auto done = nlohmann::json::parse(verified.substr(3));
  EXPECT_GE(done["business"]["domains"][0]["verified_at"].get<std::uint64_t>(), before);
  // Exactly one more than at founding: the refused attempt added nothing and the successful one
  // saved once.
  EXPECT_EQ(done["business"]["record_version"].get<std::uint64_t>(),
            status["business"]["record_version"].get<std::uint64_t>() + 1);
  // With an error code passed in, a failed clean-up does not throw and so cannot turn a passed
  // test into a failed one.
  std::error_code ec;
  std::filesystem::remove_all(keys, ec);
}

// The administrator's own address published at the directory: the account's lookups list the
// countersigned binding for 400 days, and the record names the address as the administrator's;
// with the directory down the record stays as it was.
TEST_F(BusinessDirectoryTest, AnAdministratorPublishesItsOwnAddressAtTheDirectory) {
  VANTREL_SWTPM(tpm);
  const std::string tcti = tpm.tcti();
  const std::filesystem::path keys = std::filesystem::temp_directory_path() /
                                     ("vantrel-business-pub-chip-" + std::to_string(::getpid()));
  std::filesystem::create_directories(keys);
  api::set_key_platform({[tcti, keys]() -> std::unique_ptr<platform::SecureChip> {
                           auto chip = platform::open_secure_chip_at(tcti, keys);
                           if (!chip) return nullptr;
                           return std::make_unique<platform::TpmChip>(std::move(*chip));
                         },
                         {}});
  const std::string created =
      world_->call("business_create", R"({"name":"Acme","domain":"acme.test"})");
  ASSERT_TRUE(created.starts_with("ok:")) << created;
  const auto before = nlohmann::json::parse(created.substr(3));

  // The fault is bound to the binding path of this one domain, so only the publication fails and
  // the rest of the directory goes on answering.
  vantrel::testing::TestReply unavailable;
  unavailable.status = 503;
  directory_->set_fault("/v1/org/acme.test/binding", unavailable);
  const std::string down =
      world_->call("business_publish_address", R"({"address":"ada@acme.test"})");
  EXPECT_TRUE(down.starts_with("err:")) << down;
  // The local record has to follow the directory and not lead it. If it were saved before the
  // directory had accepted the binding, the address would show here although nobody could look it
  // up.
  EXPECT_EQ(nlohmann::json::parse(world_->call("business_screen").substr(3))["business"],
            before["business"]);
  // The fault stays in force until it is cleared, so the second attempt needs this line to get
  // through.
  directory_->clear_faults();

  const std::uint64_t now = unix_now_secs();
  const std::string published =
      world_->call("business_publish_address", R"({"address":" ada@acme.test "})");
  ASSERT_TRUE(published.starts_with("ok:")) << published;
  const auto status = nlohmann::json::parse(published.substr(3));
  EXPECT_EQ(status["business"]["address"], "ada@acme.test");
  // Measured from the founding, so this also shows that the attempt during the outage left the
  // version alone.
  EXPECT_EQ(status["business"]["record_version"].get<std::uint64_t>(),
            before["business"]["record_version"].get<std::uint64_t>() + 1);
  api::AppSessionHandle app = api::slot_current(world_->slot());
  ASSERT_TRUE(app && app->session);
  // Looked up in the directory's own store under the account's address. This checks what other
  // users would find and not only what the command reports.
  const auto account = directory_->account(proto::fmt_user_address(app->session->own_address));
  ASSERT_TRUE(account);
  ASSERT_EQ(account->bindings.size(), 1u);
  const proto::OrgBinding& binding = account->bindings[0];
  EXPECT_EQ(binding.mail_address.view(), "ada@acme.test");
  EXPECT_GE(binding.valid_from, now);
  // The period is 400 days of 86,400 seconds, which is 34,560,000. It is taken as a difference so
  // that the second in which the binding was made does not matter.
  EXPECT_EQ(binding.valid_until - binding.valid_from, 34'560'000u);
  std::error_code ec;
  std::filesystem::remove_all(keys, ec);
}

// Checks the order of a removal: the paid seat is given back at the billing service first and the
// member is marked afterwards. The member and the seat are set up by hand, since the test is about
// removing and not about inviting.
TEST_F(BusinessCommandsTest, RemovingReleasesTheSeatFirstAndRefusalsChangeNothing) {
  VANTREL_SWTPM(tpm);
  use_chip(tpm);
  install_and_unlock();
  // Without an organisation nothing is sent.
  EXPECT_TRUE(
      call("business_remove", R"({"address":"ben@acme.test"})").starts_with(refusal("not_admin")));
  ASSERT_TRUE(
      call("business_create", R"({"name":"Acme","domain":"acme.test"})").starts_with("ok:"));

  // An invited member and its seat at the billing service, as an invitation leaves them.
  api::AppSessionHandle app = api::slot_current(world_.slot());
  ASSERT_TRUE(app && app->session);
  const mail::EngineHandle engine = api::session_engine(*app->session);
  // The result has two layers: the outer one fails when the load fails, and the inner one is empty
  // when nothing is stored. Both are checked before the value is taken out.
  auto loaded = rt::block_on(world_.handle(), api::records::load_business_state(engine));
  ASSERT_TRUE(loaded && *loaded);
  proto::BusinessState state = std::move(**loaded);
  // A reference into the state and not a copy, so the member added below is part of what gets
  // saved.
  auto& admin = std::get<proto::AdminState>(*state.org);
  proto::OrgMember ben;
  // The same id is registered with the billing service below. The entry and the seat belong
  // together only through it, so the two must match for the removal to release the right seat.
  ben.invite_id.fill(0x42);
  ben.address = proto::MailAddressText::copy("ben@acme.test").value();
  ben.invited_at = unix_now_secs();
  // Fourteen days of 86,400 seconds, which is 1,209,600.
  ben.expires_at = ben.invited_at + 1'209'600;
  ASSERT_TRUE(admin.org.members.push(ben));
  ASSERT_TRUE(rt::block_on(world_.handle(), api::records::save_business_state(engine, state)));
  auto chip = api::session_account_key_store(app->session.get(), false);
  ASSERT_TRUE(chip);
  // Gives the organisation's key from the stored state and the key store. The seat is bought with
  // it, and the header check at the end compares against it.
  auto keys = platform::admin_signing_key(state, **chip);
  ASSERT_TRUE(keys);
  const crypto::Key32 org_key(keys->sponsorship_key.view());
  std::array<std::uint8_t, 32> secret_bytes{};
  secret_bytes.fill(7);
  crypto::Key32 secret{std::span<const std::uint8_t, 32>(secret_bytes)};
  // Registers the seat directly at the billing double, with the organisation's key as the bearer,
  // so that there is something for the removal to release.
  ASSERT_TRUE(rt::block_on(
      world_.handle(),
      net::family_seats_call(billing_client().value(), net::BillingAuth::bearer(org_key),
                             ben.invite_id, secret)));
  const auto before = status_of(call("business_screen"))["business"];

  // Refusals: nothing sent, the record as it was.
  struct Case {
    const char* address;
    const char* code;
  };
  // The second address differs from the stored one only in its capital letter. Removal does not
  // fold case, although an invitation does, so a caller has to pass the address as the member list
  // shows it.
  const Case cases[] = {
      {"nobody@acme.test", "not_found"}, {"Ben@acme.test", "not_found"},  // exact, after trimming
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(call("business_remove", nlohmann::json{{"address", c.address}}.dump())
                    .starts_with(refusal(c.code)))
        << c.address;
  }
  EXPECT_EQ(calls_of("/v1/family/seats/remove"), 0u);
  EXPECT_EQ(status_of(call("business_screen"))["business"], before);

  // The seat released as the organisation, then the entry removed.
  const std::uint64_t at = unix_now_secs();
  const auto removed = status_of(call("business_remove", R"({"address":"  ben@acme.test "})"));
  EXPECT_EQ(calls_of("/v1/family/seats/remove"), 1u);
  // The authorisation sent must be that of the organisation's key. A release sent under the
  // account's own billing key would fail this comparison.
  EXPECT_EQ(last_authorization("/v1/family/seats/remove"),
            *net::billing_auth_header(net::BillingAuth::bearer(org_key)));
  // The entry is not erased. It stays in the list with the status "removed" and the time, so the
  // list still has one member, and code that looks for open seats has to check the status.
  ASSERT_EQ(removed["business"]["members"].size(), 1u);
  EXPECT_EQ(removed["business"]["members"][0]["status"], "removed");
  EXPECT_GE(removed["business"]["members"][0]["removed_at"].get<std::uint64_t>(), at);
  // Already removed: not_found.
  EXPECT_TRUE(
      call("business_remove", R"({"address":"ben@acme.test"})").starts_with(refusal("not_found")));
}

// Publishing the administrator's own address: every refusal before the directory changes
// nothing; an address with white space around it at the organisation's domain gets as far as the
// directory, which this unregistered account cannot reach (not_registered), and nothing is kept.
TEST_F(BusinessCommandsTest,
       PublishingTheOwnAddressChecksItBeforeTheDirectoryAndKeepsNothingOnFailure) {
  VANTREL_SWTPM(tpm);
  use_chip(tpm);
  install_and_unlock();
  const std::string bob = R"({"address":"bob@acme.test"})";
  EXPECT_TRUE(call("business_publish_address", bob).starts_with(refusal("not_admin")));
  ASSERT_TRUE(
      call("business_create", R"({"name":"Acme","domain":"acme.test"})").starts_with("ok:"));
  api::AppSessionHandle app = api::slot_current(world_.slot());
  ASSERT_TRUE(app && app->session);
  const mail::EngineHandle engine = api::session_engine(*app->session);
  // Loads afresh on each call, so the comparisons below are made with what is really stored and
  // not with a copy left over from earlier in the test.
  auto stored = [&] {
    auto loaded = rt::block_on(world_.handle(), api::records::load_business_state(engine));
    EXPECT_TRUE(loaded && *loaded);
    return std::move(**loaded);
  };
  // Bob holds an open seat at the address.
  proto::BusinessState state = stored();
  proto::OrgMember seat;
  seat.invite_id.fill(0x42);
  seat.address = proto::MailAddressText::copy("bob@acme.test").value();
  seat.invited_at = unix_now_secs();
  seat.expires_at = seat.invited_at + 1'209'600;
  ASSERT_TRUE(std::get<proto::AdminState>(*state.org).org.members.push(seat));
  ASSERT_TRUE(rt::block_on(world_.handle(), api::records::save_business_state(engine, state)));

  struct Case {
    std::string body;
    const char* code;
  };
  // The cases follow the order of the checks. A foreign domain and an unreadable text stop at the
  // address, Bob's address stops at the seat that holds it, and only the last one gets through to
  // the directory step. In that raw literal the backslash and n reach the JSON parser, which turns
  // them into a line break to be trimmed.
  for (const Case& c : {
           Case{R"({"address":"ada@elsewhere.test"})", "invalid_address"},
           Case{R"({"address":"not an address"})", "invalid_address"},
           Case{bob, "handle_unavailable"},
           Case{R"({"address":"  ada@acme.test \n"})", "not_registered"},
       }) {
    SCOPED_TRACE(c.body);
    EXPECT_TRUE(call("business_publish_address", c.body).starts_with(refusal(c.code)));
    // The whole state is compared and not just the address, so any save on the way to the failure
    // is noticed.
    EXPECT_EQ(stored(), state);
  }
}

// The handover between this device and a second device of the account (its entry in the device
// list, the sync log opened for both). Alone, a device has nobody to ask (not_found). This device
// asks: the request is stored under its id, its key kept while the key store holds it, the status
// shows it waiting; it cannot grant to itself nor to a device that did not ask. Once it founded an
// organisation it no longer asks, lists the second device's request, and grants it.
TEST_F(BusinessCommandsTest, HandoverRequestsAndGrantsBetweenTwoDevicesOfTheAccount) {
  VANTREL_SWTPM(tpm);
  use_chip(tpm);
  install_and_unlock();
  api::AppSessionHandle app = api::slot_current(world_.slot());
  ASSERT_TRUE(app && app->session);
  api::Session& session = *app->session;
  EXPECT_TRUE(call("business_handover_request").starts_with(refusal("not_found")));

  auto other_keys = crypto::generate_device_key_set(unix_now_secs()).value();
  // Only the entry is needed for the lists. It carries the device id under which the second
  // device's request and its grant are stored below.
  const proto::DeviceListEntry other =
      mail::offer_device_entry(other_keys, proto::DeviceKind::Desktop, proto::Platform::Linux,
                               unix_now_secs())
          .value();
  std::vector<proto::DeviceListEntry> devices;
  {
    // The session's list is read and extended under its mutex, and the copy is taken before the
    // new entry goes in. The braces end the lock before the job below is waited for, so the test
    // does not hold it while the engine works.
    std::lock_guard lock(session.device_list_mutex);
    devices.assign(session.device_list.devices.begin(), session.device_list.devices.end());
    ASSERT_TRUE(session.device_list.devices.push(other));
  }
  // The copy gets the entry as well, so the session's list and the one installed in the engine
  // name the same devices.
  devices.push_back(other);
  auto keys = std::make_shared<const crypto::DeviceKeySet>(session.identity->device_secrets);
  ASSERT_TRUE(rt::block_on(world_.handle(),
                           mail::engine_job(api::session_engine(session),
                                            mail::install_device_list_job(
                                                keys, devices, session.contact_records, nullptr))));
  auto own = rt::block_on(world_.handle(), api::own_state::own_device_text(app->session));
  ASSERT_TRUE(own);
  const std::string other_id = proto::id16_to_hex(other.device_id);
  // Gives the stored request for a device id. A failed read and a missing record both come out
  // empty, but the failure is also reported, so the two can be told apart in the test output.
  auto stored = [&](const std::string& id) {
    auto r = rt::block_on(world_.handle(), api::own_state::read_handover_request(app->session, id));
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  };

  auto screen = status_of(call("business_screen"));
  EXPECT_EQ(screen["handover_pending"], false);
  EXPECT_TRUE(screen["elsewhere"].is_null());
  auto asked = status_of(call("business_handover_request"));
  EXPECT_EQ(asked["handover_pending"], true);
  const auto first = stored(own->id_text);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->key_name.view().starts_with("org-"));
  // "org-" is four characters, which leaves 24 for the rest of the name.
  EXPECT_EQ(first->key_name.view().size(), 28u);
  ASSERT_TRUE(call("business_handover_request").starts_with("ok:"));
  const auto second = stored(own->id_text);
  ASSERT_TRUE(second);
  // Asking again reuses the pending key. If each request made a new one, a grant already on its
  // way for the first would no longer fit.
  EXPECT_EQ(second->public_key, first->public_key);  // the key is still in the key store
  EXPECT_EQ(second->key_name, first->key_name);
  // Three ids that all end in not_found: this device, which has a request stored but may not serve
  // itself, the second device, which has not asked yet, and an id that belongs to no device.
  for (const std::string& id : {own->id_text, other_id, std::string(32, '0')}) {
    EXPECT_TRUE(call("business_handover_grant", R"({"deviceId":")" + id + "\"}")
                    .starts_with(refusal("not_found")))
        << id;
  }

  ASSERT_TRUE(
      call("business_create", R"({"name":"Acme","domain":"acme.test"})").starts_with("ok:"));
  EXPECT_TRUE(call("business_handover_request").starts_with(refusal("already_initialized")));
  EXPECT_TRUE(status_of(call("business_screen"))["handover_asks"].empty());

  // The second device's request, its key made in a key store as that device would.
  auto chip = api::session_account_key_store(app->session.get(), false);
  ASSERT_TRUE(chip);
  // Made from an empty state and without an earlier request, as on a device that has no
  // organisation. The time 1234 is passed in so that the listing below can be checked for exactly
  // this request.
  auto request =
      api::business::request_org_handover(proto::BusinessState{}, **chip, std::nullopt, 1234);
  ASSERT_TRUE(request);
  ASSERT_TRUE(
      rt::block_on(world_.handle(),
                   api::own_state::write_synced_value(
                       app->session, std::string(api::own_state::kHandoverRequestPrefix) + other_id,
                       proto::handover_request_to_bytes(*request).value())));
  const auto listing = status_of(call("business_screen"));
  ASSERT_EQ(listing["handover_asks"].size(), 1u) << listing;
  EXPECT_EQ(listing["handover_asks"][0]["device_id"], other_id);
  EXPECT_EQ(listing["handover_asks"][0]["requested_at"], 1234);
  const auto granted =
      status_of(call("business_handover_grant", R"({"deviceId":")" + other_id + "\"}"));
  // An answered request is no longer offered, so the same device is not granted twice from the
  // list.
  EXPECT_TRUE(granted["handover_asks"].empty()) << granted;
  auto grant =
      rt::block_on(world_.handle(), api::own_state::read_handover_grant(app->session, other_id));
  ASSERT_TRUE(grant && *grant);
  // The grant repeats the public key of the request it answers. That is the link the asking device
  // later uses to tell its own grant from any other.
  EXPECT_EQ((*grant)->public_key, request->public_key);

  // This device gives its organisation up and asks; the administrator state it had grants (as
  // another device holding it would); the next screen completes the handover: administrator
  // again, nothing waiting, both records cleared.
  const mail::EngineHandle engine = api::session_engine(session);
  auto held = rt::block_on(world_.handle(), api::records::load_business_state(engine));
  ASSERT_TRUE(held && *held);
  // A copy, because the stored state is emptied right after this while the administrator's form is
  // needed once more to make the grant.
  const proto::BusinessState admin_state = **held;
  ASSERT_TRUE(rt::block_on(world_.handle(),
                           api::records::save_business_state(engine, proto::BusinessState{})));
  ASSERT_TRUE(call("business_handover_request").starts_with("ok:"));
  const auto mine = stored(own->id_text);
  ASSERT_TRUE(mine);
  // Installed only now, so the count of finished handovers at the end covers this device's own
  // completion and nothing from the earlier steps.
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(*rt::log::Filter::parse("info"), {capture});
  // A grant for another key is ignored: the request stays waiting.
  ASSERT_TRUE(rt::block_on(
      world_.handle(),
      api::own_state::write_synced_value(
          app->session, std::string(api::own_state::kHandoverGrantPrefix) + own->id_text,
          proto::handover_grant_to_bytes(**grant).value())));
  // The grant just written lies under this device's id but was made for the second device's key.
  // Reading the status tries it and has to leave the request as it is, or the real grant could no
  // longer be taken up.
  EXPECT_EQ(status_of(call("business_screen"))["handover_pending"], true);
  // Made for the request this device has stored, from the state saved earlier. Writing it below
  // replaces the unsuitable grant under the same name.
  auto for_me = api::business::grant_org_handover(admin_state, **chip, *mine, unix_now_secs());
  ASSERT_TRUE(for_me) << proto::error_code(for_me.error());
  ASSERT_TRUE(rt::block_on(
      world_.handle(),
      api::own_state::write_synced_value(
          app->session, std::string(api::own_state::kHandoverGrantPrefix) + own->id_text,
          proto::handover_grant_to_bytes(*for_me).value())));
  // There is no separate command for taking up a grant. Building the status does it, so a screen
  // that is merely opened can change the stored role.
  const auto done = status_of(call("business_screen"));
  EXPECT_EQ(done["is_admin"], true);
  EXPECT_EQ(done["handover_pending"], false);
  EXPECT_TRUE(done["elsewhere"].is_null());
  EXPECT_FALSE(stored(own->id_text));
  auto cleared = rt::block_on(world_.handle(),
                              api::own_state::read_handover_grant(app->session, own->id_text));
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
  // Adds one for each field that marks the end of a handover, since the comparison counts as 0 or
  // 1. Exactly one is expected, so neither the ignored grant nor a second pass may report
  // completion.
  std::size_t finished = 0;
  for (const auto& e : capture->named("org_handover"))
    for (const auto& [k, v] : e.fields) finished += k == "event" && v == "org_handover_finished";
  EXPECT_EQ(finished, 1u);
  rt::log::uninstall();
}

// The member's side of an invitation, with the membership written straight into the store. No chip
// is set up because the request is proved with the invitation secret and not with an organisation
// key.
TEST_F(BusinessCommandsTest, AMembersJoinRequestProvesTheInvitationSecretForItsOwnUser) {
  install_and_unlock();
  api::AppSessionHandle app = api::slot_current(world_.slot());
  ASSERT_TRUE(app && app->session);
  const mail::EngineHandle engine = api::session_engine(*app->session);
  proto::MemberState member;
  member.membership.address = proto::MailAddressText::copy("ben@acme.test").value();
  member.membership.invited_by = proto::AddressText::copy("ada.0dct-35r3-wbdj").value();
  member.membership.invite_secret.fill(0x33);
  proto::BusinessState state;
  state.org = member;
  ASSERT_TRUE(rt::block_on(world_.handle(), api::records::save_business_state(engine, state)));

  const std::string first = call("business_join_request");
  ASSERT_TRUE(first.starts_with("ok:\"vantrel-org-join:")) << first;
  // Asking twice must give the same bytes, so a member who copies the text again does not send the
  // administrator something different.
  EXPECT_EQ(call("business_join_request"), first);  // the same state, the same text
  const std::string text = nlohmann::json::parse(first.substr(3));
  // Not a family join request, and it proves the secret for this account's own user.
  EXPECT_FALSE(proto::parse_join_text(proto::InviteKind::Family, text));
  auto request = proto::parse_join_text(proto::InviteKind::Organisation, text);
  ASSERT_TRUE(request);
  // Checks the proof as an administrator would, with the secret from the invitation. The second
  // part of the result is the user it was made for.
  auto proved = crypto::verify_join_request(*request, member.membership.invite_secret);
  ASSERT_TRUE(proved);
  EXPECT_EQ(proto::fmt_user_address(proved->second),
            proto::fmt_user_address(app->session->own_address));
  EXPECT_EQ(request->mail_address.view(), "ben@acme.test");
}

TEST_F(BusinessCommandsTest, AnInvitationIsKeptOnlyWithItsSeatAndEveryRefusalChangesNothing) {
  VANTREL_SWTPM(tpm);
  use_chip(tpm);
  install_and_unlock();
  ASSERT_TRUE(
      call("business_create", R"({"name":"Acme","domain":"acme.test"})").starts_with("ok:"));
  const auto before = status_of(call("business_screen"))["business"];
  // (The path also serves the seat list the status reads: counted around the invitations only.)
  std::size_t seats = calls_of("/v1/family/seats");

  // The service has no seat to sell: seats_full, nothing kept.
  billing_.script("/v1/family/seats", {vantrel::testing::BillingDouble::refusal(409, 3)});
  EXPECT_TRUE(
      call("business_invite", R"({"address":"ben@acme.test"})").starts_with(refusal("seats_full")));
  // The count was taken directly before the invitation, so the difference is that one call. The
  // screen read on the next line uses the same path, which is why the count is taken anew before
  // the next invitation.
  EXPECT_EQ(calls_of("/v1/family/seats"), seats + 1);
  EXPECT_EQ(status_of(call("business_screen"))["business"], before);

  const std::uint64_t at = unix_now_secs();
  seats = calls_of("/v1/family/seats");
  const std::string invited = call("business_invite", R"({"address":" Ben@acme.test "})");
  ASSERT_TRUE(invited.starts_with("ok:")) << invited;
  const auto invite = nlohmann::json::parse(invited.substr(3));
  const std::string text = invite["invite"];
  EXPECT_TRUE(text.starts_with("vantrel-org-invite:"));
  EXPECT_EQ(invite["address"], "ben@acme.test");
  EXPECT_GE(invite["expires_at"].get<std::uint64_t>(), at + 1'209'600);
  EXPECT_EQ(calls_of("/v1/family/seats"), seats + 1);
  // The invitation reads as the organisation's and names the entry's address.
  auto read = proto::parse_invite_text(proto::InviteKind::Organisation, text);
  ASSERT_TRUE(read);
  // The same text read as a family invitation must fail, so the two kinds cannot stand in for each
  // other.
  EXPECT_FALSE(proto::parse_invite_text(proto::InviteKind::Family, text));
  const auto listed = status_of(call("business_screen"));
  ASSERT_EQ(listed["members"].size(), 1u);
  EXPECT_EQ(listed["members"][0]["status"], "invited");
  // One more than before the refused attempt: the entry without a seat was never saved, and the
  // successful invitation saved once.
  EXPECT_EQ(listed["business"]["record_version"].get<std::uint64_t>(),
            before["record_version"].get<std::uint64_t>() + 1);
  const auto kept = listed["business"];

  struct Case {
    const char* address;
    const char* code;
  };
  // The last address is the one already invited, with a capital letter. The check for a free
  // address therefore runs on the normalised form.
  const Case cases[] = {
      {"ben@elsewhere.test", "invalid_address"},
      {"not an address", "invalid_address"},
      {"Ben@acme.test", "handle_unavailable"},  // an active invitation holds it
  };
  seats = calls_of("/v1/family/seats");
  for (const Case& c : cases) {
    const std::string reply =
        call("business_invite", nlohmann::json{{"address", c.address}}.dump());
    EXPECT_TRUE(reply.starts_with(refusal(c.code))) << c.address << " " << reply;
  }
  // None of the three may cost a seat, so all the address checks have to come before the billing
  // call.
  EXPECT_EQ(calls_of("/v1/family/seats"), seats);
  EXPECT_EQ(status_of(call("business_screen"))["business"], kept);
}

TEST_F(BusinessCommandsTest, SeatCheckoutChecksThePlanAndItsMinimumAndSendsTheRegion) {
  VANTREL_SWTPM(tpm);
  use_chip(tpm);
  install_and_unlock();
  // No organisation: not_admin.
  EXPECT_TRUE(call("business_checkout", R"({"seats":3})").starts_with(refusal("not_admin")));
  ASSERT_TRUE(
      call("business_create", R"({"name":"Acme","domain":"acme.test"})").starts_with("ok:"));
  struct Case {
    const char* body;
    const char* code;
  };
  // Two different codes that are easy to confuse: an unknown plan name, here with a capital
  // letter, gives invalid_setting, while too few seats, or a plan that is not for organisations,
  // gives invalid_settings. Two seats fail where three pass below, and 49 enterprise seats fail
  // where 50 pass.
  const Case refused[] = {
      {R"({"seats":3,"plan":"Business"})", "invalid_setting"},
      {R"({"seats":2})", "invalid_settings"},
      {R"({"seats":49,"plan":"enterprise"})", "invalid_settings"},
      {R"({"seats":10,"plan":"family"})", "invalid_settings"},
  };
  for (const Case& c : refused) {
    EXPECT_TRUE(call("business_checkout", c.body).starts_with(refusal(c.code))) << c.body;
  }
  EXPECT_EQ(calls_of("/v1/checkout"), 0u);
  struct Sent {
    const char* body;
    const char* query;
  };
  // A region is a hint and not a condition. " de " is trimmed and put in capitals as DE, while
  // "deu" with three letters and "d1" with a digit are dropped, and the checkout goes ahead
  // without a region.
  const Sent sent[] = {
      {R"({"seats":3})", ""},
      {R"({"seats":50,"plan":"enterprise","region":" de "})", "region=DE"},
      {R"({"seats":3,"region":"deu"})", ""},
      {R"({"seats":3,"region":"d1"})", ""},
  };
  for (const Sent& c : sent) {
    const std::string reply = call("business_checkout", c.body);
    EXPECT_TRUE(reply.starts_with("ok:")) << c.body << " " << reply;
    const auto calls = billing_.calls();
    // The most recent call is the one just made, and the check for an empty list comes first
    // because back() on an empty list is undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().path, "/v1/checkout");
    EXPECT_EQ(calls.back().query, c.query) << c.body;
  }
}

// The join request a member of `user` answers to the invitation `invite` (its secret and address).
std::string join_request_for(const std::string& invite, std::string_view user) {
  // The checks here are of the kind that continues, each followed by an early return, because the
  // fatal assertions of the test library work only in functions that return nothing. The caller
  // sees an empty text on failure.
  auto read = proto::parse_invite_text(proto::InviteKind::Organisation, invite);
  EXPECT_TRUE(read);
  if (!read) return {};
  auto address = proto::parse_mail_address(read->mail_address.view());
  auto who = proto::parse_user_address(user);
  EXPECT_TRUE(address && who);
  if (!address || !who) return {};
  // The proof is made with the secret inside the invitation and covers this address and user.
  // Whoever holds the invitation can therefore make a request for any user, which the test below
  // uses for a second one.
  auto request = crypto::make_join_request(read->secret.bytes, *address, *who);
  EXPECT_TRUE(request);
  if (!request) return {};
  return proto::encode_join_text(*request, proto::InviteKind::Organisation).value_or("");
}

TEST_F(BusinessCommandsTest, ApprovingSignsTheBindingAndAddsTheEnrolmentLinkOnlyWhenPublished) {
  VANTREL_SWTPM(tpm);
  use_chip(tpm);
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(*rt::log::Filter::parse("info"), {capture});
  // A policy service nobody answers at first.
  vantrel::testing::ScopedEnv policy("VANTREL_POLICY_URL", "http://127.0.0.1:9");
  install_and_unlock();
  ASSERT_TRUE(
      call("business_create", R"({"name":"Acme","domain":"acme.test"})").starts_with("ok:"));
  const std::string invited = call("business_invite", R"({"address":"ben@acme.test"})");
  ASSERT_TRUE(invited.starts_with("ok:")) << invited;
  const std::string invite = nlohmann::json::parse(invited.substr(3))["invite"];
  const std::string ben = join_request_for(invite, "ben.aaaa-bbbb-cccc");
  ASSERT_FALSE(ben.empty());

  // Refusals change nothing and are logged, without the text.
  const auto before = status_of(call("business_screen"))["business"];
  // Changes one character near the end and keeps it a letter of the alphabet, so the text still
  // looks well formed. An A becomes a B and anything else becomes an A, so the result always
  // differs from the original.
  std::string forged = ben;
  forged[forged.size() - 3] = forged[forged.size() - 3] == 'A' ? 'B' : 'A';
  struct Case {
    std::string text;
    const char* code;
  };
  // The last entry swaps the first 17 characters, the length of "vantrel-org-join:", for the
  // family prefix of the same length. Only the kind changes, and the proof behind it stays as it
  // was.
  const Case cases[] = {
      {"vantrel-org-join:AAAA", "invalid_invite"},
      {invite, "invalid_invite"},  // the invitation itself is no join request
      {forged, "invalid_invite"},  // a tag the secret does not make
      {join_request_for(invite, "ben.aaaa-bbbb-cccc").replace(0, 17, "vantrel-fam-join:"),
       "invalid_invite"},
  };
  for (const Case& c : cases) {
    const std::string reply =
        call("business_approve", nlohmann::json{{"joinRequest", c.text}}.dump());
    EXPECT_TRUE(reply.starts_with(refusal(c.code))) << c.text << " " << reply;
    EXPECT_EQ(reply.find(c.text), std::string::npos);
  }
  EXPECT_EQ(status_of(call("business_screen"))["business"], before);
  const auto refused = capture->named("business_approved");
  ASSERT_EQ(refused.size(), std::size(cases));
  for (const auto& e : refused) {
    EXPECT_EQ(e.level, rt::log::Level::Warn);
    EXPECT_EQ(e.target, "vantrel::shell::business");
  }

  // The policy service unreachable: the binding alone, the publication failure logged.
  const std::uint64_t at = unix_now_secs();
  // Passes the genuine request with white space around it, as a pasted text may have. The approval
  // must go through even though publishing fails, because the binding is made without the policy
  // service.
  const std::string approved =
      call("business_approve", nlohmann::json{{"joinRequest", "  " + ben + "\n"}}.dump());
  ASSERT_TRUE(approved.starts_with("ok:")) << approved;
  const std::string answer = nlohmann::json::parse(approved.substr(3));
  EXPECT_EQ(answer.find('\n'), std::string::npos);
  auto binding = crypto::parse_binding_text(answer);
  ASSERT_TRUE(binding) << answer;
  EXPECT_EQ(binding->mail_address.view(), "ben@acme.test");
  EXPECT_EQ(binding->user_address.view(), "ben.aaaa-bbbb-cccc");
  EXPECT_GE(binding->valid_from, at);
  EXPECT_EQ(binding->valid_until, binding->valid_from + 34'560'000);
  // The failure is reported in the log and not in the answer, so an administrator sees only that
  // the enrolment link is absent.
  const auto failed = capture->named("org_publish_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "vantrel::shell::org_policy");
  ASSERT_EQ(failed[0].fields.size(), 1u);
  EXPECT_EQ(failed[0].fields[0].first, "code");
  const auto listed = status_of(call("business_screen"));
  ASSERT_EQ(listed["members"].size(), 1u);
  EXPECT_EQ(listed["members"][0]["status"], "approved");
  // The four refused texts left the version alone, and the approval raised it by one.
  EXPECT_EQ(listed["business"]["record_version"].get<std::uint64_t>(),
            before["record_version"].get<std::uint64_t>() + 1);
  ASSERT_EQ(capture->named("business_approved").size(), std::size(cases) + 1);
  EXPECT_EQ(capture->named("business_approved").back().level, rt::log::Level::Info);

  // Another user's request for the approved entry: invite_used, nothing changed.
  const auto kept = status_of(call("business_screen"))["business"];
  // Eve's request carries a valid proof, since it was made from the same invitation. It is refused
  // because the entry already belongs to Ben, so a leaked invitation cannot move an approved seat
  // to another user.
  const std::string other = join_request_for(invite, "eve.aaaa-bbbb-cccc");
  EXPECT_TRUE(call("business_approve", nlohmann::json{{"joinRequest", other}}.dump())
                  .starts_with(refusal("invite_used")));
  EXPECT_EQ(status_of(call("business_screen"))["business"], kept);

  // With the policy service running, the same request again: the records published, then the
  // binding and on its second line the enrolment link for that service.
  vantrel::testing::PolicyDouble service;
  vantrel::testing::ScopedEnv running("VANTREL_POLICY_URL", service.base_url().c_str());
  // Approving the same user again is allowed and answers with the binding once more, which is how
  // an administrator gets the link after the service has come back.
  const std::string again = call("business_approve", nlohmann::json{{"joinRequest", ben}}.dump());
  ASSERT_TRUE(again.starts_with("ok:")) << again;
  const std::string two = nlohmann::json::parse(again.substr(3));
  const auto line = two.find('\n');
  ASSERT_NE(line, std::string::npos) << two;
  EXPECT_TRUE(crypto::parse_binding_text(two.substr(0, line)));
  EXPECT_TRUE(two.substr(line + 1).starts_with(proto::kEnrollLinkPrefix));
  // No line break after the second line, so the answer is exactly the binding and the link, and a
  // reader can split it at the first break.
  EXPECT_EQ(two.find('\n', line + 1), std::string::npos);
  EXPECT_FALSE(service.published_paths().empty());
  // Still the one failure from the first approval, so the second publication went through.
  EXPECT_EQ(capture->named("org_publish_failed").size(), 1u);
  rt::log::uninstall();

  // A removed member's request is no longer for an open entry.
  ASSERT_TRUE(call("business_remove", R"({"address":"ben@acme.test"})").starts_with("ok:"));
  EXPECT_TRUE(call("business_approve", nlohmann::json{{"joinRequest", ben}}.dump())
                  .starts_with(refusal("invalid_invite")));
}

TEST_F(BusinessCommandsTest, TheSsoGateOpensOnlyForTheOwnSignInBeforeItsExpiry) {
  VANTREL_SWTPM(tpm);
  use_chip(tpm);
  // No session: not_initialized.
  EXPECT_TRUE(call("business_sso_gate").starts_with(refusal("not_initialized")));
  install_and_unlock();
  api::AppSessionHandle app = api::slot_current(world_.slot());
  ASSERT_TRUE(app && app->session);
  const mail::EngineHandle engine = api::session_engine(*app->session);
  // Nothing stored and no organisation: open.
  EXPECT_EQ(call("business_sso_gate"), R"(ok:{"required":false,"open":true,"expires_at":0})");

  // Read once and used for every expiry below, so the case that sets the expiry to this very value
  // can only be met by a clock that is equal or later.
  const std::uint64_t now = unix_now_secs();
  // Stores a gate that requires the sign-in, with or without a recorded user, and returns what the
  // command then answers. Each call overwrites the state of the one before, so the cases do not
  // depend on each other.
  auto gate_with = [&](std::optional<std::string> user, std::uint64_t expires_at) {
    proto::SsoGateState sso;
    sso.admin_sign_in_required = true;
    if (user) {
      sso.admin_sign_in = proto::AdminSignIn{
          proto::BoundedString<proto::kSsoUserMaxLen>::copy(*user).value(), expires_at};
    }
    EXPECT_TRUE(rt::block_on(world_.handle(), api::records::save_sso_state(engine, sso)));
    const std::string reply = call("business_sso_gate");
    EXPECT_TRUE(reply.starts_with("ok:")) << reply;
    return reply.starts_with("ok:") ? nlohmann::json::parse(reply.substr(3)) : nlohmann::json{};
  };
  // Required, and no organisation or no own address in it: closed whatever is recorded.
  EXPECT_EQ(gate_with("ann@acme.test", now + 3600)["open"], false);
  ASSERT_TRUE(
      call("business_create", R"({"name":"Acme","domain":"acme.test"})").starts_with("ok:"));
  // Founding alone does not open the gate: the administrator's entry has no organisation address
  // yet, so there is nothing to compare the signed-in user with.
  EXPECT_EQ(gate_with("ann@acme.test", now + 3600)["open"], false);

  // The own administrator entry's organisation address is this account's single-sign-on user.
  auto loaded = rt::block_on(world_.handle(), api::records::load_business_state(engine));
  ASSERT_TRUE(loaded && *loaded);
  proto::BusinessState business = std::move(**loaded);
  // Sets the address directly in the state, without the directory, because this account is not
  // registered there.
  ASSERT_TRUE(api::business::publish_org_address(business, "Ann@Acme.test", now));
  ASSERT_TRUE(rt::block_on(world_.handle(), api::records::save_business_state(engine, business)));
  const std::string own(std::get<proto::AdminState>(*business.org).address->view());
  // Lower-cases the ASCII letters of the stored address. The recorded user is compared in that
  // form, whatever case the address itself is kept in.
  std::string lower = own;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);

  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::uint64_t expires_at;
    bool open;
  };
  const Case cases[] = {
      {"nothing recorded", std::nullopt, 0, false},
      {"the own user before the expiry", lower, now + 3600, true},
      {"the clock at the expiry", lower, now, false},
      {"another user", "bob@acme.test", now + 3600, false},
      {"a signed-in user with capitals", "ANN@acme.test", now + 3600, false},
  };
  for (const Case& c : cases) {
    const auto answered = gate_with(c.user, c.expires_at);
    EXPECT_EQ(answered["required"], true) << c.name;
    EXPECT_EQ(answered["open"], c.open) << c.name;
    // The expiry is reported even when the gate is closed, and it is 0 only when no sign-in is
    // recorded. A caller must therefore decide by "open" and not by the time.
    EXPECT_EQ(answered["expires_at"], c.user ? c.expires_at : 0) << c.name;
  }
  // The fields in their order.
  EXPECT_EQ(call("business_sso_gate"), "ok:{\"required\":true,\"open\":false,\"expires_at\":" +
                                           std::to_string(now + 3600) + "}");
}

}  // namespace
}  // namespace vantrel::shell::testing
