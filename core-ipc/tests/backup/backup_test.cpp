// Offsite and local backup records: their texts, reading edges, the conversions to the stored
// offsite policy, and when the next local backup is due.

#include <gtest/gtest.h>

#include "expect_reads.hpp"

#include <limits>
#include <optional>
#include <random>
#include <string>

#include "vantrel/ipc/backup/backup.hpp"

namespace vantrel::ipc {
namespace {

using testing::expect_reads;

// Takes the backup forms through the three things done with them: writing to JSON, reading from
// JSON with exact failure texts, and converting between the form and the stored offsite policy.
// sample_form and kFormText describe the same form, one as a record and one as text, so both
// directions are checked against one pair. The conversion tests start from that form and change
// one thing at a time. Credentials are read but never written here, and their failure texts must
// not repeat what was sent. The remaining tests cover the due time of the next local backup and
// random forms that are written and read back.
crypto::SecretBytes secret(std::string_view s) { return crypto::SecretBytes(s.begin(), s.end()); }

// A form that offsite_policy_of accepts, which the refusal cases depend on: each breaks one part
// of it. A change here has to be made in kFormText too.
OffsiteForm sample_form() {
  OffsiteForm f;
  f.enabled = true;
  f.destination = dest::S3{"https://s3.example", "eu-1", "mail", "", true};
  f.entra = EntraForm{"t", "c"};
  f.rules = {{select::All{}, true, false, true},
             {select::Senders{{"ann@q.example"}}, false, true, false}};
  f.path_template = "{year}/{id}";
  f.metadata_sidecar = true;
  f.encrypt = false;
  f.delete_local_after_days = 30;
  f.include_existing = true;
  return f;
}

// Used as the expected output in GoldenTexts and as the input in OffsiteReadingEdges. Key order
// matters for the first use.
constexpr const char* kFormText =
    R"({"enabled":true,"destination":{"kind":"s3","endpoint":"https://s3.example",)"
    R"("region":"eu-1","bucket":"mail","prefix":"","pathStyle":true},)"
    R"("entra":{"tenant":"t","clientId":"c"},"rules":[{"select":{"kind":"all"},"sent":true,)"
    R"("received":false,"attachments":true},{"select":{"kind":"senders",)"
    R"("userIds":["ann@q.example"]},"sent":false,"received":true,"attachments":false}],)"
    R"("pathTemplate":"{year}/{id}","metadataSidecar":true,"encrypt":false,)"
    R"("deleteLocalAfterDays":30,"includeExisting":true})";

TEST(BackupRecords, GoldenTexts) {
  // Filled by position. The four counters hold 1, 2, 3 and 4, so two swapped fields would show in
  // the text.
  OffsiteStatusView status{
      std::nullopt, true,  OffsiteForm{}, CredentialKind::Sas,
      true,         false, true,          {true, 5, std::nullopt, "timeout", 1, 2, 3, 4}};
  // The due time is an ordinary field here and is written as given. The writer does not work it
  // out from the last run and the interval; backup_next_due has its own test below.
  BackupStatusView backup{true,
                          true,
                          "/home/a/backups",
                          std::string(kBackupFileName),
                          7,
                          true,
                          BackupRunView{100, false, "io", "disk full", 0, 0, 0, 0},
                          704'900};
  struct Case {
    std::string text;
    std::string golden;
  };
  // A destination or selection is one object whose kind comes first, followed by the fields of
  // that kind. Empty lists are written as [] and empty optionals as null. Even a default
  // BackupStatusView names the backup file, while its location stays null.
  const Case cases[] = {
      {to_json(sample_form()), kFormText},
      {to_json(DestinationForm{dest::Folder{"/x"}}), R"({"kind":"folder","path":"/x"})"},
      {to_json(DestinationForm{dest::SharePoint{"https://s", "Docs", "mail"}}),
       R"({"kind":"sharepoint","siteUrl":"https://s","library":"Docs","folder":"mail"})"},
      {to_json(DestinationForm{dest::OneDrive{"m"}}), R"({"kind":"onedrive","folder":"m"})"},
      {to_json(DestinationForm{dest::AzureBlob{"https://c", "p", proto::AzureAuth::Entra}}),
       R"({"kind":"azure_blob","containerUrl":"https://c","prefix":"p","auth":"entra"})"},
      {to_json(DestinationForm{dest::WebDav{"https://d", "u"}}),
       R"({"kind":"webdav","url":"https://d","username":"u"})"},
      {to_json(SelectForm{select::Labels{{"a"}}}), R"({"kind":"labels","names":["a"]})"},
      {to_json(SelectForm{select::Folders{{}}}), R"({"kind":"folders","names":[]})"},
      {to_json(OffsitePolicyForm{false, std::nullopt, {"a@q"}}),
       R"({"usersMayConfigure":false,"enforced":null,"members":["a@q"]})"},
      {to_json(status),
       R"({"managedBy":null,"userMayConfigure":true,"form":{"enabled":false,"destination":null,)"
       R"("entra":null,"rules":[],"pathTemplate":"","metadataSidecar":false,"encrypt":false,)"
       R"("deleteLocalAfterDays":null,"includeExisting":false},"credential":"sas",)"
       R"("credentialSaved":true,"keychain":false,"encryptionAvailable":true,)"
       R"("status":{"active":true,"lastRunAt":5,"lastSuccessAt":null,"lastError":"timeout",)"
       R"("queued":1,"failing":2,"archived":3,"deletedTotal":4}})"},
      {to_json(backup),
       R"({"available":true,"enabled":true,"location":"/home/a/backups",)"
       R"("fileName":"mail-backup.vtbackup","intervalDays":7,"phraseHeld":true,)"
       R"("last":{"at":100,"ok":false,"error":"io","message":"disk full","items":0,"rows":0,)"
       R"("blobs":0,"bytes":0},"nextDue":704900})"},
      {to_json(BackupStatusView{}),
       R"({"available":false,"enabled":false,"location":null,"fileName":"mail-backup.vtbackup",)"
       R"("intervalDays":0,"phraseHeld":false,"last":null,"nextDue":null})"},
      {to_json(CredentialKind::Entra), R"("entra")"},
      {to_json(CredentialKind::None), R"("none")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

TEST(BackupRecords, OffsiteReadingEdges) {
  using D = DestinationForm;
  // A row holds either the record to expect with an empty error, or no record and the exact
  // failure text.
  struct Case {
    const char* text;
    std::optional<D> read;
    const char* error;
  };
  // Left-out prefix, library and folder read as empty text, and pathStyle as false, while bucket,
  // username and auth have no default. An enumeration may also come as its index: 0 is sas, 1 is
  // entra, and 2 is out of range. The fields listed for an unknown key are those of the kind in
  // hand, so a folder destination names just `path`.
  const Case cases[] = {
      {R"({"kind":"s3","endpoint":"e","region":"r","bucket":"b"})",
       D{dest::S3{"e", "r", "b", "", false}}, ""},
      {R"({"kind":"s3","endpoint":"e","region":"r"})", std::nullopt, "missing field `bucket`"},
      {R"({"kind":"sharepoint","siteUrl":"s"})", D{dest::SharePoint{"s", "", ""}}, ""},
      {R"({"kind":"onedrive"})", D{dest::OneDrive{""}}, ""},
      {R"({"kind":"azure_blob","containerUrl":"c","auth":1})",
       D{dest::AzureBlob{"c", "", proto::AzureAuth::Entra}}, ""},
      {R"({"kind":"azure_blob","containerUrl":"c","auth":0})",
       D{dest::AzureBlob{"c", "", proto::AzureAuth::Sas}}, ""},
      {R"({"kind":"azure_blob","containerUrl":"c","auth":2})", std::nullopt,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"kind":"azure_blob","containerUrl":"c","auth":"key"})", std::nullopt,
       "unknown variant `key`, expected `sas` or `entra`"},
      {R"({"kind":"azure_blob","containerUrl":"c"})", std::nullopt, "missing field `auth`"},
      {R"({"kind":"webdav","url":"u"})", std::nullopt, "missing field `username`"},
      {R"({"kind":"folder","path":"/p","prefix":""})", std::nullopt,
       "unknown field `prefix`, expected `path`"},
      {R"({"kind":"ftp"})", std::nullopt,
       "unknown variant `ftp`, expected one of `folder`, `sharepoint`, `onedrive`, `s3`, "
       "`azure_blob`, `webdav`"},
  };
  for (const auto& c : cases) expect_reads<D>(c.text, c.read, c.error);

  // Senders are given as userIds, while folders and labels use names.
  expect_reads<SelectForm>(R"({"kind":"senders"})", std::nullopt, "missing field `userIds`");
  expect_reads<SelectForm>(R"({"kind":"all"})", SelectForm{select::All{}}, "");
  expect_reads<SelectForm>(R"({"kind":"tags","names":[]})", std::nullopt,
                           "unknown variant `tags`, expected one of `all`, `folders`, `labels`, "
                           "`senders`");
  // The three flags of a rule have no defaults, so a form cannot leave open whether something is
  // archived.
  expect_reads<OffsiteRuleForm>(R"({"select":{"kind":"all"},"sent":true,"received":true})",
                                std::nullopt, "missing field `attachments`");
  expect_reads<OffsiteRuleForm>(
      R"({"select":{"kind":"all"},"sent":true,"received":true,"attachments":true,"x":0})",
      std::nullopt,
      "unknown field `x`, expected one of `select`, `sent`, `received`, `attachments`");

  // The smallest form that reads. Destination, entra and deleteLocalAfterDays stay empty, and
  // encrypt and includeExisting read as false when left out.
  OffsiteForm minimal;
  minimal.enabled = true;
  minimal.path_template = "p";
  expect_reads<OffsiteForm>(R"({"enabled":true,"rules":[],"pathTemplate":"p",)"
                            R"("metadataSidecar":false})",
                            minimal, "");
  expect_reads<OffsiteForm>(R"({"enabled":true,"rules":[],"metadataSidecar":false})", std::nullopt,
                            "missing field `pathTemplate`");
  expect_reads<OffsiteForm>(
      R"({"enabled":true,"rules":[],"pathTemplate":"p","metadataSidecar":false,"keep":1})",
      std::nullopt,
      "unknown field `keep`, expected one of `enabled`, `destination`, `entra`, `rules`, "
      "`pathTemplate`, `metadataSidecar`, `encrypt`, `deleteLocalAfterDays`, `includeExisting`");
  // The reverse of the first row in GoldenTexts: the same text must give back the complete sample
  // form.
  expect_reads<OffsiteForm>(kFormText, sample_form(), "");

  expect_reads<EntraForm>(R"({"tenant":"t","clientId":"c"})", EntraForm{"t", "c"}, "");
  // The Entra form has no place for a secret. Sending one is refused as an unknown field, and the
  // message names the key without its value.
  expect_reads<EntraForm>(R"({"tenant":"t","clientId":"c","secret":"s"})", std::nullopt,
                          "unknown field `secret`, expected `tenant` or `clientId`");
  // A left-out enforced reads the same as the null in the next check, and left-out members give an
  // empty list.
  expect_reads<OffsitePolicyForm>(R"({"usersMayConfigure":true})",
                                  OffsitePolicyForm{true, std::nullopt, {}}, "");
  expect_reads<OffsitePolicyForm>(R"({"usersMayConfigure":true,"enforced":null,"members":["a"]})",
                                  OffsitePolicyForm{true, std::nullopt, {"a"}}, "");
  expect_reads<OffsitePolicyForm>(R"({"enforced":null})", std::nullopt,
                                  "missing field `usersMayConfigure`");
  // A misspelt key is refused. If it were passed over, the policy would be saved with no members
  // and no sign of the mistake.
  expect_reads<OffsitePolicyForm>(R"({"usersMayConfigure":true,"member":[]})", std::nullopt,
                                  "unknown field `member`, expected one of `usersMayConfigure`, "
                                  "`enforced`, `members`");
}

TEST(BackupRecords, SecretsStayOutOfTextsAndErrors) {
  auto s3 = from_json_text<CredentialInput>(
      R"({"kind":"s3","accessKeyId":"AKIA1","secretAccessKey":"hunter2"})");
  // The next line dereferences the result, so the test has to stop here if reading failed.
  ASSERT_TRUE(s3);
  EXPECT_EQ(*s3, (CredentialInput{cred::S3{secret("AKIA1"), secret("hunter2")}}));

  struct Case {
    const char* text;
    const char* error;
  };
  // Each row fails in a way that could tempt a message to quote the input: a missing partner
  // field, a number in place of a token, an extra field and an unknown kind. The texts name keys,
  // kinds and types, never the values sent.
  const Case cases[] = {
      {R"({"kind":"s3","accessKeyId":"AKIA1"})", "missing field `secretAccessKey`"},
      {R"({"kind":"sas","token":12345})", "invalid type: integer, expected a string"},
      {R"({"kind":"password","password":"hunter2","user":"hunter2"})",
       "unknown field `user`, expected `password`"},
      {R"({"kind":"ssh","key":"hunter2"})",
       "unknown variant `ssh`, expected one of `s3`, `sas`, `password`"},
  };
  for (const auto& c : cases) {
    auto r = from_json_text<CredentialInput>(c.text);
    // Reading has to fail before error() may be used.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().reason, c.error) << c.text;
    // Still runs when the text comparison above fails, so a changed message that also repeats the
    // number is reported as such.
    EXPECT_EQ(r.error().reason.find("12345"), std::string::npos);
  }

  // The recovery phrase may be left out or null, with the same result.
  expect_reads<BackupSetup>(R"({"location":"/b","intervalDays":7})",
                            BackupSetup{"/b", 7, std::nullopt}, "");
  expect_reads<BackupSetup>(R"({"location":"/b","intervalDays":7,"recoveryPhrase":null})",
                            BackupSetup{"/b", 7, std::nullopt}, "");
  expect_reads<BackupSetup>(R"({"location":"/b","intervalDays":7,"recoveryPhrase":"a b c"})",
                            BackupSetup{"/b", 7, secret("a b c")}, "");
  // As with the credentials, a phrase of the wrong type is reported by its type alone, without the
  // number.
  expect_reads<BackupSetup>(R"({"location":"/b","intervalDays":7,"recoveryPhrase":777})",
                            std::nullopt, "invalid type: integer, expected a string");
  expect_reads<BackupSetup>(R"({"intervalDays":7})", std::nullopt, "missing field `location`");
  expect_reads<BackupSetup>(R"({"location":"/b","intervalDays":7,"phrase":"x"})", std::nullopt,
                            "unknown field `phrase`, expected one of `location`, `intervalDays`, "
                            "`recoveryPhrase`");
}

TEST(BackupRules, OffsitePolicyConversions) {
  proto::AddressScope everyone = proto::AllAccounts{};
  auto policy = offsite_policy_of(sample_form(), everyone);
  // The policy is dereferenced from here on, so a refused sample form ends the test.
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->settings.rules.size(), 2u);
  // std::get throws if the policy holds another kind of destination, so this checks the kind as
  // well as the bucket.
  EXPECT_EQ(std::get<proto::S3Destination>(policy->destination).bucket.str(), "mail");
  // Shown again, the form holds what was saved; enabled and includeExisting are the policy's.
  OffsiteForm shown = offsite_form_of(*policy);
  OffsiteForm want = sample_form();
  // The sample asks for existing mail to be included, but a form made from a policy shows false
  // there. In the other fields it must match the sample, including the order of the two rules.
  want.include_existing = false;
  EXPECT_EQ(shown, want);

  // The JSON folder is the stored path for the Graph destinations.
  for (const DestinationForm& d :
       {DestinationForm{dest::SharePoint{"https://s", "Docs", "mail/in"}},
        DestinationForm{dest::OneDrive{"mail/in"}}, DestinationForm{dest::Folder{"/m"}},
        DestinationForm{dest::AzureBlob{"https://c", "p", proto::AzureAuth::Entra}},
        DestinationForm{dest::WebDav{"https://d", "u"}}}) {
    // Each form goes to the stored destination and back and must come out equal. The folder /m
    // keeps its leading slash, unlike the SharePoint folder further down, which loses its outer
    // ones. S3 is covered by the sample form above.
    auto stored = offsite_destination_of(d);
    ASSERT_TRUE(stored);
    EXPECT_EQ(destination_form_of(*stored), d);
  }

  struct Refusal {
    const char* what;
    OffsiteForm form;
  };
  // Every entry is added as a valid sample form and then changed through back(), so the named
  // fault is the sole reason for its refusal.
  std::vector<Refusal> refusals;
  refusals.push_back({"no destination", sample_form()});
  refusals.back().form.destination.reset();
  refusals.push_back({"long bucket", sample_form()});
  // 257 bytes, one more than the 256 that the template is shown to accept at the end of this test.
  refusals.back().form.destination = dest::S3{"e", "r", std::string(257, 'b'), "", false};
  refusals.push_back({"long template", sample_form()});
  refusals.back().form.path_template.assign(257, 't');
  refusals.push_back({"17 rules", sample_form()});
  refusals.back().form.rules.assign(17, OffsiteRuleForm{select::All{}, true, true, true});
  refusals.push_back({"65 folder names", sample_form()});
  // The limit applies to the names inside one selection, so a single rule is enough to exceed it.
  refusals.back().form.rules = {
      {select::Folders{std::vector<std::string>(65, "f")}, true, true, true}};
  refusals.push_back({"long tenant", sample_form()});
  refusals.back().form.entra->tenant.assign(257, 'x');
  for (const auto& r : refusals) {
    // Comparing with std::unexpected fails for an accepted form as well as for another error kind.
    EXPECT_EQ(offsite_policy_of(r.form, everyone),
              std::unexpected(proto::ErrorKind::InvalidSettings))
        << r.what;
  }
  // Texts are trimmed; paths and prefixes lose their outer slashes, inner ones stay.
  auto trimmed = offsite_destination_of(dest::SharePoint{" https://s ", " Docs ", " /mail/in/ "});
  ASSERT_TRUE(trimmed);
  // The blanks go first, then the slashes they enclosed: " /mail/in/ " becomes "mail/in".
  EXPECT_EQ(destination_form_of(*trimmed),
            (DestinationForm{dest::SharePoint{"https://s", "Docs", "mail/in"}}));
  auto s3 = offsite_destination_of(dest::S3{" e ", " r ", " b ", "// p/q //", true});
  ASSERT_TRUE(s3);
  // Here the slashes are outermost and hide blanks: "// p/q //" loses its slashes, then the blanks
  // inside them, and ends as "p/q". Trimming just once, blanks first, would leave the inner blanks
  // in place.
  EXPECT_EQ(std::get<proto::S3Destination>(*s3).prefix.str(), "p/q");
  // A blank client id gives no application even with a tenant; a blank tenant is
  // "organizations".
  auto no_client = sample_form();
  // The client id decides whether there is an application at all. Two blanks count as empty, so
  // the tenant beside it is dropped as well.
  no_client.entra = EntraForm{"contoso", "  "};
  EXPECT_EQ(offsite_policy_of(no_client, everyone)->settings.entra, std::nullopt);
  auto no_tenant = sample_form();
  no_tenant.entra = EntraForm{" ", " app-1 "};
  // Copied out by value, because the policy it comes from is a temporary that ends with this
  // statement.
  const auto entra = offsite_policy_of(no_tenant, everyone)->settings.entra;
  ASSERT_TRUE(entra);
  EXPECT_EQ(entra->tenant.str(), "organizations");
  EXPECT_EQ(entra->client_id.str(), "app-1");
  // The list is emptied and used again, so the forms refused above are not run a second time.
  refusals.clear();
  refusals.push_back({"a folder path of 1,025 bytes", sample_form()});
  refusals.back().form.destination = dest::Folder{std::string(1025, 'f')};
  for (const auto& r : refusals) {
    EXPECT_EQ(offsite_policy_of(r.form, everyone),
              std::unexpected(proto::ErrorKind::InvalidSettings))
        << r.what;
  }

  // The accepted side of the limits: a template of 256 bytes and 16 rules pass, so the 257 and 17
  // refused above are the first values beyond them. Both are set in one form, which shows that
  // they may be reached together.
  auto at_bounds = sample_form();
  at_bounds.path_template.assign(256, 't');
  at_bounds.rules.assign(16, OffsiteRuleForm{select::All{}, true, true, true});
  EXPECT_TRUE(offsite_policy_of(at_bounds, everyone));
}

// The due time is the last run plus the interval in days of 86,400 seconds. It exists only while
// backups are enabled and a location is set.
TEST(BackupRules, NextDue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    bool enabled;
    bool location;
    std::uint32_t days;
    std::optional<std::uint64_t> last;
    std::optional<std::uint64_t> due;
  };
  // A backup that never ran is due at 0, that is at once. A run at 1000 with 7 days gives 1000 +
  // 604,800 = 605,800. A sum past the largest value stops there: a last run at kMax - 604,800
  // lands exactly on kMax, and one second later still gives kMax instead of wrapping to a small
  // number that would look overdue. The largest day count times 86,400 does not fit in 32 bits, so
  // the product has to be made in 64.
  const Case cases[] = {
      {true, true, 7, std::nullopt, 0},
      {true, true, 7, 1000, 1000 + 7 * 86'400},
      {false, true, 7, 1000, std::nullopt},
      {true, false, 7, 1000, std::nullopt},
      {false, false, 7, std::nullopt, std::nullopt},
      {true, true, 7, kMax - 7 * 86'400, kMax},
      {true, true, 7, kMax - 7 * 86'400 + 1, kMax},
      {true, true, 0xFFFF'FFFF, kMax / 2, kMax / 2 + std::uint64_t{0xFFFF'FFFF} * 86'400},
      {true, true, 0xFFFF'FFFF, kMax - 5, kMax},
  };
  for (const auto& c : cases) {
    // The label runs the inputs together, so enabled, with a location and 7 days, prints as 117.
    EXPECT_EQ(backup_next_due(c.enabled, c.location, c.days, c.last), c.due)
        << c.enabled << c.location << c.days;
  }
}

TEST(BackupRecords, RandomValuesReadBack) {
  // The fixed seed makes the generator give the same numbers on each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(52);
  // Up to four copies of one lower-case letter, and often empty. Nothing in it needs escaping;
  // these texts test structure, not quoting.
  const auto text = [&] { return std::string(rng() % 5, static_cast<char>('a' + rng() % 26)); };
  for (int i = 0; i < 200; ++i) {
    OffsiteForm f;
    f.enabled = rng() & 1;
    // Six kinds and one more outcome: a 6 reaches the default branch and leaves the form without a
    // destination, so the null form is read back too.
    switch (rng() % 7) {
      case 0:
        f.destination = dest::Folder{text()};
        break;
      case 1:
        f.destination = dest::SharePoint{text(), text(), text()};
        break;
      case 2:
        f.destination = dest::OneDrive{text()};
        break;
      case 3:
        f.destination = dest::S3{text(), text(), text(), text(), (rng() & 1) != 0};
        break;
      case 4:
        // The cast is in range because rng() % 2 gives 0 or 1, the indexes of the two auth values.
        f.destination = dest::AzureBlob{text(), text(), static_cast<proto::AzureAuth>(rng() % 2)};
        break;
      case 5:
        f.destination = dest::WebDav{text(), text()};
        break;
      default:
        break;
    }
    if (rng() & 1) f.entra = EntraForm{text(), text()};
    // Between no rules and two, so the empty list is covered.
    for (unsigned n = rng() % 3; n > 0; --n) {
      // Later assignments replace earlier ones, so about half the rules select senders, a quarter
      // folders and a quarter everything.
      SelectForm s = select::All{};
      if (rng() & 1) s = select::Folders{{text()}};
      if (rng() & 1) s = select::Senders{{text(), text()}};
      f.rules.push_back({s, (rng() & 1) != 0, (rng() & 1) != 0, (rng() & 1) != 0});
    }
    f.path_template = text();
    f.metadata_sidecar = rng() & 1;
    f.encrypt = rng() & 1;
    // The cast keeps the low 32 bits, so the number of days covers the full range of the field,
    // far beyond sensible settings.
    if (rng() & 1) f.delete_local_after_days = static_cast<std::uint32_t>(rng());
    f.include_existing = rng() & 1;
    // Compares records, not texts: a field that the writer drops or the reader ignores shows up as
    // a difference once it holds something other than its default.
    EXPECT_EQ(from_json_text<OffsiteForm>(to_json(f)), f);
    OffsitePolicyForm p{(rng() & 1) != 0, std::nullopt, {text()}};
    // Half the time the form is nested in the policy, so the same fields are also read one level
    // deeper; otherwise enforced is written as null.
    if (rng() & 1) p.enforced = f;
    EXPECT_EQ(from_json_text<OffsitePolicyForm>(to_json(p)), p);
  }
}

}  // namespace
}  // namespace vantrel::ipc
