/*
 * Checks the account's own profile and its organisation bindings, first as plain functions and
 * then on a running session. The early tests need no session: they cover the record rules, the
 * profile view and the scaling of pictures. The session fixtures build on one another: one saves
 * through the app session and compares every place a change must reach, the next signs bindings by
 * hand, and the last serves them from a directory double. Note that account_ is the account the
 * session started with, while calls given app_ work on a second account held by the app session,
 * which make_app fills from the first.
 */
#include <gtest/gtest.h>

#include <random>

#include "own_state_fixture.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/own_state/own_bindings.hpp"
#include "vantrel/api/own_state/profile.hpp"
#include "vantrel/api/records/record_checks.hpp"
#include "vantrel/api/requests/contact_frames.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/scan/images/reencode.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::api::own_state {
namespace {

namespace images = scan::images;

// A picture whose every column has its own colour (red = column, green = row), or noise.
images::RgbImage gradient(std::uint32_t w, std::uint32_t h) {
  images::RgbImage img{w, h, {}};
  // Three bytes per pixel, row by row. Widening to size_t before multiplying keeps the product
  // from being computed in 32 bits.
  img.rgb.resize(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Pixel (x, y) starts at (y * w + x) * 3: in a picture 4 wide, pixel (1, 2) starts at byte
      // 27.
      std::uint8_t* p = img.rgb.data() + (std::size_t{y} * w + x) * 3;
      // The cast wraps at 256, so column 256 has the same red as column 0. The crop test reads
      // source columns 50 to 249 and stays below that.
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
    }
  }
  return img;
}
images::RgbImage noise(std::uint32_t side) {
  images::RgbImage img{side, side, {}};
  img.rgb.resize(std::size_t{side} * side * 3);
  // A fixed seed gives the same noise on every run, and noise is close to incompressible, which is
  // what the JPEG fallback test needs.
  std::mt19937 gen(83);
  for (auto& b : img.rgb) b = static_cast<std::uint8_t>(gen());
  return img;
}
// An encoding failure throws here, so a test never goes on with a broken input picture.
Bytes png_of(const images::RgbImage& img) { return images::encode_rgb_png(img).value(); }

TEST(IdentityRules, DisplayNamesAndTheWholeRecord) {
  // Length is judged after trimming: 68 characters come in, and the 64 that remain are just within
  // the limit.
  EXPECT_EQ(records::display_name_check("  " + std::string(64, 'a') + "  "), std::string(64, 'a'));
  for (const std::string& bad :
       {std::string(65, 'a'), std::string("tab\there"), std::string("next\xC2\x85line")}) {
    // One character over the limit, a tab inside the name, and the control character U+0085, which
    // takes two bytes in UTF-8. Each is an error, not something quietly removed.
    EXPECT_EQ(records::display_name_check(bad).error(), ErrorKind::InvalidSettings) << bad;
  }
  proto::IdentityRecord record;
  record.display_name = " padded";  // a stored name is its trimmed self
  EXPECT_EQ(records::validate_identity_record(record).error(), ErrorKind::InvalidSettings);
  record.display_name = "Ann";
  EXPECT_TRUE(records::validate_identity_record(record));

  // A name that reorders itself when shown is refused when given; one stored before still reads.
  for (const std::string& bad : {std::string("Ann\xE2\x80\xAEgpj.exe"),
                                 std::string("\xE2\x81\xA6"
                                             "Bob\xE2\x81\xA9"),
                                 std::string("Eve\xE2\x80\x8F"), std::string("x\xD8\x9C")}) {
    // The names hold, in order, U+202E, the pair U+2066 and U+2069, U+200F, and U+061C. The second
    // literal is split before "Bob" because B is a hexadecimal digit and would otherwise be read
    // as part of the escape. A fresh record per name shows that a refusal leaves the field empty.
    proto::IdentityRecord named;
    EXPECT_EQ(records::set_profile_name(named, bad).error(), ErrorKind::InvalidSettings) << bad;
    EXPECT_EQ(named.display_name, "");
  }
  // Letters written from right to left are accepted; the refusal above concerns invisible
  // direction controls, not the script.
  proto::IdentityRecord arabic;
  ASSERT_TRUE(records::set_profile_name(arabic, "\xD8\xB3\xD8\xA7\xD8\xB1\xD8\xA9"));
  // The very name that set_profile_name refused passes the whole-record check. Tightening
  // validate_identity_record to match would make records stored earlier unreadable.
  record.display_name = "Ann\xE2\x80\xAEgpj.exe";
  EXPECT_TRUE(records::validate_identity_record(record));
}

TEST(IdentityRules, DefaultsChangeOnlyForKnownIdentitiesAndSignatures) {
  const std::vector<std::string> identities = {"ann.1", "ann.2"};
  const std::vector<std::string> names = {"Work", "Home"};
  proto::IdentityRecord record;
  record.identities["ann.1"] = {"Home", std::nullopt};
  // Compared after each refusal, to show that the record is not changed before all the checks have
  // passed.
  const proto::IdentityRecord before = record;
  struct Case {
    const char* what;
    std::string identity;
    proto::SignatureDefaults choice;
    std::optional<ErrorKind> error;
  } refused[] = {
      {"an address that is not an identity", "bob.1", {"Work", std::nullopt}, ErrorKind::NotFound},
      {"a new-message choice naming no signature",
       "ann.1",
       {"work", std::nullopt},
       ErrorKind::NotFound},
      {"a reply choice naming no signature", "ann.2", {std::nullopt, "Gone"}, ErrorKind::NotFound},
  };
  // The second case gives "work" where the signature is called "Work": names are matched with
  // their case. The third has a valid identity and no new-message choice, so the reply choice must
  // be looked up on its own.
  for (const auto& c : refused) {
    EXPECT_EQ(update_signature_defaults(record, c.identity, c.choice, identities, names).error(),
              *c.error)
        << c.what;
    EXPECT_EQ(record, before) << c.what;
  }
  ASSERT_TRUE(update_signature_defaults(record, "ann.2", {"Work", "Home"}, identities, names));
  EXPECT_EQ(record.identities.at("ann.2"), (proto::SignatureDefaults{"Work", "Home"}));
  // Both choices absent removes the entry.
  ASSERT_TRUE(update_signature_defaults(record, "ann.1", {}, identities, names));
  EXPECT_FALSE(record.identities.contains("ann.1"));

  // The whole record is checked: a 17th identity entry is refused and nothing changes.
  proto::IdentityRecord full;
  std::vector<std::string> many;
  for (int i = 0; i < 17; ++i) many.push_back("id." + std::to_string(i));
  for (int i = 0; i < 16; ++i) full.identities[many[i]] = {"Work", std::nullopt};
  const proto::IdentityRecord full_before = full;
  // The identity is in the list and the signature exists, so the look-ups pass and the count alone
  // can refuse: 16 entries are present and this would add another.
  EXPECT_EQ(update_signature_defaults(full, many[16], {"Work", std::nullopt}, many, names).error(),
            ErrorKind::InvalidSettings);
  EXPECT_EQ(full, full_before);
}

