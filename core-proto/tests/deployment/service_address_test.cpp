// Mail addresses, domains, discovery records, federation hosts, endpoint URLs, request paths and
// the deployment error texts.

#include <gtest/gtest.h>

#include <string>

#include "vantrel/proto/deployment/deployment_error.hpp"
#include "vantrel/proto/deployment/service_url.hpp"
#include "vantrel/proto/org/org_discovery.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::proto {
namespace {

using config::DeploymentError;

std::string label_of(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(MailAddress, Reader) {
  // A want of nullptr means refusal, except for the 64-byte local part, whose expected text is
  // built at run time and compared with the input.
  struct Case {
    std::string in;
    const char* want;  // nullptr: refused
  };
  const std::string l64 = label_of(64), l65 = label_of(65);
  // Accepted input is trimmed, lowercased and loses one final dot of the domain. The local part
  // may be 64 bytes but not 65, and "+", quotes and non-ASCII letters are refused.
  const Case cases[] = {
      {"  Alice.B@Example.ORG \t", "alice.b@example.org"},
      {"a_b-c.d@sub.example.com", "a_b-c.d@sub.example.com"},
      {"alice@example.org.", "alice@example.org"},
      {l64 + "@example.org", nullptr},  // filled in below
      {l65 + "@example.org", nullptr},
      {"alice+tag@example.org", nullptr},
      {".alice@example.org", nullptr},
      {"alice.@example.org", nullptr},
      {"al..ice@example.org", nullptr},
      {"\"alice\"@example.org", nullptr},
      {"a@b@example.org", nullptr},  // the first "@" stays in the local part
      {"alice", nullptr},
      {"@example.org", nullptr},
      {"alice@localhost", nullptr},
      {"alice@192.168.0.1", nullptr},
      {"j\xc3\xb6rg@example.org", nullptr},
      {"alice@xn--bcher-kva.example", "alice@xn--bcher-kva.example"},
  };
  for (const auto& c : cases) {
    auto got = parse_mail_address(c.in);
    // Must be tested before want is used: building a std::string from the null pointer of that
    // entry would be undefined behaviour.
    const bool is64 = c.in == l64 + "@example.org";
    if (c.want == nullptr && !is64) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), AddressError::InvalidMailAddress) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(mail_address_to_string(*got), is64 ? c.in : std::string(c.want));
    }
  }

  // The whole address is at most 254 bytes: 64 + 1 + 189 passes, 64 + 1 + 190 does not.
  const std::string d189 = label_of(63) + "." + label_of(63) + "." + label_of(57) + ".org";
  // The lengths add up as 63 + 1 + 63 + 1 + 58 + 4 = 190. Each label stays within 63 bytes, so
  // only the total length can cause the refusal.
  const std::string d190 = label_of(63) + "." + label_of(63) + "." + label_of(58) + ".org";
  ASSERT_EQ(d189.size(), 189u);
  EXPECT_TRUE(parse_mail_address(l64 + "@" + d189));
  EXPECT_FALSE(parse_mail_address(l64 + "@" + d190));

  EXPECT_EQ(format_address({"a", "b.example"}).value(), "a@b.example");
  // 200 + 1 + 54 makes 255 bytes, one over the limit. The plain conversion below joins the same
  // parts without checking the length, so callers that need a valid address must use
  // format_address.
  EXPECT_EQ(format_address({label_of(200), label_of(54)}).error(),
            AddressError::InvalidMailAddress);
  EXPECT_EQ(mail_address_to_string({label_of(200), label_of(54)}).size(), 255u);
}

