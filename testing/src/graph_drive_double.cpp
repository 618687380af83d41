/*
 * Imitates the parts of the Microsoft Graph HTTP API that find sites and libraries and upload
 * files, keeping everything in memory. Tests first register sites and tokens, point their client
 * at root(), and afterwards read back files and ranges. handle() answers each request from the
 * HttpTestServer's threads, while the test thread uses the other methods, so shared state is
 * guarded by mutex_. A large upload passes through a session entry and becomes a file only when
 * its last byte has arrived.
 */
#include "vantrel/testing/graph_drive_double.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::testing {

namespace {

ByteString text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

TestReply json(unsigned status, const std::string& body) {
  auto r = TestReply::with_body(status, text_bytes(body));
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

TestReply error(unsigned status, std::string_view code) {
  return json(status, R"({"error":{"code":")" + std::string(code) + R"("}})");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decoding of a path; none when an escape is broken.
std::optional<std::string> decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the '%'. "%4" is refused (0 + 2 >= 2), while "%41" gives 4 * 16 +
    // 1 = 65, 'A', and i skips both digits.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

GraphDriveDouble::GraphDriveDouble()
    : server_(
          std::make_unique<HttpTestServer>([this](const TestRequest& r) { return handle(r); })) {}

// Joins the server's threads before any member is destroyed, since handle() uses them until the
// last request is done.
GraphDriveDouble::~GraphDriveDouble() { server_->stop(); }

std::string GraphDriveDouble::root() const { return server_->base_url() + "/v1.0"; }

// The key is the host directly followed by the path, without the colon of the request:
// "host/teams/a" for /sites/host:/teams/a. Each library is a pair of name and drive id, and the
// first one answers as the site's default drive.
void GraphDriveDouble::add_site(const std::string& host_and_path, const std::string& site_id,
                                const std::vector<std::pair<std::string, std::string>>& libraries) {
  std::lock_guard lock(mutex_);
  sites_[host_and_path] = site_id;
  libraries_[site_id] = libraries;
}

void GraphDriveDouble::accept_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(token);
}

// handle() calls this function with mutex_ held, so it must not call back into this object, or it
// would deadlock.
void GraphDriveDouble::accept_tokens_issued_by(std::function<std::vector<std::string>()> issued) {
  std::lock_guard lock(mutex_);
  issued_ = std::move(issued);
}

// The index counts pieces from zero over all sessions together. With fail_piece(1, 503) the second
// PUT fails; the client's resend is index 2 and is judged normally.
void GraphDriveDouble::fail_piece(std::size_t index, unsigned status) {
  std::lock_guard lock(mutex_);
  failing_pieces_[index] = status;
}

// Shows finished uploads only; the bytes of an open session are not visible here. Files sent to
// /me/drive are stored under the drive "me".
std::optional<ByteString> GraphDriveDouble::file(const std::string& drive,
                                                 const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find({drive, path});
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> GraphDriveDouble::paths(const std::string& drive) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, data] : files_) {
    if (key.first == drive) out.push_back(key.second);
  }
  return out;
}

// Includes the ranges of pieces that were then refused, but not of pieces turned away for carrying
// an authorization header.
std::vector<std::string> GraphDriveDouble::content_ranges() const {
  std::lock_guard lock(mutex_);
  return ranges_;
}

