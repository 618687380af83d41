// The contact code scan through the dispatcher, as the program runs it (the search on a worker,
// the window work on the host's main thread, drained here): frames drawn in the test from codes
// made by zxing-cpp's writer, what each payload is taken for, what an invite leaves behind, and
// the frame bounds.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../support/fake_window_host.hpp"
#include "invoke_fixture.hpp"
#include "shell/shell_fixture.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/proto/identity/invite_link.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/contacts/contacts_commands.hpp"
#include "vantrel/shell/contacts/qr_view.hpp"

namespace vantrel::shell {
namespace scan_test {

// Sends drawn QR frames through the `contacts_scan` command and checks both the JSON reply and
// what the scan leaves in the pending link and the main window. The frame helpers turn a payload
// into base64 pixels, and the fixture's `scan` wraps them in a request, pumps the host until the
// answer arrives and returns it as text. The fixture shares its state objects with the command, so
// tests read side effects directly. `start_session` has to run before a scan can get past
// "not_initialized".
constexpr std::string_view kBen = "ben.abcd-efgh-jkmn";
constexpr proto::Digest32 kOwnDigest{7, 1, 2, 3};
constexpr proto::Digest32 kBenDigest{9, 8, 7};
// The handle's clock is pinned to this value, so expiry does not depend on the real time: an
// invite ending at `kNow + 3'600` is live, one ending at `kNow` has already expired.
constexpr std::uint64_t kNow = 1'800'000'000;

struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string luma;  // standard base64
};

// A white frame with `qr` drawn in its middle, `scale` pixels a module, inside a quiet zone.
Frame frame_of(const ipc::QrCodeView& qr, std::uint32_t width, std::uint32_t height,
               std::uint32_t scale) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height, 0xFF);
  // The drawn side must fit both dimensions, because the subtractions below are unsigned and would
  // wrap. At 480 pixels high and scale 4 that allows 120 modules, less the quiet zone. With size 0
  // nothing is drawn and the frame stays white.
  const std::uint32_t side = qr.size * scale;
  const std::uint32_t x0 = (width - side) / 2;
  const std::uint32_t y0 = (height - side) / 2;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      // Integer division maps a block of pixels to one module: with scale 4 and size 25, pixel x
      // 9, y 5 falls in column 2, row 1, so it reads index 1 * 25 + 2 = 27.
      if (qr.modules[std::size_t{y / scale} * qr.size + x / scale] == '1') {
        pixels[std::size_t{y0 + y} * width + x0 + x] = 0;
      }
    }
  }
  return {width, height, proto::base64_encode(proto::ByteView(pixels.data(), pixels.size()))};
}

// The payload must be one the encoder can hold, since its result is dereferenced at once.
Frame text_frame(std::string_view text) { return frame_of(*make_qr_view(text), 640, 480, 4); }
Frame bytes_frame(std::span<const std::uint8_t> bytes, std::uint32_t scale = 4) {
  return frame_of(*make_qr_view_bytes(bytes), 800, 800, scale);
}

