/*
 * Feeds raw HTTP bytes to a RequestReader and compares the requests it yields, and the status of
 * any refusal, with what is expected. read_all plays the connection: it supplies bytes when the
 * reader asks for more, goes on to the body after the header, and starts again after each request
 * that keeps the connection open. The test repeats every case at each possible read size, so the
 * result may not depend on how the bytes are cut.
 */
#include "host/request_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using host::RequestReader;

// What one connection's bytes read as: each request's method, path, body and the last
// answer when the reader refused.
struct Reading {
  std::vector<std::string> requests;  // "METHOD path body"
  // The status of the refusal, or 0 when the reader refused nothing. Requests read before a
  // refusal stay in the list.
  int refused = 0;
  bool operator==(const Reading&) const = default;
};

// gtest finds this by its name and argument type, so it has to stay in the namespace of Reading.
// Without it a failed comparison would not print readable requests.
void PrintTo(const Reading& reading, std::ostream* out) {
  for (const auto& request : reading.requests) *out << "[" << request << "] ";
  *out << "refused " << reading.refused;
}

// Reads `bytes` as a connection would, delivered in reads of `piece` bytes.
Reading read_all(const std::string& bytes, std::size_t piece, host::ReadLimits limits = {}) {
  RequestReader reader(limits);
  Reading out;
  std::size_t sent = 0;
  bool body = false;
  reader.start();
  for (;;) {
    switch (reader.parse(body)) {
      case RequestReader::State::need_more: {
        // With no bytes left, a reader still asking for more ends the reading normally; an
        // unfinished request would just be absent from the list.
        if (sent == bytes.size()) return out;
        const auto n = std::min(piece, bytes.size() - sent);
        std::memcpy(reader.space(n).data(), bytes.data() + sent, n);
        reader.received(n);
        sent += n;
        break;
      }
      case RequestReader::State::refused:
        out.refused = reader.refusal().status;
        return out;
      case RequestReader::State::header_done:
        // From here parse() is told to go on to the body. The flag is cleared again before the
        // next request, whose header has to be read first.
        body = true;
        break;
      case RequestReader::State::done: {
        const bool again = reader.keep_alive();
        const auto request = reader.take();
        out.requests.push_back(request.method + " " + request.path + " " + request.body);
        if (!again) return out;
        reader.start();
        body = false;
        break;
      }
    }
  }
}

TEST(RequestReader, ReadsTheSameHoweverTheBytesArrive) {
  const std::string chunked =
      "POST /api/get_site HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    Reading expected;
  };
  // Chunk sizes are hexadecimal: 40 is 64 bytes, exactly the body limit, and 41 is 65, which gives
  // 413. The longest header that fits is 16 + 9 + 3 + 68 + 4 = 100 bytes, and one more "v" gives
  // 431.
  const Case cases[] = {
      {"pipelined",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nx=1GET /b?q HTTP/1.1\r\nHost: "
       "h\r\n\r\n",
       {{"POST /a x=1", "GET /b "}}},
      {"chunked", chunked + "3;ext=1\r\nx=1\r\n1\r\n&\r\n0\r\n\r\n", {{"POST /api/get_site x=1&"}}},
      {"chunked, only the last chunk", chunked + "0\r\n\r\n", {{"POST /api/get_site "}}},
      {"chunked with trailers",
       chunked + "1\r\nx\r\n00\r\nX-T: 1\r\nHost: evil\r\n\r\n",
       {{"POST /api/get_site x"}}},
      {"connection: close ends the reading",
       "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
       {{"GET /a "}}},
      {"refused after one",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       {{"GET /a "}, 400}},
      {"header at the limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(68, 'v') + "\r\n\r\n",
       {{"GET / "}}},
      {"header a byte over it",
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(69, 'v') + "\r\n\r\n",
       {{}, 431}},
      {"trailer over the limit",
       chunked + "0\r\nX-T: " + std::string(64, 't') + "\r\n\r\n",
       {{}, 431}},
      {"body at the limit",
       chunked + "40\r\n" + std::string(64, 'b') + "\r\n0\r\n\r\n",
       {{"POST /api/get_site " + std::string(64, 'b')}}},
      {"body over it", chunked + "41\r\n" + std::string(65, 'b') + "\r\n0\r\n\r\n", {{}, 413}},
  };
  // A header of 100 bytes fits; the chunked cases' is 68, and their trailers count with it.
  const host::ReadLimits limits{100, 64};
  // Starts at one byte per read, which splits every line ending and chunk size, and ends with all
  // the bytes in a single read.
  for (const auto& c : cases)
    for (std::size_t piece = 1; piece <= c.bytes.size(); ++piece)
      EXPECT_EQ(read_all(c.bytes, piece, limits), c.expected) << c.name << ", reads of " << piece;
}

}  // namespace
