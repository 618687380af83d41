/*
 * Exercises the path of a link from raw text to a screen route: parsing, the pending link kept for
 * the page, and the events and commands that report it. Links arrive as launch URLs,
 * second-instance arguments or pasted text. The fixture ties a recording window host, a pending
 * link and a captured log into one context, so a test hands in a link and then reads the emitted
 * events, the pending route and the log entries. Accepted links replace the pending one, refused
 * links leave it alone. The last tests cover helpers that need no context: argument filtering,
 * locale choice and opener input rules.
 */
#include <gtest/gtest.h>

#include "../shell/shell_fixture.hpp"
#include "../support/fake_window_host.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/links/links.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::shell;
namespace st = vantrel::shell::testing;

constexpr std::string_view kAddress = "alice.0123-4567-89ab";
// The clock for parse_link and the fixture's context. Pasted links do not go through that context,
// so their test picks expiries that hold under the real time.
constexpr std::uint64_t kNow = 1'800'000'000;

// An invite of a user whose address fits its digest, expiring at `expires`.
proto::InviteLink sample_invite(std::uint64_t expires) {
  proto::Digest32 digest{};
  // Gives 32 distinct bytes, 1, 8, 15 up to 218, so the cast never wraps.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7 + 1);
  proto::UserAddress a;
  a.handle = "bob";
  // The fingerprint must come from the same digest that goes into the link, otherwise address and
  // digest would disagree.
  a.fingerprint =
      proto::fingerprint_from_prefix(std::span<const std::uint8_t, 8>(digest.data(), 8));
  std::array<std::uint8_t, 16> key{};
  key.fill(0x5a);
  auto link = proto::invite_link_new(a, digest, key);
  link.expires_at = expires;
  return link;
}

std::string route_json(const links::ParsedLink& l) { return ipc::to_json(links::link_route(l)); }

TEST(ParseLink, TheTable) {
  const auto invite = sample_invite(kNow + 3600);
  const std::string app_invite = proto::format_invite_link(invite, "vantrel");
  const std::string web_invite = proto::format_invite_web_link(invite, "https://invite.example");
  // Expires exactly at the moment of parsing. The table expects a refusal, so a link is valid only
  // while now is below its expiry.
  const std::string expired = proto::format_invite_link(sample_invite(kNow), "vantrel");
  const std::string contact = "vantrel://contact/" + std::string(kAddress);
  const std::string invite_route = "{\"screen\":\"contact_invite\",\"user_id\":\"" +
                                   proto::fmt_user_address(invite.address) +
                                   "\",\"expires_at\":" + std::to_string(kNow + 3600) + "}";

  struct Case {
    std::string text;
    // The web address that invite links may start with. Without one, the same web invite that
    // parses in the table is refused.
    std::optional<std::string_view> base;
    std::optional<std::string> route;  // none: invalid_link
  };
  // Near misses sit beside the valid forms: capitals, missing dashes, and one extra character or
  // slash after the address. The last row's base lacks its final letter, so it is still a textual
  // prefix of the link, and the refusal shows that a plain prefix match is not enough.
  const Case cases[] = {
      {contact, std::nullopt,
       "{\"screen\":\"contact_add\",\"user_id\":\"" + std::string(kAddress) + "\"}"},
      {"vantrel://contact/ALICE.0123-4567-89AB", std::nullopt, std::nullopt},
      {"vantrel://contact/alice.0123456789ab", std::nullopt, std::nullopt},
      {contact + "x", std::nullopt, std::nullopt},
      {contact + "/", std::nullopt, std::nullopt},
      {"vantrel://contact", std::nullopt, std::nullopt},
      {"vantrel://other/x", std::nullopt, std::nullopt},
      {"https://contact/" + std::string(kAddress), std::nullopt, std::nullopt},
      {app_invite, std::nullopt, invite_route},
      {expired, std::nullopt, std::nullopt},
      {web_invite, std::string_view("https://invite.example"), invite_route},
      {web_invite, std::nullopt, std::nullopt},
      {web_invite, std::string_view("https://invite.exampl"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = links::parse_link(c.text, kNow, c.base);
    if (c.route) {
      // Stops the test before the result is dereferenced on the next line.
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(route_json(*r), *c.route) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), proto::ErrorKind::InvalidLink) << c.text;
    }
  }
}

