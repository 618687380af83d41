// The reply views, each against its golden text byte for byte.

#include <gtest/gtest.h>

#include <string>

#include "vantrel/ipc/account/recovery_views.hpp"
#include "vantrel/ipc/contacts/contact_views.hpp"
#include "vantrel/ipc/settings/notify.hpp"
#include "vantrel/ipc/shell/about.hpp"

namespace vantrel::ipc {
namespace {

config::BuildInfo sample_about() {
  config::BuildInfo info;
  info.name = "Quenvale";
  info.build = {"1.2.3", "stable", std::nullopt, std::nullopt};
  info.protocol_version = 1;
  info.developer = {"Maker Ltd", "https://maker.test", "help@maker.test", "(c) Maker",
                    std::nullopt};
  info.developer_placeholder = false;
  info.components = {{"ICU", "74.2", "Text", "Unicode-3.0"}};
  return info;
}

TEST(ReplyViews, AboutViewWritesEveryMember) {
  EXPECT_EQ(
      to_json(sample_about()),
      R"({"name":"Quenvale","build":{"version":"1.2.3","channel":"stable","buildDate":null,)"
      R"("commit":null},"protocolVersion":1,"deployment":null,"developer":{"name":"Maker Ltd",)"
      R"("website":"https://maker.test","supportEmail":"help@maker.test","copyright":"(c) Maker",)"
      R"("address":null},"developerPlaceholder":false,"components":[{"name":"ICU",)"
      R"("purpose":"Text","licence":"Unicode-3.0"}]})");
  config::BuildInfo full = sample_about();
  full.build.build_date = "2026-12-19";
  full.build.commit = "0123abcd";
  full.deployment = config::AboutDeployment{"acme", "sovereign"};
  full.developer.address = "1 Road";
  full.components.clear();
  EXPECT_EQ(
      to_json(full),
      R"({"name":"Quenvale","build":{"version":"1.2.3","channel":"stable",)"
      R"("buildDate":"2026-12-19","commit":"0123abcd"},"protocolVersion":1,)"
      R"("deployment":{"name":"acme","mode":"sovereign"},"developer":{"name":"Maker Ltd",)"
      R"("website":"https://maker.test","supportEmail":"help@maker.test","copyright":"(c) Maker",)"
      R"("address":"1 Road"},"developerPlaceholder":false,"components":[]})");
}

TEST(ReplyViews, NotifySettings) {
  proto::NotifyPrefs s;
  s.enabled = true;
  s.show_previews = false;
  s.vip_breaks_quiet_hours = true;
  s.folders.emplace("work", proto::FolderRule::Muted);
  s.folders.emplace("inbox", proto::FolderRule::Notify);
  s.folders.emplace("archive", proto::FolderRule::Default);
  EXPECT_EQ(to_json(s),
            R"({"enabled":true,"showPreviews":false,"quietHours":null,"vipBreaksQuietHours":true,)"
            R"("contacts":{},"folders":{"archive":"default","inbox":"notify","work":"muted"}})");
}

TEST(ReplyViews, ContactDetailWithoutKeyChangeOrHistory) {
  ContactDetailView v{"@ann", "@ann", "Ann", true, 2, std::nullopt, {}, std::nullopt, false, false};
  EXPECT_EQ(to_json(v),
            R"({"user_id":"@ann","pinned_user_id":"@ann","display_name":"Ann","verified":true,)"
            R"("devices":2,"key_change":null,"history":[],"deleted_at":null,"blocked":false,)"
            R"("disabled":false})");
  v.key_change = KeyChangeView{"@ann2", true};
  v.history = {{KeyHistoryKind::RootKeyChanged, 7}, {KeyHistoryKind::DeviceRemoved, 3}};
  v.deleted_at = 99;
  EXPECT_EQ(to_json(v),
            R"({"user_id":"@ann","pinned_user_id":"@ann","display_name":"Ann","verified":true,)"
            R"("devices":2,"key_change":{"new_user_id":"@ann2","was_verified":true},"history":)"
            R"([{"kind":"root_key_changed","version":7},{"kind":"device_removed","version":3}],)"
            R"("deleted_at":99,"blocked":false,"disabled":false})");
}

TEST(ReplyViews, ContactsOverview) {
  ContactsOverviewView v;
  v.own_user_id = "@me";
  v.contacts = {{"@ann", "Ann", true, false, false, false, false}};
  v.requests = {{"@bob", "Bob", "hi", 10, true, std::nullopt, std::nullopt}};
  v.outgoing = {{"@cy", 11, std::nullopt}, {"@di", 12, OutgoingStatus::Delivered}};
  v.blocked = {"@ed"};
  v.blocked_people = {{"@ed", "Ed", false}};
  v.introductions = {{"@fay", "Fay", "@ann", "Ann", 13, ContactRelation::RequestSent}};
  EXPECT_EQ(
      to_json(v),
      R"({"own_user_id":"@me","contacts":[{"user_id":"@ann","display_name":"Ann","verified":true,)"
      R"("key_changed":false,"deleted":false,"blocked":false,"disabled":false}],"requests":[)"
      R"({"user_id":"@bob","display_name":"Bob","note":"hi","received_at":10,"via_invite":true,)"
      R"("introduced_by":null,"introduced_by_name":null}],"outgoing":[{"user_id":"@cy",)"
      R"("sent_at":11,"status":null},{"user_id":"@di","sent_at":12,"status":"delivered"}],)"
      R"("blocked":["@ed"],"blocked_people":[{"user_id":"@ed","display_name":"Ed","contact":false}],)"
      R"("introductions":[{"user_id":"@fay","display_name":"Fay","introducer_id":"@ann",)"
      R"("introducer_name":"Ann","expires_at":13,"status":"request_sent"}]})");
}

TEST(ReplyViews, QrCodeOfTwentyOneModules) {
  std::string modules;
  for (int i = 0; i < 441; ++i) modules.push_back((i * 7) % 3 == 0 ? '1' : '0');
  const InviteCreatedView v{"https://i.test/i/x", "vantrel://invite/x", 5, {21, modules}};
  const std::string text = to_json(v);
  EXPECT_EQ(text, R"({"url":"https://i.test/i/x","app_url":"vantrel://invite/x","expires_at":5,)"
                  R"("qr":{"size":21,"modules":")" +
                      modules + R"("}})");
  EXPECT_EQ(modules.size(), 441u);
  EXPECT_EQ(modules.find_first_not_of("01"), std::string::npos);
}

