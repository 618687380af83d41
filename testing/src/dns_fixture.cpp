/*
 * Runs a real nsd on loopback for DNS tests and offers a UDP port that stays quiet. The DnsFixture
 * constructor writes each zone into a fresh temporary directory, signs it when asked, and collects
 * one configuration text that launch() completes with a port. A running server is marked by pid_
 * being above zero; a failed step leaves its text in error_ instead of throwing. The destructor
 * stops the server first and then removes the directory. SilentUdpPort is independent of all this
 * and just holds a bound socket.
 */
#include "vantrel/testing/dns_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace vantrel::testing {
namespace {

bool installed(const char* tool) {
  // "command -v" is built into the shell, hence std::system here. The name goes in unquoted, so
  // pass plain words like the literals in missing_tools().
  const std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

// Runs a program in `dir` with its arguments (no shell); its standard output, or none when it
// fails.
std::optional<std::string> run_in(const std::filesystem::path& dir,
                                  const std::vector<std::string>& argv) {
  // The child writes to out[1]. The parent has to close its own copy of that end before reading,
  // or read() would never report end of file.
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // Uses _exit so that the forked copy does not flush stdio buffers or run exit handlers
    // inherited from the parent. Codes 126 and 127 both reach the caller as nullopt.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The pipe is drained before waitpid: a child with more output than the pipe holds would block
  // in write, and waiting first would hang both.
  std::string text;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = ::read(out[0], buf.data(), buf.size())) > 0) text.append(buf.data(), n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal counts as failed too, and its partial output is dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// A file that cannot be opened gives an empty string. launch() relies on this when it polls
// nsd.log before nsd has created it.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the number is only a candidate: launch() may still fail on it, and
// the constructor then tries another.
std::optional<std::uint16_t> free_udp_port() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::optional<std::uint16_t> port;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

bool tcp_answers(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Changes one character of the signature (the last field) of every RRSIG line covering TXT,
// keeping it valid base64 of the same length.
std::string corrupt_txt_signatures(const std::string& zone) {
  std::stringstream in(zone);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.find("RRSIG\tTXT") != std::string::npos ||
        line.find("RRSIG TXT") != std::string::npos) {
      const auto last = line.find_last_of(" \t");
      // Aims at the middle of the last field, away from any '=' padding at its end. With 100
      // characters and the last blank at 59, the field has 40 characters from 60 on, and at = 60 +
      // 20 = 80.
      const std::size_t at = last + 1 + (line.size() - last - 1) / 2;
      // 'A' becomes 'B' and everything else becomes 'A', so the character does change. A line
      // ending in a blank gives at == line.size() and is left alone.
      if (last != std::string::npos && at < line.size()) line[at] = line[at] == 'A' ? 'B' : 'A';
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

std::vector<std::string> DnsFixture::missing_tools() {
  std::vector<std::string> missing;
  for (const char* tool : {"nsd", "ldns-keygen", "ldns-signzone"}) {
    if (!installed(tool)) missing.emplace_back(tool);
  }
  return missing;
}

DnsFixture::DnsFixture(std::vector<DnsZone> zones) {
  std::random_device rd;
  // The process id and a random number keep fixtures of parallel test runs in separate
  // directories.
  dir_ = std::filesystem::temp_directory_path() /
         ("vantrel-dns-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
  std::string zone_conf;
  for (const DnsZone& zone : zones) {
    // Stops at the first zone that fails, with error_ set by prepare(). The object still counts as
    // constructed, so its destructor removes the directory.
    if (!prepare(zone, zone_conf)) return;
  }
  // Every attempt asks for a new port, which helps when another process took the previous one.
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    if (!launch(zone_conf)) continue;
  }
  // Covers the path where launch() returns false without a text, which is a failed fork.
  if (pid_ <= 0 && error_.empty()) error_ = "nsd did not start on 127.0.0.1";
}

DnsFixture::~DnsFixture() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor. nsd has
  // been waited for by now, so it no longer writes here.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string DnsFixture::server() const { return "127.0.0.1:" + std::to_string(port_); }

// Writes one zone file and appends the matching "zone:" block to conf. The block is added last, so
// a zone whose signing failed leaves conf unchanged.
bool DnsFixture::prepare(const DnsZone& zone, std::string& conf) {
  // The final dot makes names absolute. For "example.test" the name server is "ns.example.test.";
  // without the dot the zone parser would append the origin again.
  const std::string origin = zone.name + ".";
  std::string text = "$ORIGIN " + origin + "\n$TTL 300\n";
  text += "@ IN SOA ns." + origin + " admin." + origin + " 1 3600 600 86400 300\n";
  text += "@ IN NS ns." + origin + "\nns IN A 127.0.0.1\n";
  for (const auto& record : zone.records) text += record + "\n";
  const std::string file = zone.name + ".zone";
  write_file(dir_ / file, text);
  std::string served = file;
  if (zone.signing != DnsZone::Signing::Unsigned) {
    auto key = run_in(dir_, {"ldns-keygen", "-a", "ECDSAP256SHA256", "-k", zone.name});
    if (!key) {
      error_ = "ldns-keygen failed for " + zone.name;
      return false;
    }
    // ldns-keygen prints the base name of the key files it made; the line end is cut off, since
    // the name is used as an argument and as a file name below.
    const std::string base = key->substr(0, key->find_first_of("\r\n"));
    if (!run_in(dir_, {"ldns-signzone", "-f", file + ".signed", file, base})) {
      error_ = "ldns-signzone failed for " + zone.name;
      return false;
    }
    served = file + ".signed";
    if (zone.signing == DnsZone::Signing::CorruptTxtSignature)
      write_file(dir_ / served, corrupt_txt_signatures(file_text(dir_ / served)));
    const std::string dnskey = file_text(dir_ / (base + ".key"));
    // Keeps the DNSKEY record and drops the comment after ';'. Without a ';' find returns npos and
    // the whole text is kept. Unsigned zones add no anchor.
    anchors_.push_back(dnskey.substr(0, dnskey.find(';')));
  }
  conf += "zone:\n  name: " + zone.name + "\n  zonefile: \"" + (dir_ / served).string() + "\"\n";
  return true;
}

bool DnsFixture::launch(const std::string& zone_conf) {
  const auto port = free_udp_port();
  if (!port) {
    error_ = "no free port";
    return false;
  }
  const std::string d = dir_.string();
  std::string conf = "server:\n";
  conf += "  ip-address: 127.0.0.1@" + std::to_string(*port) + "\n";
  conf += "  port: " + std::to_string(*port) + "\n";
  conf += "  username: \"\"\n  chroot: \"\"\n  database: \"\"\n  server-count: 1\n";
  // The zone directory, state files and log all lie inside dir_, so they disappear with it.
  conf += "  zonesdir: \"" + d + "\"\n  pidfile: \"" + d + "/nsd.pid\"\n";
  conf += "  zonelistfile: \"" + d + "/zone.list\"\n  xfrdfile: \"" + d + "/xfrd.state\"\n";
  conf += "  xfrdir: \"" + d + "\"\n  logfile: \"" + d + "/nsd.log\"\n  verbosity: 1\n";
  conf += "remote-control:\n  control-enable: no\n";
  conf += zone_conf;
  const std::string conf_path = (dir_ / "nsd.conf").string();
  write_file(conf_path, conf);

  // With -d nsd stays in the foreground, so this pid remains the process that the destructor
  // signals and reaps.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A parent that takes its stop signals with sigwait blocks them, and the mask outlives exec:
    // nsd must see the SIGTERM that ends it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    ::execlp("nsd", "nsd", "-d", "-c", conf_path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // waitpid has already reaped the child here, so pid_ must stay unset: the number may be
    // reused, and the destructor would signal a stranger.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      error_ = "nsd exited: " + file_text(dir_ / "nsd.log");
      return false;
    }
    // Zones are loaded before the server answers; the log says when it serves them.
    if (tcp_answers(*port) &&
        file_text(dir_ / "nsd.log").find("nsd started") != std::string::npos) {
      // Set only once the server is ready, which also ends the constructor's loop.
      pid_ = pid;
      port_ = *port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  error_ = "nsd did not answer in time";
  return false;
}

SilentUdpPort::SilentUdpPort() {
  // The descriptor stays open for the object's lifetime. While the port is bound, a client's
  // datagram is accepted by the kernel and simply gets no reply; on a closed port the client could
  // see a refusal instead.
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

SilentUdpPort::~SilentUdpPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vantrel::testing