TEST(IdentityRules, TheProfileViewShowsOnlyLiveChoicesAndDecodablePictures) {
  proto::IdentityRecord record;
  record.identities["ann.1"] = {"Deleted", "Work"};
  record.avatar = proto::Bytes{1, 2, 3};  // not a picture
  const std::vector<std::string> identities = {"ann.1", "ann.2"};
  const std::vector<std::string> names = {"Work"};
  auto view = build_profile_view(record, "ann.1", "ann", identities, names);
  // The record has no name, so the view falls back to the handle it was given.
  EXPECT_EQ(view.shown_name, "ann");
  EXPECT_EQ(view.avatar, std::nullopt);
  // The choice "Deleted" names no existing signature and is shown as absent, while "Work" beside
  // it stays. ann.2 has no entry in the record and is listed all the same, with both choices
  // absent.
  EXPECT_EQ(view.identities,
            (std::vector<ipc::ProfileIdentityView>{{"ann.1", std::nullopt, "Work"},
                                                   {"ann.2", std::nullopt, std::nullopt}}));

  record.display_name = "Ann";
  record.avatar = images::encode_rgb_png(gradient(4, 4)).value();
  view = build_profile_view(record, "ann.1", "ann", identities, names);
  EXPECT_EQ(view.shown_name, "Ann");
  ASSERT_TRUE(view.avatar);
  EXPECT_TRUE(view.avatar->starts_with("data:image/png;base64,"));
  // For a picture that decodes, the screened and the plain function give the same URL; the two
  // cases below show what each turns away.
  EXPECT_EQ(avatar_data_url_screened(*record.avatar), view.avatar);
  EXPECT_EQ(avatar_data_url(proto::Bytes{1, 2, 3}), std::nullopt);
  // Someone else's file that does not classify as an image is not shown.
  const std::string text = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n%%EOF\n";
  EXPECT_EQ(avatar_data_url_screened(proto::Bytes(text.begin(), text.end())), std::nullopt);
}

TEST(OwnProfileAvatar, CropsTheCentredSquareAndNeverEnlarges) {
  // 300 x 200: the square starts at x 50 and keeps its size, as PNG.
  auto wide = avatar_job(png_of(gradient(300, 200)));
  ASSERT_TRUE(wide) << proto::error_code(wide.error());
  EXPECT_EQ(wide->media_type, "image/png");
  // The side is the shorter edge, min(300, 200) = 200. That is under 256, so no scaling takes
  // place and pixels can be compared exactly.
  EXPECT_EQ(wide->side, 200u);
  auto back = images::decode_rgb_image(wide->bytes).value();
  ASSERT_EQ(back.width, 200u);
  ASSERT_EQ(back.height, 200u);
  for (std::uint32_t x : {0u, 1u, 199u}) {
    // Red tells the source column: output columns 0, 1 and 199 must come from 50, 51 and 249,
    // which is (300 - 200) / 2 added to each.
    EXPECT_EQ(back.rgb[x * 3], static_cast<std::uint8_t>(x + 50)) << x;
    // Green of the last row is still 199, so nothing was cut off at the top or bottom.
    EXPECT_EQ(back.rgb[(std::size_t{199} * 200 + x) * 3 + 1], 199) << x;
  }
  // A tall picture takes its middle rows; a small one stays as it is.
  auto tall = avatar_job(png_of(gradient(40, 100)));
  ASSERT_TRUE(tall);
  auto tall_back = images::decode_rgb_image(tall->bytes).value();
  EXPECT_EQ(tall_back.width, 40u);
  // Byte 1 is the green of the first pixel, so it names the first row kept: (100 - 40) / 2 = 30.
  EXPECT_EQ(tall_back.rgb[1], 30);
  auto small = avatar_job(png_of(gradient(10, 10)));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->side, 10u);
  // A large picture is brought down to 256 with the averaging filter: a flat colour stays flat.
  images::RgbImage flat{1000, 600, Bytes(std::size_t{1000} * 600 * 3, 90)};
  auto shrunk = avatar_job(png_of(flat));
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(shrunk->side, 256u);
  auto shrunk_back = images::decode_rgb_image(shrunk->bytes).value();
  // Filter weights that do not add up to one, or a darkened border, would show as a value other
  // than 90.
  EXPECT_TRUE(std::all_of(shrunk_back.rgb.begin(), shrunk_back.rgb.end(),
                          [](std::uint8_t v) { return v == 90; }));
}

TEST(OwnProfileAvatar, APictureTooLargeAsPngFallsBackToJpegWithinTheBound) {
  // Even at 256 x 256 the pixels are 196,608 raw bytes of noise, which PNG can hardly shrink.
  auto r = avatar_job(png_of(noise(400)));
  ASSERT_TRUE(r) << proto::error_code(r.error());
  EXPECT_EQ(r->media_type, "image/jpeg");
  EXPECT_LE(r->bytes.size(), kMaxStoredAvatar);
  // A JPEG file starts with the byte FF, so the content is checked and not just the reported media
  // type.
  EXPECT_EQ(r->bytes[0], 0xFF);
  auto back = images::decode_rgb_image(r->bytes).value();
  // Compared with the reported side and not with 256: the test requires the report to match the
  // picture, and leaves the size itself open.
  EXPECT_EQ(back.width, r->side);
  EXPECT_EQ(back.height, r->side);
}

