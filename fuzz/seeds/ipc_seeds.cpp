// Seeds of the IPC argument records: each record's written text, and the array form where a
// record or a tagged value takes one.
#include "corpora.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/ipc/compose/drafts.hpp"
#include "vantrel/ipc/compose/signatures.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/ipc/mail/invite_answers.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/ipc/settings/notify.hpp"
#include "vantrel/ipc/settings/sections.hpp"
#include "vantrel/ipc/settings/theme.hpp"
#include "vantrel/ipc/shared_records.hpp"

namespace vantrel::fuzz_seeds {

// Gathers sample IPC values as JSON texts and files them in c under the single target
// fuzz-ipc-json. Most values pass through the add lambda, which runs to_json on them; the two
// array texts are typed by hand and the data URL comes from data_url. The order of the calls
// carries no meaning, but all seeds share one target, so a new sample needs a name of its own.
void ipc_seeds(Corpora& c) {
  using namespace vantrel::ipc;
  const std::string t = "fuzz-ipc-json";
  // The lambda is generic, so records, bare enumerators and tagged values such as LimitChoice all
  // reach to_json through the same call.
  auto add = [&](const std::string& name, const auto& value) {
    c.add_text(t, name, to_json(value));
  };

  DraftInput draft{"d1", std::nullopt, {"ann.abcd"}, {}, {}, "Hi", "<p>x</p>", false, true, 60};
  add("draft-input", draft);
  add("send-request", SendRequest{5, 1'800'000'000});
  const proto::Bytes pixel{0x89, 'P', 'N', 'G', 0x0d, 0x0a};
  c.add_text(t, "data-url", data_url("image/png", pixel));
  // The same record as an array: 5 comes first as in send-request, and null stands in the place of
  // 1'800'000'000.
  c.add_text(t, "send-request-array", "[5,null]");
  add("new-invite", NewInvite{"Meet", "Room 1", "", 1'800'000'000, 1'800'003'600, false,
                              std::nullopt, std::nullopt});
  add("defaults-view", DefaultsView{"me.abcd", "Work", std::nullopt, "Fwd"});
  add("signature-save",
      SignatureSave{std::nullopt, "Work", "<b>W</b>", {{"logo", "data:image/png;base64,AA=="}}});
  add("signature-defaults", proto::SignatureDefaults{"Work", std::nullopt});
  add("work-details", proto::WorkDetails{"Engineer", "R&D", "Acme", "", ""});
  add("placement", proto::Placement::BelowQuote);
  add("snippet-kind", SnippetKind::Template);

  proto::Theme theme;
  theme.meta = {"Dusk", proto::Base::Dark};
  theme.layout.density = proto::Density::Comfortable;
  theme.type = {"system", "inter", "system", 14, {1.5}};
  theme.color.accent = {0x3b, 0x82, 0xf6};
  add("theme", theme);
  // The theme is filed alone and again inside a view; appearance-system then leaves it out, so the
  // optional is seeded both set and empty.
  add("appearance", AppearanceView{proto::ModeScheduled{420, 1200}, theme});
  add("appearance-system", AppearanceView{proto::ModeSystem{}, std::nullopt});
  add("privacy",
      PrivacyView{true, AttachmentKeep::Last90Days, 86'400, true, std::nullopt, true, true});
  add("discovery", proto::Discovery{true, true, false, true, "Ann", "Acme"});
  proto::NotifyPrefs notify;
  // The first value is the larger one here, 1320 before 420, while the scheduled mode above rises
  // from 420 to 1200.
  notify.quiet_hours = proto::QuietHours{1320, 420};
  notify.contacts = {{"ann.abcd", proto::ContactRule::Vip}};
  notify.folders = {{"inbox", proto::FolderRule::Notify}};
  add("notify-settings", notify);

  add("lock-method", proto::LockMethod::Pin);
  add("sensitive-action", SensitiveAction::ChangeUnlock);
  add("verify-with", VerifyWith::SecurityKey);
  add("source", Source::Onboarding);
  add("answer", proto::InviteAnswer::Tentative);
  add("limit-custom", LimitChoice{limit::Custom{20}});
  add("limit-default", LimitChoice{limit::Default{}});
  // The array form puts the tag first and its value second, as a counterpart to limit-custom.
  c.add_text(t, "limit-array", R"(["custom",7])");
  add("safety-view", SafetyView{100, true, 30});
  add("export-format", ExportFormat::Svg);

  add("list-options", ListOptions{ListSort::UnreadFirst, false});
  add("search-request", proto::SearchRequest{"q", "bob", 1, 2, true, 3, "inbox"});
  add("import-target", ImportTarget{"folder:2", true});
  add("export-folder", ExportFolder{"inbox", "Inbox"});
  add("mail-action", MailAction{action::Snooze{1'800'000'000}});
  add("target", Target{{"0123456789abcdef0123456789abcdef"}, {}, "inbox", std::nullopt});
}

}  // namespace vantrel::fuzz_seeds
