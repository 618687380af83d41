// The small account operations: device and enrolment texts, QR codes read from grey images made
// by Debian's qrencode and by zxing-cpp's writer, name sets, counts, ticket deadlines and the
// single-sign-on checks.

#include "vantrel/api/account/small_ops.hpp"

#include <gtest/gtest.h>

#include <BitMatrix.h>
#include <MultiFormatWriter.h>
#include <stdio.h>

#include "vantrel/api/account/keyring.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

constexpr std::uint64_t kOpsNow = 1'800'000'000;

struct GreyImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  proto::Bytes pixels;
  std::string base64() const { return proto::base64_encode(pixels); }
};

// Dark modules as 0, light as 255, each module `scale` pixels square.
GreyImage image_of_modules(const std::vector<std::vector<bool>>& modules, std::uint32_t scale) {
  GreyImage img;
  img.height = static_cast<std::uint32_t>(modules.size()) * scale;
  img.width = static_cast<std::uint32_t>(modules.empty() ? 0 : modules[0].size()) * scale;
  img.pixels.assign(static_cast<std::size_t>(img.width) * img.height, 255);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      if (modules[y / scale][x / scale]) img.pixels[y * img.width + x] = 0;
    }
  }
  return img;
}

// qrencode's text form: two characters a module, "##" dark.
std::optional<GreyImage> qrencode_image(const std::string& payload) {
  const std::string command = "qrencode -t ASCII -m 2 -o - '" + payload + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::vector<std::vector<bool>> modules;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
    std::string line(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<bool> row;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) row.push_back(line[i] == '#');
    if (!row.empty()) modules.push_back(std::move(row));
  }
  if (::pclose(pipe) != 0 || modules.empty()) return std::nullopt;
  return image_of_modules(modules, 4);
}

GreyImage zxing_image(const std::string& payload, int side) {
  auto matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                    .setMargin(4)
                    .encode(payload, side, side);
  std::vector<std::vector<bool>> modules(
      static_cast<std::size_t>(matrix.height()),
      std::vector<bool>(static_cast<std::size_t>(matrix.width())));
  for (int y = 0; y < matrix.height(); ++y) {
    for (int x = 0; x < matrix.width(); ++x) modules[y][x] = matrix.get(x, y);
  }
  return image_of_modules(modules, 1);
}

proto::PairingCode sample_code(std::uint64_t expires_at) {
  proto::PairingCode code;
  code.device_id.fill(0x5A);
  code.endpoint_key.fill(0x11);
  code.expires_at = expires_at;
  code.pairing_secret.bytes.fill(0x22);
  return code;
}

TEST(AccountSmallOps, DeviceIdTexts) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff", true},  {"  00112233445566778899AABBCCDDEEFF\n", true},
      {"00112233445566778899aabbccddeef", false},  {"00112233445566778899aabbccddeeff0", false},
      {"00112233445566778899aabbccddeefg", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = parse_device_id_text(c.text);
    if (c.ok) {
      ASSERT_TRUE(id);
      EXPECT_EQ((*id)[0], 0x00);
      EXPECT_EQ((*id)[10], 0xAA);
      EXPECT_EQ((*id)[15], 0xFF);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), ErrorKind::NotFound);
    }
  }
}

TEST(AccountSmallOps, EnrolTexts) {
  const auto live = proto::pairing_code_text(sample_code(kOpsNow + 600), "vantrel").value();
  const auto expired = proto::pairing_code_text(sample_code(kOpsNow), "vantrel").value();
  auto parsed = parse_enrol_text("  " + live + " ", kOpsNow);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->device_id, sample_code(0).device_id);
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> refused = {
      {"an expired offer", expired},
      {"513 characters", "vantrel://device#" + std::string(513 - 17, 'A')},
      {"another scheme", "other://device#" + live.substr(17)},
      {"not base64", "vantrel://device#!!!!"},
      {"nothing after the prefix", "vantrel://device#"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = parse_enrol_text(c.text, kOpsNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorKind::InvalidPairingCode);
  }
}

