// The running session's personal code: the same generation gives the same link, a raised
// generation changes only the code id, and the view carries the shell's QR code of the link.

#include "vantrel/api/codes/personal_code_session.hpp"

#include <gtest/gtest.h>

#include "../support/running_session.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/shell/contacts/qr_view.hpp"

namespace vantrel::shell {
namespace {

// Runs the personal-code calls against a running session. The test attaches the session with
// default settings, takes the link twice, attaches again with generation 1 and ask_first set, then
// compares the decoded payloads of both links. The view and the document are requested after the
// second attach, so they must describe the raised generation. Each awaitable is driven to its end
// by block_on on the one-worker runtime.
class PersonalCodeSession : public testing::RunningSessionSuite<PersonalCodeSession> {
 protected:
  std::string link() {
    auto l = rt::block_on(runtime_.handle(), api::personal_code_link(*running_->app()));
    EXPECT_TRUE(l);
    return l ? *l : std::string();
  }
  rt::Runtime runtime_{rt::workers(1)};
};

TEST_F(PersonalCodeSession, GenerationMovesOnlyTheCodeId) {
  running_->attach();
  const std::string first = link();
  EXPECT_EQ(link(), first);
  // The head ends with the '#', so substr(head.size()) below is exactly the base64url payload.
  const std::string head =
      "vantrel://invite/" + proto::fmt_user_address(running_->app()->session->own_address) + "#";
  ASSERT_EQ(first.substr(0, head.size()), head);

  proto::AppSettings raised;
  raised.sections.personal_code.generation = 1;
  raised.sections.personal_code.ask_first = true;
  running_->attach(raised);
  const std::string second = link();
  ASSERT_EQ(second.substr(0, head.size()), head);
  auto a = proto::base64url_decode(first.substr(head.size()));
  auto b = proto::base64url_decode(second.substr(head.size()));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 56u);
  // The 56 decoded bytes are compared in three ranges: 0 to 31 stay, 32 to 47 (the code id)
  // change, 48 to 55 stay. A new field or another order in the payload moves these bounds.
  EXPECT_TRUE(std::equal(a->begin(), a->begin() + 32, b->begin()));
  EXPECT_FALSE(std::equal(a->begin() + 32, a->begin() + 48, b->begin() + 32));
  EXPECT_TRUE(std::equal(a->begin() + 48, a->end(), b->begin() + 48));

  auto view = rt::block_on(
      runtime_.handle(), api::personal_code_view(
                             *running_->app(), [](std::string_view t) { return make_qr_view(t); }));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->url, second);
  EXPECT_EQ(view->generation, 1u);
  EXPECT_TRUE(view->ask_first);
  EXPECT_EQ(view->qr, *make_qr_view(second));

  auto doc =
      rt::block_on(runtime_.handle(),
                   api::personal_code_document(*running_->app(), 1, "Mine",
                                               [](std::string_view t) { return make_qr_view(t); }));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->media_type, "image/svg+xml");
  EXPECT_NE(doc->bytes.find("aria-label=\"Mine "), std::string::npos);
}

}  // namespace
}  // namespace vantrel::shell
