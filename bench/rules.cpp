// YARA scanning with a realistic pack (the built-in rules and 300 generated rules of every string
// kind): scan_file of 10 MiB beside the yara program scanning the same file with the same rules
// compiled by yarac (its start-up, measured on an empty file, taken off); a 10 MiB ZIP of 100
// members beside libyara alone over the container's and the members' bytes; decoding and verifying
// a 16 MiB signed envelope beside one hybrid verification of its signed message.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <yara.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/scan/rules/rule_pack.hpp"
#include "vantrel/scan/rules/rules.hpp"
#include "vantrel/scan/rules/scan.hpp"
#include "vantrel/testing/rule_pack_signer.hpp"

// Measures the rule scanner and the signed-pack decoder against the bare tools beneath them,
// giving both sides of a comparison the same input. Generated rules, file contents and ZIP members
// come from seeded generators, so separate calls yield equal bytes. The rule text goes two ways:
// compiled in this process for scan_file and libyara, and written to a temporary directory for
// yarac and yara, which run as child processes with this environ. Inputs shared between benchmarks
// or costly to make sit in function-local statics, built on first use.
extern char** environ;

namespace {

namespace rules = vantrel::scan::rules;
using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kTenMiB = 10u << 20;

// One draw gives one byte, low four bits first: a draw ending in 0x3A is written "A3 ". The
// trailing space lets callers append the next hex-string token directly.
std::string hex_bytes(std::mt19937_64& rng, int n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < n; ++i) {
    const auto b = rng();
    out += kHex[b & 15];
    out += kHex[(b >> 4) & 15];
    out += ' ';
  }
  return out;
}

std::string word(std::mt19937_64& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>('a' + rng() % 26);
  return out;
}

