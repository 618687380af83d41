/*
 * Announces local services and browses for remote ones by multicast DNS, over one IPv4 UDP socket
 * served by one thread. Public calls change the service and browse maps under a mutex and wake the
 * thread through an eventfd. The thread holds the same mutex except while it polls: it runs the
 * timers, sleeps until the next deadline, then handles the packets that came in. Registering
 * blocks on a condition variable until probing has decided; browsers read their results from event
 * queues that have a lock of their own. Shutdown says goodbye for announced services, ends the
 * queues and joins the thread.
 */
#include "vantrel/net/nearby/mdns_daemon.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "vantrel/net/nearby/mdns_message.hpp"

namespace vantrel::net {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string MdnsService::full_name() const { return instance + "." + type; }

// Never waits for the reader: the daemon pushes while it holds its own mutex, so a slow browser
// must not stall it. Once kMaxQueued events are waiting, the new event is dropped and the older
// ones stay.
void MdnsEventQueue::push(MdnsEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || events_.size() >= kMaxQueued) return;
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
}

// Events already queued can still be read; only new ones are refused. Every waiting reader has to
// wake, hence notify_all.
void MdnsEventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Blocks without limit. An empty result means closed and drained, because the wait ends only on an
// event or on closing, and events are handed out first.
std::optional<MdnsEvent> MdnsEventQueue::pop() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return closed_ || !events_.empty(); });
  if (events_.empty()) return std::nullopt;
  MdnsEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// An empty result stands for a timeout as well as for a closed and drained queue; the caller
// cannot tell them apart from the result.
std::optional<MdnsEvent> MdnsEventQueue::pop_for(milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return closed_ || !events_.empty(); }))
    return std::nullopt;
  if (events_.empty()) return std::nullopt;
  MdnsEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

namespace {

// Probes go out at 0, 250 and 500 ms. The name is taken at 750 ms if no conflict was seen, so a
// successful registration takes about that long.
constexpr milliseconds kProbeInterval{250};
constexpr int kProbeCount = 3;
// The first announcement follows the last probe interval directly, the second comes a second
// later.
constexpr milliseconds kAnnounceInterval{1000};
constexpr int kAnnounceCount = 2;
constexpr seconds kMaxQueryInterval{3600};
// Also bounds the thread's sleep, since next_deadline() starts from the next scan.
constexpr seconds kInterfaceScan{5};
// Limits both the IPv6 addresses kept per local interface and the addresses kept per remote host.
constexpr std::size_t kMaxHostAddresses = 8;
const in_addr kGroup = [] {
  in_addr a{};
  a.s_addr = htonl(0xE00000FBu);  // 224.0.0.251
  return a;
}();

// The last `1/divisor` of a TTL, in milliseconds (a whole-second division would round 3 s / 5 to
// 0).
milliseconds ttl_tail(std::uint32_t ttl, unsigned divisor) {
  // The product is taken in 64 bits, as a large TTL times 1000 would overflow 32. For a TTL of 120
  // s, divisor 5 gives 24000 ms, so the refresh falls at 96 s, which is 80 %; divisor 10 gives
  // 12000 ms, so 108 s or 90 %.
  return milliseconds(std::uint64_t{ttl} * 1000 / divisor);
}

// Map key for a name: spellings that differ only in case meet in one entry.
std::string name_key(const DnsName& n) { return dns_lower(dns_name_text(n)); }

// v4 stays in network byte order, ready to be copied into an A record.
struct Interface {
  std::string name;
  in_addr v4{};
  std::vector<std::array<std::uint8_t, 16>> v6;
};

// Keyed by interface index. The first pass admits interfaces that are up, can multicast and have
// an IPv4 address; the second adds IPv6 addresses to those alone, so the order in which the system
// lists addresses does not matter. With several IPv4 addresses on one interface the last listed is
// kept. The map is empty when the system call fails.
std::map<unsigned, Interface> scan_interfaces() {
  std::map<unsigned, Interface> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0 ||
        (a->ifa_flags & IFF_MULTICAST) == 0)
      continue;
    const unsigned index = ::if_nametoindex(a->ifa_name);
    // The interface went away between the listing and the lookup.
    if (index == 0) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto& i = found[index];
      i.name = a->ifa_name;
      i.v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    }
  }
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6) continue;
    const unsigned index = ::if_nametoindex(a->ifa_name);
    auto it = found.find(index);
    if (it == found.end() || it->second.v6.size() >= kMaxHostAddresses) continue;
    std::array<std::uint8_t, 16> v6;
    std::memcpy(v6.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
    it->second.v6.push_back(v6);
  }
  ::freeifaddrs(list);
  return found;
}

