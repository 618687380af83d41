// The organisation policy commands through the dispatcher on an unlocked account that founded an
// organisation (its keys on a software TPM), with the policy double the program finds through
// VANTREL_POLICY_URL: the policy form's bounds and its protected part, the archive, wipe and
// signature forms, publishing with this device's own enrolment, and enrolment links.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../billing/billing_fixture.hpp"
#include "business_chip.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/key_store.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/business/org_enrolment.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/org/enroll_link.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/proto/org/policy_service.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/proto/text/mail_address.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/business/business_commands.hpp"
#include "vantrel/shell/business/policy_commands.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/org_world.hpp"
#include "vantrel/testing/policy_double.hpp"
#include "vantrel/testing/swtpm.hpp"

namespace vantrel::shell::testing {
namespace {

using vantrel::testing::shared_org_world;

std::string refused_with(std::string_view code) { return "err:{\"code\":\"" + std::string(code); }

// A policy form with every required field, the rest left out.
nlohmann::json base_form() {
  return {{"blocked_types", nlohmann::json::array()},
          {"require_app_lock", false},
          {"external_contacts", "allowed"},
          {"allow_export", true},
          {"allow_print", true}};
}

class BusinessPolicyCommandsTest : public BillingCommandsTest {
 protected:
  void SetUp() override {
    BillingCommandsTest::SetUp();
    add_business_commands(world_.registry());
    add_business_policy_commands(world_.registry());
    world_.states().add(std::make_shared<BusinessLock>());
    ::setenv("VANTREL_POLICY_URL", service_.base_url().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VANTREL_POLICY_URL");
    api::set_key_platform({});
    std::error_code ec;
    std::filesystem::remove_all(keys_, ec);
    BillingCommandsTest::TearDown();
  }
  // An unlocked account that founded "Acme"; answers its organisation id.
  proto::Digest32 found_org(const vantrel::testing::Swtpm& tpm) {
    use_business_chip(tpm, keys_);
    install_and_unlock();
    const std::string created = call("business_create", R"({"name":"Acme","domain":"acme.test"})");
    EXPECT_TRUE(created.starts_with("ok:")) << created;
    if (!created.starts_with("ok:")) return {};
    const std::string fp = nlohmann::json::parse(created.substr(3))["dns"][0]["org_fp"];
    return proto::decode_base32_key(fp).value_or(proto::Digest32{});
  }
  nlohmann::json business() {
    const std::string screen = call("business_screen");
    EXPECT_TRUE(screen.starts_with("ok:")) << screen;
    return screen.starts_with("ok:") ? nlohmann::json::parse(screen.substr(3))["business"]
                                     : nlohmann::json{};
  }
  std::uint64_t policy_version() {
    const auto policy = business()["policy"];
    return policy.is_null() ? 0 : policy["version"].get<std::uint64_t>();
  }
  std::string set_policies(const nlohmann::json& form) {
    return call("business_set_policies", nlohmann::json{{"policies", form}}.dump());
  }

  std::filesystem::path keys_ = std::filesystem::temp_directory_path() /
                                ("vantrel-business-policy-chip-" + std::to_string(::getpid()));
  vantrel::testing::PolicyDouble service_;
};

TEST_F(BusinessPolicyCommandsTest, ThePolicyFormKeepsItsBoundsAndItsProtectedPartWaits) {
  VANTREL_SWTPM(tpm);
  found_org(tpm);
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(*rt::log::Filter::parse("info"), {capture});

  // Settings outside the protected part: each in force at once, the version one higher; each
  // refusal leaves the version and the form as they were.
  struct Case {
    const char* name;
    const char* key;
    nlohmann::json value;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"the form alone", nullptr, nullptr, "ok:true"},
      {"2,048 MB", "max_attachment_mb", 2048, "ok:true"},
      {"2,049 MB", "max_attachment_mb", 2049, "err:{\"code\":\"invalid_settings\""},
      {"0 MB", "max_attachment_mb", 0, "err:{\"code\":\"invalid_settings\""},
      {"repeated types", "blocked_types", {"script", "script", "archive"}, "ok:true"},
      {"an unknown type", "blocked_types", {"pdf"}, "err:{\"code\":\"invalid_settings\""},
      {"no device kind", "allowed_device_kinds", nlohmann::json::array(),
       "err:{\"code\":\"invalid_settings\""},
      {"every device kind", "allowed_device_kinds", nullptr, "ok:true"},
      {"an unknown device kind",
       "allowed_device_kinds",
       {"archive"},
       "err:{\"code\":\"invalid_settings\""},
      {"2 failed unlocks", "wipe_after_failed_unlocks", 2, "err:{\"code\":\"invalid_settings\""},
      {"101 failed unlocks", "wipe_after_failed_unlocks", 101,
       "err:{\"code\":\"invalid_settings\""},
      {"100 failed unlocks", "wipe_after_failed_unlocks", 100, "ok:true"},
      {"auto-lock 0", "max_auto_lock_minutes", 0, "err:{\"code\":\"invalid_settings\""},
      {"0 sends", "max_sends_per_minute", 0, "err:{\"code\":\"invalid_settings\""},
      {"101 sends", "max_sends_per_minute", 101, "err:{\"code\":\"invalid_settings\""},
      {"a lock type in another case", "app_lock_type", "Any", "err:{\"code\":\"invalid_settings\""},
      {"min above max", "retention_max_days", 365, nullptr},  // with min 400 below
  };
  std::uint64_t version = policy_version();
  std::size_t events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json form = base_form();
    if (c.key) form[c.key] = c.value;
    const char* expected = c.reply;
    if (c.reply == nullptr) {
      form["retention_min_days"] = 400;
      expected = "err:{\"code\":\"invalid_settings\"";
    }
    const auto before = business()["policy"];
    const std::string reply = set_policies(form);
    EXPECT_TRUE(reply.starts_with(expected)) << reply;
    ++events;
    if (reply == "ok:true") {
      EXPECT_EQ(policy_version(), ++version);
    } else {
      EXPECT_EQ(business()["policy"], before);
    }
  }
  // What the last accepted form left: the settings it left out are absent again.
  const auto basic = business()["policy"]["basic"];
  EXPECT_EQ(basic["max_attachment_mb"], nullptr);  // the last accepted form left it out
  EXPECT_EQ(basic["wipe_after_failed_unlocks"], 100);
  EXPECT_EQ(basic["app_lock_type"], "any");
  EXPECT_EQ(basic["allowed_device_kinds"], nullptr);

