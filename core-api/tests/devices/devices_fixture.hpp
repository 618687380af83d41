#pragma once
// The device tests' world: an account installed under a temporary root and registered with its
// own directory double (on 127.0.0.1, signing on the wall clock), a runtime for the operations,
// and helpers that sign further device lists with the account's key.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/registration.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/mail/enroll/enrolment.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/directory_double.hpp"

namespace vantrel::api::testing_devices {

using vantrel::testing::wall_secs;

// Another device's entry of the given kind (its keys are dropped: it never speaks).
inline proto::DeviceListEntry other_device(proto::DeviceKind kind = proto::DeviceKind::Desktop) {
  auto keys = crypto::generate_device_key_set(wall_secs()).value();
  return mail::offer_device_entry(keys, kind, proto::Platform::Linux, wall_secs()).value();
}

class DevicesFixture : public testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    log_ = std::make_shared<rt::log::CaptureLayer>();
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {log_});
    testing::DirectoryDouble::Options options;
    options.start_unix_secs = wall_secs();
    directory_.emplace(options);
    runtime_.emplace(rt::workers(2));
  }
  void TearDown() override {
    runtime_.reset();
    directory_.reset();
    rt::log::uninstall();
    AccountFixture::TearDown();
  }
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime_->handle(), std::move(op));
  }

  // An account of `handle` installed in `name` and registered with the directory double.
  Account registered(std::string_view name = "acct", std::string_view handle = "alice") {
    auto pending = create_account(dir(name), handle, directory_->base_url());
    if (!pending) throw std::runtime_error("create_account failed");
    std::vector<std::string> words;
    const auto all = split_words(text_field_view(*pending));
    for (auto p : confirmation_positions(*pending)) words.push_back(all[p - 1]);
    if (!confirm_recovery_words(*pending, words)) throw std::runtime_error("confirm failed");
    set_pending_passphrase(*pending, std::string_view("devices-pass"));
    auto account = install_new_account(*pending);
    if (!account) throw std::runtime_error("install failed");
    if (!run(register_account_once(*account, ""))) throw std::runtime_error("register failed");
    return std::move(*account);
  }

  // The account's list with `entries` after its own, at `version`, signed now.
  static proto::DeviceList signed_list(const Account& account,
                                       const std::vector<proto::DeviceListEntry>& entries,
                                       std::uint64_t version, bool keep_own = true) {
    std::vector<proto::DeviceListEntry> all;
    if (keep_own) {
      for (const auto& e : account.own_device.device_list.devices) {
        if (e.device_id == crypto::device_id(account.device_keys)) all.push_back(e);
      }
    }
    all.insert(all.end(), entries.begin(), entries.end());
    auto bounded = proto::DeviceEntries::from(std::move(all));
    if (!bounded) throw std::runtime_error("too many entries");
    auto list = crypto::sign_device_list(*account.identity_key, own_user_fp_digest(account),
                                         version, wall_secs(), std::move(*bounded));
    if (!list) throw std::runtime_error("sign_device_list");
    return std::move(*list);
  }

  std::size_t requests_to(std::string_view target) {
    std::size_t n = 0;
    for (const auto& r : directory_->server().requests()) n += r.target == target;
    return n;
  }
  std::size_t logged(std::string_view event) { return log_->named(event).size(); }

  std::shared_ptr<rt::log::CaptureLayer> log_;
  std::optional<testing::DirectoryDouble> directory_;
  std::optional<rt::Runtime> runtime_;
};

}  // namespace vantrel::api::testing_devices