// One service of ours, moving from Probing to Announcing to Active, or from Probing to Failed.
// `sent` counts the packets of the current state and starts again at the first announcement;
// `next` is when the following step is due.
struct Service {
  MdnsService spec;
  DnsName type, full, host;
  enum class State { Probing, Announcing, Active, Failed } state = State::Probing;
  int sent = 0;
  Clock::time_point next{};
};

// What is known of one remote instance. PTR, SRV and TXT each age by their own TTL; the PTR
// decides whether the instance exists at all, while the other two may lapse and return. The
// refresh counters keep a query from being repeated on every pass of the loop, and a newly
// received record resets them.
struct Instance {
  std::string display;  // the full name as first seen
  Clock::time_point ptr_expiry{};
  std::uint32_t ptr_ttl = 0;
  int ptr_refreshes = 0;
  std::optional<SrvData> srv;
  Clock::time_point srv_expiry{};
  std::uint32_t srv_ttl = 0;
  bool srv_refreshed = false;
  std::optional<std::vector<std::string>> txt;
  Clock::time_point txt_expiry{};
  std::uint32_t txt_ttl = 0;
  bool txt_refreshed = false;
  bool found_reported = false;
  // The SRV and TXT data last reported as resolved, kept even when the records lapse, so that the
  // same data coming back raises no second event.
  std::optional<std::pair<SrvData, std::vector<std::string>>> resolved_as;
};

struct Browse {
  DnsName type;
  std::shared_ptr<MdnsEventQueue> queue;
  Clock::time_point next_query{};
  seconds interval{1};
  std::map<std::string, Instance> instances;  // by lower-cased full name
  std::map<std::string, std::vector<std::array<std::uint8_t, 16>>> hosts;  // SRV targets' addresses
};

// `flush` sets the cache-flush bit, by which receivers replace what they hold for that name and
// type. It fits records that we alone own (SRV, TXT, addresses), not a PTR, whose name other hosts
// share.
DnsRecord record(const DnsName& name, DnsType type, std::uint32_t ttl, bool flush) {
  DnsRecord r;
  r.name = name;
  r.type = static_cast<std::uint16_t>(type);
  r.klass = static_cast<std::uint16_t>(kDnsClassIn | (flush ? kMdnsClassFlag : 0));
  r.ttl = ttl;
  return r;
}

std::vector<std::string> txt_strings(const MdnsService& s) {
  std::vector<std::string> out;
  for (const auto& [k, v] : s.properties) out.push_back(k + "=" + v);
  return out;
}

// Splits at the first '=' only: "a=b=c" gives key "a" with value "b=c", "a=" gives an empty value,
// and "a" alone gives no value at all. Empty strings are skipped.
std::vector<std::pair<std::string, std::optional<std::string>>> txt_properties(
    const std::vector<std::string>& txt) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& s : txt) {
    if (s.empty()) continue;
    const auto eq = s.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(s, std::nullopt);
    } else {
      out.emplace_back(s.substr(0, eq), s.substr(eq + 1));
    }
  }
  return out;
}

}  // namespace

// The daemon's state and the work on it. Apart from poke() and the destructor, the methods expect
// `mutex` to be held; create() may call rescan() without it because no thread is running yet.
struct MdnsDaemon::Impl {
  int sock = -1;
  int wake = -1;
  std::uint16_t port = kMdnsPort;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  // Set by the first shutdown, so that a later one returns without joining again.
  bool joined_thread = false;
  std::thread thread;
  std::map<unsigned, Interface> interfaces;
  Clock::time_point next_scan{};
  std::map<std::string, Service> services;  // by lower-cased full name
  std::map<std::string, Browse> browses;    // by lower-cased type

  // Runs only once the thread has been joined or was never started; the thread polls both
  // descriptors. Either may still be -1 when create() gives up early.
  ~Impl() {
    if (sock >= 0) ::close(sock);
    if (wake >= 0) ::close(wake);
  }

  // Ends the thread's poll so that it looks at the maps again. An eventfd adds up its writes, so
  // several pokes before the thread wakes are cleared by one read.
  void poke() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  // ---- sending ----