TEST(OwnProfileAvatar, UploadBoundsAndBrokenPictures) {
  const Bytes png = png_of(gradient(8, 8));
  // Bytes after the picture's end are not read: the upload's length alone decides the bound.
  Bytes at_bound = png;
  // Pads the small picture with zeros up to the limit, 20 x 1024 x 1024 bytes, so it still decodes
  // and its size is the one thing being tested.
  at_bound.resize(kMaxAvatarUpload, 0);
  Bytes over = at_bound;
  over.push_back(0);
  // The PNG signature takes 8 bytes and the header chunk 25, 33 in all. Cutting at 40 leaves a
  // readable header with no complete chunk after it, so the failure comes later than for data that
  // is no PNG at all.
  Bytes truncated(png.begin(), png.begin() + 40);
  struct Case {
    const char* name;
    Bytes upload;
    // Absent means the upload is accepted.
    std::optional<ErrorKind> want;
  };
  std::vector<Case> cases;
  cases.push_back({"20,971,520 bytes", at_bound, std::nullopt});
  cases.push_back({"one byte more", over, ErrorKind::AttachmentTooLarge});
  cases.push_back(
      {"not a picture", Bytes{'%', 'P', 'D', 'F', '-', '1'}, ErrorKind::InvalidSettings});
  cases.push_back({"a broken PNG", truncated, ErrorKind::InvalidSettings});
  cases.push_back({"empty", Bytes{}, ErrorKind::InvalidSettings});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is used once, so its upload is moved; two of them are about 20 MB.
    auto r = avatar_job(std::move(c.upload));
    if (!c.want) {
      ASSERT_TRUE(r) << proto::error_code(r.error());
      EXPECT_EQ(r->side, 8u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want);
    }
  }
}

// ---- the profile reply and the own card on a running session -----------------------------------

class OwnProfile : public testing::OwnStateSession {
 protected:
  // The name "work" gets the body "<p>work</p>". The operation is held in a variable of the exact
  // function type before it is handed to session_compose. A failed assertion leaves this helper
  // but not the calling test, which goes on and is reported as failed.
  void save_signature(std::string name) {
    std::function<compose::ComposeResult<ipc::SignatureItemView>(compose::ComposeStore&,
                                                                 std::uint64_t)>
        op = [name](compose::ComposeStore& s, std::uint64_t) {
          return compose::save_snippet(s, ipc::SnippetKind::Signature, name, "<p>" + name + "</p>");
        };
    ASSERT_TRUE(run(compose::session_compose<ipc::SignatureItemView>(session_, std::move(op))));
  }
  // Changes the session's copy alone, under its mutex. The store row, the sync log and the queued
  // card stay as they were, so a test of the saving path must not use this in place of a save.
  void set_identity(proto::IdentityRecord record) {
    std::lock_guard lock(session_->identity_mutex);
    session_->identity_record = std::move(record);
  }
  std::string own_text() const { return proto::fmt_user_address(session_->identity->own_address); }
  // The app session holds an account of the session's address with the fixture's directory
  // settings; the fixture keeps the account the session started with.
  void make_app() {
    // The new account has device keys of its own; only the fields copied below match account_.
    // Later changes to plain fields such as registered on one account are not seen on the other,
    // so set them before calling make_app.
    Account own(crypto::generate_device_key_set(1'700'000'000).value(), new_event_channel());
    own.user_address = account_->user_address;
    own.registered = account_->registered;
    own.directory_layer = account_->directory_layer;
    own.identity_key = account_->identity_key;
    app_ = std::make_shared<AppSession>(std::move(own), session_, nullptr, nullptr, 0);
  }
  // Reads the card queue from the store: the own card waiting to go out and the contacts it is
  // meant for.
  mail::CardTargets card_targets() {
    return job([](mail::MailState&, store::Store& st, const mail::StoreJobEnv&)
                   -> std::expected<mail::CardTargets, mail::DeliveryError> {
             auto r = mail::load_card_targets(st);
             if (!r) return std::unexpected(mail::DeliveryError::mail(std::move(r.error())));
             return std::move(*r);
           })
        .value();
  }
  // Gives the app session's account, not account_. The lock is released when the coroutine ends,
  // before the reference is used, so tests touch it between calls to run and not while one is in
  // progress. It must not be called once the account has been taken out, since the optional is
  // dereferenced unchecked.
  Account& account() {
    return *run([](std::shared_ptr<AppSession> app) -> rt::awaitable<Account*> {
      auto held = co_await with_app_session(*app);
      co_return &***held;
    }(app_));
  }
};

TEST_F(OwnProfile, TheViewShowsTheHandleForAnEmptyNameAndOnlyExistingDefaults) {
  // Has to come before the view is built: a default is shown only if its signature exists. "work"
  // is saved here and "deleted" never is.
  save_signature("work");
  const std::string own = own_text();
  proto::IdentityRecord record;
  record.identities[own] = proto::SignatureDefaults{"work", "deleted"};
  set_identity(record);
  auto view = run(own_profile_view(session_));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(view->user_id, own);
  // The stored name stays empty while the shown name falls back to the handle, so a settings page
  // can tell a chosen name from a substitute.
  EXPECT_EQ(view->display_name, "");
  EXPECT_EQ(view->shown_name, session_->identity->own_address.handle);
  EXPECT_FALSE(view->avatar.has_value());
  ASSERT_EQ(view->identities.size(), 1u);
  EXPECT_EQ(view->identities[0].identity, own);
  EXPECT_EQ(view->identities[0].new_message, std::optional<std::string>("work"));
  EXPECT_EQ(view->identities[0].reply, std::nullopt);

  // A name, a picture that decodes, then one that does not.
  record.display_name = "Ada L.";
  record.avatar = testing::kPng;
  set_identity(record);
  view = run(own_profile_view(session_));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->shown_name, "Ada L.");
  ASSERT_TRUE(view->avatar.has_value());
  EXPECT_TRUE(view->avatar->starts_with("data:image/png;base64,")) << *view->avatar;
  // Bytes that do not decode make the view leave the picture out; the view as a whole still
  // succeeds.
  record.avatar = Bytes{1, 2, 3};
  set_identity(record);
  view = run(own_profile_view(session_));
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->avatar.has_value());
  auto names = run(own_signature_names(session_));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"work"});
}

