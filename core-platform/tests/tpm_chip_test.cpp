/*
 * Exercises chip keys against a software TPM, from creation through key agreement to deletion, and
 * then the wrapping of a master key with such a key. A key lives as a file in a scratch directory
 * that only the TPM which made it can load, so the tests check both the file and the TPM's
 * answers. Software keys act as the peer and give an independent result to compare with. Tests
 * that need the TPM start their own, and the failure tests stop it, damage a key file or point at
 * an address where nothing answers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "chip_fixture.hpp"
#include "vantrel/platform/master_key_wrap.hpp"
#include "vantrel/platform/software/software_key.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/testing/swtpm.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::platform {
namespace {

using testing::ScratchDir;
using Kind = PlatformKeyError::Kind;

// The one error expected whenever the TPM can't be reached, whichever operation was tried.
const PlatformKeyError kNotReady = PlatformKeyError::unavailable(kTpmNotReady);

TEST(TpmChipE2e, CreateOpenAgreeDelete) {
  VANTREL_SWTPM(tpm);
  ScratchDir dir;
  auto chip = open_secure_chip_at(tpm.tcti(), dir.path() / "chip-keys");
  ASSERT_TRUE(chip.has_value());
  EXPECT_EQ(chip->name(), "linux-tpm2");

  auto created = chip->create_key("acct-0011aabbccddeeff");
  ASSERT_TRUE(created.has_value()) << platform_key_error_message(created.error());
  EXPECT_TRUE((*created)->is_hardware_backed());
  // The outer result must hold a value and the inner optional must be empty: asking for an
  // attestation succeeds and reports that there is none.
  EXPECT_FALSE((*created)->attestation()->has_value());
  const P256Point pub = (*created)->public_key();
  EXPECT_TRUE(crypto::p256_check_point(pub).has_value());

  const auto file = dir.path() / "chip-keys" / "vantrel-acct-0011aabbccddeeff";
  ASSERT_TRUE(std::filesystem::exists(file));
  // Masking with perms::all leaves just the permission bits. The file must be 0600 and its
  // directory, below, 0700, so no other user can read or replace a key.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A taken name is refused and the first key stays as it was.
  EXPECT_EQ(chip->create_key("acct-0011aabbccddeeff").error().kind, Kind::AlreadyExists);
  auto opened = chip->open_key("acct-0011aabbccddeeff");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ((*opened)->public_key(), pub);

  auto peer = generate_software_key();
  ASSERT_TRUE(peer.has_value());
  // Agreement is checked from both ends: the TPM combines its private key with the peer's public
  // key, the peer does the reverse, and both must reach the same secret.
  auto z_tpm = (*opened)->agree((*peer)->public_key());
  ASSERT_TRUE(z_tpm.has_value()) << platform_key_error_message(z_tpm.error());
  EXPECT_EQ(*z_tpm, *(*peer)->agree(pub));
  // The handle from create_key and the one from open_key stand for the same key and can be used
  // side by side.
  EXPECT_EQ(*(*created)->agree((*peer)->public_key()), *z_tpm);

  // The first 33 bytes are the format byte and the 32-byte X. With 0x02 in front they have the
  // form of a compressed point, which agree must refuse, as it takes only the full encoding.
  std::vector<std::uint8_t> compressed(pub.begin(), pub.begin() + 33);
  compressed[0] = 0x02;
  EXPECT_EQ((*opened)->agree(compressed).error(), PlatformKeyError::malformed("P-256 public key"));

  // Deleting through one handle removes the file they share, so the second handle's deletion at
  // the end finds nothing and reports NotFound.
  EXPECT_TRUE(delete_chip_key(std::move(*opened)).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(chip->open_key("acct-0011aabbccddeeff").error().kind, Kind::NotFound);
  EXPECT_EQ(chip->open_key("never-made").error().kind, Kind::NotFound);
  EXPECT_EQ(delete_chip_key(std::move(*created)).error().kind, Kind::NotFound);
}

TEST(TpmChipE2e, NamesAreCheckedBeforeAnyTpmCommand) {
  VANTREL_SWTPM(tpm);
  ScratchDir dir;
  TpmChip live(tpm.tcti(), dir.path());
  // A chip whose TPM cannot be reached: only a well-formed name gets as far as the TPM.
  TpmChip unreachable("swtpm:host=127.0.0.1,port=1", dir.path());
  // Covers a name one over the limit, an empty one, a dot, a space and letters outside ASCII.
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("acct.1"),
                                 std::string("a b"), std::string("ключ")}) {
    EXPECT_EQ(unreachable.create_key(bad).error().kind, Kind::InvalidName) << bad;
    EXPECT_EQ(unreachable.open_key(bad).error().kind, Kind::InvalidName) << bad;
  }
  // A good name gets the TPM's error instead, which proves that the refusals above happened before
  // the TPM was contacted.
  EXPECT_EQ(unreachable.create_key("good-name").error(), kNotReady);
  // 32 capitals, 30 small letters, a hyphen and an underscore make 64 characters, the longest name
  // allowed, with these kinds of character in one name.
  const std::string longest = std::string(32, 'A') + std::string(30, 'z') + "-_";
  ASSERT_EQ(longest.size(), 64u);
  auto key = live.create_key(longest);
  ASSERT_TRUE(key.has_value()) << platform_key_error_message(key.error());
  EXPECT_TRUE(live.open_key(longest).has_value());
}

// A shared X below 2^248 has a zero first byte. If that byte were dropped, the secret would shrink
// to 31 bytes and no longer match the software result, so the fixed 32-byte form has to be kept.
TEST(TpmChipE2e, AgreementMatchesSoftwareEvenWhenXStartsWithZero) {
  VANTREL_SWTPM(tpm);
  ScratchDir dir;
  TpmChip chip(tpm.tcti(), dir.path());
  auto key = chip.create_key("zero-x");
  ASSERT_TRUE(key.has_value());
  // Peers until the shared X begins with 0x00 (one in 256), checked in software first.
  std::unique_ptr<SoftwareChipKey> peer;
  crypto::SharedSecret32 expected;
  // Each candidate succeeds with a chance of 1 in 256, so 5,000 misses in a row have a chance of
  // about 3 in a billion.
  for (int i = 0; i < 5000 && !peer; ++i) {
    auto candidate = generate_software_key();
    ASSERT_TRUE(candidate.has_value());
    auto z = (*candidate)->agree((*key)->public_key());
    ASSERT_TRUE(z.has_value());
    if ((*z)[0] == 0x00) {
      expected = *z;
      peer = std::move(*candidate);
    }
  }
  ASSERT_TRUE(peer != nullptr);
  auto z_tpm = (*key)->agree(peer->public_key());
  ASSERT_TRUE(z_tpm.has_value());
  EXPECT_EQ(z_tpm->view()[0], 0x00);
  EXPECT_EQ(*z_tpm, expected);
}

TEST(TpmChipE2e, KeysSurviveARestartAndAStoppedTpmIsNotReady) {
  VANTREL_SWTPM(tpm);
  ScratchDir dir;
  // The TpmChip is a temporary that is gone after this line, yet the key still agrees below: a key
  // handle doesn't need its chip object to stay alive.
  auto key = TpmChip(tpm.tcti(), dir.path()).create_key("survivor");
  ASSERT_TRUE(key.has_value());
  auto peer = generate_software_key();
  ASSERT_TRUE(peer.has_value());
  const auto before = *(*key)->agree((*peer)->public_key());

  ASSERT_TRUE(tpm.restart()) << tpm.error();
  TpmChip chip(tpm.tcti(), dir.path());
  auto reopened = chip.open_key("survivor");
  ASSERT_TRUE(reopened.has_value()) << platform_key_error_message(reopened.error());
  // The secret from before the restart is the reference. Equal values show that the same private
  // key was loaded again from the file, not merely a key that works.
  EXPECT_EQ(*(*reopened)->agree((*peer)->public_key()), before);

  // From here on the TPM is gone. Handles and files that worked a moment ago must report not
  // ready, and not that the key is missing, which could lead a caller to make a new one.
  tpm.stop();
  EXPECT_FALSE(chip.available());
  EXPECT_FALSE(open_secure_chip_at(tpm.tcti(), dir.path()).has_value());
  EXPECT_EQ(chip.create_key("fresh").error(), kNotReady);
  EXPECT_EQ(chip.open_key("survivor").error(), kNotReady);
  EXPECT_EQ((*reopened)->agree((*peer)->public_key()).error(), kNotReady);
  // The failed creation leaves no file behind, and the existing key's file is still there for when
  // the TPM returns.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vantrel-fresh"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vantrel-survivor"));
}

TEST(TpmChipE2e, ABlobTheTpmRefusesIsReportedAndKept) {
  VANTREL_SWTPM(tpm);
  ScratchDir dir;
  TpmChip chip(tpm.tcti(), dir.path());
  ASSERT_TRUE(chip.create_key("tampered").has_value());
  const auto file = dir.path() / "vantrel-tampered";
  std::string bytes = vantrel::testing::read_file(file);
  // Flips the lowest bit of the fifth byte from the end. Length and layout stay as they were, so
  // the file still parses and it is the TPM that has to reject it.
  bytes[bytes.size() - 5] =
      static_cast<char>(bytes[bytes.size() - 5] ^ 0x01);  // inside the sealed private part
  std::filesystem::permissions(file, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before
  // open_key reads the file.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  auto opened = chip.open_key("tampered");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, Kind::PlatformCall);
  EXPECT_EQ(opened.error().call, "Esys_Load");
  EXPECT_NE(opened.error().status, 0u);
  // The file must survive the error, since a refusal by the TPM is no reason to destroy what may
  // be the only copy of a key.
  EXPECT_TRUE(std::filesystem::exists(file));

  // This content doesn't parse as a key file at all, so the error is malformed and not a failed
  // TPM call as above.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a key";
  EXPECT_EQ(chip.open_key("tampered").error(), PlatformKeyError::malformed("chip key file"));
}

TEST(TpmChipE2e, ManyCyclesLeaveNoTransientObject) {
  VANTREL_SWTPM(tpm);
  ScratchDir dir;
  TpmChip chip(tpm.tcti(), dir.path());
  auto peer = generate_software_key();
  ASSERT_TRUE(peer.has_value());
  // A TPM has room for only a few transient objects, so a handle leaked in each round would soon
  // make a later one fail. Reusing one name also shows that deletion frees it.
  for (int i = 0; i < 200; ++i) {
    auto key = chip.create_key("cycle");
    ASSERT_TRUE(key.has_value()) << i << ": " << platform_key_error_message(key.error());
    ASSERT_TRUE((*key)->agree((*peer)->public_key()).has_value()) << i;
    ASSERT_TRUE(delete_chip_key(std::move(*key)).has_value()) << i;
  }
  // Failing paths flush too.
  EXPECT_EQ(chip.create_key("cycle-taken").has_value(), true);
  EXPECT_EQ(chip.create_key("cycle-taken").error().kind, Kind::AlreadyExists);
  EXPECT_EQ(chip.open_key("cycle-missing").error().kind, Kind::NotFound);
  EXPECT_TRUE(chip.available());
  // Comparing with an optional that holds 0 makes a failed query, which gives an empty optional,
  // fail as well.
  EXPECT_EQ(tpm.transient_objects(), std::optional<std::uint32_t>(0));
}

TEST(TpmChipE2e, MasterKeyWrappedToTheTpmAndRecovered) {
  VANTREL_SWTPM(tpm);
  ScratchDir dir;
  TpmChip chip(tpm.tcti(), dir.path());
  // No passphrase is given, so the chip key alone protects the master key and the result must say
  // so.
  auto wrapped = wrap_master_key(&chip, "acct-00112233aabbccdd", std::nullopt);
  ASSERT_TRUE(wrapped.has_value()) << platform_key_error_message(wrapped.error());
  EXPECT_FALSE(wrapped->passphrase);
  EXPECT_FALSE(wrapped->attestation.has_value());
  EXPECT_TRUE(wrapped->wrap.is_chip());

  auto again = unwrap_master_key(wrapped->wrap, &chip, "acct-00112233aabbccdd", std::nullopt);
  ASSERT_TRUE(again.has_value()) << platform_key_error_message(again.error());
  EXPECT_EQ(*again, wrapped->master_key);

  // Once the chip key is deleted, the wrapped form is still in memory but can't be opened any
  // more. Anyone calling this has to be done with the data under that master key.
  EXPECT_TRUE(delete_master_chip_key(chip, "acct-00112233aabbccdd").has_value());
  EXPECT_EQ(
      unwrap_master_key(wrapped->wrap, &chip, "acct-00112233aabbccdd", std::nullopt).error().kind,
      Kind::NotFound);
}

// The software TPM's launch says why it failed, and a failure no wait can mend (here swtpm not on
// PATH) ends at once instead of being tried again until a deadline.
TEST(TpmChipE2e, ASoftwareTpmThatCannotRunSaysWhyAtOnce) {
  if (!vantrel::testing::Swtpm::installed())
    GTEST_SKIP() << "swtpm is not installed (apt-get install swtpm)";
  // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string path = std::getenv("PATH");
  // The process ID keeps test processes running at the same time from sharing this directory and
  // removing it under each other.
  const auto empty = std::filesystem::temp_directory_path() /
                     ("vantrel-no-programs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  vantrel::testing::Swtpm tpm;
  const auto begun = std::chrono::steady_clock::now();
  const bool started = tpm.start();
  const auto took = std::chrono::steady_clock::now() - begun;
  ::setenv("PATH", path.c_str(), 1);
  // PATH is already restored and the directory removed before the first check, so a failed
  // expectation can't affect later tests in this process.
  std::filesystem::remove_all(empty);
  EXPECT_FALSE(started);
  EXPECT_NE(tpm.error().find("exec swtpm: No such file or directory"), std::string::npos)
      << tpm.error();
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(TpmChip, NoTpmMeansNoChip) {
  ScratchDir dir;
  EXPECT_FALSE(open_secure_chip_at("swtpm:host=127.0.0.1,port=1", dir.path()).has_value());
  // This machine has no TPM device the tests may use: the default chip is absent too.
  if (!std::filesystem::exists("/dev/tpmrm0")) {
    EXPECT_FALSE(open_secure_chip().has_value());
  }
  // Without a chip a passphrase is the only protection left, so its absence is an error and the
  // master key is not stored unprotected.
  EXPECT_EQ(wrap_master_key(nullptr, "acct-1", std::nullopt).error().kind, Kind::SecretRequired);
  // A view of length 0 with a valid pointer is a passphrase that is present but empty, unlike
  // nullopt above. It must be refused in the same way.
  const std::uint8_t empty = 0;
  EXPECT_EQ(wrap_master_key(nullptr, "acct-1", ByteView(&empty, 0)).error().kind,
            Kind::SecretRequired);
}

}  // namespace
}  // namespace vantrel::platform
