// The account identity row: its layout behind the format byte, the kinds of its refusals, and
// the device secrets it carries in their stored form.
#include <gtest/gtest.h>

#include "vantrel/crypto/account/account_identity.hpp"
#include "vantrel/crypto/device/device_keys.hpp"

namespace vantrel::crypto {
namespace {

using proto::ErrorKind;

// The bounded strings are dereferenced without a check, so each literal must fit its limit, such
// as 47 for the handle.
AccountIdentityRow sample_row() {
  AccountIdentityRow row;
  row.handle = *proto::BoundedString<47>::copy("alice");
  row.user_id = *proto::BoundedString<47>::copy("alice.0123-4567-89ab");
  row.directory_url = proto::BoundedString<512>::from("https://directory.example.test").value();
  // Seeds run from 1 to 64, so a shifted or swapped byte breaks the round-trip comparison, which a
  // constant fill would hide.
  for (std::size_t i = 0; i < 64; ++i) row.identity_seeds[i] = static_cast<std::uint8_t>(i + 1);
  row.device_secrets = SecretBytes(300, 0x5D);
  row.own_device = proto::Bytes{0x00, 0x01, 0x02};
  row.device_id.fill(0x0D);
  row.created_at = 1'700'000'000;
  row.registered = true;
  return row;
}

TEST(AccountIdentity, RoundTripBehindFormatByte) {
  const AccountIdentityRow row = sample_row();
  auto bytes = encode_account_identity(row);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], kAccountIdentityFormat);
  EXPECT_EQ(bytes->back(), 0x01);  // registered
  EXPECT_EQ(*decode_account_identity(*bytes), row);
  EXPECT_EQ(*read_account_identity(proto::ByteView(*bytes)), row);

  // The stored device secrets of a real key set come back as written.
  auto set = generate_device_key_set(1'700'000'000);
  ASSERT_TRUE(set);
  AccountIdentityRow with_keys = row;
  // The row carries the key set as already encoded bytes, so reading it back takes two decodes:
  // the row first, then the secrets inside it.
  with_keys.device_secrets = *encode_device_secrets(*set);
  auto back = decode_account_identity(*encode_account_identity(with_keys));
  ASSERT_TRUE(back);
  auto keys = decode_device_secrets(back->device_secrets);
  ASSERT_TRUE(keys);
  EXPECT_EQ(device_id(*keys), device_id(*set));
}

TEST(AccountIdentity, Refusals) {
  const SecretBytes good = *encode_account_identity(sample_row());
  // Works on a copy of the good row, so each case differs from valid bytes by a single change.
  auto with = [&good](auto change) {
    SecretBytes b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* what;
    SecretBytes bytes;
  };
  const Case cases[] = {
      {"first byte 0", with([](SecretBytes& b) { b[0] = 0; })},
      {"first byte 2", with([](SecretBytes& b) { b[0] = 2; })},
      {"empty", {}},
      {"format byte only", SecretBytes{1}},
      {"trailing byte", with([](SecretBytes& b) { b.push_back(0); })},
      {"one byte short", with([](SecretBytes& b) { b.pop_back(); })},
      {"registered byte 2", with([](SecretBytes& b) { b.back() = 2; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_account_identity(c.bytes).error(), ErrorKind::StorageFailed);
  }
  // An absent row is reported as NotInitialized, which keeps a fresh store distinct from the
  // damaged rows above, all StorageFailed.
  EXPECT_EQ(read_account_identity(std::nullopt).error(), ErrorKind::NotInitialized);

  AccountIdentityRow unwritable = sample_row();
  // 0xC3 starts a two-byte UTF-8 sequence that never ends here. The bounded string accepts it, so
  // the refusal comes from the encoder, and as Internal because the bad value is in memory and not
  // in storage.
  unwritable.handle = *proto::BoundedString<47>::copy("\xC3");
  EXPECT_EQ(encode_account_identity(unwritable).error(), ErrorKind::Internal);
}

}  // namespace
}  // namespace vantrel::crypto
