// The support contact cache against the directory double on 127.0.0.1: one request per 600 s,
// an old answer kept when the directory fails or stalls, a not-found answer stored as naming
// nothing, and the e-mail address with its built-in fallback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "vantrel/api/support/support_contact.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/directory_double.hpp"

namespace vantrel::api::support {
namespace {

using namespace std::chrono_literals;
constexpr const char* kSupportUser = "help.ABCD-EFGH-JKMN";  // as the directory writes it
constexpr const char* kSupportText = "help.abcd-efgh-jkmn";

proto::SupportContactAnswer answer(const char* email, const char* user) {
  proto::SupportContactAnswer a;
  if (email != nullptr)
    a.mail_address = proto::BoundedString<proto::kMailAddressMaxLen>::copy(email).value();
  if (user != nullptr)
    a.address = proto::BoundedString<proto::kUserAddressMaxLen>::copy(user).value();
  return a;
}

class SupportContactCache : public ::testing::Test {
 protected:
  void SetUp() override {
    support_contact_reset();
    set_support_clock([this] { return base_ + std::chrono::seconds(offset_.load()); });
  }
  void TearDown() override {
    set_support_clock({});
    support_contact_reset();
  }
  void refresh() { rt::block_on(runtime_.handle(), fetch_support_contact(directory_.base_url())); }
  std::size_t asked() {
    std::size_t n = 0;
    for (const auto& r : directory_.server().requests()) n += r.target == "/v1/support-contact";
    return n;
  }

  rt::Runtime runtime_{rt::workers(2)};
  testing::DirectoryDouble directory_;
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

TEST_F(SupportContactCache, AsksOnceWithinSixHundredSecondsAndAgainAtThem) {
  directory_.set_support_contact(answer("help@example.org", kSupportUser));
  refresh();
  ASSERT_EQ(asked(), 1u);
  ASSERT_TRUE(support_config());
  EXPECT_EQ(support_config()->email, "help@example.org");
  EXPECT_EQ(proto::fmt_user_address(*support_contact_account()), kSupportText);
  EXPECT_EQ(support_email(), "help@example.org");

  offset_ = 599;
  refresh();
  EXPECT_EQ(asked(), 1u);
  offset_ = 600;
  refresh();
  EXPECT_EQ(asked(), 2u);
}

TEST_F(SupportContactCache, AFailingOrStallingDirectoryKeepsTheOldAnswer) {
  directory_.set_support_contact(answer(nullptr, kSupportUser));
  refresh();
  ASSERT_TRUE(support_contact_account());
  offset_ = 700;
  directory_.set_fault("/v1/support-contact", testing::TestReply::with_body(503, {}));
  refresh();
  EXPECT_EQ(asked(), 2u);
  ASSERT_TRUE(support_contact_account());
  EXPECT_EQ(proto::fmt_user_address(*support_contact_account()), kSupportText);
  // Still stale: the next caller asks again.
  // Headers that promise a body never sent: the 5 s limit ends the wait.
  directory_.set_fault("/v1/support-contact", testing::TestReply::raw_bytes(
                                                  "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
                                                  testing::TestReply::After::Stall));
  const auto started = std::chrono::steady_clock::now();
  refresh();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(asked(), 3u);
  EXPECT_EQ(proto::fmt_user_address(*support_contact_account()), kSupportText);
  // No e-mail was ever named: the built-in address.
  EXPECT_EQ(support_email(), kBuiltInSupportEmail);
}

TEST_F(SupportContactCache, NotFoundIsAnAnswerNamingNothing) {
  directory_.set_support_contact(answer("help@example.org", kSupportUser));
  refresh();
  offset_ = 600;
  directory_.set_support_contact(std::nullopt);
  refresh();
  ASSERT_TRUE(support_config());
  EXPECT_FALSE(support_config()->user);
  EXPECT_FALSE(support_config()->email);
  EXPECT_FALSE(support_contact_account());  // no deployment names one either
  offset_ = 1000;
  refresh();
  EXPECT_EQ(asked(), 2u);
}

TEST_F(SupportContactCache, AnAddressNoClientCanBeBuiltForChangesNothing) {
  rt::block_on(runtime_.handle(), fetch_support_contact(""));
  EXPECT_FALSE(support_config());
  EXPECT_EQ(support_email(), kBuiltInSupportEmail);
}

}  // namespace
}  // namespace vantrel::api::support