  // The glue refuses a form without a required field: nothing runs, nothing is logged.
  nlohmann::json missing = base_form();
  missing.erase("allow_print");
  EXPECT_FALSE(set_policies(missing).starts_with("ok:"));

  // A minimum retention is protected: it waits for a second administrator, and a second such
  // edit meanwhile needs approval. Both 365 is a valid pair.
  nlohmann::json kept = base_form();
  kept["retention_max_days"] = 365;
  kept["retention_min_days"] = 365;
  EXPECT_EQ(set_policies(kept), "ok:false");
  EXPECT_EQ(policy_version(), version);
  ASSERT_EQ(business()["pending"].size(), 1u);
  kept["retention_min_days"] = 30;
  EXPECT_TRUE(set_policies(kept).starts_with(refused_with("needs_approval")));
  EXPECT_EQ(business()["pending"].size(), 1u);
  events += 2;

  const auto logged = capture->named("business_policies_set");
  EXPECT_EQ(logged.size(), events);
  EXPECT_TRUE(std::ranges::all_of(
      logged, [](const auto& e) { return e.target == "vantrel::shell::business"; }));
  rt::log::uninstall();
}

TEST_F(BusinessPolicyCommandsTest, ArchiveWipeAndSignatureFormsAnswerWhetherTheyAreInForce) {
  // Without a running session every form answers not_initialized.
  EXPECT_TRUE(call("business_archive_settings").starts_with(refused_with("not_initialized")));
  EXPECT_TRUE(call("business_signature_get").starts_with(refused_with("not_initialized")));
  VANTREL_SWTPM(tpm);
  found_org(tpm);

  const std::string archive = call("business_archive_settings");
  ASSERT_TRUE(archive.starts_with("ok:")) << archive;
  const auto settings = nlohmann::json::parse(archive.substr(3));
  EXPECT_EQ(settings["enabled"], false);
  EXPECT_EQ(settings["node"], nullptr);
  // Archiving on without a node, or a node text that is no card.
  const std::uint64_t version = policy_version();
  EXPECT_TRUE(
      call("business_set_archive",
           R"({"settings":{"enabled":true,"node":null,"keep_days":30,"confirm_within_hours":24}})")
          .starts_with(refused_with("invalid_settings")));
  EXPECT_TRUE(
      call(
          "business_set_archive",
          R"({"settings":{"enabled":true,"node":"vantrel-archive:AAAA","keep_days":30,"confirm_within_hours":24}})")
          .starts_with(refused_with("invalid_settings")));
  // A wipe order: the id must be 32 hexadecimal digits; a valid one is protected and this
  // organisation has no second administrator to approve it.
  EXPECT_TRUE(
      call("business_order_wipe", R"({"deviceId":"00ff"})").starts_with(refused_with("not_found")));
  EXPECT_TRUE(call("business_order_wipe", R"({"deviceId":" 00112233445566778899AABBCCDDEEFF "})")
                  .starts_with(refused_with("second_admin_required")));
  EXPECT_EQ(policy_version(), version);

  // The signature lies outside the protected part: in force at once, read back as set.
  const std::string set = call(
      "business_set_signature",
      R"({"input":{"template":"<p>{name} at {org}</p>","locked":true,"disclaimer":"Confidential"}})");
  EXPECT_EQ(set, "ok:true");
  EXPECT_EQ(policy_version(), version + 1);
  const std::string got = call("business_signature_get");
  ASSERT_TRUE(got.starts_with("ok:")) << got;
  const auto view = nlohmann::json::parse(got.substr(3));
  EXPECT_EQ(view["template"], "<p>{name} at {org}</p>");
  EXPECT_EQ(view["locked"], true);
  EXPECT_EQ(view["disclaimer"], "Confidential");
  EXPECT_EQ(view["variables"].size(), 8u);

  // A preview fills the caller's values and the organisation's name into the organisation block;
  // a template that does not parse or is blank is refused. Nothing is stored.
  const std::string preview =
      call("business_signature_preview", R"({"template":"<p>{org}</p><script>x</script>"})");
  ASSERT_TRUE(preview.starts_with("ok:")) << preview;
  const std::string html = nlohmann::json::parse(preview.substr(3));
  EXPECT_NE(html.find("data-signature=\"org\""), std::string::npos) << html;
  EXPECT_NE(html.find("Acme"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  for (const char* refused : {R"({"template":"<p>{^phone}x</p>"})", R"({"template":"   "})"}) {
    EXPECT_TRUE(
        call("business_signature_preview", refused).starts_with(refused_with("invalid_settings")))
        << refused;
  }
  EXPECT_EQ(policy_version(), version + 1);
}

TEST_F(BusinessPolicyCommandsTest, PublishingSendsAnchorAndBundleAndEnrolsThisSessionOnce) {
  EXPECT_TRUE(call("business_publish_policy").starts_with(refused_with("not_initialized")));
  VANTREL_SWTPM(tpm);
  const proto::Digest32 org = found_org(tpm);
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(*rt::log::Filter::parse("info"), {capture});

  // A record without a policy version sends the anchor alone.
  const std::string first = call("business_publish_policy");
  ASSERT_TRUE(first.starts_with("ok:")) << first;
  auto view = nlohmann::json::parse(first.substr(3));
  EXPECT_EQ(view["version"], 0);
  EXPECT_EQ(view["enrolled"], true);
  EXPECT_EQ(service_.published_paths(), std::vector<std::string>{proto::policy_anchor_path(org)});
  EXPECT_EQ(capture->named("org_enrolled").size(), 1u);

  // With a policy: anchor and bundle, the session already enrolled (no second "org_enrolled").
  ASSERT_EQ(set_policies(base_form()), "ok:true");
  const std::string second = call("business_publish_policy");
  ASSERT_TRUE(second.starts_with("ok:")) << second;
  view = nlohmann::json::parse(second.substr(3));
  EXPECT_EQ(view["version"], policy_version());
  EXPECT_EQ(view["anchor_version"], business()["record_version"]);
  EXPECT_EQ(view["enrolled"], true);
  const auto paths = service_.published_paths();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[1], proto::policy_anchor_path(org));
  EXPECT_EQ(paths[2], proto::policy_path(org));
  EXPECT_EQ(capture->named("org_enrolled").size(), 1u);
  // The published bundle is the one this device's session now follows.
  const auto bundle = service_.publication(proto::policy_path(org));
  ASSERT_TRUE(bundle);

  // The service unreachable: server_unreachable, logged at warn with its code.
  ::setenv("VANTREL_POLICY_URL", "http://127.0.0.1:1", 1);
  EXPECT_TRUE(call("business_publish_policy").starts_with(refused_with("server_unreachable")));
  const auto published = capture->named("org_policy_published");
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back().level, rt::log::Level::Warn);
  EXPECT_EQ(published.back().target, "vantrel::shell::business");
  EXPECT_EQ(published.back().fields,
            (std::vector<std::pair<std::string, std::string>>{{"code", "server_unreachable"}}));
  rt::log::uninstall();
}

TEST_F(BusinessPolicyCommandsTest, ASessionOfAnotherOrganisationPublishesWithoutFollowingIt) {
  VANTREL_SWTPM(tpm);
  const proto::Digest32 org = found_org(tpm);
  static const vantrel::testing::OrgWorld other;
  const api::AppSessionHandle app = api::slot_current(world_.slot());
  ASSERT_TRUE(app && app->session);
  api::OrgPolicySlot policy(*app->session);
  policy.set_org_state(other.member_state(proto::DeviceId{}, unix_now_secs()));
  const std::string published = call("business_publish_policy");
  ASSERT_TRUE(published.starts_with("ok:")) << published;
  EXPECT_EQ(nlohmann::json::parse(published.substr(3))["enrolled"], false);
  EXPECT_EQ(service_.published_paths(), std::vector<std::string>{proto::policy_anchor_path(org)});
  EXPECT_EQ(policy.org_id_snapshot(), other.org_id());
}

TEST_F(BusinessPolicyCommandsTest, AnEnrolmentLinkIsMadeOnlyAfterThePolicyIsPublished) {
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(*rt::log::Filter::parse("info"), {capture});
  // Without a session, and for an account of no organisation: no link, nothing sent.
  EXPECT_TRUE(call("business_enroll_link").starts_with(refused_with("not_initialized")));
  VANTREL_SWTPM(tpm);
  use_business_chip(tpm, keys_);
  install_and_unlock();
  EXPECT_TRUE(call("business_enroll_link").starts_with(refused_with("not_admin")));
  EXPECT_TRUE(service_.published_paths().empty());
  const std::string created = call("business_create", R"({"name":"Acme","domain":"acme.test"})");
  ASSERT_TRUE(created.starts_with("ok:")) << created;
  const proto::Digest32 org =
      proto::decode_base32_key(
          nlohmann::json::parse(created.substr(3))["dns"][0]["org_fp"].get<std::string>())
          .value();

  // A publication that fails makes no link.
  ::setenv("VANTREL_POLICY_URL", "http://127.0.0.1:1", 1);
  EXPECT_TRUE(call("business_enroll_link").starts_with(refused_with("server_unreachable")));
  ::setenv("VANTREL_POLICY_URL", (service_.base_url() + "//").c_str(), 1);

  const std::uint64_t before = unix_now_secs();
  const std::string made = call("business_enroll_link");
  ASSERT_TRUE(made.starts_with("ok:")) << made;
  const auto view = nlohmann::json::parse(made.substr(3));
  const std::string text = view["link"];
  EXPECT_TRUE(text.starts_with("vantrel-org-enroll:"));
  const std::uint64_t expires = view["expires_at"];
  EXPECT_GE(expires, before + 1'209'600);
  EXPECT_LE(expires, unix_now_secs() + 1'209'600);
  auto link = crypto::enroll_link_parse(text);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->org_id, org);
  EXPECT_EQ(link->policy_url.view(), service_.base_url());  // its trailing '/' removed
  EXPECT_EQ(link->expires_at, expires);
  // The anchor the link's holder fetches was published first.
  EXPECT_TRUE(service_.publication(proto::policy_anchor_path(org)));
  // One outcome event per run, the refusals at warn.
  const auto events = capture->named("org_enroll_link_made");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].level, rt::log::Level::Warn);
  EXPECT_EQ(events[3].level, rt::log::Level::Info);
  EXPECT_TRUE(events[3].fields.empty());
  rt::log::uninstall();
}

