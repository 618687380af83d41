/*
 * Drives parse_deployment over whole texts. One long table pins the refusal that each bad text
 * gets, and the next test pins what an accepted text keeps after trimming, lower-casing and
 * defaults. Smaller tests cover the update key format, the match for public hosts and deep
 * nesting, the last on a thread with a small stack. The rules run in a fixed order and the first
 * failure is the one reported, so several rows hold a second fault that must not be named.
 */
#include "vantrel/proto/deployment/deployment_validation.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "deployment/deployment_test_support.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::config {
namespace {

using testing::kFormChecks;
using testing::kt_keys_text;
using testing::minisign_file;
using testing::rule_pack_key_text;
using testing::sovereign_text;
using K = DeploymentError::Kind;

// Writes a TOML array with the same element n times: list_of(2, "k") gives ["k", "k"], and n = 0
// gives []. Repeats will do for lists whose length is checked before their entries.
std::string list_of(std::size_t n, const std::string& element) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ", \"" : "\"") + element + "\"";
  return out + "]";
}

// Gives distinct entries, such as ["d0.test", "d1.test"]. Domains lose their duplicates during
// parsing, so a list of equal ones would not clearly be over the limit.
std::string numbered_list(std::size_t n, const std::string& prefix, const std::string& suffix) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i)
    out += (i ? ", \"" : "\"") + prefix + std::to_string(i) + suffix + "\"";
  return out + "]";
}

// 32 bytes are 256 bits, which take 52 base32 characters at five bits each. The row that cuts off
// the first character therefore no longer holds a whole key.
std::string org_key(std::uint8_t fill) {
  proto::Digest32 key{};
  key.fill(fill);
  return proto::base32_lower32(key);
}

// A text padded with a comment to exactly `size` bytes.
std::string padded(std::string text, std::size_t size) {
  // The text must be at least two bytes shorter than `size`, to leave room for the # and the
  // newline; otherwise the unsigned subtraction below wraps round. For a 10-byte text and size 20,
  // the # makes 11, eight x make 19 and the newline makes 20.
  text += "#";
  text.append(size - text.size() - 1, 'x');
  return text + "\n";
}

// Has upper-case letters because an accepted id must come back in lower case. Rows that need a bad
// id use kGuid.substr(1), which is one digit short.
const std::string kGuid = "0A1B2C3D-0000-4000-8000-00000000000F";

// One refused text with the error it must give. `what` is just the label shown when the row fails.
struct Case {
  std::string what;
  std::string text;
  K kind;
  // Empty for errors that name no entry. The rows give string literals, which outlive the view.
  std::string_view entry;
};

