// An account installation in a process of its own, for the tests that kill one part-way.
//
//   vantrel-account-host
//
// Commands on standard input, one a line; each answers one line ("ok ..." or "error <code>"):
//   pause <step>                        the next installation stops when it reaches <step>
//                                       (a name of the installation's step hook): it prints
//                                       "paused <step>" and waits for a line ("go") to go on
//   create <dir> <handle> <passphrase>  a new account, its words confirmed: "ok <address>"
//   restore <dir> <passphrase> <phrase...>
//                                       the phrase's account "alice" restored over a list of one
//                                       other device at version 1: "ok <address>"
//   join <dir> <handle> <passphrase>    a fresh identity's second device joined: "ok <address>"
//   unlock <dir> <passphrase>           "ok <address>"
//   change-secret <dir> <old> <new>    the keyring account unlocked with <old>, its secret slot
//                                       replaced by one of <new>: "ok" (pause points of the
//                                       keyring write: master_tmp_written, master_key_renamed)
//   chip <tcti> <key-dir>               the secure chip is the TPM at <tcti>, its keys in <key-dir>
//   lock-change <dir> <old> <new>       the chip account unlocked with the secret <old>, its lock
//                                       changed to the password <new> (15 minutes): "ok" (pause
//                                       points of the change: master_key_written, row_written)
//   guard-loop <dir>                    the unlock guard written over and over (wipe after 10,
//                                       failures 0 to 255 in turn); "ok" after the first write
//   quit                                the process ends (so does the end of the input)

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/install_restore.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/keyring.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/proto/base/clock.hpp"

namespace {

using namespace vantrel;

void answer(const std::string& line) { std::cout << line << '\n' << std::flush; }

template <class T>
void answer_result(const api::KindResult<T>& r, const std::string& ok) {
  if (r) {
    answer("ok " + ok);
  } else {
    answer("error " + std::string(proto::error_code(r.error())));
  }
}

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

proto::ByteView bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<proto::DeviceList> list_of(const crypto::IdentityKey& identity,
                                         std::string_view handle, const crypto::DeviceKeySet& keys,
                                         std::uint64_t now) {
  proto::X25519PublicKey dh;
  dh.bytes = crypto::x25519_public_key(keys.identity_dh_secret.view());
  auto entries = proto::DeviceEntries::from(
      {crypto::device_list_entry(keys.identity.public_key(), dh, proto::DeviceKind::Desktop,
                                 proto::Platform::Linux, now, std::nullopt)});
  if (!entries) return std::nullopt;
  auto list = crypto::sign_device_list(
      identity, crypto::user_fp_digest(identity.public_key(), handle), 1, now, std::move(*entries));
  if (!list) return std::nullopt;
  return std::move(*list);
}

std::string address_of(const api::Account& a) { return proto::fmt_user_address(a.user_address); }

void create(const std::vector<std::string>& w) {
  auto pending = api::create_account(w[1], w[2], "https://dir.example");
  if (!pending) return answer_result(pending, "");
  std::vector<std::string> all = split(std::string(api::text_field_view(*pending)));
  std::vector<std::string> typed;
  for (auto p : api::confirmation_positions(*pending)) typed.push_back(all[p - 1]);
  if (auto c = api::confirm_recovery_words(*pending, typed); !c) return answer_result(c, "");
  api::set_pending_passphrase(*pending, w[3]);
  auto account = api::install_new_account(*pending);
  answer_result(account, account ? address_of(*account) : "");
}

void restore(const std::vector<std::string>& w) {
  std::string phrase;
  for (std::size_t i = 3; i < w.size(); ++i) phrase += (i > 3 ? " " : "") + w[i];
  auto identity = api::check_restore_identity(phrase, "alice");
  if (!identity) return answer_result(identity, "");
  const std::uint64_t now = proto::system_clock_new()->now_unix_secs();
  auto other = crypto::generate_device_key_set(now);
  if (!other) return answer("error crypto_failed");
  auto list = list_of(identity->identity, "alice", *other, now);
  if (!list) return answer("error crypto_failed");
  api::RestoreOptions options;
  options.directory = w[1];
  options.server = "https://dir.example";
  options.passphrase.emplace(w[2].begin(), w[2].end());
  auto out = api::install_restored_account(*identity, options, *list);
  answer_result(out, out ? out->user_address : "");
}

void join(const std::vector<std::string>& w) {
  auto identity = crypto::generate_identity_key();
  const std::uint64_t now = proto::system_clock_new()->now_unix_secs();
  auto keys = crypto::generate_device_key_set(now);
  if (!identity || !keys) return answer("error crypto_failed");
  auto list = list_of(*identity, w[2], *keys, now);
  if (!list) return answer("error crypto_failed");
  api::JoinResult result;
  result.handle = w[2];
  result.server = "https://dir.example";
  result.identity_seeds = identity->seeds();
  result.device_list = std::move(*list);
  auto account = api::install_joined_device(w[1], *keys, proto::DeviceKind::Desktop,
                                            proto::Platform::Linux, result, bytes_of(w[3]));
  answer_result(account, account ? address_of(*account) : "");
}

void change_secret(const std::vector<std::string>& w) {
  auto account = api::unlock_with_secret(w[1], bytes_of(w[2]));
  if (!account) return answer_result(account, "");
  auto changed = api::change_unlock_secret(*account, proto::LockMethod::Password, bytes_of(w[3]),
                                           api::LockMode::Any);
  answer(changed ? "ok" : "error " + std::string(proto::error_code(changed.error())));
}

void use_chip(const std::vector<std::string>& w) {
  api::set_key_platform({[tcti = w[1], keys = w[2]]() -> std::unique_ptr<platform::SecureChip> {
                           auto chip = platform::open_secure_chip_at(tcti, keys);
                           if (!chip) return nullptr;
                           return std::make_unique<platform::TpmChip>(std::move(*chip));
                         },
                         nullptr});
  answer("ok");
}

void lock_change(const std::vector<std::string>& w) {
  auto account = api::unlock_with_secret(w[1], bytes_of(w[2]));
  if (!account) return answer_result(account, "");
  auto changed = api::change_lock(*account, proto::LockMethod::Password, bytes_of(w[3]), 15,
                                  std::nullopt, api::LockMode::Any);
  answer(changed ? "ok" : "error " + std::string(proto::error_code(changed.error())));
}

void guard_loop(const std::string& dir) {
  for (std::uint32_t i = 0;; ++i) {
    const proto::UnlockGuard g{10, static_cast<std::uint8_t>(i % 256)};
    const bool wrote = api::write_unlock_guard(dir, g);
    if (i == 0) answer(wrote ? "ok" : "error storage_failed");
    if (!wrote) return;
  }
}

}  // namespace

