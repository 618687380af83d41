// A received message as the reading pane shows it: the pictures its body refers to put in place
// within their budget, the support block cut from its text, and the automated mark of its sender.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vantrel/api/mail/inline_images.hpp"
#include "vantrel/api/mail/mail_jobs.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/proto/support/ticket_part.hpp"
#include "vantrel/scan/images/reencode.hpp"
#include "vantrel/testing/noise_png.hpp"

namespace vantrel::api {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A PNG of `side` x `side` pixels of noise from `seed`.
Bytes noise_png(std::uint32_t side, std::uint32_t seed) {
  return vantrel::testing::noise_png(side, side, seed);
}

ipc::ScanFacts image_facts() {
  ipc::ScanFacts f;
  f.content_class = ipc::ContentClass::Image;
  f.name_class = ipc::ContentClass::Image;
  f.scanned = true;
  f.complete = true;
  return f;
}

// A message's attachments, their scan records and their contents, fetched by index.
struct Message {
  std::vector<proto::AttachmentRef> refs;
  std::vector<std::optional<ipc::ScanFacts>> scans;
  std::vector<Bytes> contents;
  std::vector<std::size_t> fetched;

  void add(const std::string& name, Bytes content, std::optional<ipc::ScanFacts> scan,
           std::optional<std::uint64_t> declared = std::nullopt) {
    proto::AttachmentRef r;
    r.name = *decltype(r.name)::copy(name);
    r.mime = *decltype(r.mime)::copy("image/png");
    r.size = declared.value_or(content.size());
    refs.push_back(std::move(r));
    scans.push_back(std::move(scan));
    contents.push_back(std::move(content));
  }
  InlinePictures run(std::string_view html, const InlineLimits& limits = {}) {
    return inline_pictures(
        html, refs, scans,
        [this](std::size_t i, crypto::SecretBytes& out) {
          fetched.push_back(i);
          if (contents[i].empty()) return false;
          out = crypto::to_secret_bytes(contents[i]);
          return true;
        },
        limits);
  }
};

std::string url_of(const Bytes& png) {
  auto again = scan::images::reencode_image(png);
  return ipc::data_url(again->mime, again->bytes);
}

TEST(InlinePictures, EachReferencedPictureIsPutInPlaceAndOthersStayAttachments) {
  const Bytes picture = noise_png(8, 1);
  ipc::ScanFacts flagged = image_facts();
  flagged.rule_matches.push_back("rule");
  ipc::ScanFacts text = image_facts();
  text.content_class = ipc::ContentClass::Other;
  Message m;
  m.add("Logo.PNG", picture, image_facts());          // referenced in another case
  m.add("unreferenced.png", picture, image_facts());  // not in the body
  m.add("flagged.png", picture, flagged);             // a rule matched it
  m.add("text.png", picture, text);                   // its content is no picture
  m.add("unscanned.png", picture, std::nullopt);      // no scan record yet
  m.add("broken.png", Bytes{0x89, 'P', 'N', 'G', 1, 2, 3}, image_facts());  // does not decode
  m.add("missing.png", Bytes{}, image_facts());                             // content not here
  const std::string html =
      R"(<p><img src="CID:logo.png"><img src="cid:flagged.png"><img src="cid:text.png">)"
      R"(<img src="cid:unscanned.png"><img src="cid:broken.png"><img src="cid:missing.png"></p>)";
  const auto out = m.run(html);
  EXPECT_EQ(out.shown, (std::vector<bool>{true, false, false, false, false, false, false}));
  ASSERT_EQ(out.images.size(), 1u);
  EXPECT_EQ(out.images.at("logo.png"), url_of(picture));
  EXPECT_TRUE(out.images.at("logo.png").starts_with("data:image/png;base64,"));
  // Only what may be shown is read.
  EXPECT_EQ(m.fetched, (std::vector<std::size_t>{0, 5, 6}));

  const auto rendered = scan::html::render_received_html(html, out.images);
  ASSERT_TRUE(rendered.has_value());
  EXPECT_NE(rendered->find(url_of(picture)), std::string::npos) << *rendered;
}

TEST(InlinePictures, ThePictureLimitAndTheMessageBudgetHold) {
  // Three pictures over the 5 MiB limit: none is read, whatever the budget.
  {
    Message m;
    for (int i = 0; i < 3; ++i)
      m.add("big" + std::to_string(i) + ".png", Bytes(16, 1), image_facts(), 8u << 20);
    const auto out =
        m.run(R"(<img src="cid:big0.png"><img src="cid:big1.png"><img src="cid:big2.png">)");
    EXPECT_TRUE(out.images.empty());
    EXPECT_TRUE(m.fetched.empty());
  }
  // A picture that declares less than it holds is measured by what was fetched.
  {
    Message m;
    m.add("liar.png", Bytes(kInlineImageMax + 1, 7), image_facts(), 100);
    EXPECT_TRUE(m.run(R"(<img src="cid:liar.png">)").images.empty());
  }
  // Four pictures take their data URLs from the budget; the fifth is larger than what is left.
  const Bytes picture = noise_png(64, 2);
  const std::size_t url = url_of(picture).size();
  ASSERT_GT(picture.size(), url / 2);
  Message m;
  std::string html;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "p" + std::to_string(i) + ".png";
    m.add(name, noise_png(64, 2), image_facts());
    html += R"(<img src="cid:)" + name + R"(">)";
  }
  const InlineLimits limits{picture.size(), 4 * url + url / 2};
  const auto out = m.run(html, limits);
  EXPECT_EQ(out.shown, (std::vector<bool>{true, true, true, true, false}));
  EXPECT_EQ(out.images.size(), 4u);
  // With a budget of exactly four, the fifth sees a limit of 0.
  const auto exact = m.run(html, InlineLimits{picture.size(), 4 * url});
  EXPECT_EQ(exact.shown, (std::vector<bool>{true, true, true, true, false}));
}

