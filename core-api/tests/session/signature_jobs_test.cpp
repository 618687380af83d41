#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../own_state/own_state_fixture.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/own_state/reconcile.hpp"
#include "vantrel/api/records/record_checks.hpp"
#include "vantrel/api/session/signature.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::api {
namespace {

namespace images = scan::images;
using own_state::testing::OwnStateSession;
using proto::Bytes;
using proto::ErrorKind;

images::RgbImage noise(std::uint32_t side) {
  images::RgbImage img{side, side, {}};
  img.rgb.resize(std::size_t{side} * side * 3);
  std::mt19937 gen(29);
  for (auto& b : img.rgb) b = static_cast<std::uint8_t>(gen());
  return img;
}
images::RgbImage flat(std::uint32_t side, std::uint8_t value) {
  return images::RgbImage{side, side, Bytes(std::size_t{side} * side * 3, value)};
}
Bytes png_of(const images::RgbImage& img) { return images::encode_rgb_png(img).value(); }
Bytes jpeg_of(const images::RgbImage& img) { return images::encode_rgb_jpeg(img, 90).value(); }

std::string hex8(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto d = crypto::blake3_hash(bytes);
  std::string s;
  for (std::size_t i = 0; i < 8; ++i) {
    s.push_back(kHex[d[i] >> 4]);
    s.push_back(kHex[d[i] & 0x0F]);
  }
  return s;
}

class SignatureJobs : public OwnStateSession {
 protected:
  std::vector<ipc::SignatureItemView> listed() {
    auto r = run(signature_list_job(session_));
    EXPECT_TRUE(r);
    return r ? r->signatures : std::vector<ipc::SignatureItemView>{};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& s : listed()) out.push_back(s.name);
    return out;
  }
  KindResult<ipc::SignatureItemView> save(std::string name, std::string html,
                                          std::optional<std::string> original = std::nullopt) {
    return run(signature_save_job(session_, std::move(name), std::move(html), std::move(original)));
  }
  proto::SignatureSet stored_settings() {
    auto row = job(
        [](mail::MailState&, store::Store& st,
           const mail::StoreJobEnv&) -> std::expected<proto::SignatureSet, mail::DeliveryError> {
          auto r = records::load_signatures_row(st);
          if (!r) return std::unexpected(mail::DeliveryError::task_failed());
          return std::move(*r);
        });
    return row.value_or(proto::SignatureSet{});
  }
};