int main() {
  std::string pause_at;
  const auto pause_hook = [&pause_at](std::string_view step) {
    if (pause_at.empty() || step != pause_at) return;
    pause_at.clear();
    answer("paused " + std::string(step));
    std::string go;
    std::getline(std::cin, go);
  };
  api::set_install_step_hook(pause_hook);
  api::set_keyring_step_hook(pause_hook);
  api::set_lock_change_hook(pause_hook);
  for (std::string line; std::getline(std::cin, line);) {
    const auto w = split(line);
    if (w.empty()) continue;
    const std::string& cmd = w[0];
    if (cmd == "quit") break;
    if (cmd == "pause" && w.size() == 2) {
      pause_at = w[1];
      answer("ok");
    } else if (cmd == "create" && w.size() == 4) {
      create(w);
    } else if (cmd == "restore" && w.size() >= 4) {
      restore(w);
    } else if (cmd == "join" && w.size() == 4) {
      join(w);
    } else if (cmd == "unlock" && w.size() == 3) {
      auto account = api::unlock_with_secret(w[1], bytes_of(w[2]));
      answer_result(account, account ? address_of(*account) : "");
    } else if (cmd == "change-secret" && w.size() == 4) {
      change_secret(w);
    } else if (cmd == "chip" && w.size() == 3) {
      use_chip(w);
    } else if (cmd == "lock-change" && w.size() == 4) {
      lock_change(w);
    } else if (cmd == "guard-loop" && w.size() == 2) {
      guard_loop(w[1]);
    } else {
      answer("error internal");
    }
  }
  return 0;
}