// The refusals, in the order the rules run.
TEST(DeploymentValidation, RefusalsInRuleOrder) {
  // Has neither a directory nor a domain, both of which a federated deployment needs. Rows can
  // still use it to show a bad value, because the checks for missing parts run after the checks of
  // the values that are there.
  const std::string federated = "version = 1\nname = \"test\"\nmode = \"federated\"\n";
  // None of the seventeen entries is a URL, and the row that uses them has a bad directory too.
  // Expecting TooManyEntries shows that the list is counted before any URL is looked at.
  const std::string seventeen_bad_relays = "relays = " + list_of(17, "not a url") + "\n";
  // The rules go from the text as a whole (size, UTF-8, TOML, version, name) through the values
  // table by table to what is missing, and end with the public hosts that a sovereign deployment
  // may not use. Only rows with two faults pin that order: version 2 also has a bad name, and the
  // five rule-pack keys come with a bad org key. A row with one fault would pass in whatever order
  // the rules ran, so a new rule needs a row that also breaks a later one.
  const Case cases[] = {
      {"65,537 bytes", padded(sovereign_text(), 65537), K::TooLargeOrNotUtf8, ""},
      {"not UTF-8", sovereign_text() + "# \xff\n", K::TooLargeOrNotUtf8, ""},
      {"syntax error", sovereign_text() + "=\n", K::NotValid, ""},
      {"unknown key", sovereign_text("colour = \"red\"\n"), K::NotValid, ""},
      {"no version", "name = \"test\"\nmode = \"sovereign\"\n", K::NotValid, ""},
      {"version 2", "version = 2\nname = \"Bad Name\"\nmode = \"sovereign\"\n",
       K::UnsupportedVersion, ""},
      {"upper-case name", "version = 1\nname = \"Test\"\nmode = \"sovereign\"\n", K::InvalidName,
       ""},
      {"underscore name", "version = 1\nname = \"a_b\"\nmode = \"sovereign\"\n", K::InvalidName,
       ""},
      {"empty name", "version = 1\nname = \"  \"\nmode = \"sovereign\"\n", K::InvalidName, ""},
      {"65-byte name",
       "version = 1\nname = \"" + std::string(65, 'a') + "\"\nmode = \"sovereign\"\n",
       K::InvalidName, ""},
      {"17 relays before any URL",
       "version = 1\nname = \"t\"\nmode = \"sovereign\"\n[endpoints]\ndirectory = \"ftp://x\"\n" +
           seventeen_bad_relays,
       K::TooManyEntries, "relays"},
      {"http directory", federated + "[endpoints]\ndirectory = \"http://d.example.test\"\n",
       K::InvalidEndpointUrl, "directory"},
      {"directory with user", federated + "[endpoints]\ndirectory = \"https://u@d.example.test\"\n",
       K::InvalidEndpointUrl, "directory"},
      {"directory with query",
       federated + "[endpoints]\ndirectory = \"https://d.example.test/?q\"\n",
       K::InvalidEndpointUrl, "directory"},
      {"directory with fragment",
       federated + "[endpoints]\ndirectory = \"https://d.example.test/#f\"\n",
       K::InvalidEndpointUrl, "directory"},
      {"https presence", federated + "[endpoints]\npresence = \"https://p.example.test\"\n",
       K::InvalidEndpointUrl, "presence"},
      {"bad relay", federated + "[endpoints]\nrelays = [\"https://r.test\", \"wss://r.test\"]\n",
       K::InvalidEndpointUrl, "relays"},
      {"bad billing", federated + "[endpoints]\nbilling = \"https://b.test?x\"\npolicy = \"x\"\n",
       K::InvalidEndpointUrl, "billing"},
      {"bad threat intel before bad rule packs",
       federated + "[endpoints]\nthreat_intel = \"https://t.test?x\"\nrule_packs = \"\"\n",
       K::InvalidEndpointUrl, "threat_intel"},
      {"bad rule packs", federated + "[endpoints]\nrule_packs = \"\"\n", K::InvalidEndpointUrl,
       "rule_packs"},
      {"65 domains",
       federated + "[federation]\ndomains = " + numbered_list(65, "d", ".test") + "\n",
       K::TooManyEntries, "domains"},
      {"257 allowed hosts",
       federated + "[federation]\nallowed_hosts = " + numbered_list(257, "h", ".test") + "\n",
       K::TooManyEntries, "allowed_hosts"},
      {"bad domain", federated + "[federation]\ndomains = [\"a..test\"]\n", K::InvalidOrgDomain,
       ""},
      {"bad upstream", federated + "[federation]\nenabled = true\nupstream = \"http://u.test\"\n",
       K::InvalidEndpointUrl, "upstream"},
      {"allowed host with port",
       federated + "[federation]\nenabled = true\nallowed_hosts = [\"h.test:443\"]\n",
       K::InvalidFederation, ""},
      {"disabled with a host", federated + "[federation]\nallowed_hosts = [\"h.test\"]\n",
       K::InvalidFederation, ""},
      {"disabled with upstream", federated + "[federation]\nupstream = \"https://u.test\"\n",
       K::InvalidFederation, ""},
      {"65 org keys", sovereign_text("", "[trust]\norg_keys = " + list_of(65, org_key(1)) + "\n"),
       K::TooManyEntries, "org_keys"},
      {"5 rule-pack keys",
       sovereign_text("",
                      "[trust]\norg_keys = [\"x\"]\nrule_pack_keys = " + list_of(5, "k") + "\n"),
       K::TooManyEntries, "rule_pack_keys"},
      {"bad org key",
       sovereign_text("", "[trust]\norg_keys = [\"" + org_key(1).substr(1) + "\"]\n"),
       K::InvalidTrustAnchor, "org_keys"},
      {"refused kt keys", sovereign_text("", "[trust]\nkt_keys = \"" + kt_keys_text(0xFF) + "\"\n"),
       K::InvalidTrustAnchor, "kt_keys"},
      {"padded kt keys", sovereign_text("", "[trust]\nkt_keys = \"" + kt_keys_text(1) + "=\"\n"),
       K::InvalidTrustAnchor, "kt_keys"},
      {"bad rule-pack key",
       sovereign_text("", "[trust]\nrule_pack_keys = [\"" + rule_pack_key_text(0xFF) + "\"]\n"),
       K::InvalidTrustAnchor, "rule_pack_keys"},
      {"bad sponsor key", sovereign_text("", "[trust]\nsponsor_key = \"abc\"\n"),
       K::InvalidTrustAnchor, "sponsor_key"},
      {"bad portal", sovereign_text("", "[portal]\nurl = \"https://a.test/#\"\n"),
       K::InvalidEndpointUrl, "portal"},
      {"updates URL without key",
       sovereign_text("", "[updates]\nurl = \"https://u.example.test\"\n"), K::InvalidUpdates,
       "pubkey"},
      {"updates key without URL",
       sovereign_text("", "[updates]\npubkey = \"" + minisign_file("Ed") + "\"\n"),
       K::InvalidUpdates, "url"},
      {"updates key not Ed25519",
       sovereign_text("", "[updates]\nurl = \"https://u.example.test\"\npubkey = \"" +
                              minisign_file("ED") + "\"\n"),
       K::InvalidUpdates, "pubkey"},
      {"support budget 0",
       sovereign_text("", "[support]\nuser_id = \"alice.7k2m-9qpr-x4td\"\nrequests_per_day = 0\n"),
       K::InvalidSupportAccount, ""},
      {"support budget 100,001",
       sovereign_text("",
                      "[support]\nuser_id = \"alice.7k2m-9qpr-x4td\"\nrequests_per_day = 100001\n"),
       K::InvalidSupportAccount, ""},
      {"support id not an address", sovereign_text("", "[support]\nuser_id = \"alice\"\n"),
       K::InvalidSupportAccount, ""},
      {"bad tenant", sovereign_text("", "[operations]\ntenant = \"" + kGuid.substr(1) + "\"\n"),
       K::InvalidOperations, "tenant"},
      {"bad client id before bad subscription",
       sovereign_text("", "[operations]\ntenant = \"" + kGuid + "\"\nclient_id = \"" +
                              kGuid.substr(1) + "\"\nsubscription = \"x\"\n"),
       K::InvalidOperations, "client_id"},
      {"bad subscription",
       sovereign_text("", "[operations]\ntenant = \"" + kGuid + "\"\nsubscription = \"x\"\n"),
       K::InvalidOperations, "subscription"},
      {"resource group ending in a dot",
       sovereign_text("", "[operations]\ntenant = \"" + kGuid + "\"\nresource_group = \"rg.\"\n"),
       K::InvalidOperations, "resource_group"},
      {"key vault with --",
       sovereign_text("", "[operations]\ntenant = \"" + kGuid + "\"\nkey_vault = \"ab--cd\"\n"),
       K::InvalidOperations, "key_vault"},
      {"secret name with a dot",
       sovereign_text("",
                      "[operations]\ntenant = \"" + kGuid + "\"\nstripe_key_secret = \"a.b\"\n"),
       K::InvalidOperations, "stripe_key_secret"},
      {"scope with ..",
       sovereign_text(
           "", "[operations]\ntenant = \"" + kGuid + "\"\noperator_api_scope = \"api://a..b\"\n"),
       K::InvalidOperations, "operator_api_scope"},
      {"bad invite link base",
       sovereign_text("", "[contacts]\ninvite_link_base = \"mailto:a@b\"\n"), K::InvalidEndpointUrl,
       "invite_link_base"},
      {"five anchors",
       sovereign_text("", "[environment]\nkt_anchors = " + list_of(5, kt_keys_text(1)) + "\n"),
       K::InvalidTrustAnchor, "environment.kt_anchors"},
      {"padded anchor",
       sovereign_text("", "[environment]\nkt_anchors = [\"" + kt_keys_text(1) + "=\"]\n"),
       K::InvalidTrustAnchor, "environment.kt_anchors"},
      {"no directory, no presence", "version = 1\nname = \"t\"\nmode = \"sovereign\"\n",
       K::MissingEndpoint, "directory"},
      {"federated without a domain", federated + "[endpoints]\ndirectory = \"https://d.test\"\n",
       K::InvalidOrgDomain, ""},
      {"federated with two domains",
       federated +
           "[endpoints]\ndirectory = \"https://d.test\"\n[federation]\ndomains = [\"a.test\", \"b.test\"]\n",
       K::InvalidOrgDomain, ""},
      {"sovereign without presence",
       "version = 1\nname = \"t\"\nmode = \"sovereign\"\n[endpoints]\ndirectory = \"https://d.test\"\n",
       K::MissingEndpoint, "presence"},
      {"sovereign without relays",
       "version = 1\nname = \"t\"\nmode = \"sovereign\"\n[endpoints]\ndirectory = \"https://d.test\"\n"
       "presence = \"wss://p.test\"\n",
       K::MissingEndpoint, "relays"},
      {"sovereign public billing host",
       sovereign_text("", "", "billing = \"https://billing.vantrel.invalid\"\n"),
       K::SovereignPublicHost, "billing"},
      {"sovereign public relay",
       sovereign_text("", "", "")
           .replace(sovereign_text().find("https://relay.example.test"), 26,
                    "https://r.VANTREL.invalid."),
       K::SovereignPublicHost, "relays"},
      {"sovereign public portal",
       sovereign_text("", "[portal]\nurl = \"https://vantrel.invalid\"\n"), K::SovereignPublicHost,
       "portal"},
      {"sovereign public allowed host",
       sovereign_text("",
                      "[federation]\nenabled = true\nallowed_hosts = [\"x.vantrel.invalid\"]\n"),
       K::SovereignPublicHost, "allowed_hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = parse_deployment(c.text, kFormChecks);
    // Must stop the test when the text is accepted, since reading error() from a result that holds
    // a value is undefined behaviour.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().entry, c.entry);
    // The display is the fixed text and the fixed entry name: nothing of the file.
    EXPECT_EQ(display(result.error()),
              std::string(deployment_error_text(c.kind)) + std::string(c.entry));
  }
}

TEST(DeploymentValidation, AcceptedTextsAndWhatTheyKeep) {
  // The values carry outer spaces, upper case, trailing slashes and a trailing dot, which the
  // checks below expect to be gone. insecure_local_transport is what lets the http directory and
  // the ws presence through; the table above refuses an http directory without it. The padding
  // takes the text to 65,536 bytes, the largest size accepted, one below the first refused row.
  const std::string text = padded(
      "version = 1\nname = \"  test-1 \"\nmode = \"federated\"\ninsecure_local_transport = true\n"
      "[endpoints]\ndirectory = \"  http://d.example.test// \"\npresence = \"ws://p.test/v1\"\n"
      "relays = [\"https://r2.test/\", \"https://r1.test\"]\n"
      "threat_intel = \" https://t.example.test/ \"\n"
      "[federation]\nenabled = true\ndomains = [\"Example.TEST\", \"example.test\"]\n"
      "allowed_hosts = [\"Host.Example.TEST.\", \"10.0.0.1\"]\n"
      "[trust]\norg_keys = [\" " +
          org_key(3) + " \"]\nkt_keys = \"" + kt_keys_text(5) +
          "\"\n"
          "rule_pack_keys = [\"" +
          rule_pack_key_text(6) +
          "\"]\n"
          "[support]\nuser_id = \" alice.7k2m-9qpr-x4td \"\n"
          "[updates]\nurl = \"https://u.test\"\npubkey = \" " +
          minisign_file("Ed") +
          "\"\nmode = \"automatic\"\n"
          "[operations]\ntenant = \"" +
          kGuid + "\"\nclient_id = \"" + kGuid +
          "\"\nkey_vault = \"Vault-1\"\noperator_token_secret = \"\"\n",
      65536);
  ASSERT_EQ(text.size(), 65536u);
  auto d = parse_deployment(text, kFormChecks);
  ASSERT_TRUE(d) << display(d.error());
  EXPECT_EQ(d->name, "test-1");
  EXPECT_EQ(d->mode, Mode::Federated);
  // The outer spaces are trimmed and both slashes go, not just one.
  EXPECT_EQ(d->endpoints.directory, "http://d.example.test");
  // Relays stay in the order written, r2 before r1. Sorting them would change the deployment,
  // because two descriptions that differ in relay order do not compare equal.
  EXPECT_EQ(d->endpoints.relays, (std::vector<std::string>{"https://r2.test", "https://r1.test"}));
  EXPECT_EQ(d->endpoints.threat_intel, "https://t.example.test");
  // Names are put in lower case before duplicates are dropped, so the two spellings become one.
  // That also meets the rule for a federated deployment, which is refused with no domain and with
  // two.
  EXPECT_EQ(d->federation.domains, std::vector<std::string>{"example.test"});
  // The final dot of a host name is dropped, and an IP address is accepted as a host.
  EXPECT_EQ(d->federation.allowed_hosts,
            (std::vector<std::string>{"host.example.test", "10.0.0.1"}));
  ASSERT_EQ(d->trust.org_keys.size(), 1u);
  EXPECT_EQ(d->trust.org_keys[0][0], 3);
  EXPECT_EQ(d->trust.kt_keys, testing::kt_keys_of(5));
  ASSERT_EQ(d->trust.rule_pack_keys.size(), 1u);
  ASSERT_TRUE(d->support);
  // The text gives no budget, so this is the default. A written 0 is refused and does not mean the
  // default.
  EXPECT_EQ(d->support->requests_per_day, 1000u);
  // The handle is the part of the address before the dot.
  EXPECT_EQ(d->support->user_id.handle, "alice");
  ASSERT_TRUE(d->updates);
  // The key is kept as its trimmed base64 text, not in decoded form.
  EXPECT_EQ(d->updates->pubkey, minisign_file("Ed"));
  EXPECT_EQ(d->updates->mode, UpdateMode::Automatic);
  ASSERT_TRUE(d->operations);
  EXPECT_EQ(d->operations->tenant, "0a1b2c3d-0000-4000-8000-00000000000f");
  EXPECT_EQ(d->operations->client_id, "0a1b2c3d-0000-4000-8000-00000000000f");
  EXPECT_EQ(d->operations->key_vault, "vault-1");
  // A name written as "" stays empty, while the absent one on the next line takes its default.
  // Code that reads these fields must not treat the two alike.
  EXPECT_EQ(d->operations->operator_token_secret, "");
  EXPECT_EQ(d->operations->stripe_key_secret, "stripe-restricted-key");
  EXPECT_FALSE(d->portal);
}

TEST(DeploymentValidation, UpdateKeyFiles) {
  // The setting is base64 of a whole minisign file, and the key line in that file is base64 again.
  // This adds the outer layer, and `line` below holds the inner one.
  const auto file = [](std::string_view content) {
    return proto::base64_encode(proto::as_bytes(content));
  };
  std::string key = "Ed";
  // Two algorithm bytes and 40 more make the 42 bytes of a minisign public key. As 42 is a
  // multiple of three, its base64 is 56 characters with no padding.
  key.append(40, 'k');
  const std::string line = proto::base64_encode(proto::as_bytes(key));
  EXPECT_TRUE(parse_update_pubkey(file(line)));
  // Blank lines, CRLF endings and the comment line are passed over, leaving one key line.
  EXPECT_TRUE(parse_update_pubkey(file("\n  \nuntrusted comment: x\r\n" + line + "\n\n")));
  // A line counts as a comment only with the "untrusted comment:" start, so this one is not passed
  // over.
  EXPECT_FALSE(parse_update_pubkey(file("comment\n" + line)));
  // Two key lines are refused even when they are the same.
  EXPECT_FALSE(parse_update_pubkey(file(line + "\n" + line)));
  EXPECT_FALSE(parse_update_pubkey(file("untrusted comment: x\n")));
  // Four characters are exactly three bytes, so what is left is still valid base64. It decodes to
  // 39 bytes that no longer start with Ed, and it is that content which is refused.
  EXPECT_FALSE(parse_update_pubkey(file(line.substr(4))));
  // The 56-byte line encodes to 76 characters ending in one =. Cutting the last character drops
  // that padding, which the outer layer must have.
  EXPECT_FALSE(parse_update_pubkey(file(line).substr(0, file(line).size() - 1)));
  EXPECT_FALSE(parse_update_pubkey(""));
}

TEST(DeploymentValidation, PublicHosts) {
  EXPECT_TRUE(is_public_host("vantrel.invalid"));
  // Letter case and trailing dots are ignored; otherwise another spelling of a public host would
  // get past the check for sovereign deployments.
  EXPECT_TRUE(is_public_host("a.b.VANTREL.invalid.."));
  // The match is by whole labels. This name ends in the same letters but is a different domain.
  EXPECT_FALSE(is_public_host("xvantrel.invalid"));
  EXPECT_FALSE(is_public_host("invalid"));
  EXPECT_FALSE(is_public_host("vantrel.invalid.test"));
}

// Runs `body` on a thread with a 512 KiB stack: a text the parser were let recurse into would
// overflow it.
void on_small_stack(void (*body)(void*), void* arg) {
  pthread_attr_t attr;
  // A failed ASSERT returns from this helper and not from the test. The caller goes on, so it must
  // check for a result that the body was meant to write.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  // pthread_create hands over a single pointer, so the function and its argument travel together
  // in here.
  struct Call {
    void (*body)(void*);
    void* arg;
  } call{body, arg};
  pthread_t thread;
  // The lambda captures nothing, which is what lets it convert to the plain function pointer
  // needed here.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* c = static_cast<Call*>(p);
                  c->body(c->arg);
                  return nullptr;
                },
                &call),
            0);
  // The thread uses `call` in this stack frame, so it has to end before the function returns. The
  // join also makes what the body wrote visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(DeploymentValidation, DeepNestingIsNotValidAndNeverParsed) {
  const std::string federated = "version = 1\nname = \"test\"\nmode = \"federated\"\n";
  // The first text is deep on a single line, with 30,000 dotted parts. The second opens 61 levels
  // on each of 120 lines, 7,320 before its arrays are counted, so a scan that started afresh on
  // each line would miss it.
  const std::string texts[] = {federated + testing::deep_after_four_quotes(30000),
                               federated + testing::deep_over_lines(120)};
  for (const auto& text : texts) {
    // Keeps the test honest about its cause: a longer text would be refused for its size before
    // its nesting mattered.
    ASSERT_LE(text.size(), kDeploymentTextMaxLen);
    // Stays empty if the text is accepted or the thread never starts, and the comparison at the
    // end then fails.
    std::optional<std::string> shown;
    // Passes by hand what a lambda would capture, because one with captures does not convert to
    // the function pointer that on_small_stack takes.
    struct Run {
      const std::string* text;
      std::optional<std::string>* shown;
    } run{&text, &shown};
    on_small_stack(
        [](void* p) {
          auto* r = static_cast<Run*>(p);
          auto d = parse_deployment(*r->text, testing::kFormChecks);
          if (!d) *r->shown = display(d.error());
        },
        &run);
    EXPECT_EQ(shown, "deployment file is not valid");
  }
}

}  // namespace
}  // namespace vantrel::config
