// Argument failures, each as the whole reply text the interface receives.

#include <gtest/gtest.h>

#include <string>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/json/args.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/testing/ipc_records.hpp"

namespace vantrel::ipc {
namespace {

// Reads one named argument from a JSON payload and compares the complete failure text with the
// expected one. The small records below have no, one, two and four fields, because the wording for
// an unknown field depends on how many names there are to list. Their Json specialisations supply
// the names and order that the messages repeat. The outcome helper joins parsing, Args and the
// typed read into a single string, so a table row can hold a call and its text. Later tests use
// Args directly for raw bodies, optional arguments and repeated keys.
struct Empty {};
struct Single {
  bool on = false;
};
struct Pair {
  std::string first;
  std::string second;
};
struct Quad {
  std::uint32_t a = 0, b = 0, c = 0, d = 0;
};

}  // namespace

// A specialisation has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed before these four and opened again after them.
template <>
struct Json<Empty> : Record<Empty> {
  static constexpr std::string_view name = "Empty";
  // With this set, a key that is not among the members is an error. The SetShade row below shows
  // the other behaviour, where an extra key is passed over.
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // Static, because the function returns a reference to it. An empty tuple leads to the wording
    // "there are no fields".
    static constexpr auto m = std::tuple{};
    return m;
  }
};
template <>
struct Json<Single> : Record<Single> {
  static constexpr std::string_view name = "Single";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("on", &Single::on)};
    return m;
  }
};
template <>
struct Json<Pair> : Record<Pair> {
  // The name appears in length failures, as in "expected struct Pair with 2 elements".
  static constexpr std::string_view name = "Pair";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // The order counts twice: messages list the names in it, and a record sent as an array is
    // filled by position.
    static constexpr auto m =
        std::tuple{member("first", &Pair::first), member("second", &Pair::second)};
    return m;
  }
};
template <>
struct Json<Quad> : Record<Quad> {
  static constexpr std::string_view name = "Quad";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("a", &Quad::a), member("b", &Quad::b),
                                         member("c", &Quad::c), member("d", &Quad::d)};
    return m;
  }
};

