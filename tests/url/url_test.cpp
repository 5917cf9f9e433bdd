#include "ventrel/url/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "ventrel/support/json.hpp"

namespace {

using ventrel::url::HostKind;
using ventrel::url::parse;
using ventrel::url::Url;

// The accessors of the browser's URL object, which the shared test data records.
struct JsView {
  std::string href, protocol, username, password, host, hostname, port, pathname, search, hash;
};

JsView js_view(const Url& url) {
  JsView v;
  v.href = url.href();
  v.protocol = std::string(url.scheme()) + ":";
  v.username = url.username();
  v.password = url.password();
  v.hostname = url.host();
  v.port = url.port() ? std::to_string(*url.port()) : "";
  v.host = v.hostname + (url.port() ? ":" + v.port : "");
  v.pathname = url.path();
  const auto query = url.query();
  v.search = query && !query->empty() ? "?" + std::string(*query) : "";
  const auto fragment = url.fragment();
  v.hash = fragment && !fragment->empty() ? "#" + std::string(*fragment) : "";
  return v;
}

ventrel::json::Value load_test_data() {
  std::ifstream file(ventrel::testing::test_data() / "urltestdata.json");
  std::stringstream text;
  text << file.rdbuf();
  auto data = ventrel::json::parse(text.str());
  return data ? *data : ventrel::json::Value();
}

// Cases that need more than libidn2 gives: it adds the IDNA2008 code point rules to
// UTS #46, so symbols such as U+2603 SNOWMAN, valid under UTS #46 alone, are refused.
const std::set<std::string> kIdnaDeviations = {"ftp://%e2%98%83", "https://%e2%98%83"};

// Runs one case; returns what differs from the expectation, empty when it passes.
std::string run_case(const ventrel::json::Value& c) {
  const auto input = c.at("input").get<std::string>();
  const bool expect_failure = c.value("failure", false);
  ventrel::Result<Url> result = ventrel::fail("no base");
  if (c.at("base").is_null()) {
    result = parse(input);
  } else {
    const auto base = parse(c.at("base").get<std::string>());
    if (base) result = parse(input, *base);
  }
  if (expect_failure) return result ? "parsed as " + result->href() + ", expected failure" : "";
  if (!result) return "failed with \"" + result.error().message + "\"";
  const JsView v = js_view(*result);
  std::string diff;
  const auto check = [&](const char* key, const std::string& actual) {
    const auto expected = c.at(key).get<std::string>();
    if (actual != expected)
      diff += std::string(key) + " \"" + actual + "\" != \"" + expected + "\"; ";
  };
  check("href", v.href);
  check("protocol", v.protocol);
  check("username", v.username);
  check("password", v.password);
  check("host", v.host);
  check("hostname", v.hostname);
  check("port", v.port);
  check("pathname", v.pathname);
  check("search", v.search);
  check("hash", v.hash);
  return diff;
}

TEST(UrlTestData, EveryCasePasses) {
  const auto data = load_test_data();
  ASSERT_TRUE(data.is_array()) << "cannot read urltestdata.json";
  std::size_t cases = 0, failures_expected = 0;
  for (const auto& c : data) {
    if (c.is_string()) continue;  // comments
    ++cases;
    if (c.value("failure", false)) ++failures_expected;
    if (kIdnaDeviations.contains(c.at("input").get<std::string>())) {
      const auto url = parse(c.at("input").get<std::string>());
      EXPECT_FALSE(url) << "libidn2 now accepts " << c.at("input") << ": drop it from the list";
      continue;
    }
    const std::string diff = run_case(c);
    EXPECT_EQ(diff, "") << "input " << c.at("input").dump() << " base " << c.at("base").dump();
  }
  EXPECT_EQ(cases, 687u);
  EXPECT_EQ(failures_expected, 240u);
}

TEST(UrlTestData, ReparsingTheSerializationGivesItBack) {
  const auto data = load_test_data();
  ASSERT_TRUE(data.is_array());
  for (const auto& c : data) {
    if (c.is_string() || c.value("failure", false)) continue;
    if (kIdnaDeviations.contains(c.at("input").get<std::string>())) continue;
    const auto href = c.at("href").get<std::string>();
    const auto again = parse(href);
    EXPECT_TRUE(again) << href << ": " << again.error().message;
    if (!again) continue;
    EXPECT_EQ(again->href(), href);
  }
}

TEST(UrlParse, FailuresNameTheProblem) {
  struct Case {
    std::string input, message;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"example.com/x", "relative URL without a base"},
      {"//host/x", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://user@/x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://\xC2\xAD/", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://h:-1/", "invalid port number"},
      {"http://h:99999999999999999999/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://foo.09/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1.2.3.04]/", "invalid IPv6 address"},
      {"sc://[x]/", "invalid IPv6 address"},
      {"http://a b/", "forbidden host code point"},
      {"http://a%25b/", "forbidden host code point"},
      {"http://a^b/", "forbidden host code point"},
      {"sc://a<b/", "forbidden host code point"},
      {"http://\xEF\xB7\x90zyx.com/", "invalid international domain name"},
      {"http://xn--a.com/", "invalid international domain name"},
      {"http://%FF.com/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    EXPECT_FALSE(url) << c.input << " parsed as " << url->href();
    if (url) continue;
    EXPECT_EQ(url.error().message, c.message) << c.input;
  }
}

TEST(UrlParse, RelativeAgainstAnOpaqueBaseOnlyTakesAFragment) {
  const auto base = parse("mailto:someone@example.com?subject=x");
  ASSERT_TRUE(base);
  const auto relative = parse("other", *base);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "relative URL with a cannot-be-a-base base");
  const auto fragment = parse("#top", *base);
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->href(), "mailto:someone@example.com?subject=x#top");
}

