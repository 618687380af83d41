/*
 * Checks how sync keys and their record values are read and how a new value is staged. The first
 * two tests call free functions on literal input. The third uses the fixture's log: staging
 * compares a value with what the log holds, or with a given default, and appends to a change list
 * without touching the log. Its steps build on one another, since the reads of mail/y depend on
 * the sync_set_named calls before them.
 */
#include "vantrel/mail/sync/key_space.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/sync_fixture.hpp"

namespace vantrel::mail {
namespace {

using testing::kSyncNow;

TEST(SyncKeySpace, ParsesNumberedKeys) {
  struct Case {
    std::string_view key;
    std::optional<NumberedKey> want;
  };
  // The number must fit 32 bits: 4294967295 parses, while 4294967296 gives no key instead of
  // wrapping to 0. A leading plus is accepted only with a digit after it, and an unknown suffix or
  // an empty segment rejects the whole key.
  const Case cases[] = {
      {"mail/folder/5", NumberedKey{5, NodeKeySuffix::None}},
      {"mail/folder/+5", NumberedKey{5, NodeKeySuffix::None}},
      {"mail/folder/7/deleted", NumberedKey{7, NodeKeySuffix::Deleted}},
      {"mail/folder/4294967295/parent", NumberedKey{4'294'967'295u, NodeKeySuffix::Parent}},
      {"mail/folder/4294967296", std::nullopt},
      {"mail/folder/5/", std::nullopt},
      {"mail/folder/", std::nullopt},
      {"mail/folder/+", std::nullopt},
      {"mail/folder//5", std::nullopt},
      {"mail/folder/5/other", std::nullopt},
      {"mail/label/5", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_numbered_key(c.key, kFolderKeyPrefix), c.want) << c.key;
  }
  EXPECT_TRUE(is_app_namespace("app/x") && is_app_namespace("theme/") &&
              is_app_namespace("account/identity"));
  EXPECT_FALSE(is_app_namespace("app") || is_app_namespace("mail/meta"));
}

TEST(SyncKeySpace, NodeRecordsReadBadNamesAndColoursAsAbsent) {
  const auto label = [](std::string name, std::optional<std::string> colour) {
    // The encoder result is dereferenced unchecked because encoding accepts bad names and colours;
    // it is the decoder that turns them into an absent record.
    return decode_synced_label(*encode_synced_label(SyncedLabel{std::move(name), colour}));
  };
  EXPECT_TRUE(label("Work", "#a0B1c2").has_value());
  EXPECT_FALSE(label(" \t ", std::nullopt).has_value());
  EXPECT_FALSE(label("Work", "#a0b1c").has_value());
  EXPECT_FALSE(label("Work", "#a0b1c2ff").has_value());
  EXPECT_FALSE(label("Wo\x01rk", std::nullopt).has_value());
  // C2 85 is the UTF-8 form of U+0085, a control character outside ASCII, so a check for bytes
  // below 0x20 alone would let this name through.
  EXPECT_FALSE(label("Wo\xC2\x85rk", std::nullopt).has_value());
  EXPECT_FALSE(label(std::string(129, 'a'), std::nullopt).has_value());
  const auto folder = *encode_synced_folder(SyncedFolder{"Projects", 3});
  EXPECT_EQ(decode_synced_folder(folder), (SyncedFolder{"Projects", 3}));
  EXPECT_FALSE(decode_synced_folder(*encode_synced_folder(SyncedFolder{"   ", {}})).has_value());
  // One spare byte after a valid record makes it unreadable, so the decoder has to account for the
  // whole input.
  proto::Bytes trailing = folder;
  trailing.push_back(0);
  EXPECT_FALSE(decode_synced_folder(trailing).has_value());
  EXPECT_EQ(decode_synced_parent(*encode_synced_parent(SyncedParent{9})), SyncedParent{9});
}

class SyncKeySpaceState : public testing::SyncedMailTest {};

TEST_F(SyncKeySpaceState, StagesAgainstTheCurrentValueAndTheDefault) {
  const proto::Bytes zero{0x00}, one{0x01};
  SyncChangeList changes;
  // An unknown key holding its default stages nothing; another value is staged.
  ASSERT_TRUE(stage_path_value(changes, log(), "mail/x", zero, proto::ByteView(zero)));
  EXPECT_TRUE(changes.empty());
  ASSERT_TRUE(stage_path_value(changes, log(), "mail/x", one, proto::ByteView(zero)));
  ASSERT_EQ(changes.size(), 1u);

  // 128 bytes is a key; 129 is Oversize and nothing is appended.
  changes.clear();
  // No default is passed here, so the unknown key is staged whatever its value.
  EXPECT_TRUE(stage_path_value(changes, log(), std::string(128, 'k'), one));
  auto over = stage_path_value(changes, log(), std::string(129, 'k'), one);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, sync::SyncError::Kind::Oversize);
  EXPECT_EQ(changes.size(), 1u);

  // A value read back; after a deletion the key reads as unknown.
  auto set =
      sync::sync_set_named(log(), "mail/", "y", proto::ByteView(one), kSyncNow, ctx().signer);
  ASSERT_TRUE(set.has_value());
  ASSERT_TRUE(path_value(log(), "mail/y").has_value());
  EXPECT_EQ(proto::Bytes(path_value(log(), "mail/y")->begin(), path_value(log(), "mail/y")->end()),
            one);
  changes.clear();
  // The log already holds this exact value for mail/y, so there is nothing to stage.
  ASSERT_TRUE(stage_path_value(changes, log(), "mail/y", one));
  EXPECT_TRUE(changes.empty());
  // Writing no value is how a key is deleted. The change list is still empty at this point, so the
  // size of 1 checked below counts the numbered key alone.
  ASSERT_TRUE(sync::sync_set_named(log(), "mail/", "y", std::nullopt, kSyncNow, ctx().signer));
  EXPECT_FALSE(path_value(log(), "mail/y").has_value());
  // A numbered key has no default: unknown is always staged.
  ASSERT_TRUE(
      stage_numbered_path_value(changes, log(), kFolderKeyPrefix, 3, kNodeParentSuffix, zero));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(testing::path_key_of(changes[0]), "mail/folder/3/parent");
}

}  // namespace
}  // namespace vantrel::mail
