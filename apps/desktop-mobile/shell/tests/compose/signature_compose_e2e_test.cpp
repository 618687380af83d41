// A signed message between two running sessions over QUIC on 127.0.0.1, through the commands:
// Ada saves a signature with a picture and sends a message whose HTML holds it as her signature
// block, as the composer writes it; the sent message carries the picture as an inline attachment,
// and Bob's copy references it and lists it with the stored picture's size and digest.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "invoke_fixture.hpp"
#include "support/session_slot.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/signature.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_events.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/scan/images/reencode.hpp"
#include "vantrel/shell/compose/compose.hpp"
#include "vantrel/shell/compose/registration.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/session_contacts.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel::shell {
namespace {

using namespace std::chrono_literals;
using testing::Answers;
using testing::json_invocation;

// Two sessions with an account each, shared by the suite. The slot holds Ada's session, so
// commands act as Ada, while Bob's side is read through his engine.
class SignatureComposeE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new vantrel::testing::SessionWorld();
    for (const char* name : {"ada", "bob"}) world_->install_own(std::string("sc-") + name, name);
    auto ada_account = world_->unlock("sc-ada");
    // Ada's manual clock starts at the real time. Bob is started without a clock of the test's
    // own, so a made-up start could put the two sessions far apart.
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    ada_clock_ = std::make_shared<proto::ManualClock>(static_cast<std::uint64_t>(wall.count()));
    auto ada_config = world_->config();
    ada_config.clock = ada_clock_;
    auto a = world_->start(ada_account, std::move(ada_config));
    // Kept on the heap for the whole suite and deleted in the teardown only after Bob's session
    // has been stopped.
    bob_account_ = new api::Account(world_->unlock("sc-bob"));
    auto b = world_->start(*bob_account_);
    ASSERT_TRUE(a && b);
    ada_ = *a;
    bob_ = *b;
    // Both must know each other before the test: a send to an address that is no contact is
    // refused.
    ASSERT_TRUE(world_->run(vantrel::testing::make_contacts(ada_, bob_)));
    slot_ = testing::slot_holding(*world_, "sc-ada", std::move(ada_account), ada_);
  }
  static void TearDownTestSuite() {
    slot_.reset();
    // A handle is empty if the setup gave up before storing it, so it is checked before the
    // session is stopped.
    for (auto* s : {&ada_, &bob_}) {
      if (*s) world_->stop(*s);
      s->reset();
    }
    delete bob_account_;
    delete world_;
  }

  SignatureComposeE2e() {
    add_compose_commands(registry_);
    add_signature_commands(registry_);
    auto cell = std::make_shared<SessionCell>();
    cell->set(slot_);
    auto states = std::make_shared<StateRegistry>();
    states->add(std::make_shared<Drafts>(Drafts{.cell = cell}));
    states->close();
    states_ = states;
  }
  std::string call(const std::string& command, const std::string& body) {
    return testing::invoke_and_wait(registry_, answers_,
                                    json_invocation(answers_, command, body, states_));
  }

  rt::Runtime runtime_{rt::workers(2)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  Answers answers_;
  CommandRegistry registry_;
  std::shared_ptr<const StateRegistry> states_;

  static inline vantrel::testing::SessionWorld* world_ = nullptr;
  static inline std::shared_ptr<proto::ManualClock> ada_clock_;
  static inline api::Account* bob_account_ = nullptr;
  static inline api::SessionHandle ada_;
  static inline api::SessionHandle bob_;
  static inline std::shared_ptr<api::SessionSlot> slot_;
};