TEST(UrlParse, HostKinds) {
  struct Case {
    std::string input;
    HostKind kind;
    std::string host;
  };
  const Case cases[] = {
      {"https://Example.COM./x", HostKind::domain, "example.com."},
      {"https://b\xC3\xBC"
       "cher.example/",
       HostKind::domain, "xn--bcher-kva.example"},
      {"http://0x7f.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://[0:0::FFFF:10.0.0.1]:8080/", HostKind::ipv6, "[::ffff:a00:1]"},
      {"ws://[2001:db8:0:0:1:0:0:1]/", HostKind::ipv6, "[2001:db8::1:0:0:1]"},
      {"sc://H%41st/", HostKind::opaque, "H%41st"},
      {"sc://\xC3\xB1/", HostKind::opaque, "%C3%B1"},
      {"file:///etc/hosts", HostKind::empty, ""},
      {"file://localhost/etc/hosts", HostKind::empty, ""},
      {"sc:///p", HostKind::empty, ""},
      {"mailto:a@b", HostKind::none, ""},
      {"sc:/p", HostKind::none, ""},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    EXPECT_TRUE(url) << c.input << ": " << url.error().message;
    if (!url) continue;
    EXPECT_EQ(url->host_kind(), c.kind) << c.input;
    EXPECT_EQ(url->host(), c.host) << c.input;
    EXPECT_EQ(url->has_host(), c.kind != HostKind::none) << c.input;
  }
}

