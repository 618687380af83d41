/*
 * Checks the reading, sealing and searching of unlock files at the byte level. Reader cases start
 * from a valid sealed record, change one thing, encode it without checks and compare the decoder's
 * answer with an exact error or with acceptance. Accepted bytes must encode back unchanged, and a
 * refused record that still parses must be refused by the encoder too. Seal cases open the inner
 * value with the right key, then with altered fields or another file's key. The finder cases use
 * slots in mixed order, so a lookup that just returned the first slot would fail.
 */
#include <gtest/gtest.h>

#include <functional>

#include "unlock_fixture.hpp"
#include "vantrel/platform/unlock_file.hpp"

namespace vantrel::platform {
namespace {

using namespace testing;
using Kind = PlatformKeyError::Kind;

TEST(UnlockFile, ReaderCases) {
  // Two shared errors: "keyring" answers for faults of the file as a whole, "unlock slot" for a
  // bad field inside one slot. Cases with a narrower message spell it out in the table.
  const PlatformKeyError keyring = PlatformKeyError::malformed("keyring");
  const PlatformKeyError bad_slot = PlatformKeyError::malformed("unlock slot");
  // The edits below address these slots by position: 0 is the password, 1 the platform key, 2 the
  // security key with credential 7. Reordering them would make std::get throw or change what a
  // case tests.
  const SealedFile base =
      sealed_file({password_slot(1), platform_slot(2), security_key_slot(3, 7)});
  const SealedFile chip =
      sealed_file({password_slot(1)}, sample_chip_wrap(), "acct-0011aabbccddeeff");

  struct Case {
    const char* what;
    // Built on demand inside the loop, so a failure while making the bytes is reported under the
    // case's own trace.
    std::function<std::vector<std::uint8_t>()> bytes;
    std::optional<PlatformKeyError> error;  // none: accepted
  };
  // Each case changes its own copy of the record, so no edit reaches the next case. Nothing is
  // sealed again after the edit: the reader gets no key, so it can judge only structure and field
  // values.
  auto edit = [&base](std::function<void(UnlockFile&)> change) {
    return [&base, change] {
      UnlockFile f = base.file;
      change(f);
      return raw_unlock_bytes(f);
    };
  };
  auto edit_chip = [&chip](std::function<void(UnlockFile&)> change) {
    return [&chip, change] {
      UnlockFile f = chip.file;
      change(f);
      return raw_unlock_bytes(f);
    };
  };
  auto security = [](UnlockFile& f) -> SecurityKeySlot& {
    return std::get<SecurityKeySlot>(f.slots[2].kind);
  };
  const Case cases[] = {
      {"three kinds of slot", [&] { return raw_unlock_bytes(base.file); }, std::nullopt},
      {"inner chip wrap", [&] { return raw_unlock_bytes(chip.file); }, std::nullopt},
      {"header only",
       [] {
         return std::vector<std::uint8_t>{0xFF, 'V', 'U', 'K', 1};
       },
       keyring},
      {"65,537 bytes",
       [&] {
         auto b = raw_unlock_bytes(base.file);
         b.resize(65537);
         return b;
       },
       keyring},
      {"version 2", [&] { return raw_unlock_bytes(base.file, 2); }, keyring},
      {"trailing byte",
       [&] {
         // The record itself still decodes here, so this is refused only because the reader
         // insists that the record ends where the file ends.
         auto b = raw_unlock_bytes(base.file);
         b.push_back(0);
         return b;
       },
       keyring},
      {"cut short",
       [&] {
         auto b = raw_unlock_bytes(base.file);
         b.pop_back();
         return b;
       },
       keyring},
      {"inner kind 3", edit([](UnlockFile& f) { f.inner_kind = 3; }), keyring},
      {"inner kind 2 with a key name", edit([](UnlockFile& f) { f.key_name = "acct-1"; }), keyring},
      {"inner kind 2 sealed 47 bytes", edit([](UnlockFile& f) { f.sealed_inner.pop_back(); }),
       keyring},
      {"inner kind 1 sealed 153 bytes", edit_chip([](UnlockFile& f) { f.sealed_inner.pop_back(); }),
       keyring},
      {"inner kind 1, 65-character name",
       edit_chip([](UnlockFile& f) { f.key_name = std::string(65, 'a'); }),
       PlatformKeyError::of(Kind::InvalidName)},
      {"inner kind 1, empty name", edit_chip([](UnlockFile& f) { f.key_name.clear(); }),
       PlatformKeyError::of(Kind::InvalidName)},
      {"no slots", edit([](UnlockFile& f) { f.slots.clear(); }),
       PlatformKeyError::malformed("unlock slot count")},
      {"17 slots", edit([](UnlockFile& f) {
         f.slots.clear();
         for (int i = 0; i < 17; ++i)
           f.slots.push_back(
               security_key_slot(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)));
       }),
       PlatformKeyError::malformed("unlock slot count")},
      {"16 security keys", edit([](UnlockFile& f) {
         f.slots.clear();
         for (int i = 0; i < 16; ++i)
           f.slots.push_back(
               security_key_slot(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)));
       }),
       std::nullopt},
      {"64-byte label", edit([](UnlockFile& f) { f.slots[0].name = std::string(64, 'n'); }),
       std::nullopt},
      {"65-byte label", edit([](UnlockFile& f) { f.slots[0].name = std::string(65, 'n'); }),
       bad_slot},
      {"sealed seal key of 47 bytes",
       edit([](UnlockFile& f) { f.slots[1].sealed_seal_key.pop_back(); }), bad_slot},
      {"platform key name with a dot",
       edit([](UnlockFile& f) { std::get<PlatformSlot>(f.slots[1].kind).key_name = "a.b"; }),
       bad_slot},
      {"empty credential", edit([&](UnlockFile& f) { security(f).credential_id.clear(); }),
       bad_slot},
      {"1,024-byte credential",
       edit([&](UnlockFile& f) { security(f).credential_id.assign(1024, 1); }), bad_slot},
      {"1,023-byte credential",
       edit([&](UnlockFile& f) { security(f).credential_id.assign(1023, 1); }), std::nullopt},
      {"64-byte security key", edit([&](UnlockFile& f) { security(f).public_key.pop_back(); }),
       bad_slot},
      {"security key off the curve", edit([&](UnlockFile& f) { security(f).public_key[64] ^= 1; }),
       PlatformKeyError::malformed("P-256 public key")},
      {"repeated id", edit([](UnlockFile& f) { f.slots[2].id = f.slots[0].id; }),
       PlatformKeyError::malformed("unlock slot ID")},
      {"repeated credential",
       edit([](UnlockFile& f) { f.slots.push_back(security_key_slot(9, 7)); }),
       PlatformKeyError::malformed("unlock credential")},
      {"two credentials", edit([](UnlockFile& f) { f.slots.push_back(security_key_slot(9, 8)); }),
       std::nullopt},
      {"two password slots", edit([](UnlockFile& f) { f.slots.push_back(password_slot(9)); }),
       PlatformKeyError::malformed("unlock slot kinds")},
      {"two platform slots", edit([](UnlockFile& f) { f.slots.push_back(platform_slot(9)); }),
       PlatformKeyError::malformed("unlock slot kinds")},
      {"slot kind 3",
       [&] {
         // A slot variant cannot hold a fourth kind, so the byte is patched after encoding. With
         // one slot left, its encoding is the tail of the file: for a file of N bytes and a slot
         // of S bytes, the slot starts at N - S and its kind is at N - S + 8.
         UnlockFile one = base.file;
         one.slots.resize(1);
         auto short_bytes = raw_unlock_bytes(one);
         // The first slot's kind index sits right after its 8-byte id.
         const std::size_t at = short_bytes.size() - proto::encode(one.slots[0])->size() + 8;
         // Kinds 0, 1 and 2 are the password, platform and security-key slots, so 3 is the first
         // index without a meaning.
         short_bytes[at] = 3;
         return short_bytes;
       },
       keyring},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = c.bytes();
    auto r = decode_unlock_file(bytes);
    if (!c.error) {
      // A fatal assertion leaves the whole test, so the cases after a failing one do not run.
      ASSERT_TRUE(r.has_value()) << platform_key_error_message(r.error());
      auto again = encode_unlock_file(*r);
      ASSERT_TRUE(again.has_value());
      // Byte equality is stricter than comparing records: it also shows that an accepted file has
      // the very encoding the writer would produce.
      EXPECT_EQ(*again, bytes);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << platform_key_error_message(r.error());
      // A file that would not read back is never written either.
      if (bytes.size() > 5 && bytes.size() <= kUnlockFileMaxSize &&
          bytes[4] == kUnlockFileVersion) {
        UnlockFile f;
        // Skips the header, four magic bytes and one version byte, to decode the record without
        // the reader's checks. Bytes that do not form one complete record are passed over, as
        // there is then nothing to hand to the encoder.
        proto::Reader rd(ByteView(bytes).subspan(5));
        if (proto::decode_value(rd, f) && rd.at_end()) {
          // The encoder answers with the general keyring error whatever the reader's reason was,
          // so a bad key name is InvalidName on reading but a malformed keyring on writing.
          EXPECT_EQ(encode_unlock_file(f).error(), keyring);
        }
      }
    }
  }
}