// A name saved through the profile's save: the row, the session's copy, the sync log's
// "identity" for the other devices and the own card; a refused name changes none of them.
TEST_F(OwnProfile, ANameIsSavedToTheRowTheSessionTheSyncLogAndTheCard) {
  // Gives the card a contact to go to.
  add_contact_ada();
  make_app();
  // The tab at the end is trimmed away with the spaces. The same character inside a name would be
  // refused, as the record rules above show.
  auto view = run(set_own_display_name(app_, "  Ada Lovelace \t"));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(view->display_name, "Ada Lovelace");
  EXPECT_EQ(view->shown_name, "Ada Lovelace");
  const proto::IdentityRecord saved = identity_record_snapshot(*session_);
  EXPECT_EQ(saved.display_name, "Ada Lovelace");
  // Kept for the end of the test, where the log must still hold these very bytes after the refused
  // names.
  const Bytes encoded = proto::encode_identity_record(saved).value();
  EXPECT_EQ(synced(std::string(kIdentityKey)), encoded);
  // Read straight from the store, because the session's copy and the log could both be right with
  // the row never written.
  const auto row = job(
      [](mail::MailState&, store::Store& st,
         const mail::StoreJobEnv&) -> std::expected<proto::IdentityRecord, mail::DeliveryError> {
        auto r = records::load_identity_row(st);
        if (!r) return std::unexpected(mail::DeliveryError::task_failed());
        return std::move(*r);
      });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->display_name, "Ada Lovelace");
  auto queued = card_targets();
  ASSERT_TRUE(queued.own_card.has_value());
  EXPECT_EQ(queued.own_card->display_name.str(), "Ada Lovelace");

  const std::string too_long(65, 'x');
  for (const std::string& bad : {too_long, std::string("Ada\nL."), std::string("Ada\xC2\x85L.")}) {
    auto refused = run(set_own_display_name(app_, bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ErrorKind::InvalidSettings);
  }
  EXPECT_EQ(identity_record_snapshot(*session_).display_name, "Ada Lovelace");
  EXPECT_EQ(synced(std::string(kIdentityKey)), encoded);
  // Without an app session the call answers with an error and dereferences nothing.
  EXPECT_EQ(run(set_own_display_name(nullptr, "Ada")).error(), ErrorKind::NotInitialized);
}

// A picture saved and removed goes the same way: the row, the sync log and the own card; the
// signature presets name only the own address and saved signatures.
TEST_F(OwnProfile, TheAvatarAndThePresetsAreSavedToTheSyncLogAndTheCard) {
  add_contact_ada();
  make_app();
  // The 30 x 20 picture becomes a 20 x 20 square, small enough to stay PNG, which the URL prefix
  // below relies on.
  auto avatar = avatar_job(png_of(gradient(30, 20)));
  ASSERT_TRUE(avatar);
  // Copied now because the picture is moved into the save on the next step.
  const Bytes stored = avatar->bytes;
  auto view = run(set_own_avatar(app_, std::move(*avatar)));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  ASSERT_TRUE(view->avatar.has_value());
  EXPECT_EQ(view->avatar->rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(identity_record_snapshot(*session_).avatar, stored);
  EXPECT_EQ(synced(std::string(kIdentityKey)),
            proto::encode_identity_record(identity_record_snapshot(*session_)).value());
  auto queued = card_targets();
  ASSERT_TRUE(queued.own_card && queued.own_card->avatar);
  EXPECT_EQ(Bytes(queued.own_card->avatar->view().begin(), queued.own_card->avatar->view().end()),
            stored);

  // Saved before the presets are tried, so that "work" is known and "home" is not. The first
  // refusal then comes from the address alone and the second from the signature name alone.
  save_signature("work");
  const std::string own = own_text();
  EXPECT_EQ(
      run(set_own_signature_defaults(app_, "other@example.org", {"work", std::nullopt})).error(),
      ErrorKind::NotFound);
  EXPECT_EQ(run(set_own_signature_defaults(app_, own, {"home", std::nullopt})).error(),
            ErrorKind::NotFound);
  view = run(set_own_signature_defaults(app_, own, {"work", std::nullopt}));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  ASSERT_EQ(view->identities.size(), 1u);
  EXPECT_EQ(view->identities[0].new_message, "work");
  EXPECT_EQ(identity_record_snapshot(*session_).identities.at(own).new_message, "work");

  view = run(clear_own_avatar(app_));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_FALSE(view->avatar.has_value());
  EXPECT_FALSE(identity_record_snapshot(*session_).avatar.has_value());
  // Clearing queues a new card without a picture. If the earlier card stayed queued, contacts
  // would go on receiving the removed picture.
  queued = card_targets();
  ASSERT_TRUE(queued.own_card.has_value());
  EXPECT_FALSE(queued.own_card->avatar.has_value());
  EXPECT_EQ(run(clear_own_avatar(nullptr)).error(), ErrorKind::NotInitialized);
  EXPECT_EQ(run(set_own_signature_defaults(nullptr, own, {})).error(), ErrorKind::NotInitialized);
}

// The card cannot be built (the app session's account was taken out): the name is saved and
// synced all the same, and the failure is logged once with its code.
TEST_F(OwnProfile, APublishingFailureKeepsTheChangeAndIsLoggedWithItsCode) {
  make_app();
  // A layer of its own takes the place of the fixture's, so the event is looked up in this one and
  // not with logged().
  auto layer = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {layer});
  run([](std::shared_ptr<AppSession> app) -> rt::awaitable<void> {
    auto held = co_await with_app_session(*app);
    // Empties the optional that holds the account while the app session and its session stay.
    // Saving needs just the session and succeeds; building the card needs the account and cannot.
    if (held) (**held).reset();
  }(app_));
  auto view = run(set_own_display_name(app_, "Ada L."));
  // Detaches the layer before it is read, so nothing logged later can change the count.
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {});
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(view->display_name, "Ada L.");
  const proto::IdentityRecord saved = identity_record_snapshot(*session_);
  EXPECT_EQ(saved.display_name, "Ada L.");
  EXPECT_EQ(synced(std::string(kIdentityKey)), proto::encode_identity_record(saved).value());
  const auto failed = layer->named("card_publish_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, rt::log::Level::Warn);
  // The whole field list is compared, so logging anything besides the code, such as the name,
  // fails the test.
  EXPECT_EQ(failed[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"code", "not_initialized"}}));
}