// The built-in pack and 300 rules cycling through text, nocase, wide, fullword, xor and base64
// strings, hex strings with wildcards and jumps, and regular expressions.
std::string realistic_pack() {
  // The fixed seed makes each call return the same text. compiled() and YaraFiles call this
  // separately, and their comparison holds only while both get identical rules.
  std::mt19937_64 rng(30'112);
  std::string out(rules::builtin_rule_text());
  // Kinds 0 to 5 are text strings: their length and modifiers.
  static constexpr std::pair<int, std::string_view> kText[] = {{10, ""},           {9, " nocase"},
                                                               {8, " wide ascii"}, {8, " fullword"},
                                                               {10, " xor"},       {12, " base64"}};
  for (int i = 0; i < 300; ++i) {
    std::string s;
    // Kinds 0 to 5 index kText, 6 is a hex string and 7 a regular expression. 300 is 37 rounds of
    // 8 and 4 more, so kinds 0 to 3 get 38 rules and the others 37.
    const int kind = i % 8;
    if (kind < 6) {
      s.push_back('"');
      s.append(word(rng, kText[kind].first)).push_back('"');
      s.append(kText[kind].second);
    } else if (kind == 6) {
      // Four fixed bytes, a wildcard byte, two fixed bytes, a gap of 2 to 6 and three fixed bytes:
      // a match is 12 to 16 bytes long.
      s.append("{ ").append(hex_bytes(rng, 4)).append("?? ").append(hex_bytes(rng, 2));
      s.append("[2-6] ").append(hex_bytes(rng, 3)).push_back('}');
    } else {
      s.push_back('/');
      s.append(word(rng, 5)).append("[0-9]{2,4}").append(word(rng, 4)).push_back('/');
    }
    out.append("\nrule generated_").append(std::to_string(i)).append(" { strings: $a = ");
    out.append(s).append(" condition: $a }\n");
  }
  return out;
}

// Mail-like content: words and lines of text with runs of binary data between them.
Bytes content(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    // One draw in eight starts a run of 256 random bytes. A round thus adds on average 32 binary
    // bytes (256 / 8) and about 6 of text (7/8 of a six-letter word and its separator), so the
    // data is roughly five sixths binary.
    if (rng() % 8 == 0) {
      for (int i = 0; i < 256 && out.size() < n; ++i)
        out.push_back(static_cast<std::uint8_t>(rng()));
    } else {
      const std::string w = word(rng, 2 + static_cast<int>(rng() % 9));
      for (char c : w) out.push_back(static_cast<std::uint8_t>(c));
      out.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
  }
  // A word is written whole even when it crosses n: from n - 1, ten letters and a separator reach
  // n + 10. The cut restores exactly n bytes.
  out.resize(n);
  return out;
}

const rules::CompiledRules& compiled() {
  static const rules::CompiledRules r = *rules::compile_rule_text(realistic_pack(), 1);
  return r;
}

void write_file(const std::filesystem::path& p, const Bytes& b) {
  // The stream is a temporary, closed at the end of this statement, before a child process opens
  // the file. Empty input still creates the file.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs the program to its end with its output discarded; false when it failed.
bool run_program(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp wants a null-terminated array of mutable pointers. These point into argv's
  // strings, which are held by value and outlive the call.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal counts as failed, like one with a non-zero exit status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct YaraFiles {
  // Has to stay the first member: the paths below are initialised from it in declaration order.
  std::filesystem::path dir = vantrel::bench::temp_dir();
  std::filesystem::path compiled = dir / "pack.yarc";
  std::filesystem::path data = dir / "data.bin";
  std::filesystem::path empty = dir / "empty.bin";
  bool ready = false;
  YaraFiles() {
    const std::string pack = realistic_pack();
    write_file(dir / "pack.yar", Bytes(pack.begin(), pack.end()));
    // Size and seed must match those in BM_ScanFile10MiB, or the two benchmarks scan different
    // bytes.
    write_file(data, content(kTenMiB, 1));
    write_file(empty, {});
    // Runs last, once pack.yar is written. A missing yarac leaves ready false, and
    // BM_YaraProgram10MiB then skips itself.
    ready = run_program({"yarac", (dir / "pack.yar").string(), compiled.string()});
  }
  ~YaraFiles() { std::filesystem::remove_all(dir); }
};

YaraFiles& yara_files() {
  static YaraFiles files;
  return files;
}

void BM_ScanFile10MiB(benchmark::State& state) {
  const Bytes data = content(kTenMiB, 1);
  for (auto _ : state) {
    auto v = rules::scan_file(compiled(), data, "data.bin", {});
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The yara program on the same file, its start-up (the same run on an empty file) taken off.
void BM_YaraProgram10MiB(benchmark::State& state) {
  auto& files = yara_files();
  if (!files.ready) {
    state.SkipWithError("yarac or yara is not installed");
    return;
  }
  for (auto _ : state) {
    // Start-up is measured afresh in each iteration, just before the scan it is taken from: 30 ms
    // on the empty file and 110 ms on the data would record 80 ms. -C tells yara that the rules
    // are already compiled.
    const auto start = std::chrono::steady_clock::now();
    if (!run_program({"yara", "-C", files.compiled.string(), files.empty.string()})) {
      state.SkipWithError("yara failed");
      return;
    }
    const auto startup = std::chrono::steady_clock::now() - start;
    const auto scan_start = std::chrono::steady_clock::now();
    if (!run_program({"yara", "-C", files.compiled.string(), files.data.string()})) {
      state.SkipWithError("yara failed");
      return;
    }
    const auto scan = std::chrono::steady_clock::now() - scan_start;
    state.SetIterationTime(std::chrono::duration<double>(scan - startup).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTenMiB));
}

std::vector<Bytes> zip_members() {
  std::vector<Bytes> members;
  for (std::uint64_t i = 0; i < 100; ++i) members.push_back(content(kTenMiB / 100, 100 + i));
  return members;
}

Bytes zip_of(const std::vector<Bytes>& members) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  // libarchive writes into this fixed block and does not enlarge it, so it must hold the whole
  // archive. Random runs barely deflate; twice the input leaves room for them and the headers.
  Bytes out(2 * kTenMiB);
  std::size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (std::size_t i = 0; i < members.size(); ++i) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, ("part-" + std::to_string(i) + ".txt").c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(members[i].size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, members[i].data(), members[i].size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP's central directory and brings used to its final value, so the resize
  // has to come later.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

void BM_ScanZip100Members(benchmark::State& state) {
  const Bytes zip = zip_of(zip_members());
  for (auto _ : state) {
    auto v = rules::scan_file(compiled(), zip, "parts.zip", {});
    benchmark::DoNotOptimize(v);
  }
  state.counters["zip_bytes"] = static_cast<double>(zip.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTenMiB));
}

int count_matches(YR_SCAN_CONTEXT*, int message, void*, void* user) {
  // libyara also reports rules that did not match and the end of the scan; those are not counted.
  if (message == CALLBACK_MSG_RULE_MATCHING) ++*static_cast<int*>(user);
  return CALLBACK_CONTINUE;
}

// libyara alone over the bytes scan_file must scan: the container's, then each member's.
void BM_LibyaraOverTheContainerAndMembers(benchmark::State& state) {
  const auto members = zip_members();
  const Bytes zip = zip_of(members);
  int matches = 0;
  for (auto _ : state) {
    yr_rules_scan_mem(compiled().handle(), zip.data(), zip.size(), 0, count_matches, &matches, 10);
    for (const auto& m : members) {
      yr_rules_scan_mem(compiled().handle(), m.data(), m.size(), 0, count_matches, &matches, 10);
    }
  }
  benchmark::DoNotOptimize(matches);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTenMiB));
}

// Members are initialised in the order declared: signer and rules_text must exist before sign uses
// them. The arguments 5 and 0 must agree in the last two members, or message is not what the
// envelope's signature covers.
struct Envelope {
  vantrel::testing::RulePackSigner signer;
  Bytes rules_text = content(rules::kMaxRulePackText, 7);
  Bytes envelope = signer.sign(5, 0, rules_text);
  Bytes message = *rules::rule_pack_signed_message(5, 0, rules_text);
};

const Envelope& envelope() {
  static const Envelope e;
  return e;
}

void BM_DecodeSigned16MiBEnvelope(benchmark::State& state) {
  const auto& e = envelope();
  for (auto _ : state) {
    auto pack = rules::decode_signed_rule_pack(e.envelope, e.signer.public_key(), true, 0);
    if (!pack) state.SkipWithError("the envelope did not decode");
    benchmark::DoNotOptimize(pack);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e.envelope.size()));
}

void BM_VerifyTheSignedMessage(benchmark::State& state) {
  const auto& e = envelope();
  // The signature is the last kHybridSignatureLen bytes of the envelope. Parsing it before the
  // loop leaves only the verification timed.
  const auto signature = *vantrel::crypto::hybrid_signature_from_bytes(
      vantrel::proto::ByteView(e.envelope).last(vantrel::proto::kHybridSignatureLen));
  for (auto _ : state) {
    auto ok = vantrel::crypto::verify_hybrid_signature(e.signer.public_key(), e.message, signature);
    if (!ok) state.SkipWithError("the signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  // Counts the envelope's size, not the message's, so the rate uses the same byte count as the
  // decoding benchmark.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e.envelope.size()));
}

}  // namespace

BENCHMARK(BM_ScanFile10MiB)->Unit(benchmark::kMillisecond);
// Manual time makes the report use the value given to SetIterationTime instead of the clock around
// the loop body.
BENCHMARK(BM_YaraProgram10MiB)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ScanZip100Members)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyaraOverTheContainerAndMembers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSigned16MiBEnvelope)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyTheSignedMessage)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