TEST(MailAddress, DomainReader) {
  const std::string l63 = label_of(63);
  // Three labels of 63, three dots and a last label of 61 give 253 bytes, the longest domain
  // accepted.
  const std::string d253 = l63 + "." + l63 + "." + l63 + "." + label_of(61);
  ASSERT_EQ(d253.size(), 253u);
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {" Example.COM ", "example.com"},
      {"example.com.", "example.com"},
      {"example.com..", nullptr},
      {"com", nullptr},
      {"192.168.0.1", nullptr},
      {"1.2.3.4a", "1.2.3.4a"},
      {"-a.example", nullptr},
      {"a-.example", nullptr},
      {"a_b.example", nullptr},
      {"a..example", nullptr},
      {"b\xc3\xbc"
       "cher.example",
       nullptr},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {l63 + ".example", nullptr},  // filled in below
      {label_of(64) + ".example", nullptr},
      {"", nullptr},
      {".", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalize_domain(c.in);
    // The longest permitted label, 63 bytes, must pass, and its nullptr is only a placeholder.
    // Without this branch the entry would be taken for a refusal.
    if (c.in == l63 + ".example") {
      EXPECT_TRUE(got) << c.in;
      continue;
    }
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), AddressError::InvalidDomain);
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(normalize_domain(d253).value(), d253);
  // The final dot is removed before the length is measured, so these 254 bytes of input pass.
  EXPECT_EQ(normalize_domain(d253 + ".").value(), d253);
  // The extra letter makes the first label 64 bytes and the whole 254, so both limits are
  // exceeded.
  EXPECT_FALSE(normalize_domain("a" + d253));
}

TEST(MailAddress, CanonicalTextAndPaths) {
  EXPECT_TRUE(parse_canonical_mail_address("alice@example.org"));
  // The canonical reader accepts only text that is already in normal form. Input that the ordinary
  // reader would repair, by lowercasing, trimming or dropping the final dot, is refused instead.
  EXPECT_FALSE(parse_canonical_mail_address("alice@Example.org"));
  EXPECT_FALSE(parse_canonical_mail_address(" alice@example.org"));
  EXPECT_FALSE(parse_canonical_mail_address("alice@example.org."));
  EXPECT_TRUE(contains_double_dot("a..b"));
  EXPECT_FALSE(contains_double_dot("a.b.c"));
  // The "@" is percent-encoded as %40 in the query value, while dots stay as they are.
  EXPECT_EQ(resolve_address_path({"j.doe", "example.org"}),
            "/v1/resolve?address=j.doe%40example.org");
}

// This check is looser than the mail address reader above: it allows "+" and capitals, and does
// not hold the local part to 64 bytes. It answers yes or no and gives back no normalised text, so
// the two are not interchangeable.
TEST(MailAddress, PlainEmailCheck) {
  struct Case {
    std::string text;
    bool ok;
  };
  // "@example.org" adds 12 bytes, so 240 letters give 252 and pass, while 243 letters further down
  // give 255 and fail.
  const std::string long_local(240, 'a');
  for (const Case& c : std::initializer_list<Case>{
           {"help@support.example", true},
           {"A.B+tag@Example.COM", true},
           {"a@b.c", true},             // the shortest form with a dotted domain
           {"x@y", false},              // no dot in the domain
           {"x@.example.org", false},   // domain begins with a dot
           {"x@example.org.", false},   // domain ends with a dot
           {"@example.org", false},     // empty local part
           {"a@b@example.org", false},  // two at signs
           {"a b@example.org", false},  // space is not printable ASCII here
           {"a\"b@example.org", false},
           {"a,b@example.org", false},
           {"a:b@example.org", false},
           {"a;b@example.org", false},
           {"<a>@example.org", false},
           {"a\\b@example.org", false},
           {"a@exa_mple.org", false},           // the domain check refuses "_"
           {"a@example.123", false},            // all-digit last label
           {"caf\xc3\xa9@example.org", false},  // not ASCII
           {"ab", false},
           {long_local + "@example.org", true},  // 252 bytes
       }) {
    EXPECT_EQ(is_valid_email(c.text), c.ok) << c.text;
  }
  EXPECT_TRUE(is_valid_email(std::string(200, 'a') + "@example.org"));
  EXPECT_FALSE(is_valid_email(std::string(243, 'a') + "@example.org"));  // 255 bytes
}

TEST(IdText, PrefixedIdText) {
  Digest32 id{};
  // 32 bytes are 256 bits, and at five bits a character that takes 52 characters. Zero bits are
  // written as "a".
  EXPECT_EQ(prefixed_id_text(id), "vantrel1" + std::string(52, 'a'));
  // The first five bits are 11111, or 31, written "7". The next five are 11100, or 28, written
  // "4", and the zero bits after them give "a".
  id[0] = 0xff;
  EXPECT_EQ(prefixed_id_text(id).substr(0, 11), "vantrel174a");
}