// Bindings of the account's own address, signed by an organisation key of the test.
class OwnBindings : public OwnProfile {
 protected:
  void SetUp() override {
    OwnProfile::SetUp();
    // A new organisation key per test; every binding made by this fixture is signed with it.
    org_.emplace(crypto::generate_identity_key().value());
  }
  // Signed by hand so that windows the signer refuses can be made too.
  proto::OrgBinding binding(std::string local, std::uint64_t from, std::uint64_t until,
                            const crypto::IdentityKey* member = nullptr,
                            std::optional<proto::UserAddress> user = std::nullopt) {
    // Fields come first, then the organisation's signature, then the user's: each set of signing
    // bytes is computed from the binding as filled in so far. Changing a field afterwards would
    // leave signatures that no longer fit.
    proto::OrgBinding b;
    b.mail_address = *decltype(b.mail_address)::from(local + "@org.example");
    b.user_address = *decltype(b.user_address)::from(
        proto::fmt_user_address(user.value_or(account_->user_address)));
    b.org_key = org_->public_key();
    b.valid_from = from;
    b.valid_until = until;
    b.org_signature = crypto::sign_hybrid(*org_, *proto::org_binding_signing_bytes(b)).value();
    // Without a member the account's own key countersigns. Passing another key makes a binding
    // that is well formed but not confirmed by the own user.
    const crypto::IdentityKey& signer = member ? *member : *account_->identity_key;
    b.user_signature =
        crypto::sign_hybrid(signer, *proto::org_binding_user_signing_bytes(b)).value();
    return b;
  }
  // The public key has to belong to the identity key that signs the card in the tests. No display
  // name is set, so a card made from these inputs shows the handle.
  OwnCardInputs inputs() {
    OwnCardInputs in;
    in.registered = true;
    in.address = account_->user_address;
    in.public_key = account_->identity_key->public_key();
    return in;
  }
  std::vector<std::string> card_addresses(const proto::ContactCard& card) {
    std::vector<std::string> out;
    for (const auto& bytes : card.bindings) {
      auto b = proto::decode_versioned<proto::OrgBinding>(proto::ByteView(bytes.view()));
      // A card carries its bindings encoded. One that does not decode is listed as "?", so the
      // comparison fails visibly instead of skipping it.
      out.push_back(b ? std::string(b->mail_address.str()) : "?");
    }
    return out;
  }

  // Optional because the key is generated in SetUp, not on construction.
  std::optional<crypto::IdentityKey> org_;
};

// A fixed time handed to the functions under test, so that windows can be placed to the second
// whatever the machine's clock says.
constexpr std::uint64_t kNow = 1'800'000'000;

TEST_F(OwnBindings, OnlyBindingsThatVerifyAtNowForTheOwnUserAreKept) {
  auto other = crypto::generate_identity_key().value();
  proto::UserAddress someone = account_->user_address;
  someone.handle = "someone";
  struct Case {
    const char* name;
    proto::OrgBinding binding;
    bool kept;
  };
  // Most cases sit on an edge. A window may last 34,560,000 s, which is 400 days, and no second
  // more; the start may lie 300 s ahead but not 301; the end is exclusive, so valid_until equal to
  // now has expired. The last case is countersigned by the key of the user it names, and is
  // dropped because that user is not this account.
  const std::vector<Case> cases = {
      {"valid 34,560,000 s", binding("a", kNow - 10, kNow - 10 + 34'560'000), true},
      {"valid 34,560,001 s", binding("b", kNow - 10, kNow - 10 + 34'560'001), false},
      {"issued 300 s ahead", binding("c", kNow + 300, kNow + 1000), true},
      {"issued 301 s ahead", binding("d", kNow + 301, kNow + 1000), false},
      {"expiring at now", binding("e", kNow - 100, kNow), false},
      {"countersigned by another key", binding("f", kNow - 10, kNow + 10, &other), false},
      {"for another user", binding("g", kNow - 10, kNow + 10, &other, someone), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = keep_own_bindings({c.binding}, account_->user_address,
                                  account_->identity_key->public_key(), kNow);
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u);
    // The card applies the same rule. A binding that fails is left off and the card is still made,
    // so one bad binding does not keep the profile from going out.
    auto card = own_identity_card(*account_->identity_key, inputs(), {c.binding}, kNow);
    ASSERT_TRUE(card) << proto::error_code(card.error());
    EXPECT_EQ(card->bindings.size(), c.kept ? 1u : 0u);
  }
}

TEST_F(OwnBindings, TheCardTakesTheFirstEightVerifiedBindingsAndTheHandleForAnEmptyName) {
  std::vector<proto::OrgBinding> listed;
  // Stands at the front to show that checking comes before counting. If the first eight were taken
  // and then checked, m0 to m6 would be left, seven in place of eight.
  listed.push_back(binding("expired", kNow - 100, kNow));
  for (int i = 0; i < 10; ++i)
    listed.push_back(binding("m" + std::to_string(i), kNow - 1, kNow + 99));
  auto card = own_identity_card(*account_->identity_key, inputs(), listed, kNow);
  ASSERT_TRUE(card) << proto::error_code(card.error());
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) want.push_back("m" + std::to_string(i) + "@org.example");
  EXPECT_EQ(card_addresses(*card), want);
  EXPECT_EQ(card->display_name.str(), account_->user_address.handle);
  EXPECT_EQ(card->address.str(), proto::fmt_user_address(account_->user_address));
  EXPECT_TRUE(crypto::verify_contact_card_signature(*card).has_value());
  // Verified again at the card's time: a binding expired since its fetch is left off.
  auto later = own_identity_card(*account_->identity_key, inputs(), listed, kNow + 99);
  // The bindings end at kNow + 99 and the end is exclusive, so at that very second all ten drop
  // out together.
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->bindings.empty());
}

