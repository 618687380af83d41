#pragma once
// The session tests' world: accounts installed once under a temporary root (passphrase
// accounts; one device each unless a test adds list entries), unlocked again for every session
// (an `Account` starts one session), sessions started with `session_start` on QUIC over
// 127.0.0.1 (or the in-memory seam), presence and the directory off unless a test sets them.
// For test executables; not for use from a runtime worker.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/platform/master_key_file.hpp"
#include "vantrel/platform/master_key_wrap.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/memory_transport.hpp"

namespace vantrel::testing {

class SessionWorld {
 public:
  static constexpr std::string_view kSecret = "session-world-secret";

  explicit SessionWorld(std::size_t workers = 4)
      : openssl_ready_(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                               OPENSSL_INIT_ADD_ALL_DIGESTS,
                                           nullptr) == 1),
        runtime_(rt::workers(workers)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-sess-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    api::set_key_platform(
        {[]() -> std::unique_ptr<platform::SecureChip> { return nullptr; },
         []() -> std::unique_ptr<platform::PlatformAuthenticator> { return nullptr; }});
  }
  SessionWorld(const SessionWorld&) = delete;
  SessionWorld& operator=(const SessionWorld&) = delete;
  ~SessionWorld() {
    hub_.reset();
    api::set_key_platform({});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  rt::Handle handle() const { return runtime_.handle(); }
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  std::filesystem::path dir(const std::string& name) const { return root_ / name; }

  // The account `name`: a copy of one installed account (handle "alice"), so the installation
  // and its key derivation run once per world; each copy has a store of its own.
  void install(const std::string& name) {
    if (std::filesystem::exists(dir(name) / "master.key")) return;
    install_base();
    std::filesystem::copy(dir(kBase), dir(name), std::filesystem::copy_options::recursive);
    master_keys_[name] = master_keys_[kBase];
  }

  // The account `name` installed on its own under `handle`: another user, with an identity and
  // device keys of its own (its installation and key derivation run for it). Call it before the
  // first `unlock(name)`.
  void install_own(const std::string& name, const std::string& handle) {
    if (std::filesystem::exists(dir(name) / "master.key")) return;
    install_fresh(name, handle);
  }

 private:
  static constexpr const char* kBase = "base";
  void install_base() {
    if (std::filesystem::exists(dir(kBase) / "master.key")) return;
    install_fresh(kBase, "alice");
  }
  void install_fresh(const std::string& name, const std::string& handle) {
    auto pending = api::create_account(dir(name), handle, "https://dir.example/");
    if (!pending) throw std::runtime_error("create_account");
    std::vector<std::string> words;
    const auto all = split(api::text_field_view(*pending));
    for (auto p : api::confirmation_positions(*pending)) words.push_back(all[p - 1]);
    if (!api::confirm_recovery_words(*pending, words)) throw std::runtime_error("confirm");
    api::set_pending_passphrase(*pending, kSecret);
    auto account = api::install_new_account(*pending);
    if (!account) throw std::runtime_error("install_new_account");
    account = std::unexpected(proto::ErrorKind::Internal);  // closes its store
    unlock_key(name);
  }
  void unlock_key(const std::string& name) {
    const std::string_view s = kSecret;
    const proto::ByteView secret(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    auto file = api::read_account_key_file(dir(name));
    if (!file) throw std::runtime_error("read_account_key_file");
    const auto* legacy = std::get_if<platform::LegacyKeyFile>(&*file);
    if (legacy == nullptr) throw std::runtime_error("not a single-wrap key file");
    auto master = platform::unwrap_master_key(legacy->wrap, nullptr, legacy->key_name, secret);
    if (!master) throw std::runtime_error("unwrap_master_key");
    master_keys_[name].emplace(std::move(*master));
  }

 public:
  // A freshly unlocked account. The master key is unwrapped once per account (the passphrase's
  // key derivation is the slow part) and the store opened with it every later time.
  api::Account unlock(const std::string& name) {
    install(name);
    auto a = api::open_account_store(dir(name), *master_keys_.at(name), true);
    if (!a) throw std::runtime_error("open_account_store");
    return std::move(*a);
  }

  // Loopback settings: QUIC on 127.0.0.1 (or the in-memory seam), no presence, no directory, no
  // contact-key check.
  api::SessionConfig config(bool memory = false) {
    api::EndpointSettings endpoint;
    endpoint.options.relays.clear();
    endpoint.options.bind = {net::BindAddress::Kind::Address,
                             net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), 0)};
    endpoint.options.connect_timeout = std::chrono::milliseconds(500);
    endpoint.options.handshake_timeout = std::chrono::milliseconds(300);
    endpoint.options.request_timeout = std::chrono::milliseconds(300);
    if (memory) {
      if (!hub_) hub_ = std::make_unique<MemoryHub>(runtime_.handle().io_context().get_executor());
      endpoint.binder = hub_->binder();
    }
    auto c = api::session_config_new(std::move(endpoint), std::nullopt);
    c.directory_on = false;
    c.contact_key_check_period.reset();
    return c;
  }

  api::KindResult<api::SessionHandle> start(api::Account& account,
                                            std::optional<api::SessionConfig> c = std::nullopt) {
    if (!c) c = config();
    auto started = run(api::session_start(std::move(*c), account));
    if (started) started_.push_back(*started);
    return started;
  }
  void stop(const api::SessionHandle& session) {
    std::erase_if(started_, [&](const std::weak_ptr<api::Session>& s) {
      return !s.owner_before(session) && !session.owner_before(s);
    });
    run(api::session_stop(session));
  }
  // Stops every session `start` began that `stop` has not stopped and that is still held. A
  // program that keeps its world in a static calls it before it exits: a session left to the
  // static destructors would be torn down after the libraries' own statics.
  void stop_running() {
    auto started = std::move(started_);
    started_.clear();
    for (const auto& s : started)
      if (auto session = s.lock()) run(api::session_stop(session));
  }

 private:
  static std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto end = text.find(' ', start);
      out.emplace_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return out;
  }

  // OpenSSL is set up before the runtime starts, so its exit handler is registered before a
  // static world's destructor and runs after it: the workers' per-thread OpenSSL state is freed
  // as they are joined, not left behind by a library already cleaned up.
  bool openssl_ready_;
  rt::Runtime runtime_;
  std::filesystem::path root_;
  std::unique_ptr<MemoryHub> hub_;
  std::map<std::string, std::optional<crypto::Key32>> master_keys_;
  // The sessions `start` began, not kept alive by the world.
  std::vector<std::weak_ptr<api::Session>> started_;
};

}  // namespace vantrel::testing