TEST(OrgDiscovery, NamesAndRecords) {
  // Both names end in a dot, which marks them as fully qualified, so a resolver does not append a
  // search domain.
  EXPECT_EQ(discovery_dns_name("example.org"), "_vantrel.example.org.");
  EXPECT_EQ(discovery_srv_name("example.org"), "_vantrel._tcp.example.org.");

  Digest32 key{};
  // The step of 7 gives 32 different byte values, from 1 to 218, so a swapped or dropped byte
  // changes the key.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string text = org_discovery_record_text(key);
  // 16 bytes of prefix and 52 of base32 text make 68. The padding cases below count on this
  // number.
  EXPECT_EQ(text.size(), 68u);
  EXPECT_EQ(text.substr(0, 16), "v=vantrel1; org=");
  const std::string b32 = base32_lower32(key);
  std::string upper_b32 = b32;
  // The cast to unsigned char is needed because toupper has undefined behaviour for negative
  // values other than EOF.
  for (char& c : upper_b32) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // None means the text is some other record and can be skipped; Invalid means it carries the
  // version tag but breaks a rule. The parser tells them apart by an empty optional inside a
  // successful result as opposed to an error.
  enum Want { Key, None, Invalid };
  struct Case {
    std::string in;
    Want want;
  };
  // A record without the version tag is None even if it has a key. With the tag, a missing,
  // repeated or shortened key is an error, while empty sections and unknown well-formed names are
  // ignored. The size limit is 1024 bytes: 68 + 6 for "; pad=" + 950 gives exactly 1024, and one
  // more byte is refused.
  const Case cases[] = {
      {text, Key},
      {"V=VANTREL1; ORG=" + upper_b32, Key},
      {" v = vantrel1 ;  ; other=x; org= " + b32 + " ; more=1", Key},
      {"v=spf1 include:example.org", None},
      {"org=" + b32, None},
      {"hello", None},
      {"v=vantrel1", Invalid},
      {"v=vantrel1; org=" + b32 + "; org=" + b32, Invalid},
      {"v=vantrel1; org=" + b32 + "; v=vantrel1", Invalid},
      {"v=vantrel1; novalue; org=" + b32, Invalid},
      {"v=vantrel1; org=" + b32 + "; k_ey=1", Invalid},
      {"v=vantrel1; org=" + b32.substr(1), Invalid},
      {"v=vantrel1; org=" + b32 + "; pad=" + std::string(1024 - 68 - 6, 'x'), Key},
      {"v=vantrel1; org=" + b32 + "; pad=" + std::string(1024 - 68 - 5, 'x'), Invalid},
  };
  for (const auto& c : cases) {
    auto got = parse_org_discovery_record(c.in);
    switch (c.want) {
      case Key:
        // The outer result and the inner optional are both tested before the double dereference
        // below.
        ASSERT_TRUE(got && *got) << c.in;
        EXPECT_EQ(**got, key);
        break;
      case None:
        ASSERT_TRUE(got) << c.in;
        EXPECT_FALSE(*got) << c.in;
        break;
      case Invalid:
        ASSERT_FALSE(got) << c.in;
        EXPECT_EQ(got.error(), DiscoveryError::InvalidRecord);
        break;
    }
  }
  auto kv = split_key_value("  Key-1 = some value ");
  ASSERT_TRUE(kv);
  // Spaces around name and value are dropped but letter case is kept, so ignoring case is left to
  // the caller.
  EXPECT_EQ(kv->first, "Key-1");
  EXPECT_EQ(kv->second, "some value");
  EXPECT_FALSE(split_key_value(" = v"));
  EXPECT_FALSE(split_key_value("no equals"));
}