TEST(AccountSmallOps, QrCodesFromBothWriters) {
  const auto link = proto::pairing_code_text(sample_code(kOpsNow + 600), "vantrel").value();
  const auto made = zxing_image(link, 300);
  auto read = decode_qr_image(made.width, made.height, made.base64());
  ASSERT_TRUE(read) << proto::error_code(read.error());
  EXPECT_EQ(*read, link);
  EXPECT_TRUE(parse_enrol_text(*read, kOpsNow));

  if (!testing::program_installed("qrencode")) {
    if (testing::in_ci()) FAIL() << "qrencode is not installed";
    GTEST_SKIP() << "qrencode is not installed (apt-get install qrencode)";
  }
  auto encoded = qrencode_image(link);
  ASSERT_TRUE(encoded);
  auto from_qrencode = decode_qr_image(encoded->width, encoded->height, encoded->base64());
  ASSERT_TRUE(from_qrencode) << proto::error_code(from_qrencode.error());
  EXPECT_EQ(*from_qrencode, link);

  // A code whose payload is over 512 bytes is passed over.
  auto long_code = qrencode_image(std::string(600, 'x'));
  ASSERT_TRUE(long_code);
  auto too_long = decode_qr_image(long_code->width, long_code->height, long_code->base64());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), ErrorKind::InvalidLink);
}

TEST(AccountSmallOps, QrImagesRefused) {
  const auto made = zxing_image("vantrel://device#abc", 120);
  const auto b64 = made.base64();
  proto::Bytes short_by_one(made.pixels.begin(), made.pixels.end() - 1);
  GreyImage tiny;
  tiny.width = tiny.height = 20;
  tiny.pixels.assign(400, 255);
  GreyImage blank;
  blank.width = blank.height = 100;
  blank.pixels.assign(10'000, 255);
  struct Case {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::string base64;
  };
  const std::vector<Case> cases = {
      {"20 x 20", 20, 20, tiny.base64()},
      {"one byte short", made.width, made.height, proto::base64_encode(short_by_one)},
      {"width over 1,920", 1'921, made.height, b64},
      {"not base64", made.width, made.height, "*" + b64.substr(1)},
      {"base64 over its bound", made.width, made.height, std::string(kQrImageBase64Max + 4, 'A')},
      {"no code in the picture", 100, 100, blank.base64()},
  };
  ASSERT_TRUE(decode_qr_image(made.width, made.height, b64));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_qr_image(c.width, c.height, c.base64);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorKind::InvalidLink);
  }
}

TEST(AccountSmallOps, NameSets) {
  std::vector<std::string> full(128, "ok-name");
  std::vector<std::string> over(129, "ok-name");
  struct Case {
    const char* name;
    std::vector<std::string> names;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"128 names", full, true},
      {"allowed characters", {"a.b-c_d9", std::string(48, 'z')}, true},
      {"129 names", over, false},
      {"an upper-case letter", {"Work"}, false},
      {"an empty name", {""}, false},
      {"49 bytes", {std::string(49, 'z')}, false},
      {"a space", {"two words"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_name_set(c.names);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error(), ErrorKind::InvalidSettings);
    }
  }
}