TEST_F(OwnBindings, AnUnregisteredAccountMakesNoRequestAndAnswersNothing) {
  vantrel::testing::DirectoryDouble directory;
  // The directory is running and reachable, so an empty request log proves that nothing was asked,
  // not that a request failed.
  auto client = net::directory_client_new(directory.base_url());
  ASSERT_TRUE(client);
  auto layer = std::make_shared<net::AccountDirectory>();
  layer->client = std::make_shared<net::DirectoryClientSlot>(std::move(*client));
  account_->directory_layer = layer;
  account_->registered = false;
  // A cached binding that must be neither returned nor cleared by the call.
  account_->own_bindings = std::vector<proto::OrgBinding>{binding("x", kNow - 1, kNow + 9)};
  auto r = run(own_bindings_request(*account_, kNow));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(directory.server().requests().empty());
  ASSERT_TRUE(account_->own_bindings.has_value());
  EXPECT_EQ(account_->own_bindings->size(), 1u);
}

TEST_F(OwnProfile, SavingQueuesTheCardForEveryContactWithTheCachedBindingsOrNone) {
  add_contact_ada();
  // Bob gets a key entry but no contact record. He is expected among the targets below, so the key
  // entry is enough to receive the card.
  run([](SessionHandle s) -> rt::awaitable<void> {
    auto keys = co_await s->contact_records->keys.write();
    (*keys)[testing::kBob] = proto::ContactKeyEntry{};
  }(session_));
  proto::IdentityRecord record;
  record.display_name = "Ada L.";
  record.avatar = testing::kPng;
  set_identity(record);

  // A registered account whose directory is stopped: the look-up fails.
  auto directory = std::make_unique<vantrel::testing::DirectoryDouble>();
  auto client = net::directory_client_new(directory->base_url());
  ASSERT_TRUE(client);
  // The client was made while the directory was up and keeps its address, so the look-up now meets
  // a server that is gone.
  directory.reset();
  auto layer = std::make_shared<net::AccountDirectory>();
  layer->client = std::make_shared<net::DirectoryClientSlot>(std::move(*client));
  account_->directory_layer = layer;
  account_->registered = true;
  // Called after the directory layer and the registered flag are set, because it copies both.
  make_app();

  // Nothing cached: the card still goes out, without bindings.
  auto saved = run(save_own_profile(app_));
  ASSERT_TRUE(saved) << proto::error_code(saved.error());
  auto queued = card_targets();
  ASSERT_TRUE(queued.own_card.has_value());
  EXPECT_EQ(queued.own_card->display_name.str(), "Ada L.");
  ASSERT_TRUE(queued.own_card->avatar.has_value());
  EXPECT_TRUE(queued.own_card->bindings.empty());
  std::vector<std::string> targets;
  for (const auto& [row, t] : queued.targets) targets.emplace_back(t.address.str());
  // The queue is keyed by row, so its order says nothing about the addresses; sorting makes the
  // comparison stable.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{testing::kAda, testing::kBob}));
  // A failed look-up leaves the cache unset. Storing an empty list would make it look as if the
  // directory had answered that there are no bindings.
  EXPECT_FALSE(account().own_bindings.has_value());

  // With bindings cached by an earlier fetch, the card carries them.
  const std::uint64_t now = session_now_secs(*session_);
  const proto::UserAddress own = account().user_address;
  const auto org_key_ = crypto::generate_identity_key().value();
  proto::OrgBinding b;
  {
    b.mail_address = *decltype(b.mail_address)::from("ada@org.example");
    b.user_address = *decltype(b.user_address)::from(proto::fmt_user_address(own));
    b.org_key = org_key_.public_key();
    // save_own_profile takes no time argument, so the window is placed around the session's clock
    // and not around kNow.
    b.valid_from = now - 10;
    b.valid_until = now + 86'400;
    b.org_signature = crypto::sign_hybrid(org_key_, *proto::org_binding_signing_bytes(b)).value();
    b.user_signature =
        crypto::sign_hybrid(*account_->identity_key, *proto::org_binding_user_signing_bytes(b))
            .value();
  }
  // Goes into the app session's account, since that is the one the save works on; account_ would
  // have no effect here.
  account().own_bindings = std::vector<proto::OrgBinding>{b};
  saved = run(save_own_profile(app_));
  ASSERT_TRUE(saved) << proto::error_code(saved.error());
  queued = card_targets();
  ASSERT_TRUE(queued.own_card.has_value());
  ASSERT_EQ(queued.own_card->bindings.size(), 1u);
  // Still one entry per contact after the second save: the new card takes over the waiting targets
  // and does not add to them.
  EXPECT_EQ(queued.targets.size(), 2u);
  // The senders woken for the two contacts finish their pass before the session stops.
  EXPECT_TRUE(vantrel::testing::eventually([&] {
    std::lock_guard lock(engine()->sender_mutex);
    return engine()->senders.empty();
  }));
}