TEST(ServiceUrl, HostNames) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case hosts[] = {
      {"https://Example.COM./x", "example.com"},
      {"https://example.com.../", "example.com"},
      {"https://.../", ""},
      {"https://0x7f.1:8/", "127.0.0.1"},
      {"wss://[2001:db8:0:0:0:0:0:1]/", "2001:db8::1"},
      {"not a url", nullptr},
      {"file:///x", ""},  // an empty host
      {"mailto:a@b.example", nullptr},
      {"vantrel://Device.Local./p", "device.local"},
  };
  for (const auto& c : hosts) {
    auto got = url_host(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }

  // A bare host is wanted here, so a port, path, user part or brackets are refused. So is a name
  // the URL parser would change beyond letter case and final dots, since the stored name would
  // then differ from the host seen in a URL.
  const Case names[] = {
      {" Relay.Example.ORG. ", "relay.example.org"},
      {"relay.example.org", "relay.example.org"},
      {"192.0.2.1", "192.0.2.1"},
      {"relay.example.org:443", nullptr},
      {"relay.example.org/path", nullptr},
      {"user@relay.example.org", nullptr},
      {"[::1]", nullptr},
      {"0x7f.1", nullptr},  // the parser would rewrite it
      {"b\xc3\xbc"
       "cher.example",
       nullptr},
      {"...", nullptr},
      {"", nullptr},
  };
  for (const auto& c : names) {
    auto got = normalize_host_name(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), DeploymentError::of(DeploymentError::Kind::InvalidFederation));
      EXPECT_EQ(display(got.error()), "invalid federation settings");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ServiceUrl, EndpointRule) {
  const auto web = EndpointKind::Web;
  const auto ws = EndpointKind::Websocket;
  // "https://d.example/" then a path that brings the text to exactly n bytes.
  const auto url_of = [](std::size_t n) {
    // The prefix is 18 bytes, so n must be at least 18; a smaller value would wrap around in the
    // unsigned subtraction below. For 512 the path gets 494 letters.
    std::string u = "https://d.example/";
    u += std::string(n - u.size(), 'p');
    return u;
  };
  struct Case {
    std::string in;
    EndpointKind kind;
    bool insecure;
    const char* want;  // nullptr: refused
  };
  // Named variables are needed because the table keeps pointers from c_str(), which must stay
  // valid until the loop has finished.
  const std::string u512 = url_of(512), u513 = url_of(513);
  // Length is measured after trimming, so 512 bytes plus surrounding blanks still pass. Apart from
  // blanks and trailing slashes the text is returned as written, capitals included. Even an empty
  // query is refused. The insecure flag adds http for Web and ws for Websocket, but never lets one
  // kind use the other's scheme.
  const Case cases[] = {
      {u512, web, false, u512.c_str()},
      {"  " + u512 + "\n", web, false, u512.c_str()},
      {u513, web, false, nullptr},
      {"", web, false, nullptr},
      {"   ", web, false, nullptr},
      {"https://dir.example.org///", web, false, "https://dir.example.org"},
      {"HTTPS://Dir.Example.org/v1/", web, false, "HTTPS://Dir.Example.org/v1"},
      {"https://dir.example.org/?q=1", web, false, nullptr},
      {"https://dir.example.org/?", web, false, nullptr},
      {"https://dir.example.org/#f", web, false, nullptr},
      {"https://user@dir.example.org/", web, false, nullptr},
      {"https://:pw@dir.example.org/", web, false, nullptr},
      {"dir.example.org", web, false, nullptr},
      {"/relative/path", web, false, nullptr},
      {"http://127.0.0.1:8080", web, false, nullptr},
      {"http://127.0.0.1:8080", web, true, "http://127.0.0.1:8080"},
      {"wss://p.example.org/v1/presence", web, false, nullptr},
      {"ws://p.example.org", web, true, nullptr},
      {"wss://p.example.org/v1/presence/", ws, false, "wss://p.example.org/v1/presence"},
      {"https://p.example.org", ws, false, nullptr},
      {"ws://127.0.0.1:9000", ws, false, nullptr},
      {"ws://127.0.0.1:9000", ws, true, "ws://127.0.0.1:9000"},
      {"http://p.example.org", ws, true, nullptr},
      {"ftp://f.example.org", web, true, nullptr},
      {"https://exa mple.org", web, false, nullptr},
  };
  for (const auto& c : cases) {
    // The last argument does not affect the check in these cases; it names the setting in the
    // error so that the message can point to it.
    auto got = validate_endpoint_url(c.in, c.kind, c.insecure, "directory");
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), DeploymentError::with_entry(DeploymentError::Kind::InvalidEndpointUrl,
                                                         "directory"));
      EXPECT_EQ(display(got.error()), "invalid endpoint URL: directory");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(display(validate_endpoint_url("x", ws, false, "presence").error()),
            "invalid endpoint URL: presence");
}