  bool send_on(unsigned index, const DnsMessage& m) {
    auto bytes = encode_mdns_message(m);
    if (!bytes) return false;
    // The outgoing interface is a setting of the shared socket, not of the packet, so setting it
    // and sending must not be interleaved with another thread's send. The held mutex ensures that,
    // as callers' threads send goodbyes too.
    ip_mreqn mreq{};
    mreq.imr_ifindex = static_cast<int>(index);
    if (::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = kGroup;
    return ::sendto(sock, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes->size());
  }

  // Sends a message built per interface on every interface; true when at least one went out.
  template <class Build>
  bool send_everywhere(Build build) {
    // The message is built anew for each interface because it carries that link's own addresses.
    // With no interface at all the result is false.
    bool any = false;
    for (const auto& [index, iface] : interfaces) {
      if (send_on(index, build(iface))) any = true;
    }
    return any;
  }

  void add_address_records(const Service& s, const Interface& iface, std::uint32_t ttl,
                           std::vector<DnsRecord>& out) {
    auto a = record(s.host, DnsType::A, ttl, true);
    std::memcpy(a.address.data(), &iface.v4, 4);
    out.push_back(a);
    for (const auto& v6 : iface.v6) {
      auto r = record(s.host, DnsType::Aaaa, ttl, true);
      r.address = v6;
      out.push_back(r);
    }
  }

  DnsRecord ptr_record(const Service& s, std::uint32_t ttl) {
    auto r = record(s.type, DnsType::Ptr, ttl, false);
    r.ptr = s.full;
    return r;
  }
  DnsRecord srv_record(const Service& s, std::uint32_t ttl) {
    auto r = record(s.full, DnsType::Srv, ttl, true);
    r.srv = {0, 0, s.spec.port, s.host};
    return r;
  }
  DnsRecord txt_record(const Service& s, std::uint32_t ttl) {
    auto r = record(s.full, DnsType::Txt, ttl, true);
    r.txt = txt_strings(s.spec);
    return r;
  }

  // Every record of `s` (the goodbye form when `goodbye`).
  DnsMessage announcement(const Service& s, const Interface& iface, bool goodbye) {
    // A goodbye is the same set of records with a TTL of 0, which tells receivers to forget them.
    DnsMessage m;
    m.flags = kDnsFlagResponse;
    m.answers.push_back(ptr_record(s, goodbye ? 0 : kMdnsOtherTtl));
    m.answers.push_back(srv_record(s, goodbye ? 0 : kMdnsHostTtl));
    m.answers.push_back(txt_record(s, goodbye ? 0 : kMdnsOtherTtl));
    add_address_records(s, iface, goodbye ? 0 : kMdnsHostTtl, m.answers);
    return m;
  }

  DnsMessage probe(const Service& s, const Interface& iface) {
    DnsMessage m;
    // Asks for any record under the two names we want to own. The class flag on a question
    // requests a unicast answer.
    m.questions.push_back(
        {s.full, static_cast<std::uint16_t>(DnsType::Any), kDnsClassIn | kMdnsClassFlag});
    m.questions.push_back(
        {s.host, static_cast<std::uint16_t>(DnsType::Any), kDnsClassIn | kMdnsClassFlag});
    // The authority section shows what we mean to publish.
    m.authorities.push_back(srv_record(s, kMdnsHostTtl));
    m.authorities.push_back(txt_record(s, kMdnsOtherTtl));
    add_address_records(s, iface, kMdnsHostTtl, m.authorities);
    // Takes the cache-flush bit off again: the names are not ours yet, so nobody's cache may be
    // replaced.
    for (auto& r : m.authorities) r.klass = kDnsClassIn;
    return m;
  }

  // ---- timers ----

  void run_services(Clock::time_point now) {
    bool notify = false;
    for (auto& [key, s] : services) {
      if (s.state == Service::State::Probing && now >= s.next) {
        // The third probe has had its full interval without a conflict. `next` has already passed,
        // so the Announcing branch below sends the first announcement in this same pass. The
        // notification lets register_service() return true now rather than after the second
        // announcement.
        if (s.sent == kProbeCount) {
          s.state = Service::State::Announcing;
          s.sent = 0;
          notify = true;
        } else if (!send_everywhere([&](const Interface& i) { return probe(s, i); })) {
          // No interface took the probe, so no one could have objected and the name cannot be
          // claimed.
          s.state = Service::State::Failed;
          notify = true;
        } else {
          ++s.sent;
          s.next = now + kProbeInterval;
        }
      }
      if (s.state == Service::State::Announcing && now >= s.next) {
        send_everywhere([&](const Interface& i) { return announcement(s, i, false); });
        ++s.sent;
        s.next = now + kAnnounceInterval;
        if (s.sent == kAnnounceCount) s.state = Service::State::Active;
      }
    }
    if (notify) changed.notify_all();
  }

  void query(const std::vector<DnsQuestion>& questions) {
    DnsMessage m;
    m.questions = questions;
    send_everywhere([&](const Interface&) { return m; });
  }

  void run_browses(Clock::time_point now) {
    for (auto& [key, b] : browses) {
      std::vector<DnsQuestion> questions;
      // The interval doubles after each use: queries go out at 0, 1, 3, 7 and 15 s and so on,
      // until the step stays at one hour.
      if (now >= b.next_query) {
        questions.push_back({b.type, static_cast<std::uint16_t>(DnsType::Ptr), kDnsClassIn});
        b.next_query = now + b.interval;
        b.interval = std::min<seconds>(b.interval * 2, kMaxQueryInterval);
      }
      for (auto it = b.instances.begin(); it != b.instances.end();) {
        Instance& in = it->second;
        // The PTR has run out, so the instance is gone, whatever its SRV and TXT still have left.
        if (now >= in.ptr_expiry) {
          if (in.found_reported)
            b.queue->push({MdnsEvent::Kind::ServiceRemoved, in.display, {}, 0, {}});
          it = b.instances.erase(it);
          continue;
        }
        const auto full = parse_dns_name(in.display);
        // Refresh at 80 % of the TTL, and once more at 90 %.
        const auto ptr_left = in.ptr_expiry - now;
        if ((in.ptr_refreshes == 0 && ptr_left <= ttl_tail(in.ptr_ttl, 5)) ||
            (in.ptr_refreshes == 1 && ptr_left <= ttl_tail(in.ptr_ttl, 10))) {
          ++in.ptr_refreshes;
          if (questions.empty())
            questions.push_back({b.type, static_cast<std::uint16_t>(DnsType::Ptr), kDnsClassIn});
        }
        // A lapsed SRV or TXT leaves the instance in place; it counts as missing until learn()
        // receives it again.
        if (in.srv && now >= in.srv_expiry) in.srv.reset();
        if (in.txt && now >= in.txt_expiry) in.txt.reset();
        if (full) {
          // SRV and TXT get one refresh each, in the last fifth of their TTL. The flag also moves
          // the deadline in next_deadline() on to the expiry; without it the thread would wake
          // again at once.
          if (in.srv && !in.srv_refreshed && in.srv_expiry - now <= ttl_tail(in.srv_ttl, 5)) {
            in.srv_refreshed = true;
            questions.push_back({*full, static_cast<std::uint16_t>(DnsType::Srv), kDnsClassIn});
          }
          if (in.txt && !in.txt_refreshed && in.txt_expiry - now <= ttl_tail(in.txt_ttl, 5)) {
            in.txt_refreshed = true;
            questions.push_back({*full, static_cast<std::uint16_t>(DnsType::Txt), kDnsClassIn});
          }
        }
        ++it;
      }
      // The questions of one browse share one message.
      if (!questions.empty()) query(questions);
    }
  }

  void rescan(Clock::time_point now) {
    next_scan = now + kInterfaceScan;
    auto fresh = scan_interfaces();
    for (auto it = fresh.begin(); it != fresh.end();) {
      const auto& [index, iface] = *it;
      // A link already joined needs no second membership. Its addresses are still renewed, as the
      // whole map is replaced at the end.
      if (interfaces.contains(index)) {
        ++it;
        continue;
      }
      ip_mreqn mreq{};
      mreq.imr_multiaddr = kGroup;
      mreq.imr_ifindex = static_cast<int>(index);
      // EADDRINUSE means that the socket is already a member on this link, which is as good as
      // joining. After any other error the link is left out of the map, so the next scan treats it
      // as new and tries again.
      if (::setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0 &&
          errno != EADDRINUSE) {
        it = fresh.erase(it);
        continue;
      }
      // Services announced already announce themselves on the new link too.
      for (auto& [key, s] : services) {
        if (s.state == Service::State::Active) send_on(index, announcement(s, iface, false));
      }
      ++it;
    }
    // Links that have disappeared drop out here, and changed addresses take effect for the next
    // message.
    interfaces = std::move(fresh);
  }

  // Mirrors the conditions of run_services() and run_browses(). A new timer there needs its due
  // time here, or it fires late; a due time here that those methods do not move on keeps the
  // thread awake.
  Clock::time_point next_deadline() const {
    Clock::time_point next = next_scan;
    for (const auto& [k, s] : services) {
      if (s.state == Service::State::Probing || s.state == Service::State::Announcing)
        next = std::min(next, s.next);
    }
    for (const auto& [k, b] : browses) {
      next = std::min(next, b.next_query);
      for (const auto& [n, in] : b.instances) {
        // The next refresh of the PTR record (at 80 %, then 90 % of its TTL), if one is left.
        if (in.ptr_refreshes < 2) {
          next =
              std::min(next, in.ptr_expiry - ttl_tail(in.ptr_ttl, in.ptr_refreshes == 0 ? 5 : 10));
        }
        next = std::min(next, in.ptr_expiry);
        if (in.srv)
          next = std::min(
              next, in.srv_refreshed ? in.srv_expiry : in.srv_expiry - ttl_tail(in.srv_ttl, 5));
        if (in.txt)
          next = std::min(
              next, in.txt_refreshed ? in.txt_expiry : in.txt_expiry - ttl_tail(in.txt_ttl, 5));
      }
    }
    return next;
  }

  // ---- receiving ----

  void answer_query(const DnsMessage& q, unsigned index, const sockaddr_in& from) {
    // Answers carry the addresses of the link the question came in on. An unknown index, including
    // the 0 that receive() starts from, gets no answer.
    auto iface_it = interfaces.find(index);
    if (iface_it == interfaces.end()) return;
    const Interface& iface = iface_it->second;
    // The DNS-SD name under which a browser asks for the service types on offer; its answers point
    // to types, not to instances.
    const auto services_name = *parse_dns_name("_services._dns-sd._udp.local.");
    DnsMessage reply;
    reply.flags = kDnsFlagResponse;
    std::set<const Service*> with_extras;
    // Known-answer suppression: an answer the asker already lists is left out if at least half of
    // its TTL remains. For a TTL of 120, a listed 60 suppresses ours and 59 does not. Many PTRs
    // share a name, so their targets must match too.
    const auto known = [&](const DnsRecord& ours) {
      return std::any_of(q.answers.begin(), q.answers.end(), [&](const DnsRecord& k) {
        return k.type == ours.type && dns_name_equal(k.name, ours.name) && k.ttl >= ours.ttl / 2 &&
               (ours.type != static_cast<std::uint16_t>(DnsType::Ptr) ||
                dns_name_equal(k.ptr, ours.ptr));
      });
    };
    for (const auto& question : q.questions) {
      const auto type = static_cast<DnsType>(question.type);
      const bool any = type == DnsType::Any;
      for (const auto& [key, s] : services) {
        // A name still being probed is not ours to answer for.
        if (s.state != Service::State::Active && s.state != Service::State::Announcing) continue;
        if ((type == DnsType::Ptr || any) && dns_name_equal(question.name, s.type)) {
          auto ptr = ptr_record(s, kMdnsOtherTtl);
          if (!known(ptr)) {
            reply.answers.push_back(ptr);
            // Whoever asks for the PTR will need SRV, TXT and addresses next, so they go along as
            // additional records and save a round of queries.
            with_extras.insert(&s);
          }
        }
        if ((type == DnsType::Ptr || any) && dns_name_equal(question.name, services_name)) {
          auto r = record(services_name, DnsType::Ptr, kMdnsOtherTtl, false);
          r.ptr = s.type;
          if (!known(r)) reply.answers.push_back(r);
        }
        if (dns_name_equal(question.name, s.full)) {
          if (type == DnsType::Srv || any) {
            reply.answers.push_back(srv_record(s, kMdnsHostTtl));
            with_extras.insert(&s);
          }
          if (type == DnsType::Txt || any) reply.answers.push_back(txt_record(s, kMdnsOtherTtl));
        }
        if (dns_name_equal(question.name, s.host) &&
            (type == DnsType::A || type == DnsType::Aaaa || any)) {
          std::vector<DnsRecord> addresses;
          add_address_records(s, iface, kMdnsHostTtl, addresses);
          for (auto& r : addresses) {
            if (any || r.type == question.type) reply.answers.push_back(r);
          }
        }
      }
    }
    // Multicast has no negative answer: with nothing to say we stay silent.
    if (reply.answers.empty()) return;
    for (const Service* s : with_extras) {
      const auto has = [&](const DnsRecord& r) {
        return std::any_of(reply.answers.begin(), reply.answers.end(), [&](const DnsRecord& a) {
          return a.type == r.type && dns_name_equal(a.name, r.name);
        });
      };
      // A question for any type may have put these among the answers already; they are not
      // repeated.
      for (auto r : {srv_record(*s, kMdnsHostTtl), txt_record(*s, kMdnsOtherTtl)}) {
        if (!has(r)) reply.additionals.push_back(r);
      }
      add_address_records(*s, iface, kMdnsHostTtl, reply.additionals);
    }
    if (ntohs(from.sin_port) != kMdnsPort && ntohs(from.sin_port) != port) {
      // A legacy resolver asking from its own port: a unicast answer with its id and question.
      reply.id = q.id;
      reply.questions = q.questions;
      for (auto* section : {&reply.answers, &reply.additionals}) {
        for (auto& r : *section) {
          // An ordinary resolver does not take part in mDNS cache upkeep, so it may keep the data
          // for 10 s at most, and the class goes without the cache-flush bit it would not
          // understand.
          r.ttl = std::min<std::uint32_t>(r.ttl, 10);
          r.klass = kDnsClassIn;
        }
      }
      if (auto bytes = encode_mdns_message(reply)) {
        ::sendto(sock, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&from),
                 sizeof from);
      }
      return;
    }
    send_on(index, reply);
  }