TEST(UnlockFile, SealCases) {
  const SealedFile plain = sealed_file({password_slot(1)});
  const MasterKeyWrap wrap = sample_chip_wrap();
  const SealedFile chip = sealed_file({password_slot(1)}, wrap, "acct-0011aabbccddeeff");
  // The key name has 21 characters, so everything else in the associated data takes 56 bytes.
  EXPECT_EQ(unlock_seal_aad(chip.file).size(), 56u + 21u);
  EXPECT_FALSE(unlock_inner_is_wrapped(plain.file));
  EXPECT_TRUE(unlock_inner_is_wrapped(chip.file));

  auto key = open_unlock_seal(plain.file, plain.seal_key);
  ASSERT_TRUE(key.has_value());
  // std::get throws on the other alternative, so this also proves that the inner kind decides
  // which type comes back.
  EXPECT_EQ(std::get<crypto::Key32>(*key), plain.master_key);
  auto inner = open_unlock_seal(chip.file, chip.seal_key);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(std::get<MasterKeyWrap>(*inner), wrap);

  struct Case {
    const char* what;
    std::function<void(UnlockFile&)> change;
  };
  // The prf seed and key name are stored in the clear, so only their place in the associated data
  // can make a change to them show. All five changes must give the same error as a wrong key.
  const Case altered[] = {
      {"prf seed", [](UnlockFile& f) { f.prf_seed[31] ^= 1; }},
      {"key name", [](UnlockFile& f) { f.key_name = "acct-0011aabbccddeefe"; }},
      {"nonce", [](UnlockFile& f) { f.nonce[0] ^= 1; }},
      {"sealed inner", [](UnlockFile& f) { f.sealed_inner[0] ^= 1; }},
      {"inner kind", [](UnlockFile& f) { f.inner_kind = kInnerMasterKey; }},
  };
  for (const Case& c : altered) {
    SCOPED_TRACE(c.what);
    UnlockFile f = chip.file;
    c.change(f);
    EXPECT_EQ(open_unlock_seal(f, chip.seal_key).error().kind, Kind::WrongSecret);
  }
  EXPECT_EQ(open_unlock_seal(chip.file, plain.seal_key).error().kind, Kind::WrongSecret);

  // A sealed inner value that is not a wrap gives the wrap's own error.
  SealedFile odd = sealed_file({password_slot(1)});
  odd.file.inner_kind = kInnerChipWrap;
  odd.file.key_name = "acct-1";
  // A chip wrap is 138 bytes, 154 once the 16-byte tag is added, so the length is right and only
  // the content is wrong. The kind and name are set before sealing because the associated data
  // covers them; set later, the open would stop at WrongSecret and never reach the wrap's decoder.
  std::vector<std::uint8_t> not_a_wrap(138, 0x07);
  odd.file.sealed_inner = *crypto::aead_seal(odd.seal_key.view(), odd.file.nonce,
                                             unlock_seal_aad(odd.file), not_a_wrap);
  EXPECT_EQ(open_unlock_seal(odd.file, odd.seal_key).error(),
            PlatformKeyError::malformed("wrapped master key"));
}