TEST(UrlParse, PortsAreKeptUnlessTheSchemeDefault) {
  struct Case {
    std::string input;
    std::optional<std::uint16_t> port;
    std::string href;
  };
  const Case cases[] = {
      {"https://h:443/", std::nullopt, "https://h/"},
      {"https://h:0443/", std::nullopt, "https://h/"},
      {"http://h:443/", 443, "http://h:443/"},
      {"wss://h:443/", std::nullopt, "wss://h/"},
      {"sc://h:443/", 443, "sc://h:443/"},
      {"ftp://h:21/", std::nullopt, "ftp://h/"},
      {"http://h:/", std::nullopt, "http://h/"},
      {"http://h:0/", 0, "http://h:0/"},
      {"http://h:65535", 65535, "http://h:65535/"},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    EXPECT_TRUE(url) << c.input << ": " << url.error().message;
    if (!url) continue;
    EXPECT_EQ(url->port(), c.port) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(UrlParse, PathSegmentsAsWritten) {
  struct Case {
    std::string input;
    std::vector<std::string_view> segments;
    bool opaque;
  };
  const Case cases[] = {
      {"https://gitea.example/owner/repo.git/src/branch/main",
       {"owner", "repo.git", "src", "branch", "main"},
       false},
      {"https://h/a%2Fb/c%20d/", {"a%2Fb", "c%20d", ""}, false},
      {"https://h", {""}, false},
      {"https://h/a/./b/../../c", {"c"}, false},
      {"https://h/a/%2e%2E/b", {"b"}, false},
      {"sc://h", {}, false},
      {"sc:/.//p", {"", "p"}, false},
      {"file:///C|/x/../..", {"C:", ""}, false},
      {"mailto:a@b", {}, true},
      {"javascript:alert(1)", {}, true},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    EXPECT_TRUE(url) << c.input << ": " << url.error().message;
    if (!url) continue;
    EXPECT_EQ(url->path_segments(), c.segments) << c.input;
    EXPECT_EQ(url->has_opaque_path(), c.opaque) << c.input;
  }
}

TEST(UrlParse, AbsentAndEmptyQueryAndFragmentDiffer) {
  const auto none = parse("https://h/p");
  const auto empty = parse("https://h/p?#");
  const auto full = parse("https://h/p?a=1#top");
  ASSERT_TRUE(none && empty && full);
  EXPECT_EQ(none->query(), std::nullopt);
  EXPECT_EQ(none->fragment(), std::nullopt);
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->fragment(), "");
  EXPECT_EQ(full->query(), "a=1");
  EXPECT_EQ(full->fragment(), "top");
  EXPECT_EQ(full->path(), "/p");
}

TEST(UrlParse, CredentialsAreSplitAtTheFirstColonAndLastAt) {
  const auto url = parse("https://us er:pa:ss@wd@host/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->username(), "us%20er");
  EXPECT_EQ(url->password(), "pa%3Ass%40wd");
  EXPECT_EQ(url->host(), "host");
  EXPECT_EQ(url->href(), "https://us%20er:pa%3Ass%40wd@host/");
}

TEST(UrlParse, BytesThatAreNotUtf8AreReplaced) {
  const auto url = parse("https://h/a\xFF?b\xC3#c\xE2\x82");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://h/a%EF%BF%BD?b%EF%BF%BD#c%EF%BF%BD");
}

TEST(UrlQuery, SetQueryEncodesWhatTheQueryCannotHold) {
  auto url = parse("https://h/p?old#frag");
  ASSERT_TRUE(url);
  url->set_query("a=1 2&b=%41#'");
  EXPECT_EQ(url->href(), "https://h/p?a=1%202&b=%41%23%27#frag");
  EXPECT_EQ(url->query(), "a=1%202&b=%41%23%27");
  EXPECT_EQ(url->fragment(), "frag");
  url->set_query(std::nullopt);
  EXPECT_EQ(url->href(), "https://h/p#frag");
  EXPECT_EQ(url->query(), std::nullopt);
  url->set_query("");
  EXPECT_EQ(url->href(), "https://h/p?#frag");

  auto opaque = parse("sc:x y ?q");
  ASSERT_TRUE(opaque);
  opaque->set_query("'");
  EXPECT_EQ(opaque->href(), "sc:x y ?'");
  opaque->set_query(std::nullopt);
  EXPECT_EQ(opaque->href(), "sc:x y");  // the trailing space would not read back
  EXPECT_EQ(opaque->path(), "x y");
}

TEST(UrlQuery, AppendFormPairKeepsTheExistingQuery) {
  struct Case {
    std::string url, name, value, href;
  };
  const Case cases[] = {
      {"https://h/p", "q", "a b", "https://h/p?q=a+b"},
      {"https://h/p?", "q", "1", "https://h/p?q=1"},
      {"https://h/p?x=%20#f", "k&=", "\xC3\xA9~*", "https://h/p?x=%20&k%26%3D=%C3%A9%7E*#f"},
      {"https://h/p#f", "", "", "https://h/p?=#f"},
  };
  for (const auto& c : cases) {
    auto url = parse(c.url);
    EXPECT_TRUE(url) << c.url;
    if (!url) continue;
    url->append_form_pair(c.name, c.value);
    EXPECT_EQ(url->href(), c.href) << c.url;
    const auto again = parse(url->href());
    EXPECT_TRUE(again);
    if (!again) continue;
    EXPECT_EQ(again->href(), c.href);
    EXPECT_EQ(again->query(), url->query());
    EXPECT_EQ(again->fragment(), url->fragment());
  }
  auto url = parse("https://api.example/repos?page=1");
  ASSERT_TRUE(url);
  url->append_form_pair("limit", "50");
  url->append_form_pair("sort", "new est");
  EXPECT_EQ(url->href(), "https://api.example/repos?page=1&limit=50&sort=new+est");
}

}  // namespace
