#pragma once
// The world of the key-maintenance tests: the directory double (with its key-transparency
// prover) on 127.0.0.1, a client with a verifier of the double's log key, a delivery engine over
// a real store whose contact book the tests fill, and a runtime on a manual time source, so that
// time limits and intervals pass only when a test advances them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/keys/contact_keys_check.hpp"
#include "vantrel/api/keys/kt_audit.hpp"
#include "vantrel/api/keys/tombstones.hpp"
#include "vantrel/api/keys/watch_state.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/crypto/identity/account_delete.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/key_accounts.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api::keys_testing {

using mail::testing::KeyAccount;

class KeysWorld : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
    mail::EngineInputs in = mail::testing::engine_inputs(store_, dir_.shared_clock());
    in.contacts = contacts_;
    engine_ = *mail::make_delivery_engine(std::move(in));
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {capture_});
  }
  void TearDown() override {
    session_.reset();
    rt::log::uninstall();
    StoreTest::TearDown();
  }

  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }

  // A client of the double; with `kt` it carries the fixture's verifier. Its own time-out is
  // longer than the audit's limit, so that the limit is what ends a stalled audit.
  net::DirectoryClient make_client(bool kt) {
    net::DirectoryClientOptions o;
    o.deployment = nullptr;
    o.timeout = net::Millis{600'000};
    auto client = net::directory_client_with(dir_.base_url(), dir_.shared_clock(), o).value();
    if (!kt) return client;
    if (!verifier_) {
      auto key = dir_.with_kt([](vantrel::testing::KtProver& kt) {
        return net::KtKey{kt.kt_key(), kt.vrf_key()};
      });
      verifier_ = net::kt_verifier_new(std::move(key), std::nullopt);
    }
    return net::directory_client_set_verifier(std::move(client), verifier_);
  }

  net::SigningIdentity signer(const KeyAccount& a, std::size_t device = 0) const {
    return net::SigningIdentity{a.devices[device].identity, a.id(device)};
  }
  // Registered at the directory with the list of its first device at version 1.
  void register_account(const KeyAccount& a) {
    proto::RegisterRequest request;
    request.handle = *proto::HandleText::from(a.handle);
    request.identity_key = a.root->public_key();
    request.device_list = a.list(1, {0});
    request.prekeys = a.bundle(0);
    ASSERT_TRUE(run(net::send_registration(client_, request, signer(a)))) << dir_.last_refusal();
  }
  // A contact in the book: its text among the contacts and its key entry under its handle (the
  // identity key of `key_of` when given, the list at `version` when given).
  void know(const KeyAccount& a, std::optional<std::uint64_t> version = std::nullopt,
            const KeyAccount* key_of = nullptr) {
    proto::ContactKeyEntry known;
    known.address = *proto::AddressText::from(a.text);
    known.identity_key = (key_of ? key_of : &a)->root->public_key();
    known.user_digest = a.digest;
    if (version) known.device_list = a.list(*version, {0});
    contacts_->keys.write_blocking()->insert_or_assign(a.handle, std::move(known));
    contacts_->state.write_blocking()->contacts.emplace(a.text, proto::ContactRecord{});
  }
  KeyAccount& add_contact(const std::string& handle) {
    contacts_list_.push_back(KeyAccount::make(handle, 2));
    register_account(contacts_list_.back());
    know(contacts_list_.back());
    return contacts_list_.back();
  }
  std::vector<proto::UserAddress> addresses() const {
    std::vector<proto::UserAddress> out;
    for (const auto& a : contacts_list_) out.push_back(a.address);
    return out;
  }
  // The account deleted at the directory with its own signed statement.
  proto::AccountDeleteStatement delete_at_directory(const KeyAccount& a, std::uint64_t at) {
    auto statement = crypto::sign_account_delete(*a.root, a.address, 1, at).value();
    EXPECT_TRUE(run(net::send_account_deletion(client_, statement, signer(a))))
        << dir_.last_refusal();
    return statement;
  }

  struct Audited {
    KindResult<void> result;
    std::optional<std::uint64_t> position;
    KtAuditOutcome outcome;
  };
  Audited audit(std::optional<std::uint64_t> position,
                std::optional<std::vector<proto::UserAddress>> contacts = std::nullopt) {
    Audited out{{}, position, {}};
    out.result = run(kt_audit(engine_, client_, verifier_, contacts ? *contacts : addresses(),
                              out.position, out.outcome));
    return out;
  }

  std::uint64_t head() {
    return dir_.with_kt([](vantrel::testing::KtProver& kt) { return kt.epoch(); });
  }
  std::size_t requests_to(std::string_view path) {
    const auto all = dir_.server().requests();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& r) {
      return r.target.substr(0, r.target.find('?')) == path;
    }));
  }
  std::size_t events(std::string_view name) const { return capture_->named(name).size(); }
  std::optional<std::string> field(std::string_view event, std::string_view key,
                                   std::size_t index = 0) const {
    const auto records = capture_->named(event);
    if (records.size() <= index) return std::nullopt;
    for (const auto& [k, v] : records[index].fields) {
      if (k == key) return v;
    }
    return std::nullopt;
  }

  // A session over the fixture's engine and clock with a watch state over `client` (none: no
  // directory part) and the check's interval.
  SessionHandle make_session(std::optional<net::DirectoryClient> client,
                             std::optional<std::chrono::seconds> interval = std::chrono::seconds{
                                 21'600}) {
    session_ = std::make_shared<Session>(runtime_.handle(), new_change_channel());
    session_->engine = std::make_shared<EngineHandle>(engine_, std::vector<rt::TaskHandle<void>>{},
                                                      std::vector<std::string>{});
    session_->clock = dir_.shared_clock();
    std::shared_ptr<net::DirectoryClientSlot> slot;
    if (client) slot = std::make_shared<net::DirectoryClientSlot>(std::move(*client));
    session_->watch =
        session_watch_state_for(std::move(slot), interval, std::chrono::seconds{3'600});
    return session_;
  }
  std::optional<proto::KeyMaintenance> stored_record() {
    auto loaded = run(records::load_key_maintenance_job(mail::engine_job_context(engine_)));
    if (!loaded.outcome) return std::nullopt;
    return *loaded.outcome;
  }
  bool has_key_maintenance_row() {
    auto loaded = run([](mail::EngineHandle e) -> rt::awaitable<bool> {
      auto store = co_await e->store->lock();
      auto row = records::read_key_maintenance_row(*store);
      co_return row && row->has_value();
    }(engine_));
    return loaded;
  }
  void save_record(const proto::KeyMaintenance& record) {
    auto saved = run([](mail::EngineHandle e, proto::KeyMaintenance r) -> rt::awaitable<bool> {
      auto store = co_await e->store->lock();
      co_return records::save_key_maintenance(*store, r).has_value();
    }(engine_, record));
    ASSERT_TRUE(saved);
  }

  vantrel::testing::DirectoryDouble dir_;
  std::shared_ptr<net::KtVerifier> verifier_;
  net::DirectoryClient client_ = make_client(true);
  std::shared_ptr<mail::SharedContacts> contacts_ = std::make_shared<mail::SharedContacts>();
  mail::EngineHandle engine_;
  std::deque<KeyAccount> contacts_list_;  // references to its members stay valid
  std::shared_ptr<rt::log::CaptureLayer> capture_ = std::make_shared<rt::log::CaptureLayer>();
  std::shared_ptr<rt::ManualTime> time_ = std::make_shared<rt::ManualTime>();
  rt::Runtime runtime_{rt::workers(1).with_time(time_)};
  SessionHandle session_;
};

}  // namespace vantrel::api::keys_testing
