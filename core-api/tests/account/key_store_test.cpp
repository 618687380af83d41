// The account key store over a real store: organisation keys created, replaced and opened in
// row 0xC4, the row's reader and writer, and the chooser between the chip and this store.

#include "vantrel/api/account/key_store.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/platform/software/software_key.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using KsPK = platform::PlatformKeyError::Kind;

// The record's layout with unchecked names, to store lists the real encoder refuses.
struct RawOrgKeyEntry {
  // A plain string accepts the names under test, such as an empty or a 65-character one. The
  // fields must keep the real record's order and types, or the rows would fail for their layout
  // and not for their names.
  std::string name;
  std::array<std::uint8_t, 32> key{};
  VANTREL_FIELDS(name, key)
};
// Mirrors the outer record, a single list of keys, so that it can be encoded in place of the real
// one.
struct RawOrgKeyStore {
  std::vector<RawOrgKeyEntry> keys;
  VANTREL_FIELDS(keys)
};

// A chip that holds nothing; only its name is looked at.
class NamedChip final : public platform::SecureChip {
 public:
  std::string_view name() const noexcept override { return "named-chip"; }
  bool available() override { return true; }
  platform::PlatformResult<std::unique_ptr<platform::ChipKey>> create_key(
      std::string_view) override {
    // Creating and opening answer with errors, so a test that went on to use this chip for keys
    // would fail visibly.
    return platform::platform_fail(platform::PlatformKeyError::of(KsPK::Unsupported));
  }
  platform::PlatformResult<std::unique_ptr<platform::ChipKey>> open_key(std::string_view) override {
    return platform::platform_fail(platform::PlatformKeyError::of(KsPK::NotFound));
  }
};

// Gives each test a real store in its own temporary directory. The store sits behind a shared
// StoreLock, which the key store under test and the helpers below both use, so the helpers see
// what the key store has written.
class AccountKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir();
    auto opened = store::open_store(dir_, store::testing::key_of(7).view());
    ASSERT_TRUE(opened);
    store_ = std::make_shared<mail::StoreLock>(std::move(*opened));
  }
  void TearDown() override {
    // The chooser test installs its own key platform, which is global; clearing it here keeps it
    // from reaching the next test.
    set_key_platform({});
    // The fixture gives up its store before the directory is deleted. The error code keeps a
    // failed removal from throwing out of the teardown.
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::string> stored_names() {
    // Takes the store lock itself, so the tests call it only while they hold no guard of their
    // own.
    auto guard = store_->lock_blocking();
    OrgKeyStoreSlot slot;
    EXPECT_EQ(read_org_key_store_row(slot, *guard), kOrgKeyRowOk);
    std::vector<std::string> out;
    if (slot.keys) {
      for (const auto& e : slot.keys->keys) out.emplace_back(e.name.view());
    }
    return out;
  }
  // Writes bytes straight into the row that the reader uses, past the checks of the real encoder,
  // so that damaged lists can be stored. It locks the store for the length of the call.
  void put_row(const proto::Bytes& bytes) {
    auto guard = store_->lock_blocking();
    ASSERT_TRUE(
        mail::put_app_state(*guard, mail::app_state_row(proto::kOrgKeyStoreRowByte), bytes));
  }

  std::filesystem::path dir_;
  std::shared_ptr<mail::StoreLock> store_;
};

// The row operations on the same store.
class OrgKeyStoreRowTest : public AccountKeyStoreTest {};

TEST_F(AccountKeyStoreTest, CreatingUnderAnExistingNameReplacesTheKey) {
  AccountKeyStore keys(store_);
  EXPECT_EQ(keys.name(), "account-store");
  EXPECT_TRUE(keys.available());
  auto first = keys.create_key("org-signing");
  auto second = keys.create_key("org-signing");
  ASSERT_TRUE(first && second);
  // A second create under the same name makes a new key pair; it does not hand back the first one.
  EXPECT_NE((*first)->public_key(), (*second)->public_key());
  EXPECT_FALSE((*second)->is_hardware_backed());
  auto opened = keys.open_key("org-signing");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->public_key(), (*second)->public_key());
  // One entry, not two: the new key took the place of the old in the list.
  EXPECT_EQ(stored_names(), std::vector<std::string>{"org-signing"});
  // The opened key agrees like the created one.
  auto peer = platform::generate_software_key().value();
  const auto& pp = peer->public_key();
  // Equal public keys alone would not show that the private half was stored properly. Agreeing
  // with the same peer and getting the same result does.
  auto a = (*opened)->agree(platform::ByteView(pp.data(), pp.size()));
  auto b = (*second)->agree(platform::ByteView(pp.data(), pp.size()));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST_F(AccountKeyStoreTest, LimitNamesAndMissingKeys) {
  AccountKeyStore keys(store_);
  auto missing = keys.open_key("nothing-yet");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, KsPK::NotFound);
  // Fills the list to its limit of 32 keys, key_0 to key_31, so the next new name is the 33rd.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(keys.create_key("key_" + std::to_string(i)));
  auto full = keys.create_key("key_32");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, KsPK::Malformed);
  EXPECT_EQ(full.error().text, "organization key store");
  // The limit counts names, not calls: replacing key_7 in a full list leaves 32 entries and is
  // allowed.
  EXPECT_TRUE(keys.create_key("key_7"));
  const auto names = stored_names();
  EXPECT_EQ(names.size(), 32u);
  // The replaced entry moves to the end of the list and does not keep its old place.
  EXPECT_EQ(names.back(), "key_7");
  auto other = keys.open_key("key_99");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, KsPK::NotFound);
}