// Save trims the name and keeps a replaced entry in place; a rename by the original appends the
// new name and removes the old; a missing original answers not_found and saves nothing.
TEST_F(SignatureJobs, SaveReplaceRenameAndDelete) {
  auto work = save("  Work \t", "<p>Work</p><script>x()</script>");
  ASSERT_TRUE(work) << proto::error_code(work.error());
  EXPECT_EQ(work->name, "Work");
  EXPECT_EQ(work->html.find("script"), std::string::npos);
  ASSERT_TRUE(save("Home", "<p>Home</p>"));
  auto replaced = save("Work", "<p>Work 2</p>");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(names(), (std::vector<std::string>{"Work", "Home"}));
  EXPECT_NE(listed()[0].html.find("Work 2"), std::string::npos);

  auto renamed = save("Office", "<p>Office</p>", " Work ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(names(), (std::vector<std::string>{"Home", "Office"}));

  // An original that is the stored name apart from white space renames nothing away.
  ASSERT_TRUE(save("Office", "<p>Office 2</p>", "Office  "));
  EXPECT_EQ(names(), (std::vector<std::string>{"Home", "Office"}));

  auto missing = save("Extra", "<p>x</p>", "Gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrorKind::NotFound);
  EXPECT_EQ(names(), (std::vector<std::string>{"Home", "Office"}));

  // Refusals change nothing.
  const std::string long_name(129, 'n');
  const std::string big_html = "<p>" + std::string(70000, 'a') + "</p>";
  struct Bad {
    std::string name, html;
    ErrorKind kind;
  } bad[] = {{"   ", "<p>x</p>", ErrorKind::InvalidDraft},
             {long_name, "<p>x</p>", ErrorKind::InvalidDraft},
             {"Ctl\x01", "<p>x</p>", ErrorKind::InvalidDraft},
             {"Big", big_html, ErrorKind::InvalidDraft},
             {"Huge", std::string(10'485'761, 'a'), ErrorKind::ContentTooLarge}};
  for (const auto& b : bad) {
    auto r = save(b.name, b.html);
    ASSERT_FALSE(r) << b.name.substr(0, 8);
    EXPECT_EQ(r.error(), b.kind) << b.name.substr(0, 8);
  }
  EXPECT_TRUE(save(std::string(128, 'n'), "<p>x</p>"));
  EXPECT_EQ(names().size(), 3u);

  ASSERT_TRUE(run(signature_delete_job(session_, " Home ")));
  auto again = run(signature_delete_job(session_, "Home"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrorKind::NotFound);
  EXPECT_EQ(names(), (std::vector<std::string>{"Office", std::string(128, 'n')}));
}

// The images in use are those the saved signatures still refer to, in any case of the reference.
TEST_F(SignatureJobs, ImagesInUseFollowTheSavedSignatures) {
  ASSERT_TRUE(save("Work",
                   "<p>W</p><img SRC=\"CID:SIG-0123456789ABCDEF.PNG\" alt=\"w\">"
                   "<img src=\"cid:org-logo.png\" alt=\"o\">"));
  ASSERT_TRUE(save("Home",
                   "<p>H</p><img src=\"cid:org-logo.png\" alt=\"o\">"
                   "<img src=\"cid:photo.png\" alt=\"p\">"));
  auto used = run(signature_images_in_use(session_));
  ASSERT_TRUE(used) << proto::error_code(used.error());
  EXPECT_EQ(*used, (std::set<std::string>{"org-logo.png", "sig-0123456789abcdef.png"}));
  ASSERT_TRUE(run(signature_delete_job(session_, "Work")));
  used = run(signature_images_in_use(session_));
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, std::set<std::string>{"org-logo.png"});
}

// Pictures are re-encoded and named by the digest of the new bytes; the same picture twice is
// one image, and the first refusal ends the job.
TEST_F(SignatureJobs, UploadsAreReencodedAndNamedByDigest) {
  const Bytes png = png_of(flat(8, 40));
  const Bytes jpeg = jpeg_of(flat(8, 200));
  auto r = run(signature_upload_job({}, {{"cid:a", png}, {"cid:b", jpeg}, {"cid:c", png}}));
  ASSERT_TRUE(r) << proto::error_code(r.error());
  ASSERT_EQ(r->settings.images.size(), 2u);
  ASSERT_EQ(r->renames.size(), 3u);
  EXPECT_EQ(r->renames["cid:a"], r->renames["cid:c"]);
  for (const auto& [cid, name] : r->renames) {
    const auto& image = r->settings.images.at(name);
    const bool jpg = cid == "cid:b";
    EXPECT_EQ(image.content_type, jpg ? "image/jpeg" : "image/png");
    EXPECT_EQ(name, "sig-" + hex8(image.data) + (jpg ? ".jpg" : ".png"));
  }
  EXPECT_TRUE(records::validate_signature_settings(r->settings));

  // A later upload under the same cid replaces the mapping.
  auto remapped = signature_upload({}, {{"cid:a", png}, {"cid:a", jpeg}});
  ASSERT_TRUE(remapped);
  EXPECT_TRUE(remapped->renames.at("cid:a").ends_with(".jpg"));

  struct Bad {
    const char* what;
    Bytes picture;
    ErrorKind kind;
  } bad[] = {{"not a picture", Bytes{1, 2, 3, 4}, ErrorKind::InvalidDraft},
             {"over 5 MiB", Bytes(kSignatureUploadMax + 1, 0), ErrorKind::AttachmentTooLarge},
             {"too large once re-encoded", png_of(noise(256)), ErrorKind::AttachmentTooLarge}};
  for (auto& b : bad) {
    proto::SignatureSet settings;
    auto refused = signature_image_from_upload(settings, b.picture);
    ASSERT_FALSE(refused) << b.what;
    EXPECT_EQ(refused.error(), b.kind) << b.what;
    EXPECT_TRUE(settings.images.empty()) << b.what;
    auto job_refused = run(signature_upload_job({}, {{"cid:ok", png}, {"cid:x", b.picture}}));
    ASSERT_FALSE(job_refused) << b.what;
    EXPECT_EQ(job_refused.error(), b.kind) << b.what;
  }
}

// Saved settings reach the row, the session's copy and the sync log; refused settings none.
TEST_F(SignatureJobs, SettingsAreStoredCopiedAndSynced) {
  proto::SignatureSet settings;
  settings.placement = proto::Placement::BelowQuote;
  settings.forward["ann@example.test"] = "Work";
  settings.details.company = "Acme";
  ASSERT_TRUE(signature_image_from_upload(settings, png_of(flat(4, 9))));
  ASSERT_TRUE(run(save_signature_settings(session_, settings)));
  EXPECT_EQ(stored_settings(), settings);
  EXPECT_EQ(own_state::signature_settings_snapshot(*session_), settings);
  const Bytes encoded = proto::encode_signature_set(settings).value();
  EXPECT_EQ(synced(std::string(own_state::kSignaturesKey)), encoded);

  proto::SignatureSet gif = settings;
  gif.images.begin()->second.content_type = "image/gif";
  proto::SignatureSet blank = settings;
  blank.forward["ann@example.test"] = "  ";
  for (const auto& bad : {gif, blank}) {
    auto r = run(save_signature_settings(session_, bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorKind::InvalidSettings);
  }
  EXPECT_EQ(stored_settings(), settings);
  EXPECT_EQ(own_state::signature_settings_snapshot(*session_), settings);
  EXPECT_EQ(synced(std::string(own_state::kSignaturesKey)), encoded);
}

class SignatureRenames : public SignatureJobs {
 protected:
  void set_records(proto::IdentityRecord identity, proto::SignatureSet settings) {
    {
      std::lock_guard lock(session_->identity_mutex);
      session_->identity_record = std::move(identity);
    }
    std::lock_guard lock(session_->signatures_mutex);
    session_->signature_settings = std::move(settings);
  }
  static proto::SignatureDefaults choices(std::optional<std::string> new_message,
                                          std::optional<std::string> reply) {
    return {std::move(new_message), std::move(reply)};
  }
};

// A rename moves every default that names the signature; the two records are stored, copied and
// synced; one that names it nowhere is left alone.
TEST_F(SignatureRenames, ARenameMovesEveryDefaultAndADeleteClearsThem) {
  proto::IdentityRecord identity;
  identity.display_name = "Ann";
  identity.identities["ann@a.test"] = choices("Work", "Work");
  identity.identities["ann@b.test"] = choices("Work", "Home");
  identity.identities["ann@c.test"] = choices("Home", std::nullopt);
  proto::SignatureSet settings;
  settings.forward = {{"ann@a.test", "Work"}, {"ann@c.test", "Home"}};
  set_records(identity, settings);

  ASSERT_TRUE(run(signature_records_sync(session_, "Work", "Office")));
  proto::IdentityRecord moved = own_state::identity_record_snapshot(*session_);
  EXPECT_EQ(moved.identities.at("ann@a.test"), choices("Office", "Office"));
  EXPECT_EQ(moved.identities.at("ann@b.test"), choices("Office", "Home"));
  EXPECT_EQ(moved.identities.at("ann@c.test"), choices("Home", std::nullopt));
  proto::SignatureSet moved_settings = own_state::signature_settings_snapshot(*session_);
  EXPECT_EQ(moved_settings.forward,
            (std::map<std::string, std::string>{{"ann@a.test", "Office"}, {"ann@c.test", "Home"}}));
  EXPECT_EQ(synced(std::string(own_state::kIdentityKey)),
            proto::encode_identity_record(moved).value());
  EXPECT_EQ(synced(std::string(own_state::kSignaturesKey)),
            proto::encode_signature_set(moved_settings).value());
  EXPECT_EQ(stored_settings(), moved_settings);
  const auto row = job(
      [](mail::MailState&, store::Store& st,
         const mail::StoreJobEnv&) -> std::expected<proto::IdentityRecord, mail::DeliveryError> {
        auto r = records::load_identity_row(st);
        if (!r) return std::unexpected(mail::DeliveryError::task_failed());
        return std::move(*r);
      });
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, moved);

  // A signature no default names: nothing is written or synced.
  const auto identity_synced = synced(std::string(own_state::kIdentityKey));
  const auto settings_synced = synced(std::string(own_state::kSignaturesKey));
  ASSERT_TRUE(run(signature_records_sync(session_, "Nowhere", std::nullopt)));
  EXPECT_EQ(own_state::identity_record_snapshot(*session_), moved);
  EXPECT_EQ(synced(std::string(own_state::kIdentityKey)), identity_synced);
  EXPECT_EQ(synced(std::string(own_state::kSignaturesKey)), settings_synced);

  // A delete clears the choices: an entry with none left goes, a forward entry is removed.
  ASSERT_TRUE(run(signature_records_sync(session_, "Office", std::nullopt)));
  const proto::IdentityRecord cleared = own_state::identity_record_snapshot(*session_);
  EXPECT_FALSE(cleared.identities.contains("ann@a.test"));
  EXPECT_EQ(cleared.identities.at("ann@b.test"), choices(std::nullopt, "Home"));
  EXPECT_EQ(cleared.identities.size(), 2u);
  EXPECT_EQ(own_state::signature_settings_snapshot(*session_).forward,
            (std::map<std::string, std::string>{{"ann@c.test", "Home"}}));
  EXPECT_EQ(synced(std::string(own_state::kIdentityKey)),
            proto::encode_identity_record(cleared).value());
}

// The setup view: the list, the own images as data URLs, and only the defaults that name a saved
// signature; without an organisation policy there is no organisation part.
TEST_F(SignatureRenames, TheSetupViewShowsOnlyDefaultsNamingSavedSignatures) {
  ASSERT_TRUE(save("Work", "<p>W</p>"));
  const std::string me = proto::fmt_user_address(session_->identity->own_address);
  proto::IdentityRecord identity;
  identity.identities[me] = choices("Work", "Gone");
  proto::SignatureSet settings;
  settings.forward[me] = "Gone";
  settings.placement = proto::Placement::BelowQuote;
  settings.details.title = "Engineer";
  const Bytes png = png_of(flat(4, 9));
  const std::string name = signature_image_from_upload(settings, png).value();
  set_records(identity, settings);

  auto view = run(signature_setup_view(session_));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  ASSERT_EQ(view->signatures.size(), 1u);
  EXPECT_EQ(view->signatures[0].name, "Work");
  EXPECT_EQ(view->defaults, (std::vector<DefaultsView>{{me, "Work", std::nullopt, std::nullopt}}));
  EXPECT_EQ(view->placement, proto::Placement::BelowQuote);
  EXPECT_EQ(view->details.title, "Engineer");
  ASSERT_EQ(view->images.size(), 1u);
  EXPECT_EQ(view->images[0].cid, "cid:" + name);
  EXPECT_EQ(view->images[0].data_url,
            "data:image/png;base64," + proto::base64_encode(settings.images.at(name).data));
  EXPECT_FALSE(view->org);

  settings.forward[me] = "Work";
  set_records(identity, settings);
  view = run(signature_setup_view(session_));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->defaults[0].forward, "Work");
}

// The commands' steps together: a save brings its pictures (named by content, the HTML's
// references following), a rename carries the defaults, a delete drops the pictures no saved
// signature refers to any more; options and defaults answer the view they stored.
TEST_F(SignatureRenames, TheCommandsFromSaveToDelete) {
  const std::string me = proto::fmt_user_address(session_->identity->own_address);
  const Bytes png = png_of(flat(4, 3));
  const std::string url = "data:image/png;base64," + proto::base64_encode(png);
  ipc::SignatureSave work{
      std::nullopt, " Work ", "<p>W<img src=\"cid:new-1\"></p>", {{"cid:new-1", url}}};
  auto view = run(signature_save(session_, work));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  ASSERT_EQ(view->signatures.size(), 1u);
  EXPECT_EQ(view->signatures[0].name, "Work");
  ASSERT_EQ(view->images.size(), 1u);
  const std::string cid = view->images[0].cid;
  EXPECT_TRUE(cid.starts_with("cid:sig-")) << cid;
  EXPECT_NE(view->signatures[0].html.find("src=\"" + cid + "\""), std::string::npos)
      << view->signatures[0].html;

  ASSERT_TRUE(run(signature_save(session_, {std::nullopt, "Home", "<p>H</p>", {}})));
  view = run(signature_set_defaults(session_, me, {me, "Work", "Home", "Work"}));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(view->defaults, (std::vector<DefaultsView>{{me, "Work", "Home", "Work"}}));
  for (const auto& [identity, d] : std::vector<std::pair<std::string, DefaultsView>>{
           {"someone.else", {"", "Work", std::nullopt, std::nullopt}},
           {me, {"", "Gone", std::nullopt, std::nullopt}}}) {
    auto refused = run(signature_set_defaults(session_, identity, d));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ErrorKind::NotFound);
  }

  view = run(signature_set_options(session_, proto::Placement::BelowQuote,
                                   {" Engineer ", "", "Acme", "", ""}));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->placement, proto::Placement::BelowQuote);
  EXPECT_EQ(view->details.title, "Engineer");
  auto long_detail = run(signature_set_options(session_, proto::Placement::AboveQuote,
                                               {std::string(129, 't'), "", "", "", ""}));
  ASSERT_FALSE(long_detail);
  EXPECT_EQ(long_detail.error(), ErrorKind::InvalidSettings);

  // Renamed: every default follows, the picture stays.
  ipc::SignatureSave office{"Work", "Office", view->signatures[0].html, {}};
  view = run(signature_save(session_, office));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(view->defaults, (std::vector<DefaultsView>{{me, "Office", "Home", "Office"}}));
  EXPECT_EQ(view->images.size(), 1u);
  // What the other devices read: both records as the session holds them.
  EXPECT_EQ(synced(std::string(own_state::kIdentityKey)),
            proto::encode_identity_record(own_state::identity_record_snapshot(*session_)).value());
  EXPECT_EQ(synced(std::string(own_state::kSignaturesKey)),
            proto::encode_signature_set(own_state::signature_settings_snapshot(*session_)).value());
  EXPECT_EQ(stored_settings(), own_state::signature_settings_snapshot(*session_));

  // Deleted: its defaults are cleared and the picture it alone showed is dropped.
  view = run(signature_delete(session_, "Office"));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(view->defaults, (std::vector<DefaultsView>{{me, std::nullopt, "Home", std::nullopt}}));
  EXPECT_TRUE(view->images.empty());
  EXPECT_TRUE(own_state::signature_settings_snapshot(*session_).images.empty());
  EXPECT_EQ(run(signature_delete(session_, "Office")).error(), ErrorKind::NotFound);

  // Pictures: more than 16, or a data URL that is not one, refuse the save before anything is
  // stored.
  ipc::SignatureSave many{std::nullopt, "Many", "<p>m</p>", {}};
  for (int i = 0; i < 17; ++i) many.images.push_back({"cid:n" + std::to_string(i), url});
  ipc::SignatureSave broken{
      std::nullopt, "Broken", "<p>b</p>", {{"cid:x", "data:text/plain;base64,AA=="}}};
  ipc::SignatureSave undecodable{
      std::nullopt, "Undecodable", "<p>u</p>", {{"cid:x", "data:image/png;base64,AAAA"}}};
  for (const auto& bad : {many, broken, undecodable}) {
    auto r = run(signature_save(session_, bad));
    ASSERT_FALSE(r) << bad.name;
    EXPECT_EQ(r.error(), ErrorKind::InvalidDraft) << bad.name;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"Home"}));
}

