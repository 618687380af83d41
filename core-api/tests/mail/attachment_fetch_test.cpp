// The gate of the open and save commands by handling level.

#include <gtest/gtest.h>

#include "vantrel/api/mail/attachments.hpp"

namespace vantrel::api {
namespace {

TEST(AttachmentFetchByLevel, GateTable) {
  using R = AttachmentRisk;
  using P = AttachmentPurpose;
  struct Case {
    R level;
    P purpose;
    bool acknowledged;
    bool confirmed;
    bool served;
  };
  const Case cases[] = {
      // What the commands pass before the user answered the warning: only clean.
      {R::Clean, P::Open, false, false, true},
      {R::Unverified, P::Open, false, false, false},
      {R::Warned, P::Save, false, false, false},
      {R::DangerousType, P::Save, false, false, false},
      {R::Blocked, P::Save, false, false, false},
      // Acknowledged or confirmed: the user's consent.
      {R::Unverified, P::Open, true, false, true},
      {R::Warned, P::Open, false, true, true},
      {R::Warned, P::Save, true, true, true},
      {R::DangerousType, P::Save, true, false, true},
      {R::DangerousType, P::Save, false, true, true},
      // A program is never opened from the mail, only saved; blocked is never served.
      {R::DangerousType, P::Open, true, true, false},
      {R::Blocked, P::Open, true, true, false},
      {R::Blocked, P::Save, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_served(c.level, c.purpose, c.acknowledged, c.confirmed), c.served)
        << int(c.level) << " " << int(c.purpose) << " " << c.acknowledged << c.confirmed;
  }
}

}  // namespace
}  // namespace vantrel::api