proto::MessageRecord record_with_text(std::string text) {
  proto::MessageRecord r;
  r.content.text_body = *proto::MailBody::from(std::move(text));
  r.content_complete = true;
  return r;
}

TEST(MessageRecordView, ASupportBlockIsCutFromTheTextAndNamesItsTicket) {
  proto::TicketPart part;
  part.ticket.fill(0xAB);
  part.step = proto::NoteStep{};
  const std::string armoured = *proto::render_support_armour("Thanks, it works now.", part);
  const std::string marker(proto::kSupportArmourMarker);
  std::string ticket;
  for (int i = 0; i < 16; ++i) ticket += "ab";
  struct Case {
    std::string name;
    std::string text;
    std::string shown;
    std::optional<std::string> ticket;
  };
  const std::vector<Case> cases = {
      {"no block", "Hello.\nSee you.", "Hello.\nSee you.", std::nullopt},
      {"a block", armoured, "Thanks, it works now.", ticket},
      {"a block that does not decode", "Hi.\n\n" + marker + "\n!!!not base64!!!\n", "Hi.",
       std::nullopt},
      {"the marker inside the text", "a\n" + marker + "\nb\nc\n", "a\n" + marker + "\nb\nc\n",
       std::nullopt},
  };
  proto::MailItem item;
  for (const auto& c : cases) {
    const auto v = message_record_view(nullptr, nullptr, {}, item, record_with_text(c.text));
    EXPECT_EQ(v.text, c.shown) << c.name;
    EXPECT_EQ(v.support_ticket, c.ticket) << c.name;
  }
}

// A source whose key book marks one sender automated, counting the questions.
class AutomatedSource final : public MailSource {
 public:
  std::expected<void, mail::DeliveryError> read(const MailReader&) override { return {}; }
  bool is_automated_sender(std::string_view user_id) override {
    ++asked;
    return user_id == "robot.0000-0000-0001";
  }
  int asked = 0;
};

TEST(MessageRecordView, OnlyReceivedMailFromAnAutomatedSenderIsMarked) {
  ipc::ConversationView view;
  const auto message = [](std::string sender, ipc::MessageOrigin origin) {
    ipc::ConversationMessageView m;
    m.from.user_id = std::move(sender);
    m.origin = origin;
    m.automated = true;  // whatever was there before
    return m;
  };
  view.messages = {message("robot.0000-0000-0001", ipc::MessageOrigin::Received),
                   message("robot.0000-0000-0001", ipc::MessageOrigin::Received),
                   message("ada.0000-0000-0002", ipc::MessageOrigin::Received),
                   message("robot.0000-0000-0001", ipc::MessageOrigin::Sent),
                   message("robot.0000-0000-0001", ipc::MessageOrigin::Imported),
                   message("", ipc::MessageOrigin::Received)};
  AutomatedSource source;
  mark_automated_senders(source, view);
  std::vector<bool> marks;
  for (const auto& m : view.messages) marks.push_back(m.automated);
  EXPECT_EQ(marks, (std::vector<bool>{true, true, false, false, false, false}));
  EXPECT_EQ(source.asked, 2);
}

}  // namespace
}  // namespace vantrel::api
