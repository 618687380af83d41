#pragma once
// A Microsoft Graph drive service of the tests' own on 127.0.0.1 (no runnable Graph server
// exists): SharePoint sites by host and path, their document libraries, the signed-in user's
// drive, simple uploads and upload sessions whose pieces must arrive in order with a correct
// "content-range", and bearer tokens checked against the set the test (or its sign-in server)
// issued. Files are kept in memory by drive id and item path.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantrel/testing/http_test_server.hpp"

namespace vantrel::testing {

class GraphDriveDouble {
 public:
  GraphDriveDouble();
  ~GraphDriveDouble();

  // "http://127.0.0.1:<port>/v1.0", the API root.
  std::string root() const;
  // A site at host + path with its libraries (name -> drive id); the first is its default drive.
  void add_site(const std::string& host_and_path, const std::string& site_id,
                const std::vector<std::pair<std::string, std::string>>& libraries);
  // Tokens accepted from now on (the user's own drive is "me").
  void accept_token(const std::string& token);
  // A bearer token not accepted yet is looked for in what `issued` answers (the access tokens an
  // authorization server issued so far), each of which is accepted from then on.
  void accept_tokens_issued_by(std::function<std::vector<std::string>()> issued);
  // The next upload-session piece (counted from 0 over the double's life) is answered `status`.
  void fail_piece(std::size_t index, unsigned status);
  // The content of a file, if stored: drive id ("me" for the user's drive) and the decoded path.
  std::optional<ByteString> file(const std::string& drive, const std::string& path) const;
  // The decoded paths of the files stored on a drive, in order.
  std::vector<std::string> paths(const std::string& drive) const;
  // The content ranges of the pieces received, in order.
  std::vector<std::string> content_ranges() const;
  HttpTestServer& server() { return *server_; }

 private:
  TestReply handle(const TestRequest& r);
  struct Session {
    std::string drive;
    std::string path;
    ByteString data;
    std::uint64_t total = 0;
    bool known_total = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::string> sites_;  // host:path -> id
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> libraries_;
  std::set<std::string> tokens_;
  std::function<std::vector<std::string>()> issued_;
  std::map<std::pair<std::string, std::string>, ByteString> files_;
  std::map<std::string, Session> sessions_;
  std::map<std::size_t, unsigned> failing_pieces_;
  std::size_t pieces_seen_ = 0;
  std::vector<std::string> ranges_;
  std::uint64_t next_session_ = 1;
  std::unique_ptr<HttpTestServer> server_;
};

}  // namespace vantrel::testing