TEST(UnlockFile, Finders) {
  const SealedFile s = sealed_file(
      {security_key_slot(5, 1), platform_slot(6), password_slot(7), security_key_slot(8, 2)});
  // The fixture fills all bytes of an id with one number, so filling with 8 names the last slot
  // and 9 names none.
  SlotId id{};
  id.fill(8);
  ASSERT_NE(find_slot_by_id(s.file, id), nullptr);
  // Comparing addresses shows that the finder returns a pointer into the file's own slots, so the
  // result is valid only as long as that vector is neither changed nor destroyed.
  EXPECT_EQ(find_slot_by_id(s.file, id), &s.file.slots[3]);
  id.fill(9);
  EXPECT_EQ(find_slot_by_id(s.file, id), nullptr);
  EXPECT_EQ(first_password_slot(s.file), &s.file.slots[2]);
  EXPECT_EQ(first_platform_slot(s.file), &s.file.slots[1]);
  const SealedFile only_keys = sealed_file({security_key_slot(1, 1)});
  EXPECT_EQ(first_password_slot(only_keys.file), nullptr);
  EXPECT_EQ(first_platform_slot(only_keys.file), nullptr);
  // The four magic bytes are enough without a version, so a file of another version is still
  // recognised as an unlock file and left to the decoder to refuse. Shorter input is simply not a
  // match.
  EXPECT_TRUE(is_unlock_file(std::vector<std::uint8_t>{0xFF, 'V', 'U', 'K'}));
  EXPECT_FALSE(is_unlock_file(std::vector<std::uint8_t>{0xFF, 'V', 'U'}));
  EXPECT_FALSE(is_unlock_file(std::vector<std::uint8_t>{0xFF, 'V', 'U', 'X', 1}));
}

}  // namespace
}  // namespace vantrel::platform