TEST(ParseLink, A512ByteLinkParsesAnd513AreRefused) {
  const auto invite = sample_invite(kNow + 10);
  const std::string shortest = proto::format_invite_web_link(invite, "https://x.example");
  for (std::size_t total : {std::size_t{512}, std::size_t{513}}) {
    // The shortest link already has one x in its host, hence the + 1. If it were 200 bytes, 512
    // would need 313 x's: 200 - 1 + 313 = 512. The subtraction is unsigned, so the shortest link
    // must not be longer than the total.
    const std::string base =
        "https://" + std::string(total - shortest.size() + 1, 'x') + ".example";
    const std::string link = proto::format_invite_web_link(invite, base);
    // Proves the padding sum, so that the two links differ only in length and the limit alone
    // decides the result.
    ASSERT_EQ(link.size(), total);
    auto r = links::parse_link(link, kNow, base);
    EXPECT_EQ(r.has_value(), total == 512) << total;
  }
}

TEST(ParseLink, BillingReturnForms) {
  struct Case {
    std::string_view text;
    bool is_return;
  };
  // After the word "return" the text may end or go on with ? or /. A further letter makes it
  // another word, so "returned" does not match.
  for (const Case& c :
       {Case{"vantrel://billing/return", true}, Case{"vantrel://billing/return?x=1", true},
        Case{"vantrel://billing/return/done", true}, Case{"vantrel://billing/returned", false},
        Case{"vantrel://billing/retur", false}})
    EXPECT_EQ(links::is_billing_return(c.text), c.is_return) << c.text;
  // The near miss is no contact or invite link either, so the parser refuses it too.
  EXPECT_FALSE(links::parse_link("vantrel://billing/returned", kNow, std::nullopt));
}

// A window host that records the events it is asked to emit.
class RecordingHost final : public host::WindowHost {
 public:
  struct Emitted {
    std::string event, json;
  };
  // The host keeps ownership and hands out a raw pointer. Each window is allocated separately, so
  // earlier pointers stay valid when the vector grows.
  host::Window* create_window(const WindowSettings& s) override {
    windows_.push_back(std::make_unique<st::FakeWindow>(s));
    return windows_.back().get();
  }
  // Destroyed windows stay in the vector but are skipped, so a label finds its first live window
  // or null.
  host::Window* find(std::string_view label) override {
    for (auto& w : windows_)
      if (w->label() == label && !w->destroyed()) return w.get();
    return nullptr;
  }
  // The downcast holds because create_window builds nothing but FakeWindow objects. The result is
  // null when no live window is labelled "main".
  st::FakeWindow* main() { return static_cast<st::FakeWindow*>(find("main")); }
  void emit(std::string event, std::string json, host::EventTarget) override {
    emitted.push_back({std::move(event), std::move(json)});
  }
  // Runs the work at once on the calling thread, so its effects can be checked as soon as the
  // tested call returns.
  void post_to_main(std::move_only_function<void()> fn) override { fn(); }
  void set_spell_checking(bool, std::vector<std::string>) override {}
  std::vector<Emitted> emitted;

 private:
  std::vector<std::unique_ptr<st::FakeWindow>> windows_;
};

class PendingLinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowSettings s;
    s.label = "main";
    host_.create_window(s);
    ctx_.now = [] { return kNow; };
    ctx_.invite_base = std::optional<std::string>{};
    ctx_.finish_billing_return = [this] { ++returns_; };
    capture_ = std::make_shared<rt::log::CaptureLayer>();
    // Entries are captured from Info upwards. The logger is replaced for each test, which keeps
    // the counts of named entries from mixing between tests.
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {capture_});
  }
  void TearDown() override { rt::log::uninstall(); }

  RecordingHost host_;
  links::PendingLink pending_;
  st::FakeDeepLinks deep_;
  // Refers to the host, the pending link and the deep link fake, so it must stay declared after
  // them. SetUp fills in the remaining members that the tests rely on.
  links::LinkContext ctx_{host_, pending_, &deep_, {}, {}, {}};
  int returns_ = 0;
  std::shared_ptr<rt::log::CaptureLayer> capture_;
};

using PendingLinkFlow = PendingLinkFixture;

// Answers "none" when nothing is pending, so a comparison fails with readable text instead of
// dereferencing an empty route.
std::string pending_route_json(const links::PendingLink& pending) {
  const auto route = pending.route();
  return route ? ipc::to_json(*route) : "none";
}

TEST_F(PendingLinkFlow, TwoLinksLeaveTheSecondAndPendingRouteAnswersItTwice) {
  const auto invite = sample_invite(kNow + 60);
  links::handle_link(ctx_, "vantrel://contact/" + std::string(kAddress));
  links::handle_link(ctx_, proto::format_invite_link(invite, "vantrel"));
  ASSERT_EQ(host_.emitted.size(), 2u);
  EXPECT_EQ(host_.emitted[1].event, "navigate");
  const std::string want = host_.emitted[1].json;

  CommandRegistry registry;
  links::add_links_commands(registry);
  auto app = std::make_shared<st::FakeShellApp>();
  // The deleter does nothing because the fixture owns pending_. A normal shared pointer would try
  // to free a member. Sharing the object lets the command see what handle_link stored.
  app->states().add(std::shared_ptr<links::PendingLink>(&pending_, [](links::PendingLink*) {}));
  EXPECT_EQ(st::invoke(registry, app, "pending_route"), "ok:" + want);
  // Asking again gives the same answer: reading the pending route does not use it up, only clear()
  // empties it.
  EXPECT_EQ(st::invoke(registry, app, "pending_route"), "ok:" + want);
  EXPECT_EQ(capture_->named("deep_link_opened").size(), 2u);
  // Main was restored, shown and focused, in that order, for each link.
  const auto calls = host_.main()->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"unminimize", "show", "focus"}));

  pending_.clear();
  EXPECT_EQ(st::invoke(registry, app, "pending_route"), "ok:null");
}

