/*
 * Pins the byte layout and limits of the chip envelope and of the offsite section, whose enforced
 * policy is optional and is followed by one flag. Valid values go through encode, read and the
 * expect check, while refusals are written as raw bytes and sorted by error kind. Most byte
 * strings share a fixed head and append the fields that follow in order, so a change to that order
 * affects nearly every case.
 */
#include <gtest/gtest.h>

#include "org/org_test_support.hpp"
#include "vantrel/proto/org/chip_envelope.hpp"
#include "vantrel/proto/org/offsite_policy.hpp"

namespace vantrel::proto {
namespace {

using orgtest::canonical_kind;
using orgtest::cat;
using orgtest::hex;
using orgtest::text_field;

TEST(ChipEnvelope, FieldsAndCiphertextBound) {
  const Bytes head = cat(orgtest::filled(138, 0x11), orgtest::filled(24, 0x22));
  // No value from canonical_kind means the bytes were accepted. The ciphertext may fill 1024
  // bytes, and one more is refused.
  EXPECT_EQ(canonical_kind<ChipEnvelope>(cat(head, text_field(1024))), std::nullopt);
  EXPECT_EQ(canonical_kind<ChipEnvelope>(cat(head, text_field(1025))), WireErrorKind::Custom);
  EXPECT_EQ(canonical_kind<ChipEnvelope>(Bytes(head.begin(), head.end() - 1)),
            WireErrorKind::UnexpectedEnd);

  const Bytes in = cat(head, hex("02 ab cd"));
  Reader r(in);
  auto env = decode_chip_envelope(r);
  ASSERT_TRUE(env);
  EXPECT_TRUE(r.at_end());
  // Index 137 is the last byte of the wrapped key and the nonce begins right after it, so these
  // two checks fix the boundary between the fields.
  EXPECT_EQ(env->wrapped_key[137], 0x11);
  EXPECT_EQ(env->nonce[0], 0x22);
  EXPECT_EQ(env->ciphertext.bytes(), hex("ab cd"));
  ExpectReader check(in);
  EXPECT_TRUE(expect_chip_envelope(check, *env));
  EXPECT_TRUE(check.at_end());
}

TEST(OffsiteSection, DefaultAndEnforcedFolderBytes) {
  // The default has no enforced policy but its flag set, hence 00 01; it is not the all-zero
  // encoding.
  EXPECT_EQ(encode(OffsiteSection{}).value(), hex("00 01"));
  EXPECT_EQ(encode(OffsiteSection{std::nullopt, false}).value(), hex("00 00"));
  EXPECT_NE((OffsiteSection{std::nullopt, false}), OffsiteSection{});

  OffsitePolicy p;
  p.destination = FolderDestination{BoundedString<1024>::copy("x").value()};
  ASSERT_TRUE(p.settings.rules.push(OffsiteRule{AllItems{}, true, true, true}));
  p.settings.path_template = BoundedString<256>::copy("{year}").value();
  const OffsiteSection s{p, true};
  // In order: enforced policy present, all members, folder with the one-byte path 78, no entra
  // app, one rule selecting all items with its three flags, the template length 06 and its text,
  // sidecar off, encrypt off, no delete days, and the section flag.
  const Bytes want = hex("01 00 00 01 78 00 01 00 01 01 01 06 7b 79 65 61 72 7d 00 00 00 01");
  EXPECT_EQ(encode(s).value(), want);

  Reader r(want);
  auto back = read_offsite_policy_section(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(offsite_destination_kind(back->enforced->destination), "folder");
  // The expect check walks the same bytes against the value just read and must use them up
  // completely.
  ExpectReader check(want);
  EXPECT_TRUE(check_offsite_policy_section(check, *back));
  EXPECT_TRUE(check.at_end());
}

TEST(OffsiteSection, EveryDestinationAndRuleKindRoundTrips) {
  OffsitePolicy p;
  ListedAccounts listed;
  ASSERT_TRUE(listed.users.push(AddressText::copy("ann.0123-4567-89ab").value()));
  p.members = listed;
  p.settings.entra = EntraApp{BoundedString<256>::copy("tenant").value(),
                              BoundedString<256>::copy("client").value()};
  FolderSelection folders;
  ASSERT_TRUE(folders.names.push(BoundedString<256>::copy("Inbox").value()));
  SenderSelection senders;
  ASSERT_TRUE(senders.user_ids.push(AddressText::copy("bob.0123-4567-89ab").value()));
  ASSERT_TRUE(p.settings.rules.push(OffsiteRule{folders, true, false, true}));
  ASSERT_TRUE(p.settings.rules.push(OffsiteRule{LabelSelection{}, false, true, false}));
  ASSERT_TRUE(p.settings.rules.push(OffsiteRule{senders, true, true, false}));
  p.settings.metadata_sidecar = true;
  p.settings.encrypt = true;
  p.settings.delete_local_after_days = 30;

  // The order matches the kind names below, index by index. Everything else in the policy stays
  // the same, so only the destination varies between passes.
  const OffsiteDestination destinations[] = {
      FolderDestination{},
      SharePointDestination{BoundedString<1024>::copy("https://s").value(),
                            BoundedString<256>::copy("L").value(),
                            BoundedString<1024>::copy("p").value()},
      OneDriveDestination{BoundedString<1024>::copy("d").value()},
      S3Destination{BoundedString<1024>::copy("e").value(), BoundedString<256>::copy("r").value(),
                    BoundedString<256>::copy("b").value(), BoundedString<1024>::copy("x/").value(),
                    true},
      AzureBlobDestination{BoundedString<1024>::copy("https://c").value(), {}, AzureAuth::Entra},
      WebDavDestination{BoundedString<1024>::copy("https://w").value(),
                        BoundedString<256>::copy("u").value()},
  };
  const char* kinds[] = {"folder", "sharepoint", "onedrive", "s3", "azure_blob", "webdav"};
  for (std::size_t i = 0; i < std::size(destinations); ++i) {
    p.destination = destinations[i];
    // The flag is false here, the opposite of its default, so a reader that ignored it would fail
    // the round trip.
    const OffsiteSection s{p, false};
    EXPECT_EQ(orgtest::round_trip(s), s) << kinds[i];
    EXPECT_EQ(offsite_destination_kind(p.destination), kinds[i]);
  }
}

// The section after its option tag 1: members (all), a folder "x", then what each case appends.
TEST(OffsiteSection, RefusalsByKind) {
  const Bytes head = hex("01 00 00 01 78");
  // One rule: select byte 0 for all items, then its three flags.
  const Bytes rule_all = hex("00 01 01 01");
  auto with_rules = [&](std::size_t n) {
    Bytes out = head;
    out.push_back(0x00);  // no entra
    encode_varint_u64(out, n);
    for (std::size_t i = 0; i < n; ++i) out = cat(out, rule_all);
    // Closes the policy after the rules: empty path template, sidecar off, encrypt off, no delete
    // days, then the section flag.
    return cat(out, hex("00 00 00 00 01"));
  };
  // Each row appends the remaining fields up to the byte that should decide the result. An index
  // or choice past the last known one gives Custom, while a flag or option tag of 2 gives BadBool
  // or BadOption. The destination index is a 32-bit varint: four bytes carry 28 bits, so the fifth
  // may use only its low four, and 0x10 overflows.
  struct Case {
    const char* what;
    Bytes in;
    std::optional<WireErrorKind> kind;
  } cases[] = {
      {"16 rules", with_rules(16), std::nullopt},
      {"17 rules", with_rules(17), WireErrorKind::Custom},
      {"delete days absent is one byte", cat(head, hex("00 00 00 00 00 00 01")), std::nullopt},
      {"delete days 30", cat(head, hex("00 00 00 00 00 01 1e 01")), std::nullopt},
      {"entra tag 2", cat(head, hex("02")), WireErrorKind::BadOption},
      {"sidecar flag 2", cat(head, hex("00 00 00 02 00 00 01")), WireErrorKind::BadBool},
      {"encrypt flag 2", cat(head, hex("00 00 00 00 02 00 01")), WireErrorKind::BadBool},
      {"section flag 2", cat(head, hex("00 00 00 00 00 00 02")), WireErrorKind::BadBool},
      {"ends before delete days", cat(head, hex("00 00 00 00 00")), WireErrorKind::UnexpectedEnd},
      {"members variant 2", hex("01 02"), WireErrorKind::Custom},
      {"destination index 6", hex("01 00 06"), WireErrorKind::Custom},
      {"destination index fifth byte 16", hex("01 00 ff ff ff ff 10"), WireErrorKind::BadVarint},
      {"azure auth 2", hex("01 00 04 00 00 02"), WireErrorKind::Custom},
      {"rule select 4", cat(head, hex("00 01 04 00 00 00")), WireErrorKind::Custom},
      {"rule sent flag 2", cat(head, hex("00 01 00 02 00 00")), WireErrorKind::BadBool},
      {"path template 257 bytes", cat(cat(head, hex("00 00")), orgtest::text_field(257)),
       WireErrorKind::Custom},
      {"enforced tag 2", hex("02"), WireErrorKind::BadOption},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(canonical_kind<OffsiteSection>(c.in), c.kind);
  }
}

TEST(OffsiteSection, ListAndTextBoundsAtTheirEdges) {
  auto members = [](std::size_t n, std::size_t len) {
    // Option tag 1, then variant 1, which lists its members instead of taking all.
    Bytes out = hex("01 01");
    encode_varint_u64(out, n);
    for (std::size_t i = 0; i < n; ++i) out = cat(out, text_field(len));
    // Eight zero bytes finish the policy: folder index, empty path, no entra app, no rules, empty
    // template, sidecar, encrypt and delete days. The last byte is the section flag.
    return cat(out, hex("00 00 00 00 00 00 00 00 01"));
  };
  EXPECT_EQ(canonical_kind<OffsiteSection>(members(1024, 47)), std::nullopt);
  EXPECT_EQ(canonical_kind<OffsiteSection>(members(1025, 47)), WireErrorKind::Custom);
  EXPECT_EQ(canonical_kind<OffsiteSection>(members(1, 48)), WireErrorKind::Custom);

  // Builds a single rule, with no section around it, from a select byte of 1, a counted list of
  // names and three cleared flags.
  auto rule_names = [](std::size_t n, std::size_t len) {
    Bytes out = hex("01");
    encode_varint_u64(out, n);
    for (std::size_t i = 0; i < n; ++i) out = cat(out, text_field(len));
    return canonical_kind<OffsiteRule>(cat(out, hex("00 00 00")));
  };
  EXPECT_EQ(rule_names(64, 256), std::nullopt);
  EXPECT_EQ(rule_names(65, 1), WireErrorKind::Custom);
  EXPECT_EQ(rule_names(1, 257), WireErrorKind::Custom);

  // Decodes a destination alone: index 0 for a folder and then its path.
  auto folder = [](std::size_t len) {
    return canonical_kind<OffsiteDestination>(cat(hex("00"), text_field(len)));
  };
  EXPECT_EQ(folder(1024), std::nullopt);
  EXPECT_EQ(folder(1025), WireErrorKind::Custom);
}

}  // namespace
}  // namespace vantrel::proto