TEST(ServiceUrl, PathsQueriesAndNames) {
  EXPECT_EQ(org_binding_path("3f9a0c"), "/v1/org/3f9a0c/binding");
  EXPECT_EQ(org_binding_offer_path("3f9a0c"), "/v1/org/3f9a0c/binding/offer");
  EXPECT_EQ(org_binding_revoke_path("3f9a0c"), "/v1/org/3f9a0c/binding/revoke");
  EXPECT_EQ(org_verify_path("acme-corp.example_1~"), "/v1/org/acme-corp.example_1~/verify");
  // A "/" or "?" in the organisation text stays inside its segment.
  EXPECT_EQ(org_binding_path("a/../b?x=1#f"), "/v1/org/a%2F..%2Fb%3Fx%3D1%23f/binding");
  // A literal "%" becomes %25, so text that is already encoded would be encoded a second time.
  // Callers pass the raw organisation text.
  EXPECT_EQ(org_verify_path("caf\xc3\xa9 %"), "/v1/org/caf%C3%A9%20%25/verify");
  // Encoding cannot help with these: dots are left unencoded, and a URL parser would resolve "."
  // and ".." away, while empty text would leave an empty segment. They are refused instead.
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_FALSE(org_binding_path(bad)) << bad;
    EXPECT_FALSE(org_verify_path(bad)) << bad;
  }

  // A wait of zero is left out of the query, whereas since is written even when it is zero.
  EXPECT_EQ(since_query({0, 0}), "since=0");
  EXPECT_EQ(since_query({42, 25}), "since=42&wait=25");
  EXPECT_EQ(since_query({UINT64_MAX, 0}), "since=18446744073709551615");

  EXPECT_EQ(config::checkout_mode_name(config::CheckoutMode::Portal), "portal");
  EXPECT_EQ(config::checkout_mode_name(config::CheckoutMode::Embedded), "embedded");
  // A value outside the enumeration falls back to "embedded".
  EXPECT_EQ(config::checkout_mode_name(static_cast<config::CheckoutMode>(7)), "embedded");

  const std::string s200 = "api://" + std::string(194, 'a');
  struct Scope {
    std::string in;
    bool ok;
  };
  // The prefix must be lowercase and be followed by at least one character. Single dots are fine
  // but ".." is not.
  const Scope scopes[] = {
      {"api://", false},   {"api://x", true},         {s200, true},
      {s200 + "a", false}, {"api://a..b", false},     {"api://a b", false},
      {"API://x", false},  {"api://Az09-._/x", true}, {"api://a?b", false},
  };
  for (const auto& c : scopes) EXPECT_EQ(check_api_scope(c.in), c.ok) << c.in;
}

TEST(DeploymentErrors, Texts) {
  using K = DeploymentError::Kind;
  EXPECT_EQ(display(DeploymentError::of(K::Unreadable)), "deployment file unreadable");
  EXPECT_EQ(display(DeploymentError::with_entry(K::InvalidTrustAnchor, "rule_pack_keys")),
            "invalid trust anchor: rule_pack_keys");
  EXPECT_EQ(display(DeploymentError::with_entry(K::InvalidOperations, "tenant")),
            "invalid operations settings: tenant");
  int with_entry = 0;
  // Goes through the kinds by number, so changing which of them carry an entry changes the total
  // of 7. A kind numbered above 15 is not counted until the bound is raised.
  for (int k = 0; k <= 15; ++k) with_entry += deployment_error_has_entry(static_cast<K>(k)) ? 1 : 0;
  EXPECT_EQ(with_entry, 7);
  EXPECT_TRUE(deployment_error_has_entry(K::SovereignPublicHost));
  EXPECT_FALSE(deployment_error_has_entry(K::InvalidFederation));
}

}  // namespace
}  // namespace vantrel::proto
