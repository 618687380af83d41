// The platform authenticator on a software TPM.
#include "vantrel/platform/platform_authenticator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chip_fixture.hpp"
#include "hello_fixture.hpp"
#include "vantrel/testing/swtpm.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::platform {
namespace {

using testing::CountingFinder;
using testing::ScratchDir;
using testing::ScriptedConsent;
using Kind = PlatformKeyError::Kind;
using Answer = HelloConsentAnswer;

// Builds a 58-byte message of one repeated byte, so equal arguments give equal inputs and
// message(1) and message(2) differ in every byte.
std::vector<std::uint8_t> message(std::uint8_t b) { return std::vector<std::uint8_t>(58, b); }

TEST(PlatformAuthenticatorE2e, SignsDeterministicallyWithAnRsaKey) {
  VANTREL_SWTPM(tpm);
  ScratchDir dir;
  auto consent = std::make_shared<ScriptedConsent>();
  WindowsHelloAuthenticator hello(tpm.tcti(), dir.path() / "hello-keys", consent);
  EXPECT_EQ(hello.name(), "windows-hello");
  EXPECT_TRUE(hello.flag());
  EXPECT_TRUE(hello.supported());

  ASSERT_TRUE(hello.create_key("vantrel-unlock-00112233aabbccdd"));
  // The file name is the key name behind a "vantrel-" prefix, added even when the name already
  // starts that way, hence the doubled word.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "hello-keys" /
                                      "vantrel-vantrel-unlock-00112233aabbccdd"));
  auto first = hello.sign("vantrel-unlock-00112233aabbccdd", message(1));
  auto second = hello.sign("vantrel-unlock-00112233aabbccdd", message(1));
  auto other = hello.sign("vantrel-unlock-00112233aabbccdd", message(2));
  ASSERT_TRUE(first && second && other);
  // An RSA signature is as long as the modulus, so 256 bytes means a 2048-bit key. The equality
  // below holds only with padding that uses no randomness.
  EXPECT_EQ(first->size(), 256u);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, *other);
  EXPECT_EQ(consent->asked, 4);  // the creation and each signature

  // A taken name is refused before the user is asked: the count stays at 4 instead of going to 5.
  EXPECT_EQ(hello.create_key("vantrel-unlock-00112233aabbccdd").error().kind, Kind::AlreadyExists);
  EXPECT_EQ(consent->asked, 4);
  EXPECT_EQ(hello.sign("never-made", message(1)).error().kind, Kind::NotFound);

  ASSERT_TRUE(hello.delete_key("vantrel-unlock-00112233aabbccdd"));
  EXPECT_EQ(hello.sign("vantrel-unlock-00112233aabbccdd", message(1)).error().kind, Kind::NotFound);
  EXPECT_TRUE(
      hello.delete_key("vantrel-unlock-00112233aabbccdd"));  // already gone counts as deleted
}

TEST(PlatformAuthenticatorE2e, TheUsersAnswersAndTheSignatureBounds) {
  VANTREL_SWTPM(tpm);
  ScratchDir dir;
  auto consent = std::make_shared<ScriptedConsent>();
  WindowsHelloAuthenticator hello(tpm.tcti(), dir.path(), consent);
  ASSERT_TRUE(hello.create_key("k"));

  struct Case {
    Answer answer;
    PlatformKeyError error;
  };
  // Cancel and PreferPassword end in the same HelloDeclined error, while Locked is reported as
  // unavailable with its own text.
  for (const auto& c :
       {Case{Answer::Cancel, PlatformKeyError::of(Kind::HelloDeclined)},
        Case{Answer::PreferPassword, PlatformKeyError::of(Kind::HelloDeclined)},
        Case{Answer::Locked, PlatformKeyError::unavailable("Windows Hello is locked")}}) {
    // The answer is set again before each of the two calls, so create_key meets the same one
    // whatever sign did with the list.
    consent->answers = {c.answer};
    auto signed_ = hello.sign("k", message(1));
    ASSERT_FALSE(signed_);
    EXPECT_EQ(signed_.error(), c.error);
    consent->answers = {c.answer};
    auto created = hello.create_key("declined");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.error);
    // A refused creation must leave no key file, or the name would count as taken on the next try.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "vantrel-declined"));
  }

  // Both sides of the upper length bound: 512 bytes are accepted and passed on at full length, 513
  // are refused as malformed.
  hello.pad_signature_to = 512;
  EXPECT_EQ(hello.sign("k", message(1))->size(), 512u);
  hello.pad_signature_to = 513;
  EXPECT_EQ(hello.sign("k", message(1)).error(),
            PlatformKeyError::malformed("Windows Hello signature"));
}

