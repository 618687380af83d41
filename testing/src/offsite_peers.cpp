/*
 * Runs real servers as child processes for tests: Apache serving a folder over WebDAV, and Node
 * scripts that play storage services or a sign-in provider. A start checks first that the needed
 * programs are installed, then launches the child and waits until it is ready; it returns nothing
 * on success and the reason as text on failure. Apache's port is picked here and probed until it
 * answers, while a Node script reports its own port in a first line of JSON. stop() ends the child
 * before deleting the scratch folder, and the destructors call it.
 */
#include "vantrel/testing/offsite_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel::testing {

namespace fs = std::filesystem;

namespace {

// Whether every folder from the root down to `dir` lets other users pass through.
bool passable_by_others(const fs::path& dir) {
  std::error_code ec;
  // Walks upward, so /tmp/a/b is checked as /tmp/a/b, /tmp/a, /tmp and then /. The path must be
  // absolute, since the parents of a relative one end in an empty path and never reach the root.
  // Any error, a missing folder included, counts as closed.
  for (fs::path p = fs::absolute(dir, ec); !ec; p = p.parent_path()) {
    const auto perms = fs::status(p, ec).permissions();
    if (ec || (perms & fs::perms::others_exec) == fs::perms::none) return false;
    if (p == p.root_path()) return true;
  }
  return false;
}

// A new folder under TMPDIR (or /tmp). `for_other_users`: under /tmp when some folder on the way
// to TMPDIR is closed to other users (scripts/test's TMPDIR is a 0700 folder of mktemp's).
fs::path scratch_dir(const char* name, bool for_other_users = false) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the template would start directly under the root
  // folder.
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (for_other_users && !passable_by_others(base)) base = "/tmp";
  std::string tmpl = base + "/" + name + "-XXXXXX";
  // mkdtemp replaces the X's in the string itself, so afterwards tmpl holds the real name. An
  // empty path means failure, and the callers test for it.
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// A port free on 127.0.0.1 now (the server binds it right after).
std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  // The port in `a` is still 0, which asks the kernel to choose a free one; getsockname then tells
  // which it chose. The result stays 0 if either call fails.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Readiness is judged by a completed TCP connect alone; no request is sent. A closed loopback port
// refuses at once, so start() can call this in a tight polling loop.
bool port_answers(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A file that cannot be opened reads as empty text, so a log not yet written counts as having no
// lines.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The places where Debian's apache2 package puts the program and its modules. Both the
// installation check and the generated configuration rely on them.
constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";

}  // namespace

ApacheDav::~ApacheDav() { stop(); }

// Reports the first missing piece only. unshare is not checked here because start() needs it only
// for a limited disk.
std::optional<std::string> ApacheDav::missing() {
  if (!fs::exists(kApache)) return "apache2 is not installed (scripts/install-deps installs it)";
  if (!fs::exists(fs::path(kModules) / "mod_dav_fs.so"))
    return "Apache's mod_dav_fs is not installed";
  if (!program_installed("htpasswd")) return "htpasswd (apache2-utils) is not installed";
  return std::nullopt;
}

std::optional<std::string> ApacheDav::start(const std::string& user, const std::string& password,
                                            std::optional<std::uint64_t> disk_bytes) {
  // From here on each early return gives the reason. A scratch folder already made stays in dir_
  // until stop() or the destructor removes it.
  if (auto why = missing()) return why;
  if (disk_bytes && ::geteuid() != 0) return "a full disk for Apache needs root (to mount a tmpfs)";
  if (disk_bytes && !program_installed("unshare")) return "unshare (util-linux) is not installed";
  // As root Apache's workers run as www-data, which must reach the served folder.
  dir_ = scratch_dir("vantrel-webdav", ::geteuid() == 0);
  if (dir_.empty()) return "no scratch folder";
  fs::create_directories(dir_ / "www");
  fs::create_directories(dir_ / "lock");
  {
    // htpasswd runs to its end before Apache is configured: -c creates the file, -b takes the
    // password from the arguments and -B hashes it with bcrypt.
    ChildProcess htpasswd;
    if (!htpasswd.start(
            {"htpasswd", "-b", "-c", "-B", (dir_ / "htpasswd").string(), user, password}))
      return "htpasswd did not start";
    while (htpasswd.running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The configuration names this file as AuthUserFile, and `Require valid-user` can let nobody in
  // without it.
  if (!fs::exists(dir_ / "htpasswd")) return "htpasswd wrote no file";
  // Stays empty for an ordinary user, who cannot switch accounts; Apache then runs as the user who
  // made the folders and already owns them.
  std::string run_as;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("www-data");
    if (pw == nullptr) return "no www-data user for Apache's workers";
    // Workers write uploads into www and the DAV lock database into lock, so both must belong to
    // them. The scratch folder itself stays root's.
    for (const auto& p : {dir_ / "www", dir_ / "lock"})
      if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "cannot hand the folder over";
    // The workers reach the served folder through the scratch folder (mkdtemp makes it 0700).
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    run_as = "User www-data\nGroup www-data\n";
  }
  // Another program can take the port between free_port() closing it and Apache binding it. Each
  // attempt therefore picks a new port and rewrites the whole configuration.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::ofstream conf(dir_ / "httpd.conf", std::ios::trunc);
    const std::string m = kModules;
    // The log format puts the method first, as in `PUT /dav/a 201`; logged() depends on that order
    // and on the space after the method.
    conf << "ServerRoot \"" << dir_.string() << "\"\n"
         << "ServerName 127.0.0.1\n"
         << "Listen 127.0.0.1:" << port_ << "\n"
         << "PidFile \"" << (dir_ / "httpd.pid").string() << "\"\n"
         << "ErrorLog \"" << (dir_ / "error.log").string() << "\"\n"
         << "LogFormat \"%m %U %>s\" offsite\n"
         << "CustomLog \"" << (dir_ / "access.log").string() << "\" offsite\n"
         << run_as;
    // The name `dav` becomes `LoadModule dav_module /usr/lib/apache2/modules/mod_dav.so`. dav must
    // come before dav_fs, which uses symbols from it.
    for (const char* mod : {"mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user",
                            "auth_basic", "alias", "dav", "dav_fs"})
      conf << "LoadModule " << mod << "_module " << m << "/mod_" << mod << ".so\n";
    // Several workers, so that a connection kept alive does not hold up the next one.
    conf << "StartServers 2\nMinSpareServers 2\nMaxSpareServers 4\nMaxRequestWorkers 8\n"
         << "KeepAlive On\nMaxKeepAliveRequests 0\nKeepAliveTimeout 30\n"
         << "DavLockDB \"" << (dir_ / "lock" / "davlock").string() << "\"\n"
         << "Alias /dav \"" << (dir_ / "www").string() << "\"\n"
         << "<Directory \"" << (dir_ / "www").string() << "\">\n"
         << "  Dav On\n  AuthType Basic\n  AuthName \"offsite\"\n"
         << "  AuthUserFile \"" << (dir_ / "htpasswd").string() << "\"\n"
         << "  Require valid-user\n</Directory>\n";
    // Flushes the configuration to disk before Apache is launched to read it.
    conf.close();
    // In a session of its own: at shutdown Apache signals its whole process group, which would
    // otherwise be the tests'. setsid execs Apache in its own place (same PID), since the child
    // is no group leader.
    std::vector<std::string> argv{"setsid"};
    // root() reads this to decide whether the served folder is visible at its ordinary path.
    own_disk_ = disk_bytes.has_value();
    if (disk_bytes) {
      // The tmpfs is mounted over the served folder in a mount namespace of Apache's own (each
      // program execs the next, so the PID stays Apache's); it goes when Apache ends.
      const passwd* pw = ::getpwnam("www-data");
      // A fresh tmpfs hides the folder handed over above and would belong to root, so ownership is
      // given again as mount options. With 1048576 bytes and ids of 33 this reads
      // `size=1048576,mode=0755,uid=33,gid=33`.
      const std::string options = "size=" + std::to_string(*disk_bytes) +
                                  ",mode=0755,uid=" + std::to_string(pw->pw_uid) +
                                  ",gid=" + std::to_string(pw->pw_gid);
      // In the shell, the second `sh` is $0, the options are $1 and the folder is $2; after `shift
      // 2` what remains is the Apache command. The && chain keeps Apache from starting on the
      // ordinary disk when the mount fails.
      argv.insert(argv.end(), {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                               "mount -t tmpfs -o \"$1\" tmpfs \"$2\" && shift 2 && exec \"$@\"",
                               "sh", options, (dir_ / "www").string()});
    }
    // FOREGROUND stops Apache from detaching, so process_ keeps following the server itself and
    // not a parent that has already exited.
    argv.insert(argv.end(), {kApache, "-DFOREGROUND", "-f", (dir_ / "httpd.conf").string()});
    if (!process_.start(argv)) return "apache2 did not start";
    process_.end_with_this_process();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 20 ms for up to 20 seconds per attempt, and gives up early when Apache exits,
    // for example because its port was taken.
    while (std::chrono::steady_clock::now() < deadline && process_.running()) {
      if (port_answers(port_)) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Ends a server that never answered before the next attempt reuses the same folder, PID file
    // and lock database.
    process_.stop();
  }
  return "apache2 did not listen: " + read_text(dir_ / "error.log");
}

fs::path ApacheDav::root() const {
  // The private tmpfs can be seen only through Apache's own mount namespace, which /proc/PID/root
  // opens. For PID 4321 and /tmp/x the result is /proc/4321/root/tmp/x/www, valid only while
  // Apache runs. relative_path() is needed because joining an absolute path would discard the
  // /proc part.
  if (!own_disk_) return dir_ / "www";
  return fs::path("/proc/" + std::to_string(process_.pid()) + "/root") /
         (dir_ / "www").relative_path();
}

std::string ApacheDav::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dav"; }

std::size_t ApacheDav::logged(std::string_view method) const {
  std::istringstream in(read_text(dir_ / "access.log"));
  std::size_t n = 0;
  // The space after the method makes the match exact: `PROP` does not count a `PROPFIND /dav/ 207`
  // line. The size test keeps the index of that space inside the line.
  for (std::string line; std::getline(in, line);)
    if (line.size() > method.size() && line.compare(0, method.size(), method) == 0 &&
        line[method.size()] == ' ')
      ++n;
  return n;
}

void ApacheDav::stop() {
  // The process goes first so that nothing writes into the folder during its removal. Errors go to
  // ec because the destructor runs this too, and clearing dir_ makes a repeated call skip the
  // removal.
  process_.stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

NodeStoragePeer::~NodeStoragePeer() { stop(); }

std::optional<std::string> NodeStoragePeer::missing(const fs::path& peers_dir) {
  if (!program_installed("node")) return "node is not installed";
  if (!fs::exists(peers_dir / "node_modules" / "s3rver") ||
      !fs::exists(peers_dir / "node_modules" / "azurite"))
    return "the offsite peers are not installed (scripts/test installs them; by hand: npm ci in " +
           peers_dir.string() + ")";
  return std::nullopt;
}

// Needs a different package, in a different folder, from the storage peers, hence a check apart
// from missing().
std::optional<std::string> NodeStoragePeer::missing_entra(const fs::path& idp_dir) {
  if (!program_installed("node")) return "node is not installed";
  if (!fs::exists(idp_dir / "node_modules" / "oidc-provider"))
    return "oidc-provider is not installed (scripts/test installs it; by hand: npm ci in " +
           idp_dir.string() + ")";
  return std::nullopt;
}

std::optional<std::string> NodeStoragePeer::start_entra(const fs::path& idp_dir,
                                                        const std::string& tenant,
                                                        const std::string& client_id,
                                                        const std::string& redirect_uri,
                                                        const std::vector<std::string>& scopes,
                                                        const std::optional<TlsFiles>& tls) {
  if (auto why = missing_entra(idp_dir)) return why;
  std::vector<std::string> args;
  // The TLS option and its three files come before the positional arguments. The scopes go last
  // because their number varies.
  if (tls) args = {"--tls", tls->cert.string(), tls->key.string(), tls->ca.string()};
  args.insert(args.end(), {tenant, client_id, redirect_uri});
  args.insert(args.end(), scopes.begin(), scopes.end());
  return start(idp_dir / "entra_provider.mjs", args);
}

// One request line gets one answer, with up to 60 seconds to arrive. get() goes through here as
// well.
std::string NodeStoragePeer::ask(const std::string& line) {
  return process_.ask(line, std::chrono::seconds(60));
}

// `args` follow the script; a storage peer's first is its kind, then its scratch folder.
std::optional<std::string> NodeStoragePeer::start(const fs::path& script,
                                                  const std::vector<std::string>& args) {
  std::vector<std::string> argv{"node", script.string()};
  // The script's file name decides the argument layout. For peers.mjs, {"azure", "box"} becomes
  // `node peers.mjs azure <scratch> box`, so args must hold at least the kind. Other scripts get
  // args unchanged and no folder, which leaves dir_ empty.
  if (script.filename() == "peers.mjs") {
    if (auto why = missing(script.parent_path())) return why;
    dir_ = scratch_dir("vantrel-offsite-peer");
    if (dir_.empty()) return "no scratch folder";
    argv.push_back(args[0]);
    argv.push_back(dir_.string());
    argv.insert(argv.end(), args.begin() + 1, args.end());
  } else {
    argv.insert(argv.end(), args.begin(), args.end());
  }
  if (!process_.start(argv, true)) return "node did not start";
  process_.end_with_this_process();
  // The script's first output line is the sign that it is ready, so nothing else may be printed
  // before it.
  auto hello = process_.read_line(std::chrono::seconds(60));
  if (!hello) return script.filename().string() + " did not start";
  // With exceptions turned off, bad JSON gives a discarded value that is not an object. The raw
  // line then ends up in the returned reason.
  auto doc = nlohmann::json::parse(*hello, nullptr, false);
  if (!doc.is_object() || !doc.contains("port")) return "the peer said: " + *hello;
  port_ = doc["port"].get<std::uint16_t>();
  // These fields depend on the kind of peer; one that is absent leaves its member as it was.
  if (doc.contains("backend")) backend_port_ = doc["backend"].get<std::uint16_t>();
  if (doc.contains("sas")) sas_ = doc["sas"].get<std::string>();
  if (doc.contains("account")) account_ = doc["account"].get<std::string>();
  return std::nullopt;
}

std::optional<std::string> NodeStoragePeer::start_s3(const fs::path& peers_dir,
                                                     const std::string& bucket,
                                                     const std::string& key_id,
                                                     const std::string& secret,
                                                     const std::string& vhost_endpoint) {
  return start(peers_dir / "peers.mjs", {"s3", bucket, key_id, secret, vhost_endpoint});
}

std::optional<std::string> NodeStoragePeer::start_azure(const fs::path& peers_dir,
                                                        const std::string& container) {
  return start(peers_dir / "peers.mjs", {"azure", container});
}

// Sends the name as unpadded base64url, so that spaces or line breaks in it cannot split the
// one-line request. The name `a` (0x61) gives 24, Y, from its top six bits and 16, Q, from the
// last two, so `get YQ` is sent.
std::string NodeStoragePeer::get(std::string_view name) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string encoded;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : name) {
    // At most four bits are left over from the byte before, so only the low 12 bits matter and
    // older ones may fall off the top. The unsigned char in the loop keeps bytes above 127 from
    // being sign-extended.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      encoded.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // Two or four bits can remain; they are shifted up and filled with zeros to make a last
  // character.
  if (bits > 0) encoded.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return ask("get " + encoded);
}

void NodeStoragePeer::stop() {
  // Same order as for Apache: end the child, then delete its folder. The port and the other
  // reported values keep their last contents.
  process_.stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace vantrel::testing
