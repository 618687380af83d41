/*
 * Checks how one mail message becomes an archive copy: an .eml with archive headers, an optional
 * JSON sidecar, a content hash and an upload path with a plain or sealed body. The tests start
 * from the same fixture, change a copy of it where needed, and compare the results with exact
 * text. Output of the item builder is then fed to the upload step, and the sealed form is opened
 * again with the matching secret keys. One test hands the .eml to Python's email parser, so that a
 * reader independent of this code judges the format.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "vantrel/api/offsite/archive_item.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/crypto/sealing/sealed_box.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/testing/python.hpp"

namespace vantrel::api::offsite {
namespace archive_tests {
namespace {

// The directory 2024/03, the file name's 20240302T070509Z and the sidecar's date all derive from
// this one instant, in UTC.
constexpr std::uint64_t k2024_03_02 = 1'709'363'109;  // 2024-03-02T07:05:09Z
constexpr std::string_view kOwner = "bob.abcd-efgh-jkmn";

proto::Bytes bytes_of(std::string_view s) { return proto::Bytes(s.begin(), s.end()); }

// Expected strings throughout the tests are spelled out from these values, so a change here must
// be carried into them. The first attachment holds its content, 12 bytes as declared; the second
// declares 2048 bytes but has none, which makes it the unavailable one. The label with a quote
// mark is there to need escaping in JSON.
ArchiveSource source_fixture() {
  ArchiveSource s;
  s.item_id.fill(0xab);
  s.thread_id.fill(0x01);
  s.date = k2024_03_02;
  s.folder = "Inbox";
  s.labels = {"Work", "Q\"1"};
  s.from = {"Ann Lee", "ann.0123-4567-89ab"};
  s.to = {{"Bob", std::string(kOwner)}};
  s.subject = "Quarterly figures";
  s.text = "See the attached files.\n";
  s.html = "<p>See the attached files.</p>";
  s.attachments = {{"figures.csv", "text/csv", 12, bytes_of("a,b\n1,2\n3,4\n")},
                   {"scan.pdf", "application/pdf", 2048, std::nullopt}};
  return s;
}

PathTemplate default_template() { return parse_path_template("{year}/{month}/{folder}").value(); }

TEST(OffsiteArchiveItem, NamesHeadersAndTheOmittedCount) {
  ArchiveSource s = source_fixture();
  EXPECT_EQ(archive_file_name(k2024_03_02, s.item_id),
            "20240302T070509Z_abababababababababababababababab.eml");
  EXPECT_EQ(archive_sidecar_name("20240302T070509Z_ab.eml"), "20240302T070509Z_ab.json");

  struct Case {
    const char* what;
    std::size_t attachments;  // of the fixture's two
    bool wanted;
    std::string omitted_line;  // empty: no line
  };
  // With both attachments wanted, scan.pdf has no content and is the 1 omitted. With attachments
  // not wanted, figures.csv is left out too, giving 2. When nothing is omitted the header is
  // absent, not written as 0.
  const std::vector<Case> cases = {
      {"no attachments", 0, true, ""},
      {"one of two unavailable", 2, true, "X-Archive-Omitted-Attachments: 1\r\n"},
      {"attachments not wanted", 2, false, "X-Archive-Omitted-Attachments: 2\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveSource m = s;
    // Shrinking keeps the front of the list, so a count of 1 would leave figures.csv alone.
    m.attachments.resize(c.attachments);
    auto item = archive_item_eml(m, kOwner, default_template(), c.wanted, false).value();
    EXPECT_EQ(item.directory, "2024/03/Inbox");
    EXPECT_FALSE(item.sidecar.has_value());
    // The archive headers must be the very first bytes of the message, in this order, which is why
    // the comparison starts at offset 0.
    const std::string head =
        "X-Archive-Direction: received\r\nX-Archive-Owner: " + std::string(kOwner) + "\r\n" +
        c.omitted_line;
    EXPECT_EQ(item.eml.substr(0, head.size()), head);
    if (c.omitted_line.empty()) {
      EXPECT_EQ(item.eml.find("X-Archive-Omitted"), std::string::npos);
    }
    // The content may be written as it is or in base64, and the second string is the base64 of the
    // whole CSV. Either one counts as included, so the test does not tie the transfer encoding
    // down.
    EXPECT_EQ(item.eml.find("a,b") != std::string::npos ||
                  item.eml.find("YSxiCjEsMgozLDQK") != std::string::npos,
              c.attachments > 0 && c.wanted);
  }
  // Controls in the owner's text cannot start a header line.
  auto item = archive_item_eml(s, "bob\r\nBcc: x", default_template(), true, false).value();
  // CR and LF are each replaced by a space, hence the two spaces, and "Bcc: x" stays part of the
  // owner's value.
  EXPECT_NE(item.eml.find("X-Archive-Owner: bob  Bcc: x\r\n"), std::string::npos);
}

// An empty path template gives an empty directory. The sidecar is compared byte for byte, so key
// order, indentation and the empty "cc" list are part of the format. An unavailable attachment is
// still listed, with "included" false.
TEST(OffsiteArchiveItem, TheSidecarListsEveryAttachment) {
  const ArchiveSource s = source_fixture();
  auto item = archive_item_eml(s, kOwner, parse_path_template("").value(), true, true).value();
  EXPECT_EQ(item.directory, "");
  ASSERT_TRUE(item.sidecar.has_value());
  // The hash is taken from the item itself, so this shows that the sidecar carries the item's
  // hash, not that the hash is right.
  const std::string expected = R"({
  "format": 1,
  "messageId": "abababababababababababababababab",
  "threadId": "01010101010101010101010101010101",
  "date": "2024-03-02T07:05:09Z",
  "direction": "received",
  "folder": "Inbox",
  "labels": [
    "Work",
    "Q\"1"
  ],
  "owner": "bob.abcd-efgh-jkmn",
  "from": {
    "name": "Ann Lee",
    "userId": "ann.0123-4567-89ab"
  },
  "to": [
    {
      "name": "Bob",
      "userId": "bob.abcd-efgh-jkmn"
    }
  ],
  "cc": [],
  "subject": "Quarterly figures",
  "attachments": [
    {
      "name": "figures.csv",
      "mime": "text/csv",
      "size": 12,
      "included": true
    },
    {
      "name": "scan.pdf",
      "mime": "application/pdf",
      "size": 2048,
      "included": false
    }
  ],
  "contentHash": ")" + proto::key32_to_hex(item.content_hash) +
                               R"(",
  "eml": "20240302T070509Z_abababababababababababababababab.eml"
})";
  EXPECT_EQ(*item.sidecar, expected);
}

TEST(OffsiteArchiveItem, ParsesAsAnInternetMessage) {
  VANTREL_PYTHON_WITH(python, "email");
  ArchiveSource s = source_fixture();
  // Quotes inside a display name need escaping in an address header, and the "ü" in the subject
  // needs a header encoding; the parser must give both back unchanged.
  s.cc = {{"Cy \"C\" Doe", "cy.0123-4567-89ab"}};
  s.subject = "Zahlen für Q1";
  auto item = archive_item_eml(s, kOwner, default_template(), true, false).value();
  // Seven print calls make seven output lines, checked by index below, so a new print must go at
  // the end or the indexes must move. The omitted header shows up among the first three keys
  // because scan.pdf has no content.
  const char* script = R"(import sys, email, email.policy
raw = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(raw, policy=email.policy.default)
print([k for k in m.keys()][:3])
print(m['Subject'])
print(m['From'].addresses[0].username, m['From'].addresses[0].display_name)
print(m['Cc'].addresses[0].display_name)
print(m['Message-ID'])
print(m.get_body(('plain',)).get_content().strip())
print([(p.get_filename(), p.get_content()) for p in m.iter_attachments()])
)";
  const auto r = vantrel::testing::run_python_script(python, script, item.eml);
  ASSERT_EQ(r.status, 0) << r.output;
  const auto lines = r.lines();
  ASSERT_EQ(lines.size(), 7u) << r.output;
  EXPECT_EQ(lines[0],
            "['X-Archive-Direction', 'X-Archive-Owner', 'X-Archive-Omitted-Attachments']");
  EXPECT_EQ(lines[1], "Zahlen für Q1");
  EXPECT_EQ(lines[2], "ann.0123-4567-89ab Ann Lee");
  EXPECT_EQ(lines[3], "Cy \"C\" Doe");
  EXPECT_EQ(lines[4], "<abababababababababababababababab@archive.vantrel.invalid>");
  EXPECT_EQ(lines[5], "See the attached files.");
  // Python prints a list in its repr form, where a line feed appears as a backslash and an n,
  // hence the doubled backslashes. The unavailable scan.pdf leaves no part behind.
  EXPECT_EQ(lines[6], "[('figures.csv', 'a,b\\n1,2\\n3,4\\n')]");
}

TEST(OffsiteArchiveItem, TheContentHashCoversEachField) {
  const ArchiveSource base = source_fixture();
  const proto::Digest32 h = archive_content_hash(base, true);
  EXPECT_EQ(archive_content_hash(base, true), h);
  using Change = std::function<void(ArchiveSource&)>;
  // The boundary case moves the "S" of "See" from the text to the end of the subject. Joined
  // together the two fields would read the same, so the hash must also mark where one field ends.
  // The size case changes the attachment without content, which shows that the declared size
  // counts by itself.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"id", [](ArchiveSource& s) { s.item_id[0] ^= 1; }},
      {"date", [](ArchiveSource& s) { s.date += 1; }},
      {"direction", [](ArchiveSource& s) { s.sent = true; }},
      {"sender name", [](ArchiveSource& s) { s.from.name += "x"; }},
      {"sender address", [](ArchiveSource& s) { s.from.user_id += "x"; }},
      {"a recipient", [](ArchiveSource& s) { s.to[0].name = "Rob"; }},
      {"a second recipient",
       [](ArchiveSource& s) {
         s.cc.push_back({"Cy", "cy.0123-4567-89ab"});
       }},
      {"subject", [](ArchiveSource& s) { s.subject += "!"; }},
      {"text", [](ArchiveSource& s) { s.text += " "; }},
      {"html", [](ArchiveSource& s) { s.html.clear(); }},
      {"a field boundary",
       [](ArchiveSource& s) {
         s.subject += s.text.substr(0, 1);
         s.text.erase(0, 1);
       }},
      {"attachment name", [](ArchiveSource& s) { s.attachments[0].name = "f.csv"; }},
      {"attachment type", [](ArchiveSource& s) { s.attachments[0].mime = "text/plain"; }},
      {"attachment size", [](ArchiveSource& s) { s.attachments[1].size = 2049; }},
      {"attachment content", [](ArchiveSource& s) { (*s.attachments[0].content)[0] = 'A'; }},
      {"attachment now unavailable", [](ArchiveSource& s) { s.attachments[0].content.reset(); }},
      {"attachment now available",
       [](ArchiveSource& s) { s.attachments[1].content = proto::Bytes(2048, 1); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // A fresh copy for each change keeps the changes from adding up, so a field the hash ignored
    // would show under its own name.
    ArchiveSource s = base;
    change(s);
    EXPECT_NE(archive_content_hash(s, true), h);
  }
  // Not wanted, the attachments' contents do not count.
  EXPECT_NE(archive_content_hash(base, false), h);
  ArchiveSource other = base;
  (*other.attachments[0].content)[0] = 'A';
  EXPECT_EQ(archive_content_hash(other, false), archive_content_hash(base, false));
}

TEST(OffsiteArchiveItem, UploadPathsAndTheSealedForm) {
  // An empty directory adds no leading slash, and a null seal leaves both the path and the body as
  // given.
  EXPECT_EQ(archive_upload("", "a.eml", bytes_of("x"), nullptr).value().path, "a.eml");
  const auto plain = archive_upload("2024/03/Inbox", "a.json", bytes_of("{}"), nullptr).value();
  EXPECT_EQ(plain.path, "2024/03/Inbox/a.json");
  EXPECT_EQ(plain.body, bytes_of("{}"));

  // Fixed secrets let the test hold both private halves of the hybrid key and open what was sealed
  // to the public ones.
  std::array<std::uint8_t, 32> x_secret{};
  x_secret.fill(0x21);
  const crypto::KemKeyPair kem = crypto::kem_keypair_from_seed(std::array<std::uint8_t, 64>{7});
  proto::X25519PublicKey x_public;
  x_public.bytes = crypto::x25519_public_key(x_secret);
  ArchiveSeal seal;
  seal.source_id.fill(0x5c);
  seal.key = {x_public, kem.public_key().bytes};
  seal.sealed_at = 1'800'000'000;

  const ArchiveSource s = source_fixture();
  auto item = archive_item_eml(s, kOwner, default_template(), true, true).value();
  const auto eml =
      archive_upload(item.directory, item.file_name, bytes_of(item.eml), &seal).value();
  // Sealing appends ".sealed" to the full name, while the name stored inside the copy stays the
  // plain .eml name, as checked below.
  EXPECT_EQ(eml.path, "2024/03/Inbox/20240302T070509Z_abababababababababababababababab.eml.sealed");
  const auto side = archive_upload(item.directory, archive_sidecar_name(item.file_name),
                                   bytes_of(*item.sidecar), &seal)
                        .value();
  EXPECT_TRUE(side.path.ends_with(".json.sealed"));

  // The archive node's keys open the sealed body to the .eml's bytes.
  auto copy = proto::decode_versioned<proto::SealedOffsiteCopy>(eml.body).value();
  EXPECT_EQ(copy.name.view(), item.file_name);
  EXPECT_EQ(copy.sealed_at, seal.sealed_at);
  // The associated data is rebuilt from fields readable in the decoded copy, so opening needs
  // nothing beyond the copy and the two secret keys.
  auto ad = proto::offsite_copy_ad(copy.source_id, copy.key_id, copy.name, copy.sealed_at).value();
  crypto::HybridSealedBox box{copy.ephemeral_key, copy.kem_ciphertext, copy.nonce, copy.ciphertext};
  auto opened = crypto::hybrid_open(crypto::SealKind::Archive, x_secret, kem, ad, box).value();
  EXPECT_EQ(std::string(opened.begin(), opened.end()), item.eml);

  // A key that does not parse seals nothing.
  ArchiveSeal broken = seal;
  // A KEM key of 100 bytes has the wrong length. The upload then answers an error and no body, so
  // the message does not fall back to being stored unsealed.
  const proto::Bytes short_key(100, 1);
  broken.key.kem_key = short_key;
  EXPECT_EQ(archive_upload("", "a.eml", bytes_of("x"), &broken).error(),
            OffsiteOutcome::EncryptionUnavailable);
}

}  // namespace
}  // namespace archive_tests
}  // namespace vantrel::api::offsite