  void note_conflicts(const DnsMessage& m) {
    // A record of any type under a probing service's full name or host name is enough to lose the
    // name; its data is not compared. Services past probing are not checked. The notification
    // wakes register_service(), which removes the failed entry.
    bool notify = false;
    for (auto& [key, s] : services) {
      if (s.state != Service::State::Probing) continue;
      for (const auto* section : {&m.answers, &m.additionals}) {
        for (const auto& r : *section) {
          if (dns_name_equal(r.name, s.full) || dns_name_equal(r.name, s.host)) {
            s.state = Service::State::Failed;
            notify = true;
          }
        }
      }
    }
    if (notify) changed.notify_all();
  }

  void learn(Browse& b, const DnsMessage& m, Clock::time_point now) {
    // Instances whose records changed in this message. They are judged after all records are read,
    // so an SRV and a TXT in one packet lead to one event.
    std::set<std::string> touched;
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& r : *section) {
        const auto type = static_cast<DnsType>(r.type);
        if (type == DnsType::Ptr && dns_name_equal(r.name, b.type)) {
          // An instance is exactly one label in front of the type: for a type of three labels the
          // target must have four and end in those three.
          if (r.ptr.labels.size() != b.type.labels.size() + 1 || !dns_name_ends_with(r.ptr, b.type))
            continue;
          const std::string key = name_key(r.ptr);
          auto it = b.instances.find(key);
          // A goodbye: the instance goes at once instead of waiting for its TTL.
          if (r.ttl == 0) {
            if (it != b.instances.end()) {
              if (it->second.found_reported) {
                b.queue->push({MdnsEvent::Kind::ServiceRemoved, it->second.display, {}, 0, {}});
              }
              b.instances.erase(it);
            }
            continue;
          }
          if (it == b.instances.end()) {
            // A full table refuses new instances only; those already known are still renewed.
            if (b.instances.size() >= kMdnsMaxInstances) continue;
            it = b.instances.emplace(key, Instance{}).first;
            it->second.display = dns_name_text(r.ptr);
          }
          Instance& in = it->second;
          in.ptr_ttl = r.ttl;
          in.ptr_expiry = now + seconds(r.ttl);
          // The fresh TTL earns both refresh queries again.
          in.ptr_refreshes = 0;
          if (!in.found_reported) {
            in.found_reported = true;
            b.queue->push({MdnsEvent::Kind::ServiceFound, in.display, {}, 0, {}});
          }
          touched.insert(key);
          continue;
        }
        if (type == DnsType::Srv || type == DnsType::Txt) {
          auto it = b.instances.find(name_key(r.name));
          // An SRV or TXT that stands before its PTR in the packet finds no instance yet and is
          // passed over; the missing-record query at the end asks for it again. A TTL of 0 is
          // ignored here, so the old data stays until it expires.
          if (it == b.instances.end() || r.ttl == 0) continue;
          Instance& in = it->second;
          if (type == DnsType::Srv) {
            in.srv = r.srv;
            in.srv_ttl = r.ttl;
            in.srv_expiry = now + seconds(r.ttl);
            in.srv_refreshed = false;
          } else {
            in.txt = r.txt;
            in.txt_ttl = r.ttl;
            in.txt_expiry = now + seconds(r.ttl);
            in.txt_refreshed = false;
          }
          touched.insert(it->first);
        }
      }
    }
    // Addresses only for hosts that a known instance's SRV names.
    std::set<std::string> targets;
    for (const auto& [k, in] : b.instances) {
      if (in.srv) targets.insert(name_key(in.srv->target));
    }
    std::erase_if(b.hosts, [&](const auto& h) { return !targets.contains(h.first); });
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& r : *section) {
        const auto type = static_cast<DnsType>(r.type);
        if ((type != DnsType::A && type != DnsType::Aaaa) || r.ttl == 0) continue;
        const auto key = name_key(r.name);
        if (!targets.contains(key)) continue;
        auto& list = b.hosts[key];
        if (std::find(list.begin(), list.end(), r.address) == list.end() &&
            list.size() < kMaxHostAddresses) {
          list.push_back(r.address);
        }
      }
    }
    std::vector<DnsQuestion> missing;
    for (const auto& key : touched) {
      auto it = b.instances.find(key);
      // A goodbye later in the same packet may have removed it again.
      if (it == b.instances.end()) continue;
      Instance& in = it->second;
      if (in.srv && in.txt) {
        auto now_as = std::make_pair(*in.srv, *in.txt);
        // Announcements repeat, so an event is raised only when the data differs from the last
        // report: a new port or a changed TXT string counts, a mere renewal does not.
        if (!in.resolved_as || *in.resolved_as != now_as) {
          in.resolved_as = now_as;
          b.queue->push({MdnsEvent::Kind::ServiceResolved, in.display,
                         dns_name_text(in.srv->target), in.srv->port, txt_properties(*in.txt)});
        }
      } else if (auto full = parse_dns_name(in.display)) {
        // The instance cannot be resolved yet; the absent half is asked for now rather than at a
        // later timer.
        if (!in.srv)
          missing.push_back({*full, static_cast<std::uint16_t>(DnsType::Srv), kDnsClassIn});
        if (!in.txt)
          missing.push_back({*full, static_cast<std::uint16_t>(DnsType::Txt), kDnsClassIn});
      }
    }
    if (!missing.empty()) query(missing);
  }

  void receive() {
    std::array<std::uint8_t, kMdnsMaxMessage + 1> buf;
    for (;;) {
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // The socket itself is a blocking one, so the flag is what ends the loop once every waiting
      // packet is read. Without it the thread would hang here with the mutex held.
      const ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT);
      if (n < 0) return;
      if ((msg.msg_flags & MSG_TRUNC) != 0) continue;  // longer than any message we take
      unsigned index = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          // Copied out because the control data need not be aligned for the structure.
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = static_cast<unsigned>(info.ipi_ifindex);
        }
      }
      auto m = decode_mdns_message(
          std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      if (!m) continue;  // a faulty packet is dropped whole
      const auto now = Clock::now();
      // A response can both spoil a probe and feed the browses; each browse picks out the records
      // of its own type.
      if (m->is_response()) {
        note_conflicts(*m);
        for (auto& [key, b] : browses) learn(b, *m, now);
      } else {
        answer_query(*m, index, from);
      }
    }
  }

  // Holds the mutex for everything but the poll, which is when public calls get their turn.
  void loop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      const auto now = Clock::now();
      // Before the timers, so that they send on the current set of links.
      if (now >= next_scan) rescan(now);
      run_services(now);
      run_browses(now);
      const auto wait = std::chrono::duration_cast<milliseconds>(next_deadline() - Clock::now());
      // The cast cuts off fractions, so 0.6 ms would become 0 and the loop would spin until the
      // deadline; the added millisecond prevents that. A deadline already past gives 0, since a
      // negative timeout would make poll wait forever.
      const int timeout = static_cast<int>(std::clamp<long long>(wait.count() + 1, 0, 60'000));
      lock.unlock();
      pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
      ::poll(fds, 2, timeout);
      lock.lock();
      // Unless the counter is read back to zero, each following poll would return at once. A
      // failed poll leaves revents at 0, and the loop simply goes round.
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
      }
      if (fds[0].revents & POLLIN) receive();
    }
  }
};