TEST(ReplyViews, SmallerViews) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {to_json(NearbyView{false, 0, {}}), R"({"active":false,"ends_at":0,"peers":[]})"},
      {to_json(NearbyView{true, 60, {{"t1", "@ann", ContactRelation::AlreadyContact}}}),
       R"({"active":true,"ends_at":60,"peers":[{"token":"t1","user_id":"@ann",)"
       R"("status":"already_contact"}]})"},
      {to_json(RecoveryCopyView{60, true}), R"({"clearAfterSecs":60,"historyExcluded":true})"},
      {to_json(RestoreBeginView{"@ann"}), R"({"userId":"@ann"})"},
      {to_json(InviteScreenView{"@ann", 9, ContactRelation::Expired, "ab cd"}),
       R"({"user_id":"@ann","expires_at":9,"status":"expired","fingerprint":"ab cd"})"},
      {to_json(IntroductionSentView{"@ann", "@bob", 9, "intro"}),
       R"({"user_id":"@ann","to":"@bob","expires_at":9,"text":"intro"})"},
      {to_json(SafetyNumberView{"@ann", "Ann", {"123", "456"}, {1, "1"}, false, true}),
       R"({"user_id":"@ann","display_name":"Ann","groups":["123","456"],)"
       R"("qr":{"size":1,"modules":"1"},"verified":false,"key_changed":true})"},
      {to_json(SendCheckView{false, {{"@ann", "Ann"}}, {"@x"}, {}, {"@y"}}),
       R"({"ok":false,"paused":[{"user_id":"@ann","display_name":"Ann"}],"not_contacts":["@x"],)"
       R"("deleted":[],"disabled":["@y"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vantrel::ipc
