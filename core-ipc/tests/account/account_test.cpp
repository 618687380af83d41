// The account records: their texts, the lock view under policies, the device texts and
// attestation forms, the join code's expiry and the enumerations commands read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_checks.hpp"
#include "vantrel/ipc/account/account.hpp"

namespace vantrel::ipc {
namespace {

// Builds account records in memory and compares what the library makes of them with literals: the
// JSON text, the fields worked out from a policy, and enumerations read from text. The expected
// strings fix key order, key spelling and written nulls, so renaming or reordering a record's
// fields shows up as a mismatch. Policies for the lock tests come from policy_with, which sets the
// three fields those tests vary and leaves the others at their defaults. The tests share no state
// and can run in any order. Tables are checked with EXPECT, so one wrong row does not hide the
// next.
proto::SecuritySection policy_with(std::optional<std::uint16_t> max,
                                   proto::AppLockType type = proto::AppLockType::Any,
                                   bool app_lock = false) {
  proto::SecuritySection s;
  s.max_auto_lock_minutes = max;
  s.app_lock_type = type;
  s.app_lock = app_lock;
  return s;
}

TEST(AccountRecords, GoldenTexts) {
  proto::DeviceListEntry entry;
  // The id is written as 32 hex digits with byte 0 first, so setting byte 15 gives a text of zeros
  // ending in 01.
  entry.device_id[15] = 1;
  entry.kind = proto::DeviceKind::Phone;
  entry.platform = proto::Platform::Android;
  entry.added_at = 50;
  // The entry's own id is passed as the caller's id, which makes this_device true. The entry
  // carries no attestation, so that key is written as null.
  const DeviceView dv = device_view(entry, entry.device_id, std::nullopt);
  // The values go by position, so their order must follow the record's: kind, key_security_level,
  // verified_boot, device_locked, os_patch_level, user_auth_required, chain_len, verified. The two
  // empty optionals show that an unstated claim is written as null, not as false or left out.
  DeviceAttestationView read{"android_key", "tee", std::nullopt, true, 202401,
                             std::nullopt,  3,     false};
  struct Case {
    std::string text;
    const char* golden;
  };
  // Some records use camelCase keys and others snake_case, and the texts hold each to its own.
  // Three rows also go through a rule. A join code made at 1000 expires at 1600, 600 later. A lock
  // view without a method shows 15 minutes although 30 was passed. A default DeviceAttestationView
  // has the kind "unreadable", which device_view relies on further down. Of the session notices,
  // locked carries a cause, while wiped and deleted are written with their kind alone.
  const Case cases[] = {
      {to_json(AccountDeleted{1, 2, true, 3}),
       R"({"deletedAt":1,"handleFreeAt":2,"cancelInStore":true,"devicesNotified":3})"},
      {to_json(AccountView{AccountInfoView{"u", "d", "hardware", true, "s"}, {dv}}),
       R"({"account":{"user_id":"u","device_id":"d","key_protection":"hardware","registered":true,)"
       R"("server":"s"},"devices":[{"device_id":"00000000000000000000000000000001","kind":"Phone",)"
       R"("platform":"Android","added_at":50,"this_device":true,"attestation":null}]})"},
      {to_json(AccountView{}), R"({"account":null,"devices":[]})"},
      {to_json(AuthenticatorsView{
           {{"0102030405060708", AuthenticatorKind::SecurityKey, "Key", 9, false}},
           true,
           false,
           true,
           true,
           false,
           std::nullopt,
           true}),
       R"({"authenticators":[{"id":"0102030405060708","kind":"security_key","name":"Key",)"
       R"("added_at":9,"user_verified":false}],"secret_unlocks":true,"platform_available":false,)"
       R"("platform_supported":true,"security_key_supported":true,"require_confirmation":false,)"
       R"("policy_requires":null,"compliant":true})"},
      {to_json(DeletionPreview{"ann", true, 2, false, true, false, "transfer_org_first"}),
       R"({"handle":"ann","registered":true,"otherDevices":2,"paidPlan":false,)"
       R"("familyOrganizer":true,"seat":false,"blocked":"transfer_org_first"})"},
      {to_json(DeviceAttestationView{}),
       R"({"kind":"unreadable","key_security_level":null,"verified_boot":null,"device_locked":null,)"
       R"("os_patch_level":null,"user_auth_required":null,"chain_len":0,"verified":false})"},
      {to_json(read),
       R"({"kind":"android_key","key_security_level":"tee","verified_boot":null,"device_locked":true,)"
       R"("os_patch_level":202401,"user_auth_required":null,"chain_len":3,"verified":false})"},
      {to_json(DeviceListView{dv, 4, {}}),
       R"({"device":{"device_id":"00000000000000000000000000000001","kind":"Phone","platform":"Android",)"
       R"("added_at":50,"this_device":true,"attestation":null},"device_list_version":4,"devices":[]})"},
      {to_json(DeviceRemovedView{"d", 5, {}}),
       R"({"device_id":"d","device_list_version":5,"devices":[]})"},
      {to_json(DeviceSyncView{"d", std::nullopt, true}),
       R"({"device_id":"d","last_synced":null,"up_to_date":true})"},
      {to_json(HubView{}), R"({"hub_device_id":null,"standby_device_id":null,"this_device":false,)"
                           R"("ask_start_at_login":false})"},
      {to_json(HubView{"h", "s", true, true}),
       R"({"hub_device_id":"h","standby_device_id":"s","this_device":true,"ask_start_at_login":true})"},
      {to_json(HandleCheck{"ann", false}), R"({"handle":"ann","available":false})"},
      {to_json(JoinBeginView{join_code_view("J", QrCodeView{1, "1"}, 1000)}),
       R"({"code":{"text":"J","qr":{"size":1,"modules":"1"},"expires_at":1600}})"},
      {to_json(JoinFinishedView{"u", "passphrase", 15, {}}),
       R"({"userId":"u","keyProtection":"passphrase","autoLockMinutes":15,"devices":[]})"},
      {to_json(lock_view(std::nullopt, 30, true, policy_with(std::nullopt))),
       R"({"method":null,"auto_lock_minutes":15,"effective_minutes":15,"choices":[1,5,15,30,60],)"
       R"("can_change_secret":true,"policy":{"max_auto_lock_minutes":null,"password_only":false,)"
       R"("required":false,"wipe_after_failed_unlocks":null},"compliant":true})"},
      {to_json(RecoveryCheckView{RecoveryCheckState::Due, 10, std::nullopt, true, false, {3, 17}}),
       R"({"check":"due","dueAt":10,"snoozedUntil":null,"viewable":true,"heldForCheck":false,)"
       R"("positions":[3,17]})"},
      {to_json(RestoreFinished{"u", "hardware", 5, 1, true, 2, false, true}),
       R"({"userId":"u","keyProtection":"hardware","autoLockMinutes":5,"devicesRemoved":1,)"
       R"("backupRestored":true,"unsentMessages":2,"billingRestored":false,"organizationAdmin":true})"},
      {to_json(SessionLockedNotice{session_notice::Locked{LockCause::Suspended}}),
       R"({"kind":"locked","cause":"suspended"})"},
      {to_json(SessionLockedNotice{session_notice::Wiped{}}), R"({"kind":"wiped"})"},
      {to_json(SessionLockedNotice{session_notice::Deleted{}}), R"({"kind":"deleted"})"},
      {to_json(SessionStatusView{true, false, "passphrase", 3, true}),
       R"({"accountExists":true,"unlocked":false,"keyProtection":"passphrase","attemptsLeft":3,)"
       R"("deliveringWhileLocked":true})"},
      {to_json(UnlockOptions{true, false, 2}),
       R"({"secret":true,"platform":false,"security_keys":2})"},
      {to_json(proto::LockMethod::Password), R"("password")"},
      {to_json(SensitiveAction::ViewRecoveryPhrase), R"("view_recovery_phrase")"},
      {to_json(Source::Settings), R"("settings")"},
      {to_json(VerifyWith::SecurityKey), R"("security_key")"},
  };
  // The texts were made while the table was built, so this loop just compares strings. A failure
  // prints both texts, which is enough to tell the record.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

// Checks the four results of lock_view that depend on the policy. With a method set, the effective
// time is the chosen one, lowered to the policy's maximum and never below 1: 30 under a maximum of
// 20 gives 20, and 0 gives 1. Without a method the chosen time is ignored and 15 is shown.
TEST(AccountRules, LockViewUnderPolicies) {
  using proto::LockMethod;
  // method, chosen and policy are the input, the last four fields the expected view. An empty
  // method stands for an account with no unlock secret set.
  struct Case {
    const char* what;
    std::optional<LockMethod> method;
    std::uint16_t chosen;
    proto::SecuritySection policy;
    std::vector<std::uint16_t> choices;
    std::uint16_t effective;
    bool required;
    bool compliant;
  };
  // Choices are the standard steps up to the maximum, with the maximum added when it is not a step
  // itself: 20 gives 1, 5, 15, 20, while 60 is not repeated and 90 is not offered. A maximum of 0
  // leaves no choices, yet the effective time is still 1. A maximum, a password-only rule or a
  // demanded lock each make required true. A chosen time above the maximum stays compliant because
  // it is lowered; a PIN under password only does not.
  const Case cases[] = {
      {"no limit",
       LockMethod::Pin,
       30,
       policy_with(std::nullopt),
       {1, 5, 15, 30, 60},
       30,
       false,
       true},
      {"maximum 20", LockMethod::Password, 30, policy_with(20), {1, 5, 15, 20}, 20, true, true},
      {"maximum 60", LockMethod::Password, 60, policy_with(60), {1, 5, 15, 30, 60}, 60, true, true},
      {"maximum 90", LockMethod::Password, 60, policy_with(90), {1, 5, 15, 30, 60}, 60, true, true},
      {"maximum 0", LockMethod::Password, 5, policy_with(0), {}, 1, true, true},
      {"chosen 0",
       LockMethod::Password,
       0,
       policy_with(std::nullopt),
       {1, 5, 15, 30, 60},
       1,
       false,
       true},
      {"PIN under password only",
       LockMethod::Pin,
       5,
       policy_with(std::nullopt, proto::AppLockType::PasswordOnly),
       {1, 5, 15, 30, 60},
       5,
       true,
       false},
      {"password under password only",
       LockMethod::Password,
       5,
       policy_with(std::nullopt, proto::AppLockType::PasswordOnly),
       {1, 5, 15, 30, 60},
       5,
       true,
       true},
      {"no secret under password only",
       std::nullopt,
       5,
       policy_with(std::nullopt, proto::AppLockType::PasswordOnly),
       {1, 5, 15, 30, 60},
       15,
       true,
       true},
      {"lock demanded",
       LockMethod::Pin,
       5,
       policy_with(std::nullopt, proto::AppLockType::Any, true),
       {1, 5, 15, 30, 60},
       5,
       true,
       true},
  };
  for (const auto& c : cases) {
    // The third argument becomes can_change_secret in the view. It has no bearing on the four
    // fields compared here, so it stays false.
    const LockView v = lock_view(c.method, c.chosen, false, c.policy);
    EXPECT_EQ(v.choices, c.choices) << c.what;
    EXPECT_EQ(v.effective_minutes, c.effective) << c.what;
    EXPECT_EQ(v.policy.required, c.required) << c.what;
    EXPECT_EQ(v.compliant, c.compliant) << c.what;
  }
  // The list on its own at its edges: a maximum equal to a step adds nothing, and 59 drops the 60
  // and takes its place.
  EXPECT_EQ(auto_lock_choices(15), (std::vector<std::uint16_t>{1, 5, 15}));
  EXPECT_EQ(auto_lock_choices(1), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(auto_lock_choices(59), (std::vector<std::uint16_t>{1, 5, 15, 30, 59}));
  // A section with just the wipe count set, to show that the count reaches the view's policy
  // unchanged.
  proto::SecuritySection wipe;
  wipe.wipe_after_failed_unlocks = 10;
  EXPECT_EQ(lock_view(LockMethod::Pin, 5, true, wipe).policy.wipe_after_failed_unlocks, 10);
}

TEST(AccountRules, PolicyRequirementAndDeviceTexts) {
  // A demand for a password asks nothing of authenticators, so PasswordOnly gives no requirement,
  // just as Any does.
  EXPECT_EQ(authenticator_policy_requires(proto::AppLockType::Any), std::nullopt);
  EXPECT_EQ(authenticator_policy_requires(proto::AppLockType::PasswordOnly), std::nullopt);
  EXPECT_EQ(authenticator_policy_requires(proto::AppLockType::PlatformOrSecurityKey),
            "platform_or_security_key");
  EXPECT_EQ(authenticator_policy_requires(proto::AppLockType::SecurityKeyOnly),
            "security_key_only");

  EXPECT_EQ(device_kind_text(proto::DeviceKind::Gateway), "Gateway");
  // A wire number without a name is kept and shown in the text, so a kind added by a newer peer
  // can still be told apart. 4294967295 is the largest 32-bit value and would come out as -1 if it
  // passed through a signed type.
  EXPECT_EQ(device_kind_text(proto::device_kind_from_wire(6)), "Other(6)");
  EXPECT_EQ(device_kind_text(proto::device_kind_from_wire(4294967295u)), "Other(4294967295)");
  EXPECT_EQ(platform_text(proto::Platform::MacOs), "MacOs");
  EXPECT_EQ(platform_text(proto::platform_from_wire(9)), "Other(9)");

  proto::DeviceListEntry entry;
  // The ids now differ in their first byte, so this_device must come out false.
  entry.device_id[0] = 0xab;
  proto::DeviceId own{};
  // An entry that sent no attestation has none in its view. That is kept distinct from one that
  // was sent but could not be read, which gives a default view.
  EXPECT_EQ(device_view(entry, own, std::nullopt).attestation, std::nullopt);
  EXPECT_FALSE(device_view(entry, own, std::nullopt).this_device);
  // The wrapper type is taken from the field itself, so the test need not name it. from returns a
  // result that has to be dereferenced.
  entry.attestation = *decltype(entry.attestation)::value_type::from(proto::Bytes{0x30, 0x00});
  // Sent but not readable: the unreadable form.
  EXPECT_EQ(device_view(entry, own, std::nullopt).attestation, DeviceAttestationView{});
  // Read: its statements, never verified.
  DeviceAttestationView claimed{"android_key", "strongbox", "verified", true, 1, true, 2, true};
  // The last value of claimed sets verified to true on purpose. The false expected below can then
  // come only from device_view clearing it, while the other claims pass through.
  auto shown = device_view(entry, own, claimed).attestation;
  // Stops the test here if the view is empty, since the next lines dereference it.
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->key_security_level, "strongbox");
  EXPECT_FALSE(shown->verified);
}

TEST(AccountRecords, ArgumentEnumerations) {
  EXPECT_EQ(from_json_text<proto::LockMethod>(R"("pin")"), proto::LockMethod::Pin);
  // A variant without content may also come as an object with its name as the key and null as the
  // value.
  EXPECT_EQ(from_json_text<proto::LockMethod>(R"({"pin":null})"), proto::LockMethod::Pin);
  // Names match by exact case. The message joins two names with "or" and introduces a longer list
  // with "one of", as the next check shows.
  EXPECT_EQ(from_json_text<proto::LockMethod>(R"("PIN")").error().reason,
            "unknown variant `PIN`, expected `pin` or `password`");
  EXPECT_EQ(from_json_text<SensitiveAction>(R"("wipe")").error().reason,
            "unknown variant `wipe`, expected one of `add_device`, `delete_account`, "
            "`export_backup`, `change_unlock`, `view_recovery_phrase`");
  EXPECT_EQ(from_json_text<VerifyWith>(R"("platform")"), VerifyWith::Platform);
  EXPECT_EQ(from_json_text<Source>(R"("onboarding")"), Source::Onboarding);
  EXPECT_FALSE(from_json_text<Source>(R"("backup")"));
  // The number is how many values the enumeration has, such as 5 for the five names listed in the
  // SensitiveAction message above. Adding a value means raising its number here.
  expect_every_value_reads_back<proto::LockMethod>(2);
  expect_every_value_reads_back<SensitiveAction>(5);
  expect_every_value_reads_back<VerifyWith>(2);
  expect_every_value_reads_back<Source>(2);
  expect_every_value_reads_back<RecoveryCheckState>(4);
  expect_every_value_reads_back<AuthenticatorKind>(2);
}

}  // namespace
}  // namespace vantrel::ipc