namespace {

// Reads the argument `key` of command "cmd" from `payload` as T; the failure text or "ok".
template <class T>
std::string outcome(std::string_view payload, std::string_view key,
                    std::string_view command = "cmd") {
  auto v = parse_payload(payload);
  // A text of its own, so a mistyped payload in the table cannot pass for an argument failure.
  if (!v) return "unparsed";
  const Args args(*v, command);
  auto r = args.required<T>(key);
  // The value is dropped: "ok" says that the read succeeded, not what was read.
  return r ? "ok" : r.error();
}

TEST(Args, FailureTextsAsTheInterfaceSeesThem) {
  struct Case {
    std::string got;
    std::string want;
  };
  // 81 bytes long, so an echo limited to 64 has to cut it.
  const std::string long_text =
      "The quick brown fox jumps over the lazy dog; then it runs away quickly, far away.";
  // A missing key is reported for the command, a missing field for the record. An empty string is
  // a value and reads as "ok", while null is a wrong type for a required string. Echoed input
  // longer than 64 bytes is cut there and followed by an ellipsis, both for a wrong type and for
  // an unknown variant. For a secret the message gives just the type, "integer", without the
  // number that was sent. Arrays fail both ways: three elements are too many for Reply, one is too
  // few for Pair.
  const Case cases[] = {
      {outcome<std::string>(R"({"userId":"a"})", "userId", "contacts_detail"), "ok"},
      {outcome<std::string>(R"({})", "userId", "contacts_detail"),
       "invalid args `userId` for command `contacts_detail`: command contacts_detail missing required key "
       "userId"},
      // snake_case where the command expects camelCase
      {outcome<std::string>(R"({"user_id":"a"})", "userId", "contacts_detail"),
       "invalid args `userId` for command `contacts_detail`: command contacts_detail missing required key "
       "userId"},
      {outcome<std::string>(R"({"userId":null})", "userId"),
       "invalid args `userId` for command `cmd`: invalid type: null, expected a string"},
      {outcome<std::string>(R"({"userId":""})", "userId"), "ok"},
      {outcome<Pair>(R"({"p":{"first":"a"}})", "p"),
       "invalid args `p` for command `cmd`: missing field `second`"},
      // unknown field with 1, 2, 4 names and none
      {outcome<testing::SetShade>(R"({"p":{"shade":"dark","x":1}})", "p"), "ok"},
      {outcome<testing::Reply>(R"({"p":["t",1,2]})", "p"),
       "invalid args `p` for command `cmd`: invalid length 3, expected fewer elements in array"},
      {outcome<Single>(R"({"p":{"on":true,"x":1}})", "p"),
       "invalid args `p` for command `cmd`: unknown field `x`, expected `on`"},
      {outcome<Pair>(R"({"p":{"x":1}})", "p"),
       "invalid args `p` for command `cmd`: unknown field `x`, expected `first` or `second`"},
      {outcome<Quad>(R"({"p":{"x":1}})", "p"),
       "invalid args `p` for command `cmd`: unknown field `x`, expected one of `a`, `b`, `c`, `d`"},
      {outcome<Empty>(R"({"p":{"x":1}})", "p"),
       "invalid args `p` for command `cmd`: unknown field `x`, there are no fields"},
      {outcome<testing::Shade>(R"({"s":"PIN"})", "s", "lock_change"),
       "invalid args `s` for command `lock_change`: unknown variant `PIN`, expected one of `light`, `dark`, "
       "`system`"},
      // a cut echo
      {outcome<std::uint8_t>(R"({"n":")" + long_text + R"("})", "n"),
       "invalid args `n` for command `cmd`: invalid type: string \"" + long_text.substr(0, 64) +
           "\xE2\x80\xA6\", expected u8"},
      {outcome<testing::Shade>(R"({"s":")" + long_text + R"("})", "s"),
       "invalid args `s` for command `cmd`: unknown variant `" + long_text.substr(0, 64) +
           "\xE2\x80\xA6`, expected one of `light`, `dark`, `system`"},
      // a secret is never echoed
      {outcome<crypto::SecretBytes>(R"({"secret":12345678})", "secret", "session_unlock"),
       "invalid args `secret` for command `session_unlock`: invalid type: integer, expected a string"},
      {outcome<Pair>(R"({"p":["a"]})", "p"),
       "invalid args `p` for command `cmd`: invalid length 1, expected struct Pair with 2 elements"},
      {Args::raw_body("compose_attach").required<std::string>("draftId").error(),
       "invalid args `draftId` for command `compose_attach`: command compose_attach expected a value for key "
       "draftId but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Args, RawBodyInvocationsHaveNoNamedArguments) {
  const Args args = Args::raw_body("mail_import");
  EXPECT_EQ(
      args.required<std::string>("folder").error(),
      "invalid args `folder` for command `mail_import`: command mail_import expected a value for key folder "
      "but the IPC call used a bytes payload");
  // Even an optional argument fails on a raw body; it is not taken as absent.
  EXPECT_FALSE(args.optional<std::string>("folder"));
}

TEST(Args, OptionalNullIsAbsentAndTheFirstFailureStops) {
  auto v = parse_payload(R"({"a":null,"b":5,"c":"x"})");
  ASSERT_TRUE(v);
  const Args args(*v, "cmd");
  // Two layers: value() takes the successful read, and the optional inside it is empty. Null and a
  // missing key give the same result.
  EXPECT_EQ(args.optional<std::string>("a").value(), std::nullopt);
  EXPECT_EQ(args.optional<std::string>("missing").value(), std::nullopt);
  // Present with the wrong type is a failure, not an absence. The number is echoed here because
  // the target is a plain string.
  EXPECT_EQ(args.optional<std::string>("b").error(),
            "invalid args `b` for command `cmd`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(args.optional<std::string>("c").value(), "x");
  // Reads the key a second time as another type, which works because reading does not use up the
  // argument.
  auto secret = args.required<crypto::SecretBytes>("c");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 1u);
}

TEST(Args, RepeatedArgumentKeepsTheLastValue) {
  // A repeated key is not an error, and the later value wins.
  auto v = parse_payload(R"({"id":"first","id":"second"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Args(*v, "cmd").required<std::string>("id").value(), "second");
}

}  // namespace
}  // namespace vantrel::ipc
