/*
 * Checks the settings rules of offsite copying and what it keeps in a store. Path templates are
 * parsed and then rendered for a message, and a configuration has to pass one check both when
 * saved and when loaded. Configuration and status take one row each, while each copied message has
 * a row under its own id. Bad data is handled by kind: a missing configuration or status reads as
 * the default and an unreadable one is an error, but an unreadable copy record is just left out of
 * the list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/offsite/offsite_records.hpp"
#include "vantrel/api/offsite/path_template.hpp"
#include "vantrel/store/transaction.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api::offsite {
namespace records_tests {
namespace {

using proto::ErrorKind;
using proto::OffsiteConfig;

// --- the path template ------------------------------------------------------------------------

constexpr std::uint64_t k2024_03_02 = 1'709'363'109;  // 2024-03-02T07:05:09Z

// An empty template is accepted and renders to an empty path, so the optional is needed to tell
// that result from a refusal.
struct TemplateCase {
  const char* text;
  std::optional<const char*> rendered;  // none: refused
};

TEST(OffsiteTemplate, ParsesAndRendersOrRefuses) {
  // The colon in the sender can't stay in a path name, so it comes out as an underscore.
  const PathFields received{k2024_03_02, "Work", false, "Ann: Lee"};
  const std::string hundred(100, 'x');
  const std::string eighty(80, 'x');
  // The limit is eight segments, counted after the empty ones are dropped: "1/2/3/4/5/6/7/8//"
  // passes and a ninth real segment fails. Placeholder names are case-sensitive, so {Year} is
  // unknown.
  const std::vector<TemplateCase> cases = {
      {"{year}/{month}/{folder}", "2024/03/Work"},
      {"{year}-{month}-{day}/{direction}/{sender}", "2024-03-02/received/Ann_ Lee"},
      {"a//b/ /c", "a/b/c"},  // empty and blank segments are skipped
      {"", ""},
      {"mail {folder}.", "mail Work"},  // the trailing dot is made safe
      {"{hour}", std::nullopt},
      {"{Year}", std::nullopt},
      {".", std::nullopt},
      {"a/../b", std::nullopt},
      {"a\\b", std::nullopt},
      {"{year", std::nullopt},
      {"year}", std::nullopt},
      {"{ye{ar}", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\xc2\x85"
       "b",
       std::nullopt},  // U+0085
      {"1/2/3/4/5/6/7/8", "1/2/3/4/5/6/7/8"},
      {"1/2/3/4/5/6/7/8/9", std::nullopt},
      {"1/2/3/4/5/6/7/8//", "1/2/3/4/5/6/7/8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_path_template(c.text);
    if (!c.rendered) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), ErrorKind::InvalidSettings);
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(render_path_template(*parsed, received), *c.rendered);
  }
  auto long_name = parse_path_template("{folder}");
  ASSERT_TRUE(long_name.has_value());
  // A rendered name is cut rather than refused: 100 letters become 80. The length is only known
  // when rendering, after the template has been accepted.
  EXPECT_EQ(render_path_template(*long_name, {k2024_03_02, hundred, false, ""}), eighty);
}

TEST(OffsiteTemplate, PlaceholdersOfASentMessageAndDeviceNames) {
  auto parsed = parse_path_template("{folder}/{direction}/{sender}");
  ASSERT_TRUE(parsed.has_value());
  // "con" is a reserved device name on Windows, so it gets an underscore in front. For a sent
  // message the sender becomes "me", whatever name is given.
  EXPECT_EQ(render_path_template(*parsed, {0, "con", true, "Ann"}), "_con/sent/me");
  // The reserved name is recognised in mixed case and with an extension. The slash in the sender
  // turns into an underscore, so a sender's name can't add a folder level.
  EXPECT_EQ(render_path_template(*parsed, {0, "CoN.txt", false, "a/b"}), "_CoN.txt/received/a_b");
  auto dated = parse_path_template("{year}{month}{day}");
  ASSERT_TRUE(dated.has_value());
  EXPECT_EQ(render_path_template(*dated, {0, "", false, ""}), "19700101");
  // The last second of the year 9999 in UTC, the latest time whose year still has four digits.
  EXPECT_EQ(render_path_template(*dated, {253'402'300'799, "", false, ""}), "99991231");
}

// --- the configuration check ------------------------------------------------------------------

OffsiteConfig webdav_config() {
  OffsiteConfig c = proto::default_offsite_config();
  c.enabled = true;
  c.destination = proto::WebDavDestination{
      proto::BoundedString<1024>::copy("https://dav.example.org/backup").value(),
      proto::BoundedString<256>::copy("alice").value()};
  return c;
}

TEST(OffsiteConfigCheck, TheDefaultAndTheLimits) {
  EXPECT_TRUE(offsite_settings_check(proto::default_offsite_config()).has_value());
  EXPECT_TRUE(offsite_settings_check(webdav_config()).has_value());

  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, so each row can carry its
    // own edit.
    void (*change)(OffsiteConfig&);
    bool accepted;
  };
  // The bounds are tested from both sides: 0 and 36,501 days are refused, 1 and 36,500 accepted.
  const Case cases[] = {
      {"delete after 0 days", [](OffsiteConfig& c) { c.settings.delete_local_after_days = 0; },
       false},
      {"delete after 1 day", [](OffsiteConfig& c) { c.settings.delete_local_after_days = 1; },
       true},
      {"delete after 36,500 days",
       [](OffsiteConfig& c) { c.settings.delete_local_after_days = 36'500; }, true},
      {"delete after 36,501 days",
       [](OffsiteConfig& c) { c.settings.delete_local_after_days = 36'501; }, false},
      {"enabled without a destination", [](OffsiteConfig& c) { c.destination.reset(); }, false},
      {"disabled without a destination",
       [](OffsiteConfig& c) {
         c.enabled = false;
         c.destination.reset();
       },
       true},
      {"enabled without rules", [](OffsiteConfig& c) { c.settings.rules = {}; }, false},
      {"a rule that copies nothing",
       [](OffsiteConfig& c) {
         // The default settings already hold a rule that passes. Without emptying the list first,
         // that rule would stay next to the useless one and blur what is tested.
         c.settings.rules = {};
         (void)c.settings.rules.push(proto::OffsiteRule{proto::AllItems{}, false, false, true});
       },
       false},
      {"a template that does not parse",
       [](OffsiteConfig& c) {
         c.settings.path_template = proto::BoundedString<256>::copy("{hour}").value();
       },
       false},
      {"OneDrive without Entra settings",
       [](OffsiteConfig& c) { c.destination = proto::OneDriveDestination{}; }, false},
      {"OneDrive with Entra settings",
       [](OffsiteConfig& c) {
         c.destination = proto::OneDriveDestination{};
         c.settings.entra = proto::EntraApp{proto::BoundedString<256>::copy("contoso").value(),
                                            proto::BoundedString<256>::copy("app-1").value()};
       },
       true},
      {"Entra settings without a tenant",
       [](OffsiteConfig& c) {
         // The destination is still WebDAV here, so Entra settings are checked whenever they are
         // present, even if the destination has no use for them.
         c.settings.entra = proto::EntraApp{{}, proto::BoundedString<256>::copy("app-1").value()};
       },
       false},
      {"a WebDAV user name with a colon",
       [](OffsiteConfig& c) {
         // HTTP Basic authentication splits user name and password at the first colon, so a name
         // with a colon in it would be cut short.
         std::get<proto::WebDavDestination>(*c.destination).username =
             proto::BoundedString<256>::copy("a:b").value();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new valid configuration, so edits don't add up, and the row that
    // reads the WebDAV destination can count on finding one.
    OffsiteConfig config = webdav_config();
    c.change(config);
    auto checked = offsite_settings_check(config);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error(), ErrorKind::InvalidSettings);
    }
  }
}

// --- the records on a real store --------------------------------------------------------------

class OffsiteRecords : public store::testing::StoreTest {
 protected:
  // The base set-up has to come first, then the store is opened. Tests call close() and open()
  // again to read back what was really stored; st() must not be used in between, as it
  // dereferences store_.
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }
  Store& st() { return *store_; }
  // A row written as it is, whatever it holds.
  void put_raw(std::string_view table, const store::RowId& row, proto::ByteView payload) {
    // Item and row are created in one transaction, and an error returned from the lambda ends up
    // in `r`. No encoding or settings check takes place, which is how the tests plant bad rows.
    auto r = store::store_transaction(st(), [&](store::StoreTxn& txn) -> StoreResult<void> {
      auto item = store::txn_create_item(txn);
      if (!item) return std::unexpected(item.error());
      return store::txn_insert_row(txn, table, row, *item, payload);
    });
    // In a helper this assertion ends only the helper; the calling test is marked as failed but
    // runs on.
    ASSERT_TRUE(r.has_value());
  }
  // Counts row ids without decoding the payloads, so unreadable rows are included. EXPECT is used
  // because ASSERT can't return from a function with a result; a failed listing counts as 0.
  std::size_t rows_of(std::string_view table) {
    auto ids = store::store_list_row_ids(st(), table);
    EXPECT_TRUE(ids.has_value());
    return ids ? ids->size() : 0;
  }
};

proto::OffsiteItem pending(std::uint32_t attempts, std::uint64_t next_at) {
  return {{}, proto::OffsitePending{attempts, next_at, proto::offsite_error_text("busy")}};
}
// The fields get values other than their defaults, so one lost in the round trip would show in the
// comparison.
proto::OffsiteItem stored(std::string_view path) {
  proto::OffsiteStored s;
  s.content_hash[0] = 7;
  s.path = proto::BoundedString<proto::kOffsitePathMaxLen>::copy(path).value();
  s.stored_at = 1'700'000'000;
  s.revision = 3;
  return {{}, s};
}
proto::Id16 id_of(std::uint8_t n) {
  proto::Id16 id{};
  id[0] = n;
  return id;
}

TEST_F(OffsiteRecords, ConfigurationDefaultRoundTripAndRefusals) {
  auto absent = load_offsite_config(st());
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, proto::default_offsite_config());
  EXPECT_FALSE(absent->enabled);
  EXPECT_EQ(absent->settings.path_template.view(), "{year}/{month}/{folder}");

  OffsiteConfig config = webdav_config();
  config.settings.delete_local_after_days = 30;
  config.since = 1'600'000'000;
  ASSERT_TRUE(save_offsite_config(st(), config).has_value());
  // Reopening makes the load read from the store instead of anything the open handle may still
  // hold.
  close();
  open();
  auto loaded = load_offsite_config(st());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, config);

  // A configuration that fails the check is never written; the stored one stays.
  OffsiteConfig bad = config;
  bad.settings.delete_local_after_days = 0;
  auto refused = save_offsite_config(st(), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, store::StoreError::Kind::Malformed);
  EXPECT_EQ(load_offsite_config(st()).value(), config);
}

TEST_F(OffsiteRecords, UnreadableSingletonRowsAreStorageFailures) {
  const store::RowId config_row = store::repeated_row_id(proto::kOffsiteConfigRowByte);
  const store::RowId status_row = store::repeated_row_id(proto::kOffsiteStatusRowByte);
  // A stored row that decodes but fails the check (written past the check on purpose).
  OffsiteConfig bad = webdav_config();
  bad.settings.delete_local_after_days = 36'501;
  // Encoding accepts the 36,501 days that the settings check refuses, so the error below has to
  // come from the check made on loading.
  put_raw(proto::kOffsiteConfigTable, config_row, proto::encode_offsite_config_row(bad).value());
  auto config = load_offsite_config(st());
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind, store::StoreError::Kind::Malformed);

  // The length is given explicitly because the text starts with a zero byte, at which a plain
  // literal would end.
  put_raw(proto::kOffsiteStatusTable, status_row,
          store::testing::bytes_of(std::string_view("\x00\xff", 2)));
  auto status = load_offsite_status(st());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, store::StoreError::Kind::Malformed);
}

TEST_F(OffsiteRecords, StatusDefaultAndRoundTrip) {
  EXPECT_EQ(load_offsite_status(st()).value(), proto::OffsiteStatus{});
  proto::OffsiteStatus status;
  status.last_run_at = 1'700'000'300;
  status.last_error = proto::offsite_error_text("credentials_missing");
  status.archived_total = 41;
  status.queued = 2;
  status.failing = 1;
  status.stored = 40;
  ASSERT_TRUE(save_offsite_status(st(), status).has_value());
  status.archived_total = 42;
  ASSERT_TRUE(save_offsite_status(st(), status).has_value());
  EXPECT_EQ(load_offsite_status(st()).value(), status);
  // The second save replaced the row instead of adding another.
  EXPECT_EQ(rows_of(proto::kOffsiteStatusTable), 1u);
}

TEST_F(OffsiteRecords, CopyRecordsWrittenReplacedLoadedAndDeleted) {
  EXPECT_TRUE(load_offsite_items(st()).value().empty());
  EXPECT_TRUE(write_offsite_items(st(), {}).has_value());

  // The ids are written out of order, while the loaded list below is sorted by id.
  const OffsiteCopies first = {{id_of(3), pending(0, 100)},
                               {id_of(1), stored("2024/03/Inbox/a.eml")}};
  ASSERT_TRUE(write_offsite_items(st(), first).has_value());
  // A second list replaces one record and adds another in one transaction.
  ASSERT_TRUE(write_offsite_items(
                  st(), {{id_of(3), stored("2024/03/Sent/b.eml")}, {id_of(2), pending(4, 900)}})
                  .has_value());
  // An unreadable row is left out of the list; its message is queued again later.
  put_raw(proto::kOffsiteItemsTable, id_of(9), store::testing::bytes_of("not a record"));

  const OffsiteCopies expected = {{id_of(1), stored("2024/03/Inbox/a.eml")},
                                  {id_of(2), pending(4, 900)},
                                  {id_of(3), stored("2024/03/Sent/b.eml")}};
  EXPECT_EQ(load_offsite_items(st()).value(), expected);
  // Three readable records plus the unreadable row, which loading skips but doesn't remove.
  EXPECT_EQ(rows_of(proto::kOffsiteItemsTable), 4u);

  // Deleting goes by id and needs no readable payload, so row 9 can be cleared too. An id without
  // a row is no error: of the four rows, two go.
  const std::vector<proto::Id16> gone = {id_of(1), id_of(9), id_of(5)};  // 5 has no row
  ASSERT_TRUE(delete_offsite_items(st(), gone).has_value());
  EXPECT_EQ(load_offsite_items(st()).value(),
            (OffsiteCopies{{id_of(2), pending(4, 900)}, {id_of(3), stored("2024/03/Sent/b.eml")}}));
  EXPECT_EQ(rows_of(proto::kOffsiteItemsTable), 2u);
  close();
  open();
  EXPECT_EQ(rows_of(proto::kOffsiteItemsTable), 2u);
}

}  // namespace
}  // namespace records_tests
}  // namespace vantrel::api::offsite
