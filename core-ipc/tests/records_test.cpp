// Error replies and the shared records.

#include <gtest/gtest.h>

#include <string>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/json/args.hpp"
#include "vantrel/ipc/shared_records.hpp"

namespace vantrel::ipc {
namespace {

// Fixes the exact JSON of error replies and shared records, and the reasons given when such a
// record is refused. Replies are built from an error kind, a named constructor or plain members,
// then written with to_json and compared whole, so the order of members and the omission of absent
// ones are part of what is checked. The record tests also read texts back, in object and array
// form. The data URL test stands apart: it pairs a builder with a parser and does not go through
// the JSON reader. The tests share no state.
TEST(ErrorReplies, CodeFirstWithTheCatalogueTexts) {
  const std::string not_init = std::string(proto::error_message(proto::ErrorKind::NotInitialized));
  EXPECT_EQ(to_json(UiError::from_kind(proto::ErrorKind::NotInitialized)),
            R"({"code":"not_initialized","message":")" + not_init + "\"}");
  EXPECT_EQ(to_json(CommandError::from_kind(proto::ErrorKind::NotFound)),
            R"({"code":"not_found","message":")" +
                std::string(proto::error_message(proto::ErrorKind::NotFound)) + "\"}");
  CommandError named = CommandError::from_kind(proto::ErrorKind::InvalidDraft);
  // The part appears in the text once it is set; the not_found reply above has none and its text
  // has no such key.
  named.part = "subject";
  EXPECT_EQ(
      to_json(named),
      R"({"code":"invalid_draft","message":"Part of this message is not valid.","part":"subject"})");
  EXPECT_EQ(to_json(CommandError{kAutostartFailedCode, kAutostartFailedMessage}),
            R"({"code":"autostart_failed","message":"Start at login could not be changed."})");
  EXPECT_EQ(to_json(SettingsFailure::autostart_failed()),
            R"({"code":"autostart_failed","message":"Start at login could not be changed."})");
  // The message comes from the caller, so its quotes have to be escaped on the way out.
  EXPECT_EQ(to_json(SettingsFailure::invalid_settings("quiet hours \"end\" must differ")),
            R"({"code":"invalid_settings","message":"quiet hours \"end\" must differ"})");
  EXPECT_EQ(to_json(ThemeFailure{"meta.name: too long"}),
            R"({"code":"invalid_theme","message":"meta.name: too long"})");
  struct Crash {
    CrashFailure f;
    const char* json;
  };
  // Each kind of crash failure brings its own fixed code and message, so the reply is built from
  // the kind alone.
  const Crash crashes[] = {
      {CrashFailure::SendingDisabled,
       R"({"code":"crash_sending_disabled","message":"Turn on sending crash reports first."})"},
      {CrashFailure::NothingToSend,
       R"({"code":"crash_nothing_to_send","message":"There are no crash reports."})"},
      {CrashFailure::SendFailed,
       R"({"code":"crash_send_failed","message":"Could not open your mail app. The reports were kept."})"},
      {CrashFailure::StorageFailed,
       R"({"code":"crash_storage_failed","message":"Crash reports could not be read or written."})"},
  };
  for (const auto& c : crashes) EXPECT_EQ(to_json(CrashCommandError{c.f}), c.json);
}

TEST(SharedRecords, RecipientViewOmitsAnAbsentOrgAddress) {
  EXPECT_EQ(to_json(RecipientView{"a.b", "A", std::nullopt}),
            R"({"userId":"a.b","displayName":"A"})");
  EXPECT_EQ(to_json(RecipientView{"a.b", "A", "a@org"}),
            R"({"userId":"a.b","displayName":"A","orgAddress":"a@org"})");
  // The missing key is no failure: it reads as an absent address, the counterpart of leaving it
  // out when writing.
  EXPECT_EQ(from_json_text<RecipientView>(R"({"userId":"a.b","displayName":"A"})")->org_address,
            std::nullopt);
}

