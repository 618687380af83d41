// Every command of the program's command list, called once with arguments it reads, on a running
// session of a whole program (vantrel-command-host against the local service stack): whatever
// each answers, the program is still there afterwards. A command that reaches a blocking store
// read on a runtime worker ends the process, which this shows as the host gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "org_programs_suite.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/settings/theme.hpp"
#include "vantrel/proto/account/theme.hpp"
#include "vantrel/testing/command_host_client.hpp"

namespace every_command_e2e {

using vantrel::testing::CommandHostClient;

// Runs the whole command list against one live program and checks that it still answers after each
// call. The names come from the same include file that defines the commands, so a new command is
// covered without touching this test. Arguments are found in three steps: the live answer of a
// matching reader, then the fixed table, then an empty object. A separate table test compares the
// hand-written names with the list and needs no program. The end-to-end test onboards an account,
// founds an organisation and then makes its calls in sequence on that one session, so each command
// sees the state left by those before it.
class EveryCommandE2e : public vantrel::testing::OrgProgramsSuite<EveryCommandE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-every-command";
};

// Onboarding uses this constant, but the argument table spells the same text out in its
// session_unlock, lock_change and onboarding rows. Change them together: session_unlock runs late,
// after lock_change has been called, and both must still name the secret the account was created
// with.
constexpr const char* kSecret = "correct horse battery";

// The command list, in its order.
const std::vector<std::string_view>& command_list() {
  // The include file is expanded with a macro that keeps the first parameter as a string and drops
  // the other two, so the vector has one entry per command in file order. The views point at
  // string literals, which live as long as the process, so callers may keep them. The vector is
  // built on the first call.
  static const std::vector<std::string_view> names = {
#define VANTREL_COMMAND(name, route, windows) #name,
#include "vantrel/shell/commands.inc"
#undef VANTREL_COMMAND
  };
  return names;
}

// A theme every theme command reads.
std::string theme_args() {
  // Built through the program's own types and serialiser instead of a hand-written string, so the
  // JSON has the member names the serialiser writes. The braces below fill members by position, so
  // reordering a field in one of these structs changes what a value means here.
  vantrel::proto::Theme t;
  t.meta = {"Plain", vantrel::proto::Base::Light};
  const vantrel::proto::ThemeColor white{255, 255, 255}, black{0, 0, 0};
  // Eleven colours by position: the first three are white and the other eight black.
  t.color = {white, white, white, black, black, black, black, black, black, black, black};
  t.type = {"inter", "system", "Noto Sans", 14, {1.25}};
  t.layout = {vantrel::proto::Density::Comfortable, 6,
              vantrel::proto::Shadow::None,         vantrel::proto::Panes::Three,
              vantrel::proto::Side::Left,           2};
  t.a11y = {true, vantrel::proto::Toggle::System};
  // The serialised theme is already a JSON value, so it is spliced in without quotes, giving one
  // object whose only member is "theme".
  return R"({"theme":)" + vantrel::ipc::to_json(t) + "}";
}