TEST_F(BusinessPolicyCommandsTest, ABindingIsAcceptedOnlyByAMemberOfItsOrganisation) {
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(*rt::log::Filter::parse("info"), {capture});
  const std::string pasted = R"({"binding":"vantrel-binding:AAAA\r\nvantrel-org-enroll:AAAA"})";
  // No session: not_initialized before the state is loaded, so nothing is logged.
  EXPECT_TRUE(call("business_accept_binding", pasted).starts_with(refused_with("not_initialized")));
  EXPECT_TRUE(capture->named("business_binding_published").empty());

  // An administrator is no member: not_found, nothing enrolled, no deferral logged.
  VANTREL_SWTPM(tpm);
  found_org(tpm);
  const auto kept = business();
  EXPECT_TRUE(call("business_accept_binding", pasted).starts_with(refused_with("not_found")));
  EXPECT_EQ(business(), kept);
  const auto events = capture->named("business_binding_published");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, rt::log::Level::Warn);
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"code", "not_found"}}));
  EXPECT_TRUE(capture->named("device_enroll_deferred").empty());
  EXPECT_TRUE(capture->named("device_enrolled").empty());
  rt::log::uninstall();
}

// A registered administrator (the directory double lists its device): the compliance view judges
// that device from the receipts the policy double holds, and publishing enrols its session.
class BusinessComplianceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VANTREL_BILLING_URL", billing_.base_url().c_str(), 1);
    ::setenv("VANTREL_POLICY_URL", service_.base_url().c_str(), 1);
    directory_ = onboarding_directory();
    world_ = std::make_unique<OnboardingWorld>(directory_->base_url());
    world_->with_session_directory();
    add_business_commands(world_->registry());
    add_business_policy_commands(world_->registry());
    world_->states().add(std::make_shared<BusinessLock>());
    world_->begin_confirmed("ada");
    const std::string setup = world_->call(
        "onboarding_finish",
        R"({"method":"password","secret":"correct horse battery","autoLockMinutes":15})");
    ASSERT_TRUE(setup.starts_with("ok:")) << setup;
  }
  void TearDown() override {
    api::set_key_platform({});
    world_.reset();
    directory_.reset();
    std::error_code ec;
    std::filesystem::remove_all(keys_, ec);
    ::unsetenv("VANTREL_POLICY_URL");
    ::unsetenv("VANTREL_BILLING_URL");
  }
  std::filesystem::path keys_ = std::filesystem::temp_directory_path() /
                                ("vantrel-business-compliance-chip-" + std::to_string(::getpid()));
  // The double's clock at the wall time, as the session's is: it checks member requests' times.
  // It keeps a publication and answers a receipt list only under a statement that verifies, is
  // signed by one of the organisation's administrators and binds the organisation's access value.
  static vantrel::testing::PolicyDouble::Options at_wall_time() {
    vantrel::testing::PolicyDouble::Options options;
    options.start_unix_secs = unix_now_secs();
    options.check_statements = true;
    return options;
  }
  vantrel::testing::BillingDouble billing_;
  vantrel::testing::PolicyDouble service_{at_wall_time()};
  std::unique_ptr<vantrel::testing::DirectoryDouble> directory_;
  std::unique_ptr<OnboardingWorld> world_;
};