TEST_F(AccountKeyStoreTest, BadNamesAreRefusedBeforeAnyStoreJob) {
  AccountKeyStore keys(store_);
  // The store is held: a call that ran a store job would wait for it.
  auto guard = store_->lock_blocking();
  // One name over the length limit, one empty, and one with a dot, a character that names may not
  // contain.
  for (const std::string& name : {std::string(65, 'a'), std::string(), std::string("org.key")}) {
    SCOPED_TRACE(name);
    // The calls run on other threads because this one holds the store. If the name is checked
    // first they finish at once; if they went to the store they would still be waiting when the
    // ten seconds are over.
    auto created = std::async(std::launch::async, [&] { return keys.create_key(name); });
    auto opened = std::async(std::launch::async, [&] { return keys.open_key(name); });
    ASSERT_EQ(created.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto c = created.get();
    auto o = opened.get();
    ASSERT_FALSE(c);
    ASSERT_FALSE(o);
    EXPECT_EQ(c.error().kind, KsPK::InvalidName);
    EXPECT_EQ(o.error().kind, KsPK::InvalidName);
  }
}

TEST_F(AccountKeyStoreTest, ConcurrentCreatesOfDifferentNamesAllLand) {
  AccountKeyStore keys(store_);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 6;
  // Releases the four threads together, so that their creates overlap. Each create reads the list,
  // changes it and writes it back; two that interleaved would lose a key.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  // Counted atomically because several threads may add to it; it is read after all of them are
  // joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        if (!keys.create_key("t" + std::to_string(t) + "_" + std::to_string(i))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto names = stored_names();
  // The order in which the keys land depends on scheduling, so only the set of names is compared.
  // The 4 * 6 = 24 names stay below the limit of 32.
  std::sort(names.begin(), names.end());
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i)
      want.push_back("t" + std::to_string(t) + "_" + std::to_string(i));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

// Covers the reader's status codes, what it does to the caller's slot on failure, and the writer.
// The numbers are pinned because the row functions return an error kind cast to a single byte.
TEST_F(OrgKeyStoreRowTest, ReadWriteTable) {
  // The status numbers are the error kinds'.
  EXPECT_EQ(static_cast<int>(ErrorKind::UnlockFailed), 7);
  EXPECT_EQ(static_cast<int>(ErrorKind::StorageFailed), 9);
  EXPECT_EQ(static_cast<int>(ErrorKind::Internal), 17);
  EXPECT_EQ(static_cast<int>(ErrorKind::AccountInUse), 76);
  EXPECT_EQ(static_cast<int>(ErrorKind::StoreTooNew), 77);

  // The raw layout is the record's: a valid raw list reads back.
  RawOrgKeyStore good;
  good.keys.push_back({"good-key", {}});
  good.keys[0].key.fill(3);
  // Shows first that the raw structs encode to something the real reader accepts; otherwise the
  // refusals below could come from a wrong layout.
  put_row(proto::encode_versioned(good).value());
  // Filled once with the good list and then reused for each bad row, to show that a failed read
  // leaves it untouched.
  OrgKeyStoreSlot slot;
  {
    auto guard = store_->lock_blocking();
    ASSERT_EQ(read_org_key_store_row(slot, *guard), kOrgKeyRowOk);
  }
  ASSERT_TRUE(slot.keys);
  ASSERT_EQ(slot.keys->keys.size(), 1u);
  EXPECT_EQ(slot.keys->keys[0].name.view(), "good-key");

  struct Case {
    const char* name;
    proto::Bytes row;
  };
  // The first entry is valid, so the second name alone decides the result. Passing "fine" makes
  // the two names equal.
  const auto with_name = [](std::string n) {
    RawOrgKeyStore s;
    s.keys.push_back({"fine", {}});
    s.keys.push_back({std::move(n), {}});
    return proto::encode_versioned(s).value();
  };
  const std::vector<Case> cases = {
      {"a 65-character name", with_name(std::string(65, 'n'))},
      {"an empty name", with_name("")},
      {"a dot", with_name("org.key")},
      {"a repeated name", with_name("fine")},
      {"not a record", proto::Bytes{0x00, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_row(c.row);
    // Taken after put_row, which locks the store itself, and released at the end of each round so
    // that the next put_row can lock it.
    auto guard = store_->lock_blocking();
    EXPECT_EQ(read_org_key_store_row(slot, *guard), static_cast<std::uint8_t>(ErrorKind::Internal));
    ASSERT_TRUE(slot.keys);
    ASSERT_EQ(slot.keys->keys.size(), 1u);  // the slot keeps its list
    EXPECT_EQ(slot.keys->keys[0].name.view(), "good-key");
  }
  // Keys stored under a bad list are unreachable, and so is creating over it.
  AccountKeyStore keys(store_);
  // The row still holds the last case, three bytes that are no record. Creating fails as well, so
  // an unreadable list is not silently replaced by a new one.
  auto open = keys.open_key("fine");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text, "organization key store");
  auto create = keys.create_key("fresh");
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().text, "organization key store");

  // The writer stores what it is given.
  {
    auto guard = store_->lock_blocking();
    // Unlike create_key, the writer does not read the old row first, so it replaces the unreadable
    // bytes. The read back uses a new slot, since the old one already held this list.
    EXPECT_EQ(write_org_key_store_row(proto::encode_versioned(good).value(), *guard), kOrgKeyRowOk);
    OrgKeyStoreSlot fresh;
    EXPECT_EQ(read_org_key_store_row(fresh, *guard), kOrgKeyRowOk);
    EXPECT_EQ(fresh.keys->keys.size(), 1u);
  }
}

TEST_F(OrgKeyStoreRowTest, AbsentIsAnEmptyList) {
  auto guard = store_->lock_blocking();
  OrgKeyStoreSlot slot;
  // An empty slot means nothing has been read yet; after a successful read it holds a list, even
  // if that list has no keys.
  EXPECT_FALSE(slot.keys);
  EXPECT_EQ(read_org_key_store_row(slot, *guard), kOrgKeyRowOk);
  ASSERT_TRUE(slot.keys);
  EXPECT_TRUE(slot.keys->keys.empty());
}

TEST_F(AccountKeyStoreTest, ChooserTable) {
  config::Deployment allowing;
  allowing.allow_software_org_keys = true;
  EXPECT_FALSE(software_org_keys_allowed(nullptr));
  const config::Deployment plain;
  EXPECT_FALSE(software_org_keys_allowed(&plain));
  EXPECT_TRUE(software_org_keys_allowed(&allowing));
  // The call without arguments must follow the installed deployment, whatever this machine has, so
  // it is compared with the explicit call. With no deployment it has to answer no.
  EXPECT_EQ(software_org_keys_allowed(), software_org_keys_allowed(config::installed_deployment()));
  if (config::installed_deployment() == nullptr) {
    EXPECT_FALSE(software_org_keys_allowed());
  }

  struct Case {
    const char* name;
    bool chip;
    bool allowed;
    bool session;
    std::optional<std::string_view> want;  // none: hardware_unavailable
  };
  const Case cases[] = {
      {"the chip first", true, true, true, "named-chip"},
      {"the chip without a session", true, false, false, "named-chip"},
      {"software keys allowed, a session", false, true, true, "account-store"},
      {"software keys allowed, no session", false, true, false, std::nullopt},
      {"software keys not allowed", false, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied into a local so that the factory keeps its own value and does not refer to the table
    // row.
    const bool chip = c.chip;
    set_key_platform({[chip]() -> std::unique_ptr<platform::SecureChip> {
                        if (!chip) return nullptr;
                        return std::make_unique<NamedChip>();
                      },
                      nullptr});
    // A null store stands for having no session. The chip is chosen without looking at the store
    // or the permission; the fallback needs both.
    auto chosen = account_key_store(c.session ? store_ : nullptr, c.allowed);
    if (c.want) {
      ASSERT_TRUE(chosen);
      EXPECT_EQ((*chosen)->name(), *c.want);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error(), ErrorKind::HardwareUnavailable);
    }
  }
}

}  // namespace
}  // namespace vantrel::api