TEST(SharedRecords, NewImageAsObjectOrPair) {
  const NewImage img{"logo", "data:image/png;base64,AA=="};
  EXPECT_EQ(from_json_text<NewImage>(R"({"cid":"logo","dataUrl":"data:image/png;base64,AA=="})"),
            img);
  // In the pair form position takes the place of the keys, with the content id first and the URL
  // second.
  EXPECT_EQ(from_json_text<NewImage>(R"(["logo","data:image/png;base64,AA=="])"), img);
  EXPECT_EQ(from_json_text<NewImage>(R"({"cid":"logo"})").error().reason,
            "missing field `dataUrl`");
  EXPECT_EQ(from_json_text<NewImage>(R"(["logo"])").error().reason,
            "invalid length 1, expected struct NewImage with 2 elements");
  // The extra key is refused even though both required members are there.
  EXPECT_EQ(from_json_text<NewImage>(R"({"cid":"x","dataUrl":"y","alt":""})").error().reason,
            "unknown field `alt`, expected `cid` or `dataUrl`");
  EXPECT_EQ(to_json(img), R"({"cid":"logo","dataUrl":"data:image/png;base64,AA=="})");
}

TEST(SharedRecords, WorkDetailsMissingKeysAreEmpty) {
  auto d = from_json_text<proto::WorkDetails>(R"({"title":"CTO"})");
  ASSERT_TRUE(d);
  // The four keys left out become empty strings, so a partial text reads without a failure. An
  // unknown key is still refused, as the next check shows.
  EXPECT_EQ(*d, (proto::WorkDetails{"CTO", "", "", "", ""}));
  EXPECT_EQ(
      from_json_text<proto::WorkDetails>(R"({"title":"CTO","fax":"1"})").error().reason,
      "unknown field `fax`, expected one of `title`, `department`, `company`, `phone`, `mobile`");
  EXPECT_EQ(to_json(proto::WorkDetails{"a", "b", "c", "d", "e"}),
            R"({"title":"a","department":"b","company":"c","phone":"d","mobile":"e"})");
}

TEST(SharedRecords, QrCodeView) {
  EXPECT_EQ(to_json(QrCodeView{2, "1001"}), R"({"size":2,"modules":"1001"})");
}

TEST(SharedRecords, SupportEnumerations) {
  EXPECT_EQ(to_json(proto::Category::Bug), "\"bug\"");
  // The map form, a name with null, works for an enumeration read on its own as well as for one
  // inside a record.
  EXPECT_EQ(from_json_text<proto::Severity>(R"({"urgent":null})"), proto::Severity::Urgent);
  EXPECT_EQ(from_json_text<proto::TicketStatus>(R"("waiting_on_user")"),
            proto::TicketStatus::WaitingOnUser);
  EXPECT_EQ(
      from_json_text<proto::TicketStatus>(R"("Open")").error().reason,
      "unknown variant `Open`, expected one of `open`, `waiting_on_user`, `resolved`, `closed`");
  // A map may name one variant only, so two names are refused although both exist.
  EXPECT_FALSE(from_json_text<proto::Category>(R"({"billing":null,"bug":null})"));
  EXPECT_FALSE(
      from_json_text<proto::Category>("1"));  // an index only inside an internally tagged variant
}

TEST(SharedRecords, DataUrls) {
  // Four bytes make one full group of three, "iVBO", and one byte left over, which becomes "Rw"
  // and two padding signs.
  const proto::Bytes png = {0x89, 'P', 'N', 'G'};
  const std::string url = data_url("image/png", png);
  EXPECT_EQ(url, "data:image/png;base64,iVBORw==");
  auto back = parse_data_url(url);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->media_type, "image/png");
  EXPECT_EQ(back->bytes, png);
  // The media type and the data may both be empty; the result is zero bytes and not a failure.
  EXPECT_EQ(parse_data_url("data:;base64,")->bytes, proto::Bytes{});
  // The refused forms are, in order: a scheme with a capital letter, a missing base64 mark, a
  // single base64 character that is too short to hold a byte, a missing scheme, and three padding
  // signs. The last text is written as two literals, which the compiler joins.
  for (std::string_view bad : {"Data:image/png;base64,AA==", "data:image/png,AA==",
                               "data:image/png;base64,A", "image/png;base64,AA==",
                               "data:image/png;base64,AA=="
                               "="}) {
    EXPECT_FALSE(parse_data_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantrel::ipc