TEST_F(BusinessComplianceTest, EveryListedDeviceIsJudgedFromTheReceiptsTheServiceHolds) {
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(*rt::log::Filter::parse("info"), {capture});
  VANTREL_SWTPM(tpm);
  use_business_chip(tpm, keys_);
  // No organisation: not_admin, logged at warn.
  EXPECT_TRUE(world_->call("business_compliance").starts_with(refused_with("not_admin")));
  ASSERT_TRUE(world_->call("business_create", R"({"name":"Acme","domain":"acme.test"})")
                  .starts_with("ok:"));
  ASSERT_EQ(world_->call("business_set_policies", nlohmann::json{{"policies", base_form()}}.dump()),
            "ok:true");

  // The service knows the organisation by the access value of the identity every member
  // derives, and its administrators' keys.
  const api::AppSessionHandle app = api::slot_current(world_->slot());
  ASSERT_TRUE(app && app->session);
  const mail::EngineHandle engine = api::session_engine(*app->session);
  auto state = rt::block_on(world_->handle(), api::records::load_business_state(engine));
  ASSERT_TRUE(state && *state);
  auto chip = api::account_key_store(engine->store, false);
  ASSERT_TRUE(chip);
  auto identity = api::business::org_identity_for_session(**state, **chip);
  ASSERT_TRUE(identity);
  const crypto::Key32 access = crypto::policy_access_key_of(*identity);
  vantrel::testing::PolicyAccess registered{};
  std::copy(access.view().begin(), access.view().end(), registered.begin());
  service_.add_org(identity->org_id, registered);
  service_.set_admin_keys(identity->org_id, identity->admin_keys);
  // The administrator's own device is listed by the directory; no receipt names it yet.
  const std::string read = world_->call("business_compliance");
  ASSERT_TRUE(read.starts_with("ok:")) << read;
  const auto view = nlohmann::json::parse(read.substr(3));
  EXPECT_EQ(view["version"], 1);
  ASSERT_EQ(view["devices"].size(), 1u) << read;
  const auto& row = view["devices"][0];
  EXPECT_EQ(row["status"], "not_reporting");
  EXPECT_EQ(row["address"], "");
  EXPECT_EQ(row["version"], nullptr);
  EXPECT_EQ(row["kind"], "desktop");
  EXPECT_EQ(row["platform"], "linux");
  EXPECT_EQ(row["device_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(view["summary"]["total"], 1);
  EXPECT_EQ(view["summary"]["out_of_compliance"], 1);

  // Publishing enrols this session; its watch applies the bundle and posts the receipt it
  // signed, so the device is current at version 1.
  const std::string published = world_->call("business_publish_policy");
  ASSERT_TRUE(published.starts_with("ok:")) << published;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return !service_.receipts(identity->org_id).empty(); }, std::chrono::seconds(30)));
  const std::string current = world_->call("business_compliance");
  ASSERT_TRUE(current.starts_with("ok:")) << current;
  const auto after = nlohmann::json::parse(current.substr(3));
  ASSERT_EQ(after["devices"].size(), 1u) << current;
  EXPECT_EQ(after["devices"][0]["status"], "current");
  EXPECT_EQ(after["devices"][0]["version"], 1);
  EXPECT_EQ(after["devices"][0]["device_id"], row["device_id"]);
  EXPECT_EQ(after["summary"]["current"], 1);
  EXPECT_EQ(after["summary"]["out_of_compliance"], 0);
  rt::block_on(world_->handle(), api::end_app_session_task(*app));

  // The policy service unreachable: its kind, logged at warn.
  ::setenv("VANTREL_POLICY_URL", "http://127.0.0.1:1", 1);
  EXPECT_TRUE(world_->call("business_compliance").starts_with(refused_with("server_unreachable")));
  const auto events = capture->named("org_compliance_read");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"code", "not_admin"}}));
  EXPECT_EQ(events[1].level, rt::log::Level::Info);
  EXPECT_EQ(events[3].fields,
            (std::vector<std::pair<std::string, std::string>>{{"code", "server_unreachable"}}));
  rt::log::uninstall();
}