TestReply GraphDriveDouble::handle(const TestRequest& r) {
  std::lock_guard lock(mutex_);
  // Upload-session pieces carry no token: the session URL is the credential.
  if (starts(r.target, "/upload/")) {
    auto it = sessions_.find(r.target.substr(8));
    if (it == sessions_.end() || r.method != "PUT") return error(404, "itemNotFound");
    // Counted before the checks, so a refused piece uses up an index as well.
    const std::size_t index = pieces_seen_++;
    if (r.header("authorization")) return error(400, "invalidRequest");
    const auto range = r.header("content-range").value_or("");
    ranges_.push_back(range);
    if (auto f = failing_pieces_.find(index); f != failing_pieces_.end())
      return error(f->second, "failedOnPurpose");
    std::uint64_t first = 0, last = 0, total = 0;
    // sscanf is lenient, so the header is rebuilt from the numbers and compared. "bytes 00-9/10"
    // scans as 0, 9 and 10 but rebuilds as "bytes 0-9/10" and is refused.
    if (std::sscanf(range.c_str(), "bytes %lu-%lu/%lu", &first, &last, &total) != 3 ||
        range != "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                     std::to_string(total))
      return error(400, "invalidRange");
    Session& s = it->second;
    // The first accepted piece fixes the total, and later pieces must repeat it.
    if (s.known_total && total != s.total) return error(400, "invalidRange");
    // Pieces in order, each as long as its range, every piece but the last a multiple of 320 KiB.
    if (first != s.data.size() || last < first || last >= total ||
        r.body.size() != last - first + 1 ||
        (last + 1 < total && r.body.size() % (320 * 1024) != 0))
      return error(416, "invalidRange");
    // For a total of 327690, the piece 0-327679 has 327680 bytes (320 KiB) and is answered with
    // 202 and "327680-". The piece 327680-327689 has just 10 bytes, which is allowed because it
    // reaches the total, and gets 201.
    s.total = total;
    s.known_total = true;
    s.data.insert(s.data.end(), r.body.begin(), r.body.end());
    if (s.data.size() < total)
      return json(202, R"({"nextExpectedRanges":[")" + std::to_string(s.data.size()) + R"(-"]})");
    // s refers into the session entry, so the data is moved out before the erase. After that the
    // same URL answers 404.
    files_[{s.drive, s.path}] = std::move(s.data);
    sessions_.erase(it);
    return json(201, R"({"id":"item"})");
  }
  const auto auth = r.header("authorization").value_or("");
  const bool bearer = starts(auth, "Bearer ");
  // The issuer is asked only when the token is not known yet, so tokens issued after the setup are
  // picked up at their first use.
  if (bearer && issued_ && !tokens_.contains(auth.substr(7))) {
    for (auto& token : issued_()) tokens_.insert(std::move(token));
  }
  if (!bearer || !tokens_.contains(auth.substr(7))) return error(401, "InvalidAuthenticationToken");
  if (!starts(r.target, "/v1.0/")) return error(404, "notFound");
  // Cuts "/v1.0" but keeps the slash, so /v1.0/sites/x becomes /sites/x.
  const std::string path = r.target.substr(5);
  if (r.method == "GET" && starts(path, "/sites/")) {
    const std::string rest = path.substr(7);
    // A colon marks a lookup by host and path; without one the text starts with a site id.
    if (rest.find(':') != std::string::npos) {
      auto it = sites_.find(rest.substr(0, rest.find(':')) + rest.substr(rest.find(':') + 1));
      if (it == sites_.end()) return error(404, "itemNotFound");
      return json(200, R"({"id":")" + it->second + R"(","displayName":"site"})");
    }
    const auto slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    const std::string what = slash == std::string::npos ? "" : rest.substr(slash);
    auto libs = libraries_.find(id);
    if (libs == libraries_.end()) return error(404, "itemNotFound");
    // A site without libraries falls through to 404 here, while "/drives" answers with an empty
    // list.
    if (what == "/drive" && !libs->second.empty())
      return json(200, R"({"id":")" + libs->second.front().second + R"("})");
    if (what == "/drives") {
      std::string body = R"({"@odata.context":"x","value":[)";
      for (std::size_t i = 0; i < libs->second.size(); ++i) {
        if (i > 0) body += ",";
        body += R"({"driveType":"documentLibrary","id":")" + libs->second[i].second +
                R"(","name":")" + libs->second[i].first + R"("})";
      }
      return json(200, body + "]}");
    }
    return error(404, "itemNotFound");
  }
  // /me/drive/root:<path>:/content or /drives/<id>/root:<path>:/createUploadSession
  std::string drive;
  std::string item;
  if (starts(path, "/me/drive/root:")) {
    drive = "me";
    item = path.substr(15);
  } else if (starts(path, "/drives/") && path.find("/root:") != std::string::npos) {
    // For /drives/b1/root:/a/b.txt:/content this gives the drive "b1" and the item
    // "/a/b.txt:/content".
    drive = path.substr(8, path.find("/root:") - 8);
    item = path.substr(path.find("/root:") + 6);
  } else {
    return error(404, "notFound");
  }
  // The last ":/" separates the action, so an earlier one stays part of the file's path.
  const auto colon = item.rfind(":/");
  if (colon == std::string::npos) return error(400, "invalidRequest");
  const std::string action = item.substr(colon + 2);
  // Decoded only after the split, so an escaped colon in a file name is not taken for the
  // separator.
  auto decoded = decode(item.substr(0, colon));
  if (!decoded) return error(400, "invalidRequest");
  if (r.method == "PUT" && action == "content") {
    // Exactly 4 MiB still passes; one byte more has to go through an upload session.
    if (r.body.size() > 4 * 1024 * 1024) return error(413, "requestTooLarge");
    files_[{drive, *decoded}] = r.body;
    return json(201, R"({"id":"item"})");
  }
  if (r.method == "POST" && action == "createUploadSession") {
    // Compared byte for byte: the same JSON with other spacing or key order is refused.
    const std::string want = R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})";
    if (std::string(r.body.begin(), r.body.end()) != want) return error(400, "invalidRequest");
    const std::string id = std::to_string(next_session_++);
    // The total is unknown until the first piece names it.
    sessions_[id] = Session{drive, *decoded, {}, 0, false};
    return json(200, R"({"uploadUrl":")" + server_->base_url() + "/upload/" + id +
                         R"(","expirationDateTime":"2030-01-01T00:00:00Z"})");
  }
  return error(405, "methodNotAllowed");
}

}  // namespace vantrel::testing