class ContactsScan : public ::testing::Test {
 protected:
  void SetUp() override {
    add_contacts_commands(registry_);
    // The provider reads `service_` when it is called, so the handle can be registered while the
    // service is still null and sees the one `start_session` sets later.
    handle_ = std::make_shared<ContactsHandle>([this] { return service_; });
    handle_->set_clock([] { return kNow; });
    states_->add(handle_);
    states_->add(pending_);
    host::HostAppSettings settings;
    settings.states = states_;
    app_ = std::make_shared<host::HostApp>(host_, settings);
    WindowSettings main;
    main.label = "main";
    host_.create_window(main);
  }
  void start_session() {
    proto::UserAddress own{"ada", proto::fingerprint_from_prefix(std::span(kOwnDigest).first<8>())};
    service_ = std::make_shared<api::ContactsService>(contacts_, own, kOwnDigest,
                                                      [](const mail::ContactsState&) {});
    proto::ContactRecord ben;
    ben.fp_digest = kBenDigest;
    ben.card.address = *proto::AddressText::from(std::string(kBen));
    // Keyed by the same address text that a scan passes as `contact`; the record's digest is what
    // makes Ben's safety code verifiable.
    contacts_->state.write_blocking()->contacts.emplace(std::string(kBen), ben);
  }
  std::string scan(const Frame& f, std::optional<std::string> contact = std::nullopt) {
    std::string body = R"({"width":)" + std::to_string(f.width) + R"(,"height":)" +
                       std::to_string(f.height) + R"(,"luma":")" + f.luma + "\"";
    if (contact) body += R"(,"contact":")" + *contact + "\"";
    body += "}";
    testing::Answers answers;
    Invocation inv = testing::json_invocation(answers, "contacts_scan", body, states_);
    inv.set_app(app_);
    EXPECT_TRUE(registry_.ipc_invoke_handler(std::move(inv)));
    // The search finishes on a worker, but window work waits in the host's queue, so each poll has
    // to drain that queue for the answer to arrive.
    EXPECT_TRUE(vantrel::testing::eventually([&] {
      host_.run_pending();
      return answers.size() == 1;
    }));
    // Drains once more so that window work still queued when the answer came is done before a test
    // looks at `main_calls`.
    host_.run_pending();
    auto got = answers.take();
    return got.size() == 1 ? testing::reply_text(got[0].reply) : "answers";
  }
  std::vector<std::string> main_calls() { return host_.fake("main")->calls(); }

  // Declaration order matters here: the runtime is built and entered before the members below and,
  // as destruction runs in reverse, outlives them. `registry_` likewise precedes `host_`, which is
  // given its address.
  rt::Runtime runtime_{rt::workers(1)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  CommandRegistry registry_;
  testing::FakeWindowHost host_{host::BridgeConfig{nullptr, &registry_, nullptr, nullptr}};
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  std::shared_ptr<host::HostApp> app_;
  std::shared_ptr<links::PendingLink> pending_ = std::make_shared<links::PendingLink>();
  std::shared_ptr<mail::SharedContacts> contacts_ = std::make_shared<mail::SharedContacts>();
  std::shared_ptr<api::ContactsService> service_;
  std::shared_ptr<ContactsHandle> handle_;
};