// A link pasted into the program opens as a launch's link does: the personal code (an invite that
// never expires) and a contact link answer the route "navigate" would carry and become the pending
// link; an expired invite, another scheme or a bare word answer invalid_link and keep it.
TEST_F(PendingLinkFlow, APastedLinkOpensAsALaunchedOneDoes) {
  CommandRegistry registry;
  links::add_links_commands(registry);
  auto app = std::make_shared<st::FakeShellApp>();
  app->states().add(std::shared_ptr<links::PendingLink>(&pending_, [](links::PendingLink*) {}));
  // The text goes through to_json so that quotes, newlines and tabs are escaped and the arguments
  // stay valid JSON.
  const auto pasted = [&](std::string_view text) {
    return st::invoke(registry, app, "contacts_open_link",
                      "{\"text\":" + ipc::to_json(std::string(text)) + "}");
  };
  const auto code = sample_invite(std::numeric_limits<std::uint64_t>::max());
  const std::string code_link = proto::format_invite_link(code, "vantrel");
  links::handle_link(ctx_, code_link);
  ASSERT_EQ(host_.emitted.size(), 1u);
  const std::string launched = host_.emitted[0].json;
  // Clears what the launch left behind, so the pending link checked below can only come from the
  // paste.
  pending_.clear();

  // Whitespace around the pasted text is dropped before parsing.
  EXPECT_EQ(pasted(" \n" + code_link + "\t "), "ok:" + launched);
  ASSERT_TRUE(pending_.get());
  EXPECT_TRUE(std::holds_alternative<links::InviteLinkParts>(*pending_.get()));
  EXPECT_EQ(pending_route_json(pending_), launched);
  const std::string contact = "vantrel://contact/" + std::string(kAddress);
  EXPECT_EQ(pasted(contact),
            "ok:{\"screen\":\"contact_add\",\"user_id\":\"" + std::string(kAddress) + "\"}");
  // The contact link has replaced the code as the pending link. Pasting the code again restores
  // it, so each refusal below can be compared with the launched route.
  pasted(code_link);
  // Set one second behind the real clock, not kNow, because the command is not given the fixture's
  // context.
  const std::string expired =
      proto::format_invite_link(sample_invite(unix_now_secs() - 1), "vantrel");
  // The billing return link is refused here, although handle_link acts on it when it arrives from
  // a launch.
  for (const std::string& refused : {expired, std::string("vantrel://other/x"),
                                     std::string("vantrel://billing/return"), std::string("ada")}) {
    EXPECT_EQ(pasted(refused),
              "err:{\"code\":\"invalid_link\",\"message\":\"This link is not valid or has "
              "expired.\"}")
        << refused;
    EXPECT_EQ(pending_route_json(pending_), launched) << refused;
  }
  // Nothing is emitted for a pasted link: the page that pasted it goes to the route it answers.
  EXPECT_EQ(host_.emitted.size(), 1u);
  // Three accepted pastes: the padded code, the contact and the code again. The four rejections
  // are the loop's entries.
  EXPECT_EQ(capture_->named("pasted_link_opened").size(), 3u);
  EXPECT_EQ(capture_->named("pasted_link_rejected").size(), 4u);
}