TEST(PlatformAuthenticatorE2e, AKeyThatIsNotRsaIsNotKept) {
  VANTREL_SWTPM(tpm);
  ScratchDir dir;
  WindowsHelloAuthenticator hello(tpm.tcti(), dir.path(), std::make_shared<ScriptedConsent>());
  // Creation now yields an EC key, which create_key must notice, refuse and clear away.
  hello.make_ec_keys = true;
  auto created = hello.create_key("ec-key");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), PlatformKeyError::unavailable(kHelloNotRsa));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vantrel-ec-key"));
  // The directory may be absent or present but empty; what counts is that no file of any name
  // stays behind.
  EXPECT_TRUE(!std::filesystem::exists(dir.path()) || std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(hello.sign("ec-key", message(1)).error().kind, Kind::NotFound);
  // A failed query becomes 99 and fails the check, so it can't be mistaken for zero loaded
  // objects.
  EXPECT_EQ(tpm.transient_objects().value_or(99), 0u);
}

TEST(PlatformAuthenticator, NamesAreCheckedBeforeAnyPromptOrTpmCall) {
  ScratchDir dir;
  auto consent = std::make_shared<ScriptedConsent>();
  auto finder = std::make_shared<CountingFinder>(1);
  // No TPM answers at this address: a name that passes reaches it and fails there.
  WindowsHelloAuthenticator hello("swtpm:host=127.0.0.1,port=1", dir.path(), consent, finder);
  // One name per rule: empty, one character over the limit of 64, a dot, and a space. All three
  // operations must refuse each of them.
  for (const std::string& bad :
       {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a b")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(hello.create_key(bad).error().kind, Kind::InvalidName);
    EXPECT_EQ(hello.sign(bad, message(1)).error().kind, Kind::InvalidName);
    EXPECT_EQ(hello.delete_key(bad).error().kind, Kind::InvalidName);
  }
  EXPECT_EQ(consent->asked, 0);
  EXPECT_EQ(finder->calls.load(), 0);
  // With 64 characters the name passes, and the error changes to the TPM's. That shows the limit
  // is inclusive and that the refusals above came from the name check.
  EXPECT_EQ(hello.create_key(std::string(64, 'a')).error(),
            PlatformKeyError::unavailable(kTpmNotReady));
  EXPECT_FALSE(hello.supported());
}

TEST(PlatformAuthenticator, SupportedNeedsAConsentSource) {
  ScratchDir dir;
  WindowsHelloAuthenticator hello("swtpm:host=127.0.0.1,port=1", dir.path(), nullptr);
  EXPECT_FALSE(hello.supported());
  // Clears the consent source behind the free functions, which take no consent argument of their
  // own.
  set_hello_consent(nullptr);
  EXPECT_FALSE(hello_supported());
  EXPECT_FALSE(open_windows_hello().has_value());
}

TEST(PlatformAuthenticator, ThePromptThreadTriesUntilTheWindowIsThere) {
  // The finder reports the window on its third call, so the thread has to survive two misses.
  auto finder = std::make_shared<CountingFinder>(3);
  start_hello_prompt_thread(finder);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The calls happen on another thread, so the test polls the counter, for 5 seconds at most,
  // instead of assuming a fixed delay.
  while (finder->calls.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(finder->calls.load(), 3);
  start_hello_prompt_thread(nullptr);  // no window to raise: nothing starts

  CountingFinder never(1000);
  const auto started = std::chrono::steady_clock::now();
  raise_hello_prompt(never);
  // The search gives up after 30 tries. Between 30 tries lie 29 pauses, and 29 times 100 ms is the
  // 2,900 ms checked below.
  EXPECT_EQ(never.calls.load(), 30);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
}

}  // namespace
}  // namespace vantrel::platform