TEST_F(ContactsScan, AnInviteBecomesThePendingLinkAndBringsMainForward) {
  const Frame empty = frame_of(ipc::QrCodeView{}, 64, 64, 1);
  // `rfind` with position 0 is a prefix test, so only the error code is pinned and the rest of the
  // error object may vary.
  EXPECT_EQ(scan(empty).rfind(R"(err:{"code":"not_initialized")", 0), 0u);
  start_session();
  EXPECT_EQ(scan(empty), R"(ok:{"kind":"nothing"})");

  proto::Digest32 digest{};
  digest.fill(0x5a);
  proto::UserAddress inviter{"cleo", proto::fingerprint_from_prefix(std::span(digest).first<8>())};
  std::array<std::uint8_t, 16> key{};
  key.fill(0xA5);
  auto invite = proto::invite_link_new(inviter, digest, key);
  invite.expires_at = kNow + 3'600;
  const std::string text = proto::format_invite_link(invite, "vantrel");

  // Has to exist before the scan to catch the event counted below.
  testing::InfoLog log;
  const std::string reply = scan(text_frame("  " + text + "\n"));
  const std::string who = proto::fmt_user_address(inviter);
  EXPECT_EQ(reply, R"(ok:{"kind":"invite","route":{"screen":"contact_invite","user_id":")" + who +
                       R"(","expires_at":)" + std::to_string(kNow + 3'600) + "}}");
  ASSERT_TRUE(pending_->route());
  EXPECT_EQ(*pending_->route(), ipc::ContactRoute(ipc::route::ContactInvite{who, kNow + 3'600}));
  EXPECT_EQ(log.layer->named("qr_invite_scanned").size(), 1u);
  const auto calls = main_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "show"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "focus"), calls.end());

  // An expired invite is no invite; the pending link stays as it was.
  invite.expires_at = kNow;
  EXPECT_EQ(scan(text_frame(proto::format_invite_link(invite, "vantrel"))),
            R"(ok:{"kind":"unrecognized"})");
  // Both invites name the same inviter, so the expiry is the field that shows the first link was
  // not replaced.
  EXPECT_EQ(std::get<ipc::route::ContactInvite>(*pending_->route()).expires_at, kNow + 3'600);
}

TEST_F(ContactsScan, EachPayloadIsTakenForWhatItHolds) {
  start_session();
  // A safety code covers both digests. Swapping Ben's for another gives a well-formed code that
  // answers "mismatch" when checked against him.
  const auto ben_code = proto::safety_code_payload(kOwnDigest, kBenDigest);
  const auto other_code = proto::safety_code_payload(kOwnDigest, proto::Digest32{1});
  // These sizes straddle the payload limit: 512 bytes are still examined and end as
  // "unrecognized", while 513 and 600 answer "nothing", just as a blank frame does.
  const std::vector<std::uint8_t> big(600, 'a');
  const std::vector<std::uint8_t> longest(512, 'a');
  const std::vector<std::uint8_t> over(513, 'a');
  // Neither 0xFF nor 0xFE can occur in UTF-8, so this payload cannot be read as text.
  const std::string not_utf8 = "\xff\xfe user";
  struct Case {
    const char* name;
    Frame frame;
    std::optional<std::string> contact;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"padded user address", text_frame(" \tBEN.ABCD-EFGH-JKMN \n"), std::nullopt,
       R"(ok:{"kind":"user_id","route":{"screen":"contact_add","user_id":")" + std::string(kBen) +
           "\"}}"},
      {"the contact's code", bytes_frame(ben_code), std::string(kBen),
       R"(ok:{"kind":"verified","user_id":")" + std::string(kBen) + "\"}"},
      {"another contact's code", bytes_frame(other_code), std::string(kBen),
       R"(ok:{"kind":"mismatch"})"},
      {"a code with no contact", bytes_frame(ben_code), std::nullopt,
       R"(ok:{"kind":"unrecognized"})"},
      {"600 bytes", bytes_frame(big, 6), std::nullopt, R"(ok:{"kind":"nothing"})"},
      {"513 bytes", bytes_frame(over, 6), std::nullopt, R"(ok:{"kind":"nothing"})"},
      {"512 bytes", bytes_frame(longest, 6), std::nullopt, R"(ok:{"kind":"unrecognized"})"},
      // A contact link is neither an address nor an invite.
      {"a contact link", text_frame("vantrel://contact/" + std::string(kBen)), std::nullopt,
       R"(ok:{"kind":"unrecognized"})"},
      {"not UTF-8",
       bytes_frame({reinterpret_cast<const std::uint8_t*>(not_utf8.data()), not_utf8.size()}),
       std::nullopt, R"(ok:{"kind":"unrecognized"})"},
      {"a web page", text_frame("https://example.test/"), std::nullopt,
       R"(ok:{"kind":"unrecognized"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.frame, c.contact), c.reply) << c.name;
  // The fixture is new for each test, so an empty link and no window calls mean that none of the
  // scans above, not even the recognised address, had an invite's side effects.
  EXPECT_FALSE(pending_->route());
  EXPECT_TRUE(main_calls().empty());
  // The contact being verified must be one.
  EXPECT_EQ(
      scan(bytes_frame(ben_code), "carol.0123-4567-89ab").rfind(R"(err:{"code":"not_found")", 0),
      0u);
}

TEST_F(ContactsScan, FrameBoundsAreInvalidLink) {
  start_session();
  const std::string invalid = R"(err:{"code":"invalid_link")";
  const auto luma = [](std::size_t n) {
    const std::vector<std::uint8_t> px(n, 0xFF);
    return proto::base64_encode(proto::ByteView(px.data(), px.size()));
  };
  // 484 bytes are 161 groups of three and one byte over. That last 0xFF encodes as "/w", where "w"
  // is 48, binary 110000; "x" is 49 and differs only in a padding bit.
  const std::string good = luma(22 * 22);  // ends "/w==": four padding bits
  // Each row breaks one rule. The first two carry exactly width times height bytes, so the size
  // itself is refused; the third has 483 bytes for 484 pixels.
  const std::vector<Frame> frames = {
      {20, 21, luma(20 * 21)},
      {1'921, 21, luma(1'921 * 21)},
      {22, 22, luma(22 * 22 - 1)},
      {22, 22, good.substr(0, good.size() - 3) + "x=="},  // padding bits set: not canonical
      {22, 22, "not base64!"},
  };
  for (const auto& f : frames) {
    const std::string reply = scan(f);
    EXPECT_EQ(reply.rfind(invalid, 0), 0u) << f.width << "x" << f.height << " " << reply;
  }
  // The unaltered 22 by 22 frame is accepted, which ties the refusals above to their changes.
  EXPECT_EQ(scan({22, 22, good}), R"(ok:{"kind":"nothing"})");
}

}  // namespace scan_test
}  // namespace vantrel::shell