TEST_F(PendingLinkFlow, ARejectedLinkEmitsLinkErrorAndKeepsThePendingOne) {
  links::handle_link(ctx_, "vantrel://contact/" + std::string(kAddress));
  links::handle_link(ctx_, "vantrel://other/x");
  ASSERT_EQ(host_.emitted.size(), 2u);
  EXPECT_EQ(host_.emitted[1].event, "link_error");
  EXPECT_EQ(host_.emitted[1].json,
            "{\"code\":\"invalid_link\",\"message\":\"This link is not valid or has expired.\"}");
  const auto rejected = capture_->named("deep_link_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].fields.at(0).second, "invalid_link");
  // The contact link from the first call must survive the refused second one.
  ASSERT_TRUE(pending_.route());
  EXPECT_EQ(ipc::to_json(*pending_.route()),
            "{\"screen\":\"contact_add\",\"user_id\":\"" + std::string(kAddress) + "\"}");
}

TEST_F(PendingLinkFlow, PaymentReturnFinishesAndParsesNothing) {
  links::handle_link(ctx_, "vantrel://billing/return?session=1");
  EXPECT_EQ(returns_, 1);
  EXPECT_TRUE(host_.emitted.empty());
  EXPECT_EQ(capture_->named("checkout_return_link").size(), 1u);
}

TEST_F(PendingLinkFlow, SecondLaunchWithoutLinksOnlyShowsMain) {
  st::FakeSingleInstance instance;
  instance.on_second_instance([this](std::vector<std::string> a, std::string wd) {
    links::on_second_instance(ctx_, a, wd);
  });
  instance.launch({"/usr/bin/vantrel"});
  // A link after another argument is not picked up, yet the launch still brings main forward. Two
  // launches therefore give the three window calls twice and no event.
  instance.launch({"/usr/bin/vantrel", "--hidden", "vantrel://contact/" + std::string(kAddress)});
  EXPECT_TRUE(host_.emitted.empty());
  EXPECT_EQ(host_.main()->calls(), (std::vector<std::string>{"unminimize", "show", "focus",
                                                             "unminimize", "show", "focus"}));
  instance.launch({"/usr/bin/vantrel", "vantrel://contact/" + std::string(kAddress)});
  ASSERT_EQ(host_.emitted.size(), 1u);
  EXPECT_EQ(host_.emitted[0].event, "navigate");
}

TEST_F(PendingLinkFlow, DeepLinkPayloadsThatAreNotListsAreIgnored) {
  links::on_deep_link_urls(ctx_, "{\"url\":\"vantrel://contact/x\"}");
  links::on_deep_link_urls(ctx_, "not json");
  EXPECT_TRUE(host_.emitted.empty());
  // Both entries are refused links, and each is handled on its own, giving two events. The
  // payloads above emit nothing at all, not even an error.
  links::on_deep_link_urls(ctx_, "[\"vantrel://other/1\",\"vantrel://other/2\"]");
  EXPECT_EQ(host_.emitted.size(), 2u);
}

TEST(LinksIn, ExactlyOneUrlOfADesktopScheme) {
  struct Case {
    std::vector<std::string> args;
    std::size_t found;
  };
  // A link counts only as the sole argument after the program path, with the scheme in lower case.
  // The bare "vantrel:" is found too, since this step selects URLs and leaves judging them to the
  // parser.
  const Case cases[] = {
      {{"/bin/v", "vantrel://contact/x"}, 1},
      {{"/bin/v", "VANTREL://contact/x"}, 0},
      {{"/bin/v", "https://contact/x"}, 0},
      {{"/bin/v", "vantrel://contact/x", "vantrel://contact/y"}, 0},
      {{"/bin/v", "--hidden", "vantrel://contact/x"}, 0},
      {{"/bin/v"}, 0},
      {{"/bin/v", "vantrel:"}, 1},
      {{"/bin/v", "not a url"}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::links_in(c.args, {"vantrel"}).size(), c.found) << c.args.back();
}

TEST(LinuxLocale, FirstLanguageRule) {
  using O = std::optional<std::string_view>;
  struct Case {
    O language, lc_all, lc_messages, lang;
    std::optional<std::string> want;
  };
  // The first argument is a colon-separated list whose first entry wins: "de_DE:en_US" gives
  // de_DE. With ":en" that entry is empty, so the search moves on to it_IT. C and POSIX name no
  // language and are passed over, and an encoding suffix such as .UTF-8 is kept.
  const Case cases[] = {
      {"de_DE:en_US", "fr_FR.UTF-8", O{}, O{}, "de_DE"},
      {"", "fr_FR.UTF-8", O{}, "C", "fr_FR.UTF-8"},
      {O{}, "C", "POSIX", "pt_BR.UTF-8", "pt_BR.UTF-8"},
      {":en", O{}, "it_IT", O{}, "it_IT"},
      {O{}, O{}, O{}, "C", std::nullopt},
      {O{}, O{}, O{}, O{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::first_language_of(c.language, c.lc_all, c.lc_messages, c.lang), c.want);
}

TEST(OpenerRules, RefusalsAreInvalidInput) {
  st::FakeOpener opener;
  EXPECT_TRUE(links::open_url(opener, "https://example.test/a b"));
  EXPECT_TRUE(links::open_with_explorer(opener, "/home/u/My File.pdf"));
  // Among the refused paths are one that starts like an option, a relative one, one with a double
  // quote and one ending in an incomplete UTF-8 sequence. Spaces are accepted, as the calls above
  // show.
  for (std::string_view bad : {"-x", "", "rel/ative", "/a\"b", "/\xc3"})
    EXPECT_EQ(links::open_with_explorer(opener, bad).error().kind,
              host::OpenError::Kind::InvalidInput)
        << bad;
  EXPECT_EQ(links::open_url(opener, "--version").error().kind, host::OpenError::Kind::InvalidInput);
  // Only the two accepted calls reached the opener; refused input is stopped before it.
  EXPECT_EQ(opener.opened().size(), 2u);
}

}  // namespace