// The member's side on the same registered account: its membership of Example Ltd (the shared
// test organisation), the binding that organisation signed for it, and an enrolment link to the
// policy double that holds the organisation's anchor.
class BusinessAcceptBindingTest : public BusinessComplianceTest {
 protected:
  void SetUp() override {
    BusinessComplianceTest::SetUp();
    if (HasFatalFailure()) return;
    service_.add_org(shared_org_world().org_id(), shared_org_world().access());
    service_.publish_anchor(shared_org_world().org_id(),
                            shared_org_world().anchor_bytes(1, unix_now_secs()));
    app_ = api::slot_current(world_->slot());
    ASSERT_TRUE(app_ && app_->session);
    proto::MemberState member;
    member.membership.address = proto::MailAddressText::from(std::string(kAddress)).value();
    member.membership.org_id = shared_org_world().org_id();
    member.membership.invited_by =
        proto::AddressText::copy(proto::fmt_user_address(app_->session->own_address)).value();
    proto::BusinessState state;
    state.org = proto::OrgStanding(std::move(member));
    auto saved = rt::block_on(world_->handle(), api::records::save_business_state(
                                                    api::session_engine(*app_->session), state));
    ASSERT_TRUE(saved);
  }
  // The organisation's binding of `address` to `user`.
  static std::string binding_for(std::string_view address, const proto::UserAddress& user) {
    const std::uint64_t now = unix_now_secs();
    auto mail = proto::parse_mail_address(address).value();
    auto binding =
        crypto::sign_org_binding(shared_org_world().owner, mail, user, now, now + 86'400).value();
    return crypto::binding_text(binding).value();
  }
  std::string accept(const std::string& pasted) {
    return world_->call("business_accept_binding", nlohmann::json{{"binding", pasted}}.dump());
  }
  static constexpr std::string_view kAddress = "ada@example.test";
  api::AppSessionHandle app_;
};

TEST_F(BusinessAcceptBindingTest, TheBindingIsPublishedAndMarkedBeforeTheLinkEnrolsTheDevice) {
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(*rt::log::Filter::parse("info"), {capture});
  const proto::UserAddress own = app_->session->own_address;

  // Bindings this member may not take: another address, another user. Nothing is marked.
  auto other_user = own;
  other_user.fingerprint[0] ^= 0x01;
  for (const std::string& text :
       {binding_for("bob@example.test", own), binding_for(kAddress, other_user)}) {
    const std::string reply = accept(text);
    EXPECT_TRUE(reply.starts_with(refused_with("verification_failed"))) << reply;
  }
  EXPECT_EQ(service_.server().request_count(), 0u);

  // An expired link after the binding: the binding is published and the membership bound; the
  // enrolment is only deferred, with its code.
  const std::string binding = binding_for(kAddress, own);
  const std::string stale =
      shared_org_world().enroll_link(service_.base_url(), unix_now_secs() - 1);
  const std::string first = accept("\r\n" + binding + "\r\n\r\n" + stale + "\r\n");
  ASSERT_TRUE(first.starts_with("ok:")) << first;
  EXPECT_EQ(nlohmann::json::parse(first.substr(3))["business"]["bound"], true);
  auto deferred = capture->named("device_enroll_deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].target, "vantrel::shell::org_policy");
  EXPECT_EQ(deferred[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"code", "invite_expired"}}));
  EXPECT_FALSE(api::OrgPolicySlot(*app_->session).org_id_snapshot());