TEST_F(SignatureComposeE2e, ASignedMessageCarriesItsPictureToThePeer) {
  // A picture of 8 by 8 pixels with three bytes each, 192 bytes in all, encoded as a real PNG
  // because the data URL has to decode as an image.
  scan::images::RgbImage grey{8, 8, std::vector<std::uint8_t>(8 * 8 * 3, 0x70)};
  const std::string url =
      "data:image/png;base64," + proto::base64_encode(scan::images::encode_rgb_png(grey).value());
  const std::string saved =
      call("signature_save",
           R"({"input":{"original":null,"name":"Work","html":"<p>Ada <img src=\"cid:logo\"></p>",)"
           R"("images":[{"cid":"cid:logo","dataUrl":")" +
               url + R"("}]}})");
  ASSERT_TRUE(saved.starts_with("ok:")) << saved.substr(0, 300);
  // The stored setup is read because saving changes the HTML: `cid:logo` is replaced by the name
  // under which the picture is kept. The message must use that stored form.
  auto setup = world_->run(api::signature_setup_view(ada_));
  ASSERT_TRUE(setup && setup->signatures.size() == 1);
  const proto::SignatureSet settings = api::own_state::signature_settings_snapshot(*ada_);
  ASSERT_EQ(settings.images.size(), 1u);
  // The references point into `settings`, a local copy that stays alive until the final
  // comparisons.
  const auto& [picture_name, picture] = *settings.images.begin();
  ASSERT_NE(setup->signatures[0].html.find("cid:" + picture_name), std::string::npos);

  // The body as the composer writes it: the text, then the signature block.
  const std::string html =
      "<p>Hello Bob.</p><div data-signature=\"user\">" + setup->signatures[0].html + "</div>";
  std::string draft = R"({"draft":{"to":[)";
  // The writer adds the quotes and escapes the text, which the HTML below needs, as its attributes
  // contain quotes.
  ipc::append_json_string(draft, vantrel::testing::session_address_text(*bob_));
  draft += R"(],"subject":"Signed","html":)";
  ipc::append_json_string(draft, html);
  draft += R"(},"request":{"undoSecs":5}})";
  // Subscribed before the send, so that the event for this message cannot pass before anyone
  // listens.
  auto bob_events = mail::subscribe(*api::session_engine(*bob_));
  const std::string sent = call("compose_send", draft);
  ASSERT_TRUE(sent.starts_with("ok:")) << sent;
  // 5,000 ms is exactly the `undoSecs` of 5. Ada's clock does not move by itself, so without this
  // step the message would stay in its undo time and never become due.
  ada_clock_->advance_millis(5'000);

  std::optional<proto::Id16> item;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        // Takes everything waiting on each poll and skips other kinds of events. The time limit is
        // long because the message really crosses a network connection between two sessions.
        while (auto e = bob_events.try_recv()) {
          if (const auto* r = e->get<mail::engine_event::Received>()) item = r->item;
        }
        return item.has_value();
      },
      60s));
  // Receiving tells only the item's id, so the record is read inside a job on Bob's engine, which
  // gives access to his mailbox and store. The id is copied into the job.
  auto record = world_->run(mail::engine_job(
      api::session_engine(*bob_),
      [id = *item](mail::MailState& state, store::Store& store, const mail::StoreJobEnv&)
          -> std::expected<std::optional<proto::MessageRecord>, mail::DeliveryError> {
        return api::stored_message_record(state.mailbox, &store, id);
      }));
  // Two things are checked: that the job succeeded, and that it found a record for the id.
  ASSERT_TRUE(record && *record);
  const proto::MessageContent& content = (*record)->content;
  const std::string body(content.html_body.view());
  EXPECT_NE(body.find("data-signature=\"user\""), std::string::npos) << body;
  EXPECT_NE(body.find("cid:" + picture_name), std::string::npos) << body;
  ASSERT_EQ(content.attachments.size(), 1u);
  const proto::AttachmentRef& attached = content.attachments[0];
  // The attachment goes by the stored picture's name, the same name the body uses after `cid:`.
  // That match is what lets the reader's copy find the picture for its image tag.
  EXPECT_EQ(attached.name.view(), picture_name);
  EXPECT_EQ(attached.mime.view(), picture.content_type);
  EXPECT_EQ(attached.size, picture.data.size());
  // The digest is taken over the picture's plain bytes as Ada stores them, so equality shows that
  // Bob's record describes the same content, without fetching the attachment.
  EXPECT_EQ(attached.plaintext_digest, crypto::blake3_hash(picture.data));
}

}  // namespace
}  // namespace vantrel::shell
