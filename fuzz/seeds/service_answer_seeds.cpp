// Seeds of the resolver and scanning-service texts (SRV data, server texts and lists, a
// threat-intelligence body) and of the directory answers the client checks: a tombstone, a
// removal, a deletion receipt and a change list made by the test directory, and an empty lookup.
#include "corpora.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"
#include "vantrel/testing/kt_prover.hpp"

namespace vantrel::fuzz_seeds {

void service_answer_seeds(Corpora& c) {
  const std::string n = "fuzz-net-texts";
  // Priority 10, weight 5, port 443, "mail.example.test".
  c.add(n, "srv", Bytes{0,   0,   10,  0,   5,   0x01, 0xbb, 4, 'm', 'a', 'i', 'l', 7,
                        'e', 'x', 'a', 'm', 'p', 'l',  'e',  4, 't', 'e', 's', 't', 0});
  c.add(n, "srv-root", Bytes{0, 0, 0, 0, 0, 0, 0, 0});
  c.add_text(n, "server-v4", std::string("\x01") + "127.0.0.1:53");
  c.add_text(n, "server-v6", std::string("\x01") + "[::1]:5353");
  c.add_text(n, "server-list", std::string("\x02") + "127.0.0.1:53,[::1]:53");
  Bytes entries{3};
  entries.resize(1 + 2 * 32, 0xab);
  c.add(n, "threat-intel", entries);

  const std::string k = "fuzz-kt-checks";
  testing::KtProver prover;
  proto::KtValue value;
  prover.set_value("alice@example.test", value);
  prover.publish();
  c.add_versioned(k, "lookup-empty", proto::LookupAnswer{}, {0});
  proto::AccountDeleteStatement statement;
  statement.address = *decltype(statement.address)::from("alice@example.test");
  c.add_versioned(k, "tombstone", prover.tombstone(statement), {1});
  c.add_versioned(k, "removal", prover.removal("alice@example.test", 1, 2), {2});
  c.add_versioned(k, "receipt", prover.receipt(statement), {3});
  c.add_versioned(k, "changes", prover.changes(0), {4});

  // Answers read from a socket: the first byte picks HTTP (0), websocket frames (1) or the
  // presence link (2).
  const std::string s = "fuzz-stream-readers";
  c.add_text(s, "http-sized",
             std::string("\x00") +
                 "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                 "Content-Type: application/octet-stream\r\n\r\nhello");
  c.add_text(s, "http-chunked",
             std::string("\x00") +
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\nTrailer: t\r\n\r\n");
  c.add_text(s, "http-redirect",
             std::string("\x00") +
                 "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n"
                 "Content-Length: 0\r\n\r\n");
  // A binary message of 3 bytes, one of 130 (16-bit length), a ping and a close with a code.
  Bytes frames{1, 0x82, 3, 1, 2, 3, 0x82, 126, 0, 130};
  frames.resize(frames.size() + 130, 0x5a);
  frames.insert(frames.end(), {0x89, 1, 'p', 0x88, 2, 0x03, 0xe8});
  c.add(s, "ws-frames", frames);
  // A message in two fragments, then a text message (which ends the connection).
  c.add(s, "ws-fragments", Bytes{1, 0x02, 2, 'a', 'b', 0x80, 1, 'c', 0x81, 1, 't'});
  frames[0] = 2;
  c.add(s, "presence-frames", frames);
}

}  // namespace vantrel::fuzz_seeds
