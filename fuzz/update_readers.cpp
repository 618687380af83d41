// The updater's readers of what a release server sends: the manifest a check answers, the
// minisign key and signature a package is verified with, and a download's Content-Length. The
// first byte picks the reader (its low two bits; for the manifest, the next two pick the running
// version):
//   0  the manifest, as read for one running version and one update target;
//   1  key, signature, package and version, split at NUL bytes, verified;
//   2  signature, package and version, verified under the fixed key of the seeds, so the
//      signature reader is reached past a valid key;
//   3  a Content-Length value.
// An accepted manifest names a version that reads back to itself and a download address that
// parses, and read again for its own version it offers nothing; a verified package no longer
// verifies with one byte changed or for another version; a length is accepted exactly when it
// is decimal digits (after one "+") whose value fits in 64 bits.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "update_key.hpp"
#include "vantrel/proto/text/semver.hpp"
#include "vantrel/proto/text/url.hpp"
#include "vantrel/shell/updater/update_readers.hpp"

namespace {

using namespace vantrel;

constexpr std::string_view kTarget = "linux-x86_64-portable";
constexpr std::string_view kRunning[] = {"0.0.0", "1.2.0+7", "v2.0.0-rc.1", "not a version"};

void read_manifest(std::string_view body, std::string_view running) {
  const auto read = shell::read_update_manifest(body, running, kTarget);
  if (!read) return;
  if (!*read) {
    // Nothing newer needs a running version to compare with.
    if (!proto::parse_semver(running.substr(running.starts_with('v') ? 1 : 0))) std::abort();
    return;
  }
  const shell::UpdateRecord& record = **read;
  if (record.manifest != body || record.target != kTarget || record.current_version != running)
    std::abort();
  const auto version = proto::parse_semver(record.version);
  if (!version || proto::semver_text(*version) != record.version) std::abort();
  if (!proto::Url::parse(record.download_url)) std::abort();
  const auto again = shell::read_update_manifest(body, record.version, kTarget);
  if (!again || *again) std::abort();
}

std::vector<std::string_view> split_at_nul(std::string_view text, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  out.push_back(text);
  out.resize(parts);
  return out;
}

void verify(std::string_view key, std::string_view signature, std::string_view package_text,
            std::string_view version) {
  const proto::Bytes package(package_text.begin(), package_text.end());
  if (!shell::verify_update_signature(key, signature, package, version)) return;
  proto::Bytes changed = package;
  if (changed.empty()) {
    changed.push_back(0);
  } else {
    changed.back() ^= 0x01;
  }
  if (shell::verify_update_signature(key, signature, changed, version)) std::abort();
  if (shell::verify_update_signature(key, signature, package, "x" + std::string(version)))
    std::abort();
}

bool fits_in_64_bits(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  constexpr std::string_view kMax = "18446744073709551615";
  return digits.size() < kMax.size() || (digits.size() == kMax.size() && digits <= kMax);
}

void read_length(std::string_view text) {
  const auto value = shell::content_length_value(text);
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  const bool decimal = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
  if (value.has_value() != (decimal && fits_in_64_bits(digits))) std::abort();
  if (!value) return;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (std::to_string(*value) != digits) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (pick & 3) {
    case 0:
      read_manifest(rest, kRunning[(pick >> 2) & 3]);
      break;
    case 1: {
      const auto parts = split_at_nul(rest, 4);
      verify(parts[0], parts[1], parts[2], parts[3]);
      break;
    }
    case 2: {
      const auto parts = split_at_nul(rest, 3);
      verify(fuzz::update_key().public_key_base64(), parts[0], parts[1], parts[2]);
      break;
    }
    default:
      read_length(rest);
      break;
  }
  return 0;
}
