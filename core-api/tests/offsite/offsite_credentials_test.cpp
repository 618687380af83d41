#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/offsite/offsite_credentials.hpp"

namespace vantrel::api::offsite {
namespace credential_tests {
namespace {

crypto::SecretBytes secret(std::string_view t) { return crypto::SecretBytes(t.begin(), t.end()); }

TEST(OffsiteCredentials, EachKindCheckedAndFormed) {
  struct Case {
    const char* what;
    ipc::CredentialInput input;
    std::optional<std::string> stored;  // none: refused
    CredentialKind kind = CredentialKind::None;
  };
  const std::vector<Case> cases = {
      {"S3 keys, the id trimmed", ipc::cred::S3{secret(" AKID \t"), secret(" se cret ")},
       "AKID\n se cret ", CredentialKind::S3},
      {"S3 id with a line feed", ipc::cred::S3{secret("AK\nID"), secret("s")}, std::nullopt},
      {"S3 secret with a carriage return", ipc::cred::S3{secret("AKID"), secret("s\r")},
       std::nullopt},
      {"S3 id of blanks", ipc::cred::S3{secret("   "), secret("s")}, std::nullopt},
      {"S3 empty secret", ipc::cred::S3{secret("AKID"), secret("")}, std::nullopt},
      {"signature with its question marks", ipc::cred::Sas{secret(" ??abc ")}, "abc",
       CredentialKind::Sas},
      {"signature of question marks only", ipc::cred::Sas{secret("??")}, std::nullopt},
      {"signature with a space", ipc::cred::Sas{secret("sv=1 &sig=2")}, std::nullopt},
      {"signature with a no-break space", ipc::cred::Sas{secret("sv=1\xC2\xA0sig=2")},
       std::nullopt},
      {"password with spaces kept", ipc::cred::Password{secret(" pass word ")}, " pass word ",
       CredentialKind::WebDav},
      {"empty password", ipc::cred::Password{secret("")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = offsite_credential_text(c.input);
    if (!c.stored) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), proto::ErrorKind::InvalidSettings);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(std::string(r->text.begin(), r->text.end()), *c.stored);
  }
}

}  // namespace
}  // namespace credential_tests
}  // namespace vantrel::api::offsite