// The account registered with a directory double whose lookups list its bindings under its
// key transparency; the app session holds an account on that directory.
class OwnBindingsOnDirectory : public OwnBindings {
 protected:
  void SetUp() override {
    OwnBindings::SetUp();
    // A failed assertion in the base returns from that function alone. Without this check the code
    // below would use a null session.
    if (HasFatalFailure()) return;
    directory_.emplace();
    net::DirectoryClientOptions options;
    options.deployment = nullptr;
    auto client =
        net::directory_client_with(directory_->base_url(), directory_->shared_clock(), options);
    ASSERT_TRUE(client);
    const crypto::DeviceKeySet& device = session_->identity->device_secrets;
    const std::string handle = account_->user_address.handle;
    proto::RegisterRequest request;
    request.handle = *proto::HandleText::from(handle);
    request.identity_key = account_->identity_key->public_key();
    request.device_list = account_->own_device.device_list;
    // The bundle is signed for the same identity key and handle as the registration, at the
    // directory's own time and not the machine's.
    request.prekeys =
        crypto::sign_prekey_bundle(device, crypto::user_fp_digest(request.identity_key, handle),
                                   directory_->clock().now_unix_secs())
            .value();
    const net::SigningIdentity signer{device.identity, crypto::device_id(device)};
    // Done before the client is moved into the account's layer, and before any bindings are
    // published for this address.
    auto sent = run(net::send_registration(*client, request, signer));
    ASSERT_TRUE(sent) << directory_->last_refusal();

    auto layer = std::make_shared<net::AccountDirectory>();
    layer->client = std::make_shared<net::DirectoryClientSlot>(std::move(*client));
    // A weak reference, so the account's layer does not keep the engine alive. A step that arrives
    // after the engine has gone is answered with NotInitialized.
    std::weak_ptr<mail::DeliveryEngine> weak = engine();
    layer->store_job = [weak](net::StoreStep step) -> rt::awaitable<KindResult<void>> {
      // Taken before the first suspension and kept in the coroutine's frame, so the engine stays
      // alive until the job is done.
      const mail::EngineHandle held = weak.lock();
      if (!held) co_return std::unexpected(ErrorKind::NotInitialized);
      auto body = [step = std::move(step)](mail::MailState&, store::Store& store,
                                           const mail::StoreJobEnv&)
          -> std::expected<KindResult<void>, mail::DeliveryError> { return step(store); };
      auto job = mail::engine_job(held, std::move(body));
      auto done = co_await std::move(job);
      // Two kinds of failure: if the job itself fails, the answer is StorageFailed, while the
      // step's own result, good or bad, is passed on unchanged.
      if (!done) co_return std::unexpected(ErrorKind::StorageFailed);
      co_return std::move(*done);
    };
    account_->directory_layer = layer;
    account_->registered = true;
    make_app();
    // Drops the requests made by the registration, so that lookups() starts at zero for the test.
    directory_->server().clear_log();
  }
  void TearDown() override {
    // The session and both accounts go before the directory they talk to. A test may already have
    // reset directory_; resetting it again does nothing.
    OwnBindings::TearDown();
    directory_.reset();
  }
  std::string own() const { return proto::fmt_user_address(account_->user_address); }
  void publish(std::vector<proto::OrgBinding> bindings) {
    ASSERT_TRUE(directory_->set_bindings(own(), std::move(bindings)));
  }
  std::size_t lookups() {
    std::size_t n = 0;
    for (const auto& r : directory_->server().requests()) n += r.target.starts_with("/v1/lookup/");
    return n;
  }
  std::vector<std::string> cached_addresses() {
    std::vector<std::string> out;
    // "none" means that nothing has been cached, which differs from a cached list that is empty.
    if (!account().own_bindings) return {"none"};
    for (const auto& b : *account().own_bindings) out.emplace_back(b.mail_address.str());
    return out;
  }
  static std::vector<std::string> at_org(std::vector<std::string> locals) {
    for (auto& l : locals) l += "@org.example";
    return locals;
  }

  std::optional<vantrel::testing::DirectoryDouble> directory_;
};

TEST_F(OwnBindingsOnDirectory, TheCardCarriesTheListedBindingsThatVerifyAndTheAccountCachesThem) {
  auto other = crypto::generate_identity_key().value();
  // The same edge cases as above, this time listed by the directory: a and c verify and the other
  // four do not.
  publish({binding("a", kNow - 10, kNow - 10 + 34'560'000),
           binding("b", kNow - 10, kNow - 10 + 34'560'001), binding("c", kNow + 300, kNow + 1000),
           binding("d", kNow + 301, kNow + 1000), binding("e", kNow - 100, kNow),
           binding("f", kNow - 10, kNow + 10, &other)});
  for (bool kt : {false, true}) {
    SCOPED_TRACE(kt ? "key-transparency form" : "account form");
    // Cleared for each round, so that the second form cannot pass on what the first one cached.
    account().own_bindings.reset();
    auto card = run(kt ? fetch_own_bindings_kt(*app_, kNow) : fetch_own_bindings(*app_, kNow));
    ASSERT_TRUE(card) << proto::error_code(card.error());
    EXPECT_EQ(card_addresses(*card), at_org({"a", "c"}));
    EXPECT_EQ(cached_addresses(), at_org({"a", "c"}));
    EXPECT_TRUE(crypto::verify_contact_card_signature(*card).has_value());
  }
  // One look-up per form: neither skips the directory nor asks it twice.
  EXPECT_EQ(lookups(), 2u);

  // Ten that verify: the card takes the first eight in the directory's order, the cache all ten.
  std::vector<proto::OrgBinding> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(binding("m" + std::to_string(i), kNow - 1, kNow + 99));
  publish(ten);
  auto card = run(fetch_own_bindings(*app_, kNow));
  ASSERT_TRUE(card);
  EXPECT_EQ(card_addresses(*card), at_org({"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"}));
  // The limit of eight belongs to the card. The cache keeps all ten, so if some expire later,
  // others can still fill the card.
  EXPECT_EQ(cached_addresses().size(), 10u);

  // The directory gone: the card is made from the cache, which stays as it was.
  directory_.reset();
  card = run(fetch_own_bindings_kt(*app_, kNow));
  ASSERT_TRUE(card) << proto::error_code(card.error());
  // Eight of the ten cached bindings: the fallback goes through the same check and limit as a
  // fresh answer.
  EXPECT_EQ(card->bindings.size(), 8u);
  EXPECT_EQ(cached_addresses().size(), 10u);
  // An unregistered account neither asks nor reads the cache.
  account().registered = false;
  card = run(fetch_own_bindings(*app_, kNow));
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->bindings.empty());
  // The cache is full and yet the card above has no bindings, so for an unregistered account it is
  // passed over, not emptied.
  EXPECT_EQ(cached_addresses().size(), 10u);
}

