#include "host/http_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ForwardedClient, IsTheLastHopNoTrustedProxyAdded) {
  const std::vector<std::string> trusted{"10.0.0.1", "10.0.0.2", "2001:db8::1"};
  struct Case {
    const char* name;
    std::string peer;
    std::vector<std::string> forwarded;  // X-Forwarded-For fields in order
    std::string client;
  };
  const Case cases[] = {
      {"a peer that is no proxy is the client", "192.0.2.7", {"198.51.100.1"}, "192.0.2.7"},
      {"a proxy without the header is the client", "10.0.0.1", {}, "10.0.0.1"},
      {"one hop", "10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"what the client wrote itself is skipped",
       "10.0.0.1",
       {"6.6.6.6, 198.51.100.1"},
       "198.51.100.1"},
      {"trusted hops are passed over", "10.0.0.1", {"198.51.100.1,10.0.0.2"}, "198.51.100.1"},
      {"fields are read in order", "10.0.0.1", {"198.51.100.1", "10.0.0.2"}, "198.51.100.1"},
      {"all trusted: the furthest", "10.0.0.1", {"10.0.0.2, 10.0.0.1"}, "10.0.0.2"},
      {"a malformed hop stops the walk", "10.0.0.1", {"198.51.100.1, junk, 10.0.0.2"}, "10.0.0.2"},
      {"a malformed last hop leaves the proxy", "10.0.0.1", {"198.51.100.1, unknown"}, "10.0.0.1"},
      {"an empty hop is malformed", "10.0.0.1", {"198.51.100.1,,10.0.0.2"}, "10.0.0.2"},
      {"IPv6 in its canonical spelling", "2001:db8::1", {"2001:DB8:0::5"}, "2001:db8::5"},
      {"IPv4 mapped into IPv6 is IPv4", "10.0.0.1", {"::ffff:198.51.100.1"}, "198.51.100.1"},
      {"a port is no address", "10.0.0.1", {"198.51.100.1:443"}, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    ventrel::server::Headers headers{{"Host", "h"}};
    for (const auto& value : c.forwarded) headers.emplace_back("X-Forwarded-For", value);
    EXPECT_EQ(host::forwarded_client(c.peer, headers, trusted), c.client) << c.name;
  }
}

TEST(ResponseHead, TheListenerSaysTheLengthAndTheConnectionsFate) {
  using ventrel::server::Response;
  struct Case {
    const char* name;
    Response response;
    bool keep_alive;
    std::string head;
  };
  const Case cases[] = {
      {"fields in order, then the length",
       Response{
           200,
           {{"Content-Type", "application/json"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}},
           "{}"},
       true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nSet-Cookie: a=1\r\n"
       "Set-Cookie: b=2\r\nContent-Length: 2\r\n\r\n"},
      {"closing", Response{400, {}, "bad request"}, false,
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 11\r\n\r\n"},
      {"framing fields from a handler are the listener's",
       Response{200,
                {{"content-length", "99"},
                 {"Transfer-Encoding", "chunked"},
                 {"Connection", "keep-alive"}},
                "x"},
       false, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n"},
      {"no length on 304", Response{304, {{"ETag", "\"e\""}}, ""}, true,
       "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n"},
      {"no length on 204", Response{204, {}, ""}, true, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"fields that would split the response are dropped",
       Response{302,
                {{"Location", "/a\r\nSet-Cookie: evil=1"},
                 {"X\nY", "v"},
                 {"Bad:Name", "v"},
                 {"X-Nul", std::string("a\0b", 3)},
                 {"Cache-Control", "no-store"}},
                ""},
       true, "HTTP/1.1 302 Found\r\nCache-Control: no-store\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::response_head(c.response, c.keep_alive), c.head) << c.name;
}

}  // namespace