// A save whose pictures are stored already writes and syncs no settings: the log keeps what it
// holds (here a value standing for another device's later write). A save that drops a picture
// changes the settings, which are written and synced again.
TEST_F(SignatureRenames, ASaveThatKeepsThePicturesWritesNoSettings) {
  const std::string key(own_state::kSignaturesKey);
  const std::string url = "data:image/png;base64," + proto::base64_encode(png_of(flat(4, 7)));
  ipc::SignatureSave work{std::nullopt, "Work", "<p>W<img src=\"cid:a\"></p>", {{"cid:a", url}}};
  auto view = run(signature_save(session_, work));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  ASSERT_EQ(view->images.size(), 1u);
  const proto::SignatureSet settings = own_state::signature_settings_snapshot(*session_);
  EXPECT_EQ(synced(key), proto::encode_signature_set(settings).value());
  const Bytes elsewhere{0x01, 0x02, 0x03};
  set_synced(key, elsewhere);

  work.html = "<p>Work, again<img src=\"cid:a\"></p>";
  view = run(signature_save(session_, work));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(view->images.size(), 1u);
  EXPECT_EQ(own_state::signature_settings_snapshot(*session_), settings);
  EXPECT_EQ(stored_settings(), settings);
  EXPECT_EQ(synced(key), elsewhere);

  view = run(signature_save(session_, {std::nullopt, "Work", "<p>W</p>", {}}));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_TRUE(view->images.empty());
  const proto::SignatureSet dropped = own_state::signature_settings_snapshot(*session_);
  EXPECT_TRUE(dropped.images.empty());
  EXPECT_EQ(stored_settings(), dropped);
  EXPECT_EQ(synced(key), proto::encode_signature_set(dropped).value());
}

