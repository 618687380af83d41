/*
 * Exercises how the credential given for an off-site destination is checked, turned into stored
 * text, saved, cleared and matched to a destination. The input goes through
 * offsite_credential_text, which yields a kind and a text or InvalidSettings. That result is what
 * save_offsite_credential writes to a credential store, under a name built from the owner and the
 * kind. Store behaviour is checked through a wrapper around the in-memory store that can fail for
 * one key, so error paths run without a real system keychain. The last test maps destinations to
 * the credential kind they need.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/offsite/offsite_credentials.hpp"

namespace vantrel::api::offsite {
namespace credential_tests {
namespace {

// Copies the bytes one for one, so blanks, control characters and non-ASCII sequences in the cases
// reach the check unchanged.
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
    // A refused case has no kind or text to compare, so only the error is checked; one error kind
    // covers every refusal in the table.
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

// The process's in-memory store, failing on request for one key, noting the keys removed.
class Watched final : public platform::CredentialStore {
 public:
  // Compares with the full stored name, so a test sets failing to the result of
  // destination_kind_name and not to a bare kind.
  platform::PlatformResult<std::optional<crypto::SecretBytes>> get(std::string_view n) override {
    if (n == failing) return std::unexpected(platform::PlatformKeyError{});
    return inner->get(n);
  }
  platform::PlatformResult<void> set(std::string_view n, std::span<const std::uint8_t> s) override {
    if (n == failing) return std::unexpected(platform::PlatformKeyError{});
    return inner->set(n, s);
  }
  platform::PlatformResult<void> remove(std::string_view n) override {
    // Noted before the failure check, so a key whose removal fails is still in the list; the count
    // after a failed clearing relies on this.
    removed.emplace_back(n);
    if (n == failing) return std::unexpected(platform::PlatformKeyError{});
    return inner->remove(n);
  }
  std::shared_ptr<platform::CredentialStore> inner = platform::new_memory_credential_store();
  // Starts empty, which matches none of the owner-based names used here, so every call passes
  // through until a test sets it.
  std::string failing;
  std::vector<std::string> removed;
};

constexpr std::string_view kOwner = "bob.abcd-efgh-jkmn";

TEST(OffsiteCredentials, SavedClearedAndShown) {
  Watched store;
  // Builds the name the code under test uses, so the expectations follow the naming scheme without
  // spelling it out.
  const auto key = [](CredentialKind k) { return destination_kind_name(kOwner, k); };
  const auto webdav = offsite_credential_text(ipc::cred::Password{secret("pw")}).value();
  ASSERT_TRUE(save_offsite_credential(store, kOwner, webdav).has_value());
  EXPECT_TRUE(offsite_credential_saved(store, kOwner, CredentialKind::WebDav));
  EXPECT_FALSE(offsite_credential_saved(store, kOwner, CredentialKind::S3));
  // Kind None needs no credential, so it shows as saved although nothing was stored for it.
  EXPECT_TRUE(offsite_credential_saved(store, kOwner, CredentialKind::None));
  // Another account's keys are its own.
  EXPECT_FALSE(offsite_credential_saved(store, "ann.0123-4567-89ab", CredentialKind::WebDav));

  ASSERT_TRUE(clear_offsite_credentials(store, kOwner).has_value());
  // Clearing goes through all four kinds in this order, though only the WebDav one was saved;
  // removing a name that holds nothing is not an error here.
  EXPECT_EQ(store.removed,
            (std::vector<std::string>{key(CredentialKind::S3), key(CredentialKind::Sas),
                                      key(CredentialKind::WebDav), key(CredentialKind::Entra)}));
  EXPECT_FALSE(offsite_credential_saved(store, kOwner, CredentialKind::WebDav));

  // A failing store: storage_failed, the clearing stops at the failing key, and a saved value
  // that cannot be read shows as not saved.
  ASSERT_TRUE(save_offsite_credential(store, kOwner, webdav).has_value());
  // Sas comes second in the clearing order: S3 is removed, Sas is tried and fails, and WebDav is
  // never reached. That gives two noted removals and a password that is still saved.
  store.failing = key(CredentialKind::Sas);
  store.removed.clear();
  EXPECT_EQ(clear_offsite_credentials(store, kOwner).error(), proto::ErrorKind::StorageFailed);
  EXPECT_EQ(store.removed.size(), 2u);
  EXPECT_TRUE(offsite_credential_saved(store, kOwner, CredentialKind::WebDav));
  // The password is still in the inner store; only reading and writing it now fail, which
  // separates "cannot be read" from "was removed".
  store.failing = key(CredentialKind::WebDav);
  EXPECT_FALSE(offsite_credential_saved(store, kOwner, CredentialKind::WebDav));
  EXPECT_EQ(save_offsite_credential(store, kOwner, webdav).error(),
            proto::ErrorKind::StorageFailed);
}

TEST(OffsiteCredentials, TheKindEachDestinationNeeds) {
  // Left with its default auth, which must select the Sas kind; only the second Azure destination
  // is switched to Entra.
  proto::AzureBlobDestination sas;
  proto::AzureBlobDestination entra;
  entra.auth = proto::AzureAuth::Entra;
  const std::vector<std::pair<std::optional<proto::OffsiteDestination>, CredentialKind>> cases = {
      {std::nullopt, CredentialKind::None},
      {proto::FolderDestination{}, CredentialKind::None},
      {proto::S3Destination{}, CredentialKind::S3},
      {sas, CredentialKind::Sas},
      {entra, CredentialKind::Entra},
      {proto::WebDavDestination{}, CredentialKind::WebDav},
      {proto::OneDriveDestination{}, CredentialKind::Entra},
      {proto::SharePointDestination{}, CredentialKind::Entra},
  };
  for (const auto& [destination, kind] : cases) {
    EXPECT_EQ(credential_kind_needed(destination), kind);
  }
}

}  // namespace
}  // namespace credential_tests
}  // namespace vantrel::api::offsite
