// Sign-on, archiving, directory, signature and address records: their texts, reading edges, the
// gate, overdue archive copies and the stored signature section.

#include <gtest/gtest.h>

#include "expect_reads.hpp"

#include <limits>
#include <optional>
#include <random>
#include <string>

#include "vantrel/ipc/sso/sso.hpp"

namespace vantrel::ipc {
namespace {

using testing::expect_reads;

TEST(SsoRecords, GoldenTexts) {
  SsoScreenView screen{SsoConfigView{idp::Oidc{"https://idp", "c", "email"},
                                     8123,
                                     true,
                                     std::nullopt,
                                     {"http://127.0.0.1:8123/cb"},
                                     false,
                                     std::nullopt},
                       SsoGateView{true, false, 0}, "https://scim"};
  ArchiveStatusView archive{
      true,   false,       "key_missing",
      "Acme", 30,          {{7, "0123456789abcdef0123456789abcdef", "sent", 100, true}},
      3,      std::nullopt};
  struct Case {
    std::string text;
    const char* golden;
  };
  const Case cases[] = {
      {to_json(screen),
       R"({"sso":{"idp":{"oidc":{"issuer":"https://idp","client_id":"c",)"
       R"("user_claim":"email"}},"loopback_port":8123,"admin_sign_in":true,"link":null,)"
       R"("redirect_uris":["http://127.0.0.1:8123/cb"],"scim_token_set":false,"link_qr":null},)"
       R"("gate":{"required":true,"open":false,"expires_at":0},"scim_url":"https://scim"})"},
      {to_json(IdpInput{idp::Saml{"e", "u", "sp", "cert", "uid"}}),
       R"({"saml":{"idp_entity_id":"e","sso_url":"u","sp_entity_id":"sp",)"
       R"("certificate":"cert","user_attribute":"uid"}})"},
      {to_json(SsoSyncResult{{{"ann", std::nullopt, true, false, true, false, true}}, 1, 0}),
       R"({"users":[{"user_name":"ann","display_name":null,"active":true,"deleted":false,)"
       R"("claimed":true,"invited":false,"outside_domains":true}],"added":1,"removed":0})"},
      {to_json(ArchiveSettings{true, std::nullopt, 365, 24}),
       R"({"enabled":true,"node":null,"keep_days":365,"confirm_within_hours":24})"},
      {to_json(archive),
       R"({"covered":true,"key_held":false,"paused":"key_missing","org_name":"Acme",)"
       R"("keep_days":30,"unconfirmed":[{"seq":7,"message_id":)"
       R"("0123456789abcdef0123456789abcdef","direction":"sent","queued_at":100,)"
       R"("overdue":true}],"confirmed":3,"last_confirmed_at":null})"},
      {to_json(ArchiveNoticeView{"bob@q", "Acme", true, 90, 5}),
       R"({"from":"bob@q","org_name":"Acme","archived":true,"keep_days":90,"received_at":5})"},
      {to_json(OrgDirectoryReply{DirectoryStatus::NonePublished, std::nullopt}),
       R"({"status":"none_published","directory":null})"},
      {to_json(OrgDirectoryReply{DirectoryStatus::Listed,
                                 OrgDirectoryView{"Acme", 2, 3, {{"a@acme", "Ann"}}}}),
       R"({"status":"listed","directory":{"org_name":"Acme","version":2,"issued_at":3,)"
       R"("entries":[{"address":"a@acme","name":"Ann"}]}})"},
      {to_json(MemberDetailsView{"u", "a@acme", "Ann", "", "", "1", ""}),
       R"({"userId":"u","address":"a@acme","name":"Ann","title":"","department":"","phone":"1",)"
       R"("mobile":""})"},
      {to_json(OrgSignatureView{"<p>{name}</p>",
                                true,
                                false,
                                "",
                                true,
                                {{"logo", "data:image/png;base64,AA=="}},
                                {"name"},
                                {}}),
       R"({"template":"<p>{name}</p>","locked":true,"onReplies":false,"disclaimer":"",)"
       R"("disclaimerExternalOnly":true,"images":[{"cid":"logo",)"
       R"("dataUrl":"data:image/png;base64,AA=="}],"variables":["name"],"members":[]})"},
      {to_json(OrgRebindWarning{"a@acme", "u1", std::nullopt, true, false, "changed"}),
       R"({"address":"a@acme","pinned_user_id":"u1","new_user_id":null,)"
       R"("root_key_changed":true,"org_key_changed":false,"message":"changed"})"},
      {to_json(AddressBindOutcome::RebindPending), R"("rebind_pending")"},
      {to_json(AddressHosting::Federated), R"("federated")"},
      {to_json(DnssecState::Unchecked), R"("unchecked")"},
      {org_address_result_ser(OrgAddressResolution{
           "a@acme", "ann.1111-2222-3333", AddressBindOutcome::FirstUse, AddressHosting::Hosted,
           DnssecState::Secure, std::nullopt, false, std::nullopt}),
       R"({"address":"a@acme","user_id":"ann.1111-2222-3333","outcome":"first_use",)"
       R"("hosting":"hosted","dnssec":"secure","warning":null,"contact":false,)"
       R"("display_name":null})"},
      {org_address_result_ser(
           OrgAddressResolution{"a@acme", "ann.1111-2222-3333", AddressBindOutcome::RebindPending,
                                AddressHosting::Federated, DnssecState::Insecure,
                                OrgRebindWarning{"a@acme", "ann.1111-2222-3333",
                                                 "bob.4444-5555-6666", false, false, "moved"},
                                true, "Ann"}),
       R"({"address":"a@acme","user_id":"ann.1111-2222-3333","outcome":"rebind_pending",)"
       R"("hosting":"federated","dnssec":"insecure","warning":{"address":"a@acme",)"
       R"("pinned_user_id":"ann.1111-2222-3333","new_user_id":"bob.4444-5555-6666",)"
       R"("root_key_changed":false,"org_key_changed":false,"message":"moved"},)"
       R"("contact":true,"display_name":"Ann"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

TEST(SsoRecords, ReadingEdges) {
  struct IdpCase {
    const char* text;
    std::optional<IdpInput> read;
    const char* error;
  };
  const IdpCase idp_cases[] = {
      {R"({"oidc":{"user_claim":"u","issuer":"i","client_id":"c","scope":"x"}})",
       IdpInput{idp::Oidc{"i", "c", "u"}}, ""},
      {R"({"saml":{"idp_entity_id":"e","sso_url":"u","sp_entity_id":"sp","certificate":"c",)"
       R"("user_attribute":"a"}})",
       IdpInput{idp::Saml{"e", "u", "sp", "c", "a"}}, ""},
      {R"({"oidc":{"issuer":"i","client_id":"c"}})", std::nullopt, "missing field `user_claim`"},
      {R"({"oidc":{"issuer":"i","issuer":"j","client_id":"c","user_claim":"u"}})", std::nullopt,
       "duplicate field `issuer`"},
      {R"({"oidc":{"issuer":1,"client_id":"c","user_claim":"u"}})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {R"({"oidc":{"issuer":"i","client_id":"c","user_claim":"u"},"saml":{}})", std::nullopt,
       "invalid length 2, expected map with a single key"},
      {R"({})", std::nullopt, "invalid length 0, expected map with a single key"},
      {R"({"ldap":{}})", std::nullopt, "unknown variant `ldap`, expected `oidc` or `saml`"},
      {R"({"protocol":"oidc"})", std::nullopt,
       "unknown variant `protocol`, expected `oidc` or `saml`"},
      {R"({"oidc":"i"})", std::nullopt,
       "invalid type: string \"i\", expected struct variant IdpInput::oidc"},
      {R"("oidc")", std::nullopt, "invalid type: string \"oidc\", expected enum IdpInput"},
  };
  for (const auto& c : idp_cases) expect_reads<IdpInput>(c.text, c.read, c.error);

  using A = ArchiveSettings;
  struct Case {
    const char* text;
    std::optional<A> read;
    const char* error;
  };
  const Case cases[] = {
      {R"({"enabled":false,"keep_days":4294967295,"confirm_within_hours":65535,"x":1})",
       A{false, std::nullopt, 4294967295u, 65535}, ""},
      {R"({"enabled":true,"node":"n","keep_days":1,"confirm_within_hours":0})", A{true, "n", 1, 0},
       ""},
      {R"({"enabled":true,"keep_days":4294967296,"confirm_within_hours":0})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"enabled":true,"keep_days":-1,"confirm_within_hours":0})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {R"({"enabled":true,"keep_days":1.5,"confirm_within_hours":0})", std::nullopt,
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"enabled":true,"keep_days":1,"confirm_within_hours":65536})", std::nullopt,
       "invalid value: integer `65536`, expected u16"},
      {R"({"enabled":true,"confirm_within_hours":1})", std::nullopt, "missing field `keep_days`"},
  };
  for (const auto& c : cases) expect_reads<A>(c.text, c.read, c.error);

  expect_reads<ListingInput>(R"({"address":"a","name":"n","x":0})", ListingInput{"a", "n"}, "");
  expect_reads<ListingInput>(R"(["a","n"])", ListingInput{"a", "n"}, "");
  expect_reads<ListingInput>(R"(["a"])", std::nullopt,
                             "invalid length 1, expected struct ListingInput with 2 elements");
  expect_reads<ListingInput>(R"(["a","n","x"])", std::nullopt,
                             "invalid length 3, expected fewer elements in array");
  expect_reads<ListingInput>(R"({"address":"a"})", std::nullopt, "missing field `name`");

  expect_reads<MemberDetailsView>(R"({"userId":"u","phone":"1"})",
                                  MemberDetailsView{"u", "", "", "", "", "1", ""}, "");
  expect_reads<MemberDetailsView>(R"({"name":"n"})", std::nullopt, "missing field `userId`");
  expect_reads<MemberDetailsView>(R"({"userId":"u","fax":"1"})", std::nullopt,
                                  "unknown field `fax`, expected one of `userId`, `address`, "
                                  "`name`, `title`, `department`, `phone`, `mobile`");

  expect_reads<OrgSignatureInput>("{}", OrgSignatureInput{}, "");
  expect_reads<OrgSignatureInput>(R"({"variables":[]})", std::nullopt,
                                  "unknown field `variables`, expected one of `template`, "
                                  "`locked`, `onReplies`, `disclaimer`, "
                                  "`disclaimerExternalOnly`, `images`, `members`");
}

TEST(SsoRules, GateAndOverdue) {
  proto::SsoGateState state;
  EXPECT_TRUE(sso_gate_open(state, std::nullopt, 100));
  state.admin_sign_in_required = true;
  EXPECT_FALSE(sso_gate_open(state, "ann", 100));
  EXPECT_EQ(sso_gate_view(state, "ann", 100), (SsoGateView{true, false, 0}));
  state.admin_sign_in = proto::AdminSignIn{*proto::BoundedString<254>::copy("ann"), 200};
  EXPECT_TRUE(sso_gate_open(state, "ann", 199));
  EXPECT_FALSE(sso_gate_open(state, "ann", 200));
  EXPECT_FALSE(sso_gate_open(state, "bob", 150));
  EXPECT_FALSE(sso_gate_open(state, std::nullopt, 150));
  EXPECT_EQ(sso_gate_view(state, "ann", 150), (SsoGateView{true, true, 200}));

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(archive_copy_overdue(0, std::nullopt, kMax));
  EXPECT_FALSE(archive_copy_overdue(100, 3600, 3700));
  EXPECT_TRUE(archive_copy_overdue(100, 3600, 3701));
  EXPECT_FALSE(archive_copy_overdue(kMax - 10, 3600, kMax));

  proto::ArchiveNotice notice;
  notice.org_name = *decltype(notice.org_name)::copy("Acme");
  notice.archived = true;
  notice.keep_days = 7;
  EXPECT_EQ(archive_notice_view("bob@q", notice, 9),
            (ArchiveNoticeView{"bob@q", "Acme", true, 7, 9}));
}

TEST(SsoRules, SignatureSection) {
  OrgSignatureInput in;
  in.template_html = "<p>{name}</p>";
  in.locked = true;
  in.images = {{"logo", data_url("image/png", proto::Bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10})}};
  in.members = {{"u1", "a@acme", "Ann", "Boss", "", "", ""}};
  auto section = signature_section_of(in);
  ASSERT_TRUE(section);
  EXPECT_FALSE(section->disclaimer);  // empty is none
  EXPECT_EQ(section->html->str(), "<p>{name}</p>");
  EXPECT_EQ(section->images[0].data.bytes().size(), 8u);

  struct Refusal {
    const char* what;
    OrgSignatureInput input;
  };
  std::vector<Refusal> refusals(5, Refusal{"", in});
  refusals[0] = {"not a data URL", in};
  refusals[0].input.images[0].data_url = "https://x/logo.png";
  refusals[1] = {"five images", in};
  refusals[1].input.images.assign(5, in.images[0]);
  refusals[2] = {"long member name", in};
  refusals[2].input.members[0].name.assign(65, 'n');
  refusals[3] = {"long template", in};
  refusals[3].input.template_html.assign(16'385, 't');
  refusals[4] = {"image too large", in};
  refusals[4].input.images[0].data_url = data_url("image/png", proto::Bytes(49'153, 1));
  for (const auto& r : refusals) {
    EXPECT_EQ(signature_section_of(r.input), std::unexpected(proto::ErrorKind::InvalidSettings))
        << r.what;
  }
}

TEST(SsoRecords, RandomValuesReadBack) {
  std::mt19937_64 rng(53);
  const auto text = [&] { return std::string(rng() % 4, static_cast<char>('a' + rng() % 26)); };
  for (int i = 0; i < 200; ++i) {
    MemberDetailsView m{text(), text(), text(), text(), text(), text(), text()};
    EXPECT_EQ(from_json_text<MemberDetailsView>(to_json(m)), m);
    OrgSignatureInput in{text(), (rng() & 1) != 0, (rng() & 1) != 0,
                         text(), (rng() & 1) != 0, {{text(), text()}},
                         {m}};
    const std::string json = to_json(OrgSignatureView{in.template_html,
                                                      in.locked,
                                                      in.on_replies,
                                                      in.disclaimer,
                                                      in.disclaimer_external_only,
                                                      in.images,
                                                      {},
                                                      in.members});
    // The view's text without its variables reads as the input.
    std::string as_input = json;
    as_input.erase(as_input.find(R"(,"variables":[])"), 15);
    EXPECT_EQ(from_json_text<OrgSignatureInput>(as_input), in);
    ArchiveSettings s{(rng() & 1) != 0, std::nullopt, static_cast<std::uint32_t>(rng()),
                      static_cast<std::uint16_t>(rng())};
    if (rng() & 1) s.node = text();
    EXPECT_EQ(from_json_text<ArchiveSettings>(to_json(s)), s);
    IdpInput idp = idp::Oidc{text(), text(), text()};
    if (rng() & 1) idp = idp::Saml{text(), text(), text(), text(), text()};
    EXPECT_EQ(from_json_text<IdpInput>(to_json(idp)), idp);
  }
}

}  // namespace
}  // namespace vantrel::ipc
