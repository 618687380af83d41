#pragma once
// A loopback world of one sender and many contacts: the account "sender" of one device with an
// engine, and the accounts "peer1" to "peerN" of one device each, every one an engine of its own
// or a scripted peer signing receipts as its device. All on real QUIC on 127.0.0.1, free ports,
// each engine with its own store in a temporary directory (TMPDIR: tmpfs or disk). The sender's
// book names every peer and each peer's names the sender. Built from the same pieces as the
// two-account world (`build_engine_device`); for test executables and benchmarks.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/testing/delivery_world.hpp"

namespace vantrel::testing {

struct PeersWorldOptions {
  std::size_t peers = 8;
  std::vector<std::size_t> scripted;  // peers (0 to peers - 1) played by a ScriptedPeer
  // Scripted peers whose endpoint grants each connection its control stream and no data stream,
  // as a peer that withholds stream credit does.
  std::vector<std::size_t> no_stream_credit;
  // The transport is QUIC whatever `world.transport` says; `world.scripted` is not read.
  WorldOptions world;
  // Above 0: the peers run on a runtime of their own with this many workers (and its own
  // blocking pool), as contacts on machines of their own do, so that their receiving does not
  // take the sender's threads; 0: everyone shares the sender's runtime of `world.workers`.
  std::size_t peer_workers = 0;
};

class PeersWorld {
 public:
  explicit PeersWorld(PeersWorldOptions options) : options_(std::move(options)) {
    runtime_ = std::make_unique<rt::Runtime>(rt::workers(options_.world.workers));
    if (options_.peer_workers > 0) {
      peer_runtime_ = std::make_unique<rt::Runtime>(rt::workers(options_.peer_workers));
    }
    accounts_.push_back(
        std::make_shared<mail::testing::KeyAccount>(mail::testing::KeyAccount::make("sender", 1)));
    for (std::size_t i = 0; i < options_.peers; ++i) {
      accounts_.push_back(std::make_shared<mail::testing::KeyAccount>(
          mail::testing::KeyAccount::make("peer" + std::to_string(i + 1), 1)));
    }
    devices_.resize(accounts_.size());
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      devices_[i].account = i;
      devices_[i].id = accounts_[i]->id(0);
      devices_[i].key = mail::node_key_of(accounts_[i]->devices[0].identity.public_key());
    }
    const WorldSetting setting{options_.world, runtime_->handle(), nullptr, wall_, hold_clock_};
    const WorldSetting peer_setting{options_.world, peer_handle(), nullptr, wall_, hold_clock_};
    std::vector<const mail::testing::KeyAccount*> peers;
    for (std::size_t i = 1; i < accounts_.size(); ++i) peers.push_back(accounts_[i].get());
    build_engine_device(devices_[0], *accounts_[0], keys(0), peers, {}, master_, setting);
    for (std::size_t i = 1; i < devices_.size(); ++i) {
      if (is_scripted(i - 1)) {
        build_scripted_device(devices_[i], keys(i), peer_setting, scripted_options(i - 1));
      } else {
        build_engine_device(devices_[i], *accounts_[i], keys(i), {accounts_[0].get()}, {}, master_,
                            peer_setting);
      }
    }
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      auto& d = devices_[i];
      if (d.engine && options_.world.accept) {
        const rt::Handle on = i == 0 ? runtime_->handle() : peer_handle();
        d.accept = on.spawn("peers_world_accept", mail::accept_loop(d.engine));
      }
    }
  }
  PeersWorld(const PeersWorld&) = delete;
  PeersWorld& operator=(const PeersWorld&) = delete;

  ~PeersWorld() {
    std::vector<std::unique_ptr<ScriptedPeer>> extra;
    // The sender first, then the peers, each on the runtime it runs on.
    const std::span<WorldDevice> all(devices_);
    auto dirs = stop_world_devices(all.first(1), extra, runtime_->handle());
    const auto peer_dirs = stop_world_devices(all.subspan(1), extra, peer_handle());
    dirs.insert(dirs.end(), peer_dirs.begin(), peer_dirs.end());
    peer_runtime_.reset();
    runtime_.reset();
    devices_.clear();
    remove_world_dirs(dirs);
  }

  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_->handle(), std::move(a));
  }
  rt::Handle handle() const { return runtime_->handle(); }
  // The runtime the peers run on (the sender's unless they have their own).
  rt::Handle peer_handle() const { return (peer_runtime_ ? peer_runtime_ : runtime_)->handle(); }
  std::size_t peers() const { return options_.peers; }

  const mail::EngineHandle& sender() { return devices_[0].engine; }
  const std::string& sender_address() const { return accounts_[0]->text; }
  // Peer `i` (0 to peers() - 1): its device, address, engine (none when scripted), scripted peer.
  WorldDevice& peer(std::size_t i) { return devices_.at(i + 1); }
  const std::string& peer_address(std::size_t i) const { return accounts_.at(i + 1)->text; }
  const mail::EngineHandle& peer_engine(std::size_t i) { return peer(i).engine; }
  ScriptedPeer& scripted(std::size_t i) { return *peer(i).scripted; }
  net::PeerAddr peer_addr(std::size_t i) {
    auto& w = peer(i);
    return net::endpoint_own_addr(w.scripted ? w.scripted->endpoint() : w.endpoint);
  }

  // The sender learns where every peer listens (each as its announced reach).
  void learn_all() {
    for (std::size_t i = 0; i < options_.peers; ++i) {
      mail::note_announced_reach(*sender(), peer_address(i), mail::reach_record_of(peer_addr(i)));
    }
  }

 private:
  bool is_scripted(std::size_t peer) const {
    return std::find(options_.scripted.begin(), options_.scripted.end(), peer) !=
           options_.scripted.end();
  }
  net::TransportOptions scripted_options(std::size_t peer) const {
    auto o = loopback_options();
    const auto& stingy = options_.no_stream_credit;
    if (std::find(stingy.begin(), stingy.end(), peer) != stingy.end()) {
      o.builder_hook = [](net::quic::TransportConfig c) {
        c.bidi_stream_grant = 1;  // the control stream the dialler opens for its Hello
        return c;
      };
    }
    return o;
  }
  std::shared_ptr<const crypto::DeviceKeySet> keys(std::size_t i) {
    return {accounts_[i], &accounts_[i]->devices[0]};
  }

  PeersWorldOptions options_;
  std::shared_ptr<proto::ManualClock> wall_ =
      std::make_shared<proto::ManualClock>(mail::testing::kKeyT0 * 1000);
  std::shared_ptr<proto::ManualClock> hold_clock_ = std::make_shared<proto::ManualClock>();
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<rt::Runtime> peer_runtime_;  // the peers' own, when asked for
  std::vector<std::shared_ptr<mail::testing::KeyAccount>> accounts_;
  crypto::Key32 master_ = store::testing::key_of(0x42);
  std::vector<WorldDevice> devices_;  // 0: the sender, then the peers
};

}  // namespace vantrel::testing