  // Again with two links, the later one good and standing before the binding: published again,
  // the device enrolled in the organisation and its watch started.
  const std::string good =
      shared_org_world().enroll_link(service_.base_url(), unix_now_secs() + 600);
  const std::string second = accept(stale + "\n" + good + "\n" + binding);
  ASSERT_TRUE(second.starts_with("ok:")) << second;
  // The organisation has published its anchor and no policy yet: the device is enrolled all the
  // same, and its watch takes the first bundle when it comes.
  ASSERT_EQ(capture->named("device_enrolled").size(), 1u);
  EXPECT_EQ(capture->named("device_enroll_deferred").size(), 1u);
  EXPECT_EQ(api::OrgPolicySlot(*app_->session).org_id_snapshot(), shared_org_world().org_id());
  EXPECT_EQ(capture->named("business_binding_published").size(), 4u);
  ASSERT_TRUE(vantrel::testing::eventually([&] { return service_.held_fetches() == 1; }));
  proto::PolicyDocument document;
  document.content.max_attachment_bytes = 4000;
  service_.publish_bundle(shared_org_world().org_id(), 1,
                          shared_org_world().bundle_bytes(1, unix_now_secs(), document));
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return api::OrgPolicySlot(*app_->session).applied_policy_version() == 1; }));
  // No text of the binding or the links is logged.
  for (const auto& e : capture->records()) {
    for (const auto& field : e.fields) {
      EXPECT_EQ(field.second.find("vantrel-"), std::string::npos) << e.event;
    }
  }
  rt::block_on(world_->handle(), api::end_app_session_task(*app_));
  rt::log::uninstall();
}

}  // namespace
}  // namespace vantrel::shell::testing