// The arguments of each command that takes any; every other command is called with {}. The
// values are ones the command reads; most name nothing that exists, so the body runs to its
// refusal.
const std::map<std::string_view, std::string>& arguments() {
  // A lambda that is called at once fills the map, because the theme rows need a loop and the
  // finished map is const. This happens once, on the first call; later calls return the same map.
  static const std::map<std::string_view, std::string> args = [] {
    // Keys must match the command list exactly, which the table test checks. Values are raw
    // strings, so a backslash followed by n in theme_parse reaches the JSON reader as an escape
    // and becomes a line break only there. Rows that could take away what later calls need are
    // given arguments meant to be refused: account_delete passes "not the password", which differs
    // from the onboarding secret, so the account should still be there for the commands after it.
    std::map<std::string_view, std::string> a = {
        {"account_delete", R"({"secret":"not the password","typedHandle":"ada"})"},
        {"auth_enroll_platform", R"({"secret":null})"},
        {"auth_enroll_security_key", R"({"name":"","secret":""})"},
        {"auth_remove", R"({"id":""})"},
        {"auth_rename", R"({"id":"","name":""})"},
        {"auth_set_require_confirmation", R"({"on":true})"},
        {"backup_configure", R"({"setup":{"location":"/nonexistent/backups","intervalDays":7}})"},
        {"billing_cancel", R"({"kind":"plan"})"},
        {"billing_consent", R"({"kind":"plan","immediate_start":true,"withdrawal_ack":false})"},
        {"billing_portal_open", R"({"kind":"plan"})"},
        {"billing_refund", R"({"kind":"personal"})"},
        {"business_accept_binding", R"({"binding":"x"})"},
        {"business_accept_grant", R"({"grant":"x"})"},
        {"business_add_domain", R"({"domain":"acme-two.test"})"},
        {"business_approve", R"({"joinRequest":"x"})"},
        {"business_approve_change", R"({"id":"x"})"},
        {"business_cancel_change", R"({"id":"x"})"},
        {"business_check_admin_request", R"({"request":"x"})"},
        {"business_checkout", R"({"seats":3})"},
        {"business_create", R"({"name":"Acme","domain":"acme.test"})"},
        {"business_grant", R"({"userId":"x"})"},
        {"business_handover_grant", R"({"deviceId":"00ff"})"},
        {"business_import_rekey", R"({"text":"x"})"},
        {"business_import_sync", R"({"text":"x"})"},
        {"business_invite", R"({"address":"ben@acme.test"})"},
        {"business_join", R"({"invite":"vantrel-org-invite:AAAA"})"},
        {"business_order_wipe", R"({"deviceId":"00ff"})"},
        {"business_propose_admin", R"({"request":"x","role":"policy_admin"})"},
        {"business_propose_remove_admin", R"({"userId":"x"})"},
        {"business_propose_role", R"({"userId":"x","role":"policy_admin"})"},
        {"business_publish_address", R"({"address":"ada@acme.test"})"},
        {"business_remove", R"({"address":"ben@acme.test"})"},
        {"business_set_archive",
         R"({"settings":{"enabled":true,"node":null,"keep_days":30,"confirm_within_hours":24}})"},
        {"business_set_policies",
         R"({"policies":{"blocked_types":[],"max_attachment_mb":null,"retention_max_days":null,"retention_min_days":null,"require_app_lock":false,"max_auto_lock_minutes":null,"app_lock_type":"any","external_contacts":"allowed","allow_export":true,"allow_print":true,"wipe_after_failed_unlocks":null,"allowed_device_kinds":null,"max_devices_per_user":null,"block_screenshots":false,"offsite":{"usersMayConfigure":true,"enforced":null,"members":[]},"max_sends_per_minute":null}})"},
        {"business_set_signature",
         R"({"input":{"template":"<p>{name} at {org}</p>","locked":true,"disclaimer":"Confidential"}})"},
        {"business_signature_preview", R"({"template":"<p>{org}</p><script>x</script>"})"},
        {"business_sponsor_redeem", R"({"invite":"vantrel-family:AAAA"})"},
        {"business_sponsor_upgrade_checkout", R"({"interval":"weekly"})"},
        {"business_sso_admin_sign_in", R"({"done":"Done"})"},
        {"business_sso_configure",
         R"({"idp":{"oidc":{"issuer":"https://127.0.0.1:9/","client_id":"c","user_claim":"email"}},"loopbackPort":0,"adminSignIn":false})"},
        {"business_sso_join", R"({"link":"x","done":"x"})"},
        {"business_verify_domain", R"({"domain":"acme.test"})"},
        {"compose_attach", R"({"draftId":""})"},
        {"compose_attach_invite",
         R"({"draftId":"x","invite":{"summary":"Walk","start":1798794000,"end":1798797600,"allDay":false}})"},
        {"compose_contacts", R"({"query":""})"},
        {"compose_delete_draft", R"({"id":""})"},
        {"compose_delete_group", R"({"id":0})"},
        {"compose_delete_snippet", R"({"kind":"template","name":"Thanks"})"},
        {"compose_detach", R"({"draftId":"","attachmentId":0})"},
        {"compose_load_draft", R"({"id":""})"},
        {"compose_normalize", R"({"html":"<p>x</p>"})"},
        {"compose_save_draft", R"({"draft":{}})"},
        {"compose_save_group", R"({"name":" Team ","members":[]})"},
        {"compose_save_snippet", R"({"kind":"template","name":" Thanks ","html":"<p>Thanks</p>"})"},
        {"compose_send", R"({"draft":{},"request":{"undoSecs":0}})"},
        {"compose_undo_send", R"({"id":""})"},
        {"contacts_accept_request", R"({"userId":""})"},
        {"contacts_block", R"({"userId":"dave.0123-4567-89ab"})"},
        {"contacts_create_invite", R"({"validSecs":0})"},
        {"contacts_email_invite", R"({"url":"https://example.invalid/","subject":"s","body":"b"})"},
        {"contacts_exchange_accept", R"({"userId":"x"})"},
        {"contacts_exchange_receive", R"({"text":"vantrel-contact:AAAA"})"},
        {"contacts_export_vcard", R"({"fileName":"contacts.vcf"})"},
        {"contacts_open_link", R"({"text":"vantrel://contact/dave.0123-4567-89ab"})"},
        {"contacts_receive_limit", R"({"userId":"x"})"},
        {"contacts_remove", R"({"userId":"not an id"})"},
        {"contacts_scan", R"({"width":1,"height":1,"luma":"AA=="})"},
        {"contacts_send_check", R"({"recipients":[]})"},
        {"contacts_send_invite_request", R"({"note":"hi"})"},
        {"contacts_set_note", R"({"userId":"x","nickname":"","notes":""})"},
        {"contacts_set_receive_limit", R"({"userId":"x","choice":{"mode":"default"}})"},
        {"crash_reports_set_sending", R"({"enabled":true})"},
        {"devices_add", R"({"code":" "})"},
        {"devices_hub_login_answer", R"({"turnOn":false})"},
        {"devices_remove", R"({"deviceId":""})"},
        {"devices_scan", R"({"width":1,"height":1,"luma":"AA=="})"},
        {"discovery_introduce", R"({"userId":"x","to":"y"})"},
        {"discovery_receive_introduction", R"({"text":"x"})"},
        {"discovery_revoke_invite", R"({"id":"00"})"},
        {"discovery_send_id_request", R"({"userId":"","note":""})"},
        {"discovery_send_introduced_request", R"({"userId":"x","note":""})"},
        {"family_accept_binding", R"({"binding":""})"},
        {"family_approve", R"({"request":""})"},
        {"family_checkout", R"({"interval":"yearly"})"},
        {"family_create", R"({"domain":"not a domain"})"},
        {"family_invite", R"({"name":"ben"})"},
        {"family_join", R"({"invite":""})"},
        {"family_publish_address", R"({"name":"max"})"},
        {"family_remove", R"({"address":"max@smith.example"})"},
        {"legal_accept", R"({"version":"2026-12-15","ageConfirmed":true})"},
        {"legal_open", R"({"url":"https://example.invalid/terms"})"},
        {"legal_set_region", R"({"code":"DE"})"},
        {"lock_change", R"({"method":"password","secret":"correct horse battery","minutes":15})"},
        {"lock_set_auto_lock", R"({"minutes":5})"},
        {"mail_action", R"({"target":{"messages":[""]},"action":{"kind":"archive"}})"},
        {"mail_action_undoable",
         R"({"target":{"conversations":["x"]},"action":{"kind":"mark_read"}})"},
        {"mail_attachment_open", R"({"messageId":"x","index":0,"acknowledged":false})"},
        {"mail_attachment_preview", R"({"messageId":"","index":0})"},
        {"mail_attachment_save", R"({"messageId":"","index":0,"acknowledged":false})"},
        {"mail_conversation", R"({"id":""})"},
        {"mail_delete_forever", R"({"target":{"messages":["x"]}})"},
        {"mail_export_all", R"({"fileName":"all","folders":[{"folder":"Inbox","name":"x"}]})"},
        {"mail_export_eml", R"({"id":"x"})"},
        {"mail_export_mbox", R"({"folder":"inbox"})"},
        {"mail_export_pdf",
         R"({"id":"00","labels":{"from":"From","to":"To","cc":"Cc","date":"Date","subject":"Subject","attachment":"Attachment"}})"},
        {"mail_folder_auto_tag", R"({"folder":"","label":null})"},
        {"mail_folder_create", R"({"name":"A"})"},
        {"mail_folder_delete", R"({"folder":"x"})"},
        {"mail_folder_move", R"({"folder":"x","parent":null})"},
        {"mail_folder_rename", R"({"folder":"x","name":"y"})"},
        {"mail_follow_up_clear", R"({"messageId":"x"})"},
        {"mail_follow_up_set", R"({"messageId":"x","due":1798794000})"},
        {"mail_import", R"({"kind":"eml"})"},
        {"mail_import_files", R"({"target":{"folder":"","mboxFolders":false}})"},
        {"mail_invite_respond",
         R"({"messageId":"x","index":0,"answer":"accepted","subject":"s","comment":null})"},
        {"mail_label_create", R"({"name":"Kept"})"},
        {"mail_label_delete", R"({"label":"x"})"},
        {"mail_label_move", R"({"label":"x","parent":null})"},
        {"mail_label_rename", R"({"label":"","name":"beta"})"},
        {"mail_list", R"({"folder":"inbox","offset":0,"limit":10})"},
        {"mail_list_with",
         R"({"folder":"folder:12","offset":0,"limit":10,"options":{"threaded":false}})"},
        {"mail_locate", R"({"id":"00000000000000000000000000000000"})"},
        {"mail_not_spam", R"({"ids":[]})"},
        {"mail_open_conversation", R"({"id":""})"},
        {"mail_open_link", R"({"messageId":"x","index":0,"confirmed":false})"},
        {"mail_outbox_cancel", R"({"id":"x"})"},
        {"mail_outbox_retry", R"({"id":"x","recipient":"y"})"},
        {"mail_remote_delete", R"({"id":"x"})"},
        {"mail_reply",
         R"({"id":"x","kind":"reply","text":{"wrote":"w","forwarded":"f","from":"f","date":"d","subject":"s","to":"t","cc":"c","dateText":"d"}})"},
        {"mail_report_spam", R"({"ids":[]})"},
        {"mail_save_export", R"({"export":{"kind":"mbox","folder":"folder:999"},"name":"n"})"},
        {"mail_undo", R"({"token":"1"})"},
        {"nearby_send_request", R"({"token":"","note":""})"},
        {"network_set_relay_only", R"({"on":true})"},
        {"notices_mark", R"({"id":"welcome"})"},
        {"offsite_set_credentials", R"({"credentials":{"kind":"password","password":"p"}})"},
        {"onboarding_begin", R"({"handle":"bob"})"},
        {"onboarding_check_handle", R"({"handle":" Alice "})"},
        {"onboarding_confirm", R"({"words":["x"]})"},
        {"onboarding_finish",
         R"({"method":"password","secret":"correct horse battery","autoLockMinutes":15})"},
        {"onboarding_join_begin",
         R"({"method":"password","secret":"correct horse battery","autoLockMinutes":15})"},
        {"onboarding_restore_begin", R"({"user":"x","phrase":"x"})"},
        {"onboarding_restore_finish",
         R"({"backup":null,"method":"password","secret":"correct horse battery","autoLockMinutes":15})"},
        {"org_contact_addresses", R"({"userId":"x"})"},
        {"org_decide_rebind", R"({"address":"ann@acme.example","accept":true})"},
        {"org_directory_publish", R"({"listing":[]})"},
        {"org_directory_request", R"({"userId":"Ben.abcd-efgh-jkmn","note":""})"},
        {"org_enroll", R"({"link":"x"})"},
        {"org_resolve_address", R"({"address":"ann@acme.example"})"},
        {"personal_code_export", R"({"format":"svg","title":"t"})"},
        {"personal_code_save", R"({"format":"svg","title":"t"})"},
        {"personal_code_set_ask_first", R"({"askFirst":true})"},
        {"plan_checkout", R"({"plan":"personal","interval":"monthly"})"},
        {"plan_prices", R"({"region":"de"})"},
        {"plan_screen", R"({"region":"gb"})"},
        {"profile_set_name", R"({"name":"Hana"})"},
        {"profile_set_signatures", R"({"identity":"x","defaults":{}})"},
        {"recovery_check_answer", R"({"positions":[1],"words":["abandon"]})"},
        {"recovery_check_snooze", R"({"days":1})"},
        {"recovery_phrase_copy", R"({"source":"x"})"},
        {"recovery_phrase_shield", R"({"on":true})"},
        {"retention_add_rule",
         R"({"rule":{"scope":{"kind":"trash"},"olderThanDays":30,"ageFrom":"date","action":"delete_message"}})"},
        {"retention_disable_rule", R"({"id":1})"},
        {"retention_enable_rule", R"({"id":1,"confirmedCount":0})"},
        {"retention_preview",
         R"({"rule":{"scope":{"kind":"mailbox"},"olderThanDays":3,"ageFrom":"date","action":"delete_message"}})"},
        {"retention_preview_rule", R"({"id":1})"},
        {"retention_remove_rule", R"({"id":1})"},
        {"retention_set_weekly_summary", R"({"on":true})"},
        {"search_delete_saved", R"({"id":3})"},
        {"search_messages", R"({"request":{"query":""}})"},
        {"search_pin", R"({"id":1,"pinned":true})"},
        {"search_save", R"({"name":"Weekly","request":{"query":"report"}})"},
        {"security_confirm", R"({"action":"change_unlock","with":"platform"})"},
        {"session_unlock", R"({"secret":"correct horse battery"})"},
        {"session_unlock_with", R"({"with":"platform"})"},
        {"set_screen_protection", R"({"enabled":true})"},
        {"set_stay_reachable", R"({"enabled":true})"},
        {"settings_set_appearance", R"({"appearance":{"mode":{"kind":"light"},"custom":null}})"},
        {"signature_delete", R"({"name":"Team"})"},
        {"signature_save", R"({"input":{"name":"Work","html":"<p>Hana, Quill</p>"}})"},
        {"signature_set_defaults", R"({"identity":"","defaults":{"newMessage":"Plain"}})"},
        {"signature_set_options",
         R"({"placement":"below_quote","details":{"title":"Lead","department":"","company":"","phone":"","mobile":""}})"},
        {"spellcheck_configure", R"({"enabled":false,"languages":[]})"},
        {"startup_set_last_view", R"({"view":"inbox"})"},
        {"startup_set_prefs",
         R"({"change":{"startAtLogin":true,"startMinimized":false,"reopenLastView":true}})"},
        {"support_act", R"({"id":"x","action":{"action":"note","text":"n"}})"},
        {"support_diagnostics", R"({"locale":"en-GB"})"},
        {"support_open",
         R"({"ticket":{"category":"account","severity":"urgent","subject":"Locked out","description":"The code is refused.","diagnostics":null}})"},
        {"support_ticket", R"({"id":"00000000000000000000000000000001"})"},
        {"theme_parse", R"({"text":"[meta]\nname = \"x\"\n"})"},
        {"updates_set_auto", R"({"on":true})"},
        {"window_compose_open", R"({"draftId":""})"},
        {"window_compose_saved", R"({"draftId":"x"})"},
        {"business_sponsor_checkout", R"({"reply_only":1,"two_way":0})"},
        {"business_sponsor_invite", R"({"scope":"reply_only","label":"x"})"},
        {"business_sponsor_issue", R"({"id":"x","user":"x"})"},
        {"business_sponsor_remove", R"({"id":"x"})"},
        {"csp_selftest_report", R"({"blocked":true})"},
        {"recovery_phrase_reveal", R"({"secret":"not the password"})"},
        {"contacts_accept_key_change", R"({"userId":"x"})"},
        {"contacts_decline_request", R"({"userId":"x"})"},
        {"contacts_detail", R"({"userId":"x"})"},
        {"contacts_disable", R"({"userId":"x"})"},
        {"contacts_enable", R"({"userId":"x"})"},
        {"contacts_mark_verified", R"({"userId":"x"})"},
        {"contacts_reject_key_change", R"({"userId":"x"})"},
        {"contacts_safety_number", R"({"userId":"x"})"},
        {"contacts_unblock", R"({"userId":"x"})"},
        {"contacts_unverify", R"({"userId":"x"})"},
    };
    // These three commands share one argument text. emplace leaves an existing key alone, so a row
    // for one of them in the table above would win over the theme built here.
    for (const char* theme : {"theme_check", "theme_save_to_file", "theme_to_file"})
      a.emplace(theme, theme_args());
    return a;
  }();
  return args;
}

// The setters that take a whole section: called with what their reader answers, the settings
// as they are saved again.
struct FromReader {
  // The command under test. Rows are searched from the top, so only the first row for a setter
  // counts, and it takes precedence over the argument table.
  std::string_view setter;
  // Called without arguments on the same program just before the setter, so the setter gets the
  // settings as they stand at that moment, including changes made by earlier commands.
  std::string_view reader;
  // With "form", an answer of {"form":X} contributes X alone; with an empty member the complete
  // answer is passed on. A name that the answer lacks makes the lookup throw.
  std::string_view member;  // of the reader's answer; empty: the whole answer
  // The name of the setter's single argument, under which the value is wrapped.
  std::string_view key;
};
// Two rows pick a member out of the answer, the others pass it whole. For mail_set_filters, an
// answer A from mail_filters becomes {"filters":A}; for safety_set_settings only the "settings"
// member of the answer is taken and wrapped again under "settings". Readers are ordinary commands
// of the list as well, so they are also called in their own turn.
const std::vector<FromReader> kFromReader = {
    {"mail_set_filters", "mail_filters", "", "filters"},
    {"offsite_configure", "offsite_view", "form", "form"},
    {"safety_set_settings", "safety_settings", "settings", "settings"},
    {"set_notify_settings", "notify_settings", "", "settings"},
    {"set_vantrel_mode", "vantrel_mode", "", "mode"},
    {"settings_set_discovery", "settings_discovery", "", "discovery"},
    {"settings_set_privacy", "settings_privacy", "", "privacy"},
};

// The arguments of `name`: from its reader on `host`, from the table, or {}.
std::string arguments_of(CommandHostClient& host, std::string_view name) {
  // Reader rows come first because their arguments depend on the running program and cannot be
  // written down in advance. This makes the function more than a lookup: for a setter it sends an
  // extra command to the host.
  for (const FromReader& f : kFromReader) {
    if (f.setter != name) continue;
    const std::string read = host.call(std::string(f.reader));
    // A reader that is refused marks the test as failed but does not stop it. ASSERT macros return
    // without a value and so cannot be used in a function that returns a string; ADD_FAILURE can.
    // The empty object lets the caller go on and still call the setter.
    if (!read.starts_with("ok:")) {
      ADD_FAILURE() << f.reader << ": " << read;
      return "{}";
    }
    // Three characters are dropped because a successful reply is "ok:" followed by the JSON
    // payload: "ok:true" parses as true. Text that is not JSON makes parse throw, which GoogleTest
    // by default reports as a failure of the running test.
    const nlohmann::json answer = nlohmann::json::parse(read.substr(3));
    // Starts as JSON null and turns into an object with the first assignment by key.
    nlohmann::json args;
    // at is used for the member so that a missing one throws instead of silently handing the
    // setter a null.
    args[std::string(f.key)] = f.member.empty() ? answer : answer.at(std::string(f.member));
    return args.dump();
  }
  // A command without a row gets an empty object. That covers commands that take no arguments, and
  // also a new command whose row has not been added yet; for the latter the "invalid args" check
  // in the end-to-end test is the one meant to point it out.
  const auto found = arguments().find(name);
  return found == arguments().end() ? "{}" : found->second;
}

// The commands that end what the others need (the session, the account): called last, in this
// order, each still with the program alive afterwards.
const std::vector<std::string_view> kLast = {"session_lock", "session_unlock",
                                             "account_start_fresh"};

// Catches names that went stale. If a command is renamed and its row is not, the row is never
// looked up again and the renamed command would be called with {}. The reverse case, a listed
// command with no row, is not an error here.
TEST(EveryCommandTable, NamesOnlyCommandsOfTheList) {
  const std::set<std::string_view> listed(command_list().begin(), command_list().end());
  for (const auto& [name, _] : arguments()) EXPECT_TRUE(listed.contains(name)) << name;
  for (const FromReader& f : kFromReader) {
    EXPECT_TRUE(listed.contains(f.setter)) << f.setter;
    EXPECT_TRUE(listed.contains(f.reader)) << f.reader;
    // A setter must have one source of arguments. As reader rows are looked up first, a table row
    // for the same setter would never be used, and editing it would have no effect.
    EXPECT_FALSE(arguments().contains(f.setter)) << f.setter << " is read from " << f.reader;
  }
  for (std::string_view name : kLast) EXPECT_TRUE(listed.contains(name)) << name;
}

// One program serves all the calls, so a failure can depend on what ran earlier and may not show
// when the named command is called alone. Refusals are accepted: a reply starting with "error:"
// passes as long as the program stays up and the arguments were read.
TEST_F(EveryCommandE2e, NoCommandEndsTheProgram) {
  CommandHostClient ada = program("ada");
  ASSERT_TRUE(ada.start());
  const auto onboarded = vantrel::testing::onboard_with_password(ada, "ada", kSecret);
  // Fatal, since without a finished account the calls below would not run on an open session and
  // would prove little.
  ASSERT_TRUE(onboarded.finish.starts_with("ok:")) << onboarded.finish;
  // An organisation of its own with its domain verified, on the billing and policy doubles, so
  // the organisation's commands reach past "not a member".
  found_acme(ada);
  // VANTREL_EVERY_COMMAND_TRACE=1: every command's arguments and answer on standard error.
  const bool trace = std::getenv("VANTREL_EVERY_COMMAND_TRACE") != nullptr;

  // The call order is the command list without the names in kLast, followed by kLast. With a list
  // of a, session_lock, b, session_unlock and account_start_fresh, the calls are a, b,
  // session_lock, session_unlock, account_start_fresh. Removing the names first keeps each of them
  // from being called twice.
  std::vector<std::string_view> order;
  for (std::string_view name : command_list()) {
    if (std::find(kLast.begin(), kLast.end(), name) == kLast.end()) order.push_back(name);
  }
  // Locking comes before unlocking so that session_unlock meets a locked session, and starting
  // fresh comes last because nothing after it could rely on the account.
  order.insert(order.end(), kLast.begin(), kLast.end());

  for (std::string_view name : order) {
    // Worked out inside the loop, not ahead of it, because reader rows must ask the program for
    // its state at this point in the sequence.
    const std::string args = arguments_of(ada, name);
    // The limit of 90 seconds applies to each command, so the worst case for the whole run grows
    // with the length of the list.
    const std::string reply = ada.call(std::string(name), args, std::chrono::seconds(90));
    // Printed before the checks, so the reply of the command that fails them is in the trace too.
    // Replies are cut to 300 characters.
    if (trace) std::cerr << name << " " << args << "\n  " << reply.substr(0, 300) << "\n";
    // Fatal, because with the process gone each remaining command would fail as well and hide the
    // one that caused it. A timeout below is only recorded, and the follow-up call then decides
    // whether the run can go on.
    ASSERT_NE(reply, "gone") << name << " " << args << " ended the program";
    EXPECT_NE(reply, "timeout") << name << " " << args;
    // The arguments are read, so the body ran.
    EXPECT_EQ(reply.find("invalid args"), std::string::npos) << name << ": " << reply;
    // A command that ends the program after answering shows on the next call.
    const std::string after = ada.call("app_info");
    // A command may answer "ok:null" and bring the process down just afterwards; its own reply
    // looks fine, and this second call is what fails, under the right name. app_info has to answer
    // in each state the loop passes through, including straight after session_lock.
    ASSERT_TRUE(after.starts_with("ok:")) << "after " << name << ": " << after;
  }
  // Reached only if no fatal check failed, since those return from the test body at once.
  ada.quit();
}

}  // namespace every_command_e2e