// A save the settings would refuse stores nothing: neither a rename of a signature that does not
// exist, nor one whose pictures, each within bounds, would make more than 24 in all.
TEST_F(SignatureRenames, ARefusedSaveLeavesTheListAndThePicturesAsTheyWere) {
  const auto url_of = [](std::uint8_t shade) {
    return "data:image/png;base64," + proto::base64_encode(png_of(flat(4, shade)));
  };
  const auto with_pictures = [&](std::string name, int first, int count) {
    ipc::SignatureSave save{std::nullopt, std::move(name), "<p>", {}};
    for (int i = first; i < first + count; ++i) {
      const std::string cid = "cid:p" + std::to_string(i);
      save.html += "<img src=\"" + cid + "\">";
      save.images.push_back({cid, url_of(static_cast<std::uint8_t>(10 * i))});
    }
    save.html += "</p>";
    return save;
  };
  auto view = run(signature_save(session_, with_pictures("Work", 0, 16)));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  ASSERT_EQ(view->images.size(), 16u);
  const proto::SignatureSet settings = own_state::signature_settings_snapshot(*session_);

  auto refused = run(signature_save(session_, with_pictures("More", 16, 9)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::InvalidSettings);
  EXPECT_EQ(names(), std::vector<std::string>{"Work"});
  EXPECT_EQ(own_state::signature_settings_snapshot(*session_), settings);
  EXPECT_EQ(stored_settings(), settings);
  // Eight more make 24: accepted.
  view = run(signature_save(session_, with_pictures("More", 16, 8)));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(view->images.size(), 24u);

  refused = run(signature_save(session_, {"Gone", "Office", "<p>O</p>", {}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::NotFound);
  EXPECT_EQ(names(), (std::vector<std::string>{"Work", "More"}));
  // The same name as the original (apart from white space) is a plain save.
  view = run(signature_save(session_, {" More ", "More", "<p>M</p>", {}}));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(names(), (std::vector<std::string>{"Work", "More"}));
  EXPECT_EQ(view->images.size(), 16u);
}

// A command's list change and its two records are one transaction: when a write fails after
// the others went (the fault step after the rows, before the commit), none of them is kept, the
// session's copies and the synced values stay, and the same command then succeeds.
TEST_F(SignatureRenames, AFailedWriteLeavesTheListAndBothRecordsAsTheyWere) {
  const std::string me = proto::fmt_user_address(session_->identity->own_address);
  const std::string url = "data:image/png;base64," + proto::base64_encode(png_of(flat(4, 9)));
  ASSERT_TRUE(run(signature_save(
      session_, {std::nullopt, "Work", "<p>W<img src=\"cid:a\"></p>", {{"cid:a", url}}})));
  ASSERT_TRUE(run(signature_set_defaults(session_, me, {me, "Work", "Work", "Work"})));
  const auto stored_identity = [&] {
    return job([](mail::MailState&, store::Store& st, const mail::StoreJobEnv&)
                   -> std::expected<proto::IdentityRecord, mail::DeliveryError> {
             auto r = records::load_identity_row(st);
             if (!r) return std::unexpected(mail::DeliveryError::task_failed());
             return std::move(*r);
           })
        .value();
  };
  const proto::IdentityRecord identity = own_state::identity_record_snapshot(*session_);
  const proto::SignatureSet settings = own_state::signature_settings_snapshot(*session_);
  ASSERT_EQ(stored_identity(), identity);
  ASSERT_EQ(stored_settings(), settings);
  const std::string identity_key(own_state::kIdentityKey);
  const std::string settings_key(own_state::kSignaturesKey);
  const auto identity_synced = synced(identity_key);
  const auto settings_synced = synced(settings_key);

  struct FailedRows {
    FailedRows() {
      compose::set_compose_fault_hook([](std::string_view step) -> std::optional<ErrorKind> {
        if (step == "rows") return ErrorKind::StorageFailed;
        return std::nullopt;
      });
    }
    ~FailedRows() { compose::set_compose_fault_hook({}); }
  };
  std::optional<FailedRows> failing(std::in_place);
  const auto renamed = [&] {
    return run(signature_save(session_,
                              {"Work", "Office", "<p>W<img src=\"cid:a\"></p>", {{"cid:a", url}}}));
  };
  // A rename (list, identity choices, forward entry) and a delete (list, both records, picture).
  for (const auto& failed : {renamed(), run(signature_delete(session_, "Work"))}) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ErrorKind::StorageFailed);
    EXPECT_EQ(names(), std::vector<std::string>{"Work"});
    EXPECT_EQ(stored_identity(), identity);
    EXPECT_EQ(stored_settings(), settings);
    EXPECT_EQ(own_state::identity_record_snapshot(*session_), identity);
    EXPECT_EQ(own_state::signature_settings_snapshot(*session_), settings);
    EXPECT_EQ(synced(identity_key), identity_synced);
    EXPECT_EQ(synced(settings_key), settings_synced);
  }
  failing.reset();

  auto view = renamed();
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(names(), std::vector<std::string>{"Office"});
  const proto::IdentityRecord moved = own_state::identity_record_snapshot(*session_);
  EXPECT_EQ(moved.identities.at(me), (proto::SignatureDefaults{"Office", "Office"}));
  EXPECT_EQ(stored_identity(), moved);
  EXPECT_EQ(stored_settings(), own_state::signature_settings_snapshot(*session_));
  EXPECT_EQ(stored_settings().forward.at(me), "Office");
  EXPECT_EQ(synced(identity_key), proto::encode_identity_record(moved).value());
}

// The original names its entry trimmed, for the defaults as for the list: a rename from
// " Work " moves every choice that named "Work".
TEST_F(SignatureRenames, ARenameFromAnOriginalInWhiteSpaceMovesTheDefaults) {
  const std::string me = proto::fmt_user_address(session_->identity->own_address);
  ASSERT_TRUE(run(signature_save(session_, {std::nullopt, "Work", "<p>W</p>", {}})));
  ASSERT_TRUE(run(signature_set_defaults(session_, me, {me, "Work", "Work", "Work"})));
  auto view = run(signature_save(session_, {" Work ", "Office", "<p>W</p>", {}}));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(names(), std::vector<std::string>{"Office"});
  EXPECT_EQ(view->defaults, (std::vector<DefaultsView>{{me, "Office", "Office", "Office"}}));
  EXPECT_EQ(own_state::identity_record_snapshot(*session_).identities.at(me),
            (proto::SignatureDefaults{"Office", "Office"}));
  EXPECT_EQ(stored_settings().forward.at(me), "Office");
}

// A device that still holds the records from before a rename takes both renamed records in
// from the sync log: the identity's choices and the forward entry follow there too.
TEST_F(SignatureRenames, AnotherDeviceTakesBothRenamedRecordsIn) {
  const std::string me = proto::fmt_user_address(session_->identity->own_address);
  ASSERT_TRUE(run(signature_save(session_, {std::nullopt, "Work", "<p>W</p>", {}})));
  ASSERT_TRUE(run(signature_set_defaults(session_, me, {me, "Work", "Work", "Work"})));
  const proto::IdentityRecord before = own_state::identity_record_snapshot(*session_);
  const proto::SignatureSet before_settings = own_state::signature_settings_snapshot(*session_);
  ASSERT_TRUE(run(signature_save(session_, {"Work", "Office", "<p>W</p>", {}})));
  const proto::IdentityRecord renamed = own_state::identity_record_snapshot(*session_);
  const proto::SignatureSet renamed_settings = own_state::signature_settings_snapshot(*session_);
  ASSERT_EQ(renamed.identities.at(me), (proto::SignatureDefaults{"Office", "Office"}));
  ASSERT_EQ(renamed_settings.forward.at(me), "Office");

  // The other device: its copies are the records from before, the log holds the renamed ones.
  set_records(before, before_settings);
  auto outcome = run(own_state::sync_own_state(session_));
  ASSERT_TRUE(outcome) << proto::error_code(outcome.error());
  EXPECT_TRUE(outcome->identity);
  EXPECT_TRUE(outcome->signatures);
  EXPECT_EQ(own_state::identity_record_snapshot(*session_), renamed);
  EXPECT_EQ(own_state::signature_settings_snapshot(*session_), renamed_settings);
  EXPECT_EQ(stored_settings(), renamed_settings);
}

}  // namespace
}  // namespace vantrel::api