// The card the contact-request and support paths hand over, built from the session alone: the
// profile's name and picture, and the bindings of the last fetch.
TEST_F(OwnBindingsOnDirectory, TheSessionsOwnCardCarriesTheProfileAndTheLastFetchedBindings) {
  proto::IdentityRecord record;
  record.display_name = "Ada L.";
  record.avatar = testing::kPng;
  set_identity(record);
  auto before = requests::own_contact_card(*session_, kNow);
  ASSERT_TRUE(before) << proto::error_code(before.error());
  EXPECT_EQ(before->display_name.str(), "Ada L.");
  EXPECT_TRUE(before->avatar.has_value());
  // Nothing has been fetched yet, and the card is made all the same, with the name and picture
  // alone.
  EXPECT_TRUE(before->bindings.empty());

  publish({binding("a", kNow - 10, kNow + 1000), binding("b", kNow - 10, kNow + 20)});
  // The fetch is given the app session while the card below is built from the session, so the
  // fetched bindings must also reach the session.
  ASSERT_TRUE(run(fetch_own_bindings(*app_, kNow)));
  auto card = requests::own_contact_card(*session_, kNow);
  ASSERT_TRUE(card) << proto::error_code(card.error());
  EXPECT_EQ(card_addresses(*card), at_org({"a", "b"}));
  EXPECT_TRUE(crypto::verify_contact_card_signature(*card).has_value());
  // Each binding is verified again when the card is made: one expired since the fetch is left off.
  card = requests::own_contact_card(*session_, kNow + 20);
  // At kNow + 20 the window of b has just ended, while a runs on until kNow + 1000.
  ASSERT_TRUE(card);
  EXPECT_EQ(card_addresses(*card), at_org({"a"}));
}

TEST_F(OwnBindingsOnDirectory, OwnOrgAddressesAnswersTheSettledOwnAddressesOfTheTable) {
  // own_org_addresses takes no time argument, so the windows are placed around the session's
  // clock. z ends at this very second and has therefore expired by the time it is checked.
  const std::uint64_t now = session_now_secs(*session_);
  publish({binding("x", now - 10, now + 86'400), binding("y", now - 10, now + 86'400),
           binding("z", now - 100, now)});
  // The resolver double: every handed binding resolves, for the user `resolves_to` names.
  std::vector<std::vector<std::string>> handed;
  std::map<std::string, std::string> resolves_to;
  OwnDomainCheck check = [&](std::vector<OwnBoundAddress> kept, Bytes own_key,
                             std::uint64_t at) -> rt::awaitable<std::vector<mail::Observation>> {
    EXPECT_EQ(own_key.size(), proto::kHybridPublicKeyLen);
    // The session's clock is the wall clock, read again when the check runs: a slow machine
    // (the race detector's build) can pass a second boundary between the two readings.
    EXPECT_GE(at, now);
    EXPECT_LE(at, now + 60);
    std::vector<std::string> addresses;
    std::vector<mail::Observation> seen;
    for (const auto& k : kept) {
      const std::string address(k.binding.mail_address.str());
      addresses.push_back(address);
      auto user = resolves_to.find(address);
      // Key and organisation hash are echoed from the binding, so the user is the one part of an
      // observation that a test can make disagree.
      seen.push_back(mail::Observation{address, user == resolves_to.end() ? own() : user->second,
                                       own_key, k.bound.org_key_hash, 1, false});
    }
    // One entry per call, so the size of handed also tells how often the check has run.
    handed.push_back(std::move(addresses));
    co_return seen;
  };
  auto stored = [&]() -> std::vector<std::string> {
    auto row = job([](mail::MailState&, store::Store& st, const mail::StoreJobEnv&)
                       -> std::expected<std::optional<mail::OrgPins>, mail::DeliveryError> {
                 auto r = records::read_org_pins_row(st);
                 if (!r) return std::unexpected(mail::DeliveryError::storage(r.error()));
                 return std::move(*r);
               }).value();
    std::vector<std::string> out;
    if (row) {
      // Lists every address in the row whatever its state; the answer of own_org_addresses is
      // narrower.
      for (const auto& [address, pin] : row->addresses) out.push_back(address);
    }
    return out;
  };

  // No organisation to resolve against: the (empty) table as it is, nothing saved.
  auto r = run(own_org_addresses(app_, nullptr));
  ASSERT_TRUE(r) << proto::error_code(r.error());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(stored().empty());
  // The look-up took place and filled the cache even though there was nothing to resolve with.
  EXPECT_EQ(cached_addresses(), at_org({"x", "y"}));

  // The check gets the two that verify; both are pinned to the own user and saved.
  r = run(own_org_addresses(app_, check));
  ASSERT_TRUE(r) << proto::error_code(r.error());
  EXPECT_EQ(*r, at_org({"x", "y"}));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], at_org({"x", "y"}));
  EXPECT_EQ(stored(), at_org({"x", "y"}));

  // A resolution naming another user leaves that address pending: it is no longer answered.
  resolves_to["y@org.example"] = "someone.0000-0000-0000";
  r = run(own_org_addresses(app_, check));
  ASSERT_TRUE(r);
  // y is still listed by the directory and its binding still verifies; the changed resolution
  // alone takes it out of the answer.
  EXPECT_EQ(*r, at_org({"x"}));

  // Nothing that verifies: the check is skipped and the table still answers.
  publish({binding("z", now - 100, now)});
  r = run(own_org_addresses(app_, check));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, at_org({"x"}));
  // Two calls so far, the same as before this step. x is answered from the table, although the
  // directory no longer lists it.
  EXPECT_EQ(handed.size(), 2u);

  // A failed look-up is answered.
  directory_.reset();
  r = run(own_org_addresses(app_, check));
  ASSERT_FALSE(r);
  // Unlike the card, which falls back on cached bindings, this call reports the failure even
  // though the table still holds an address.
  EXPECT_EQ(r.error(), ErrorKind::ServerUnreachable);
}

}  // namespace
}  // namespace vantrel::api::own_state