TEST(AccountSmallOps, CountsTriStatesAndUpdateMode) {
  EXPECT_EQ(to_u32_checked(0), 0u);
  EXPECT_EQ(to_u32_checked(4'294'967'295ull), 4'294'967'295u);
  EXPECT_EQ(to_u32_checked(4'294'967'296ull), 4'294'967'295u);
  EXPECT_EQ(to_u32_checked(~0ull), 4'294'967'295u);
  EXPECT_TRUE(tri_state_or(0, true));
  EXPECT_FALSE(tri_state_or(0, false));
  EXPECT_TRUE(tri_state_or(1, false));
  EXPECT_FALSE(tri_state_or(2, true));
  EXPECT_FALSE(tri_state_or(255, true));

  EXPECT_EQ(deployment_update_mode(nullptr), config::UpdateMode::User);
  config::Deployment d;
  EXPECT_EQ(deployment_update_mode(&d), config::UpdateMode::User);
  d.updates = config::Updates{};
  d.updates->mode = config::UpdateMode::Off;
  EXPECT_EQ(deployment_update_mode(&d), config::UpdateMode::Off);
  EXPECT_EQ(deployment_update_mode(), deployment_update_mode(config::installed_deployment()));

  struct Outcome {
    std::vector<std::string> checked, changed, replaced, removed;
  };
  EXPECT_TRUE(lists_all_empty(Outcome{}));
  EXPECT_FALSE(lists_all_empty(Outcome{{}, {}, {"carol"}, {}}));
}

TEST(AccountSmallOps, TicketDeadlineTable) {
  const std::array<proto::SupportTargets, 2> targets{{{60, 480}, {0xFFFF'FFFFu, 0xFFFF'FFFFu}}};
  constexpr std::uint64_t T = 1'000'000;
  constexpr std::uint64_t kMax = ~0ull;
  struct Case {
    const char* name;
    TicketTimes ticket;
    std::uint64_t now;
    std::optional<TicketDeadlines> want;
  };
  const std::vector<Case> cases = {
      {"no first response, in time",
       {0, 0, T, {}, {}},
       T + 100,
       TicketDeadlines{T + 3'600, T + 28'800, true, false}},
      {"no first response, late",
       {0, 1, T, {}, {}},
       T + 3'601,
       TicketDeadlines{T + 3'600, T + 28'800, true, true}},
      {"answered in time, open past resolution",
       {0, 0, T, T + 60, {}},
       T + 28'801,
       TicketDeadlines{std::nullopt, T + 28'800, true, true}},
      {"answered late, since resolved",
       {0, 2, T, T + 3'601, T + 4'000},
       T + 50'000,
       TicketDeadlines{std::nullopt, T + 28'800, false, true}},
      {"closed in time, now long after",
       {0, 3, T, T + 10, T + 20},
       T + 1'000'000,
       TicketDeadlines{std::nullopt, T + 28'800, false, false}},
      {"closed without a resolution time",
       {0, 3, T, T + 10, {}},
       T + 1'000'000,
       TicketDeadlines{std::nullopt, T + 28'800, false, false}},
      {"saturation", {1, 0, kMax - 10, {}, {}}, kMax - 5, TicketDeadlines{kMax, kMax, true, false}},
      {"an unknown kind", {2, 0, T, {}, {}}, T, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ticket_deadlines(c.ticket, targets, c.now), c.want);
  }
}

TEST(AccountSmallOps, SignOnChecksTable) {
  proto::SsoGateState enforced;
  enforced.admin_sign_in_required = true;
  enforced.admin_sign_in = proto::AdminSignIn{
      proto::BoundedString<proto::kSsoUserMaxLen>::copy("Ann@Example.org").value(), 2'000};
  proto::SsoGateState none_recorded;
  none_recorded.admin_sign_in_required = true;
  struct Case {
    const char* name;
    const proto::SsoGateState* state;
    std::optional<std::string_view> identity;
    std::uint64_t now;
    bool want;
  };
  const proto::SsoGateState open;
  const std::vector<Case> cases = {
      {"not enforced", &open, std::nullopt, 5'000, true},
      {"no identity", &enforced, std::nullopt, 1'000, false},
      {"none recorded", &none_recorded, "ann@example.org", 1'000, false},
      {"expired", &enforced, "ann@example.org", 2'000, false},
      {"equal after trimming and lower-casing", &enforced, "  ANN@example.ORG\t", 1'999, true},
      {"another identity", &enforced, "bob@example.org", 1'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sso_session_valid(*c.state, c.identity, c.now), c.want);
  }

  const auto expected = *enforced.admin_sign_in;
  proto::SsoGateState state;
  state.admin_sign_in_required = true;
  auto required = sso_admin_sign_in_check(state, expected, std::nullopt);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(), ErrorKind::SsoRequired);
  auto failed = sso_admin_sign_in_check(state, expected, "mallory@example.org");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ErrorKind::SsoFailed);
  EXPECT_FALSE(state.admin_sign_in);
  ASSERT_TRUE(sso_admin_sign_in_check(state, expected, " ann@EXAMPLE.org "));
  EXPECT_EQ(state.admin_sign_in, expected);
}

TEST(AccountSmallOps, SignOnConfigurationView) {
  auto bare = sso_callback_urls(std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->loopback_port, 53682);
  EXPECT_EQ(bare->redirect_uris, (std::vector<std::string>{"http://127.0.0.1:53682/sso/oidc",
                                                           "http://127.0.0.1:53682/sso/saml"}));
  EXPECT_FALSE(bare->idp);
  EXPECT_FALSE(bare->link);

  proto::SsoState state;
  proto::SsoSettings settings;
  proto::OidcConfig oidc;
  oidc.issuer = proto::BoundedString<512>::copy("https://idp.example").value();
  oidc.client_id = proto::BoundedString<256>::copy("client-1").value();
  oidc.user_claim = proto::BoundedString<64>::copy("email").value();
  settings.idp.provider = oidc;
  settings.loopback_port = 41000;
  settings.admin_sign_in = true;
  state.settings = settings;
  proto::Id16 link{};
  link.fill(0x42);
  state.link_id = link;
  auto view = sso_callback_urls(state);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->loopback_port, 41000);
  EXPECT_TRUE(view->admin_sign_in);
  EXPECT_EQ(view->idp, ipc::IdpInput(ipc::idp::Oidc{"https://idp.example", "client-1", "email"}));
  ASSERT_TRUE(view->link);
  EXPECT_EQ(view->link->rfind("vantrel-org-sso:", 0), 0u);
  EXPECT_EQ(proto::parse_org_sso_link(*view->link), link);
  EXPECT_EQ(view->redirect_uris[1], "http://127.0.0.1:41000/sso/saml");
}

TEST(TicketTags, TrimmedFirstSpellingKeptInOrder) {
  const struct {
    const char* what;
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {"padded, repeated in lower case, empty, second",
       {"  Billing ", "billing", "", "Refund\t"},
       {"Billing", "Refund"}},
      {"only white space", {" ", "\t\n"}, {}},
      {"case differs only outside ASCII: both kept",
       {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
       {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}},
      {"inner spaces stay", {"two words", "TWO WORDS "}, {"two words"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ticket_tags_normalise(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace vantrel::api

namespace vantrel::api {
namespace {

TEST(OrgAddressParse, AnyFailureOfTheMailAddressReaderIsInvalidAddress) {
  struct Case {
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"ada@example.com", true},
      {"Ada.Lovelace@Example.COM", true},
      {std::string(64, 'a') + "@example.com", true},
      {std::string(65, 'a') + "@example.com", false},
      {"a@" + std::string(250, 'b') + ".com", false},
      {"", false},
      {"ada", false},
      {"@example.com", false},
      {"ada@", false},
      {"ad\xC3\xA9@example.com", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_org_mail_address(c.text);
    if (c.reads) {
      EXPECT_TRUE(parsed) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), proto::ErrorKind::InvalidAddress) << c.text;
    }
  }
  EXPECT_EQ(parse_org_mail_address("Ada@Example.COM")->domain,
            proto::parse_mail_address("ada@example.com")->domain);
}

TEST(OrgAddressParse, ResolverFailuresMapToTheirKinds) {
  using F = OrgResolverFailure;
  using K = proto::ErrorKind;
  using D = net::DirectoryError;
  const std::vector<std::pair<OrgResolverError, K>> own = {
      {F::InvalidAddress, K::InvalidAddress},
      {F::LookupImpossible, K::ServerUnreachable},
      {F::ProofFailed, K::VerificationFailed},
      {F::AnswerMismatch, K::VerificationFailed},
      {F::Internal, K::Internal},
      {F::NotServed, K::NotOnVantrel},
      {D::of(D::Kind::Transport), net::directory_error_kind(D::of(D::Kind::Transport))},
      {D::of(D::Kind::BadAnswer), net::directory_error_kind(D::of(D::Kind::BadAnswer))},
  };
  for (const auto& [error, kind] : own) {
    EXPECT_EQ(org_resolver_error_kind(error), kind) << proto::error_code(kind);
  }
  // The discovery client's tags, read through the resolver's terms, answer what its own mapping
  // answers.
  using L = net::OrgLookupError;
  const std::vector<L> tags = {
      L::of_directory(D::of(D::Kind::Status)),
      L::of_directory(D::of(D::Kind::Verification)),
      L::of_tag(L::kNotOnVantrel),
      L::of_tag(L::kNotFound),
      L::of_tag(L::kDnsFailed),
      L::of_tag(L::kDnsBogus),
      L::of_tag(L::kUnbuildable),
      L::of_tag(200),
  };
  for (const auto& tag : tags) {
    EXPECT_EQ(org_resolver_error_kind(org_resolver_error(tag)), net::org_lookup_error_kind(tag))
        << int{tag.tag};
  }
}

}  // namespace
}  // namespace vantrel::api