MdnsDaemon::MdnsDaemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread works on Impl through a raw pointer, so it has to be joined before impl_ is
// destroyed.
MdnsDaemon::~MdnsDaemon() { shutdown(); }

// Gives null when any step fails; the descriptors opened so far are closed by Impl's destructor.
std::unique_ptr<MdnsDaemon> MdnsDaemon::create(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->port = options.port;
  impl->sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->sock < 0 || impl->wake < 0) return nullptr;
  const int one = 1;
  const int ttl = 255;
  // Both reuse options must be set before the bind, so that other mDNS programs on the host can
  // share the port. IP_PKTINFO supplies the arrival interface that receive() reads, and the loop
  // option lets listeners on this same host hear us.
  if (::setsockopt(impl->sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(impl->sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      ::setsockopt(impl->sock, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
      ::setsockopt(impl->sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(impl->sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(impl->sock, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0) {
    return nullptr;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(impl->sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  // Joins the group on the links present now. Having none is no failure, because later scans pick
  // them up.
  impl->rescan(Clock::now());
  // Moving the unique_ptr does not move Impl, so this pointer stays valid for the thread.
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->loop(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<MdnsDaemon>(new MdnsDaemon(std::move(impl)));
}

// Blocks the caller until the name is won or lost. False covers an unusable name, a duplicate, a
// conflict on the network, no interface to probe on, an unregister in the meantime and a shutdown.
bool MdnsDaemon::register_service(const MdnsService& spec) {
  Service s;
  s.spec = spec;
  auto type = parse_dns_name(spec.type);
  auto full = parse_dns_name(spec.full_name());
  auto host = parse_dns_name(spec.host);
  // A dot in the instance name would split it into more labels than the single one that learn()
  // expects in front of a type.
  if (!type || !full || !host || spec.instance.empty() ||
      spec.instance.find('.') != std::string::npos)
    return false;
  s.type = *type;
  s.full = *full;
  s.host = *host;
  for (const auto& t : txt_strings(spec)) {
    // A TXT string is sent with a one-byte length, and the limit covers key, '=' and value
    // together.
    if (t.size() > 255) return false;
  }
  const std::string key = name_key(s.full);
  std::unique_lock lock(impl_->mutex);
  if (impl_->stopping || impl_->services.contains(key)) return false;
  s.next = Clock::now();
  impl_->services.emplace(key, std::move(s));
  impl_->poke();
  // The wait releases the mutex, so unregister_service() or shutdown() may erase the entry
  // meanwhile; that is why it is looked up by key each time and no reference is kept.
  impl_->changed.wait(lock, [&] {
    auto it = impl_->services.find(key);
    return impl_->stopping || it == impl_->services.end() ||
           it->second.state != Service::State::Probing;
  });
  auto it = impl_->services.find(key);
  if (it == impl_->services.end()) return false;
  if (impl_->stopping || it->second.state == Service::State::Failed) {
    // Removing the failed entry frees the name for another attempt.
    impl_->services.erase(it);
    return false;
  }
  return true;
}

bool MdnsDaemon::unregister_service(std::string_view full_name) {
  auto name = parse_dns_name(full_name);
  if (!name) return false;
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->services.find(name_key(*name));
  if (it == impl_->services.end()) return false;
  const Service& s = it->second;
  // A service still probing has announced nothing that would need taking back.
  if (s.state != Service::State::Probing) {
    impl_->send_everywhere([&](const Interface& i) { return impl_->announcement(s, i, true); });
  }
  impl_->services.erase(it);
  // Wakes a register_service() still waiting on this entry; it finds the entry gone and returns
  // false.
  impl_->changed.notify_all();
  return true;
}

// One browse per type: null is returned while another runs, as well as for an unusable type and
// after shutdown. The caller shares the queue, so it can go on reading after the browse has ended.
std::shared_ptr<MdnsEventQueue> MdnsDaemon::browse(std::string_view type) {
  auto name = parse_dns_name(type);
  if (!name || name->labels.empty()) return nullptr;
  std::lock_guard lock(impl_->mutex);
  const auto key = name_key(*name);
  if (impl_->stopping || impl_->browses.contains(key)) return nullptr;
  Browse b;
  b.type = *name;
  b.queue = std::make_shared<MdnsEventQueue>();
  b.next_query = Clock::now();
  // Pushed before the thread can see the browse, so it is the first event in the queue.
  b.queue->push({MdnsEvent::Kind::SearchStarted, dns_name_text(*name), {}, 0, {}});
  auto queue = b.queue;
  impl_->browses.emplace(key, std::move(b));
  impl_->poke();
  return queue;
}

bool MdnsDaemon::stop_browse(std::string_view type) {
  auto name = parse_dns_name(type);
  if (!name) return false;
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->browses.find(name_key(*name));
  if (it == impl_->browses.end()) return false;
  // Must precede close(), since a closed queue drops what is pushed. Known instances get no
  // removal event of their own.
  it->second.queue->push({MdnsEvent::Kind::SearchStopped, dns_name_text(*name), {}, 0, {}});
  it->second.queue->close();
  impl_->browses.erase(it);
  return true;
}

// The first call does the work, and the destructor's call then finds it done.
void MdnsDaemon::shutdown() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->joined_thread) return;
    // Goodbyes go out from the calling thread and before the map is cleared, for the loop sends
    // nothing more once `stopping` is set.
    for (auto& [key, s] : impl_->services) {
      if (s.state == Service::State::Announcing || s.state == Service::State::Active) {
        impl_->send_everywhere([&](const Interface& i) { return impl_->announcement(s, i, true); });
      }
    }
    impl_->services.clear();
    for (auto& [key, b] : impl_->browses) {
      b.queue->push({MdnsEvent::Kind::SearchStopped, dns_name_text(b.type), {}, 0, {}});
      b.queue->close();
    }
    impl_->browses.clear();
    impl_->stopping = true;
    impl_->joined_thread = true;
    impl_->poke();
    // Wakes callers blocked in register_service(), which then return false.
    impl_->changed.notify_all();
  }
  // Outside the lock: the thread needs the mutex once more to see `stopping`, so joining while
  // holding it would deadlock.
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace vantrel::net
