// https resources against a stand-in server on 11.0.0.1, an ordinary public address, inside
// a network namespace of the test's own, so nothing leaves the machine. The same server
// also listens on the private 10.0.0.1 and the shared (carrier-grade NAT) 100.100.100.200,
// which must never be reached.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/nats_server.hpp"
#include "support/network_namespace.hpp"
#include "support/paths.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/resource/fetch.hpp"
#include "ventrel/server/registry.hpp"
#include "ventrel/support/quoted.hpp"
#include "ventrel/url/form.hpp"

namespace {

using namespace ventrel;
namespace fs = std::filesystem;

// The namespace's addresses: an ordinary public one, a private one and a shared-space one
// (the cloud metadata address), each on its loopback interface.
const std::vector<std::string> kAddresses{"11.0.0.1", "10.0.0.1", "100.100.100.200"};

// Gives one string for either result: the JSON array of jq outputs on success, the error message
// otherwise.
std::string outcome(const Result<json::Value>& result) {
  return result ? json::dump(*result) : result.error().message;
}

// Builds a spec for a url template; names in braces, such as {user}, are filled from the
// parameters at fetch time.
content::ResourceSpec url_spec(std::string templ, std::optional<std::string> jq = {}) {
  content::ResourceSpec spec;
  spec.source.value = content::ResourceSource::Url{std::move(templ)};
  spec.jq = std::move(jq);
  return spec;
}

TEST(HttpsResources, PublicAddressRuleAndLimits) {
  const fs::path dir = fs::temp_directory_path() / ventrel::testing::unique_name("ventrel-https-");
  fs::create_directories(dir);
  // Outside the namespace: the shared nats-server must stay reachable for other tests.
  server::AppState state{
      ventrel::testing::NatsServer::shared().client(), nullptr, nullptr, nullptr, "", "", ""};
  // The checks run inside this callback. The returned value, when set, is the reason the namespace
  // could not be used, and it turns into a skip at the end of the test.
  const auto skipped = ventrel::testing::in_network_namespace(kAddresses, [&] {
    const ventrel::testing::HttpsStandin standin(dir, {"100.100.100.200"});
    state.resources.fetch.extra_ca_file = standin.ca_file().string();
    // Generous: TLS handshakes under sanitizers on a busy machine take a while, and only the
    // slow case is meant to run into it.
    state.resources.fetch.timeout = std::chrono::milliseconds(4000);
    // This is 65536 bytes, the figure that appears in the expected message for /big.
    state.resources.fetch.max_body_bytes = 64 * 1024;
    // The state is captured by reference, so a setting changed between two calls applies to the
    // next one.
    const auto fetch = [&](const std::string& templ, const resource::Params& params = {},
                           std::optional<std::string> jq = {}) {
      return outcome(resource::fetch_resource_value(state, url_spec(templ, std::move(jq)), params));
    };

    // The expected outcome is compared as a prefix. It must not be left empty, since an empty
    // prefix matches any result.
    struct Case {
      std::string templ;
      resource::Params params;
      std::optional<std::string> jq;
      std::string outcome;
    };
    // The rest of the path is the redirect target, percent-encoded so that it stays one piece:
    // %2Fafter%3Fq%3D1 stands for /after?q=1.
    const std::string redirect = "https://11.0.0.1/redirect/";
    // In the first row the space in user is encoded while its slash is kept, and page, which has
    // no placeholder, becomes a query pair. The redirect rows show that the scheme and address
    // rules apply to the redirect target as well as to the first url; [64:ff9b::a00:1] carries
    // 10.0.0.1. Port 99999 is above 65535, so that url fails to parse, and .invalid is a reserved
    // top-level domain that does not resolve.
    const Case cases[] = {
        {"https://11.0.0.1/users/{user}/items",
         {{"user", "a b/c"}, {"page", "2"}},
         ".path",
         R"(["/users/a%20b/c/items?page=2"])"},
        {"https://11.0.0.1/x", {}, ".items[] | .name", R"(["a","b"])"},
        {"https://11.0.0.1/users/{user}/items",
         {{"user", "../../admin"}},
         ".path",
         R"(resource parameter "user" is not allowed in a resource url: "../../admin")"},
        {redirect + "%2Fafter%3Fq%3D1", {}, ".path", R"(["/after?q=1"])"},
        {redirect + "https:%2F%2F10.0.0.1%2Fsecret",
         {},
         {},
         "resource host 10.0.0.1 resolves to a non-public address"},
        {redirect + "https:%2F%2Flocalhost%2Fsecret",
         {},
         {},
         "resource host localhost resolves to a non-public address"},
        {redirect + "http:%2F%2F11.0.0.1%2Fplain",
         {},
         {},
         "only https:// resource urls are allowed"},
        {redirect + "https:%2F%2F100.100.100.200%2Fsecret",
         {},
         {},
         "resource host 100.100.100.200 resolves to a non-public address"},
        {redirect + "https:%2F%2F[64:ff9b::a00:1]%2Fsecret",
         {},
         {},
         "resource host [64:ff9b::a00:1] resolves to a non-public address"},
        {"https://10.0.0.1/secret",
         {},
         {},
         "resource host 10.0.0.1 resolves to a non-public address"},
        {"https://100.100.100.200/secret",
         {},
         {},
         "resource host 100.100.100.200 resolves to a non-public address"},
        {"https://[::ffff:0:a00:1]/secret",
         {},
         {},
         "resource host [::ffff:0:a00:1] resolves to a non-public address"},
        {"https://localhost/secret",
         {},
         {},
         "resource host localhost resolves to a non-public address"},
        {"https://11.0.0.1/status/404",
         {},
         {},
         "fetching https://11.0.0.1/status/404: HTTP status client error (404 Not Found) for url "
         "(https://11.0.0.1/status/404)"},
        {"https://11.0.0.1/slow",
         {},
         {},
         "fetching https://11.0.0.1/slow: Operation timed out after "},
        {"https://11.0.0.1/big",
         {},
         {},
         "fetching https://11.0.0.1/big: response body exceeds 65536 bytes"},
        {"https://11.0.0.1/text", {}, {}, "[json.exception.parse_error.101]"},
        {"https://11.0.0.1:99999/", {}, {}, "invalid port number"},
        {"https://no-such-host.invalid/", {}, {}, "resolving resource host no-such-host.invalid: "},
    };
    for (const auto& c : cases) {
      const std::string got = fetch(c.templ, c.params, c.jq);
      // A prefix is enough because some messages end in text that varies, such as the elapsed time
      // after a timeout or the resolver's own wording.
      EXPECT_TRUE(got.starts_with(c.outcome)) << c.templ << "\n  got: " << got;
    }
    const std::string requests = "\n" + standin.requests();
    EXPECT_EQ(requests.find("\n10.0.0.1 "), std::string::npos) << requests;
    EXPECT_EQ(requests.find("\n100.100.100.200 "), std::string::npos) << requests;
    // The one row containing this word is the ../../admin parameter, which must be refused before
    // a request goes out.
    EXPECT_EQ(requests.find("admin"), std::string::npos) << requests;

    // Without the extra authority the stand-in's certificate is not trusted.
    state.resources.fetch.extra_ca_file.clear();
    EXPECT_TRUE(fetch("https://11.0.0.1/x").starts_with("fetching https://11.0.0.1/x: "));
  });
  fs::remove_all(dir);
  if (skipped) GTEST_SKIP() << *skipped;
}

// A dynamic page's route value fills a url resource through the resource operation: it
// arrives upstream percent-encoded within its own segment, or is refused when it could
// reach past it.
TEST(HttpsResources, RouteValuesStayInTheirSegment) {
  const fs::path dir = fs::temp_directory_path() / ventrel::testing::unique_name("ventrel-https-");
  fs::create_directories(dir);
  // The bracketed file name makes the page dynamic: for the question id /lab/spring-2024, item is
  // spring-2024 and takes the place of {item} in the url.
  auto catalogue = content::build_questions({{"lab/[item].yaml", R"(name: Lab
alternatives:
  - name: Show
    features:
      - name: Data
        resource:
          source: {kind: url, url: 'https://11.0.0.1/lab/{item}/data'}
          public: true
          jq: .path
)"}});
  // The catalogue is moved out of the result just below, which requires that building it
  // succeeded.
  ASSERT_TRUE(catalogue) << catalogue.error().message;
  server::AppState state{ventrel::testing::NatsServer::shared().client(),
                         std::make_shared<server::Replaceable<content::Catalogue>>(
                             std::make_shared<const content::Catalogue>(std::move(*catalogue))),
                         nullptr,
                         nullptr,
                         "",
                         "",
                         ""};
  const auto skipped = ventrel::testing::in_network_namespace(kAddresses, [&] {
    const ventrel::testing::HttpsStandin standin(dir, {"100.100.100.200"});
    state.resources.fetch.extra_ca_file = standin.ca_file().string();
    state.resources.fetch.timeout = std::chrono::milliseconds(4000);
    const auto* operation = server::find_operation("/api/get_resource");
    // Inside the callback a failed assertion leaves just the lambda, so the directory is still
    // removed afterwards.
    ASSERT_NE(operation, nullptr);
    // Calls the operation's handler directly with a form body, without a listening server. The
    // form encoding keeps characters such as & and = inside the question id, so the value reaches
    // the route intact. The answer is the status, a space and the body.
    const auto get = [&](const std::string& route) {
      const server::Context context{state, nullptr};
      const auto response =
          operation->handler(server::Request{"POST",
                                             "/api/get_resource",
                                             {{"accept", "application/json"}},
                                             form::serialize({{"question_id", "/lab/" + route},
                                                              {"alternative", "Show"},
                                                              {"feature_name", "Data"}})},
                             context);
      return std::to_string(response.status) + " " + response.body;
    };
    // Uses quoted_form for the expected text so that backslashes in the value are written the same
    // way as in the error.
    const auto refused = [](const std::string& value) {
      return "500 ServerError|route value " + quoted_form(value) +
             " is not allowed in a resource url";
    };
    struct Case {
      std::string route_value;
      std::string answer;
    };
    // A percent sign in an accepted value is encoded again: x%2Fy is sent as x%252Fy, which
    // decodes to the literal text and not to a slash. Dot segments are refused in plain and
    // encoded form, and so are the values with a backslash, a question mark, or a # written
    // plainly or as %23.
    const Case cases[] = {
        {"spring-2024", R"(200 ["/lab/spring-2024/data"])"},
        {"a b&c=d", R"(200 ["/lab/a%20b%26c%3Dd/data"])"},
        {"x%2Fy", R"(200 ["/lab/x%252Fy/data"])"},
        {"..\\..\\admin\\users#", refused("..\\..\\admin\\users#")},
        {"..", refused("..")},
        {"%2e%2e", refused("%2e%2e")},
        {"%2E%2e%5Cadmin", refused("%2E%2e%5Cadmin")},
        {"x?admin=1", refused("x?admin=1")},
        {"x%23y", refused("x%23y")},
    };
    for (const auto& c : cases) EXPECT_EQ(get(c.route_value), c.answer) << c.route_value;
    const std::string requests = standin.requests();
    // Three of the refused values contain this word, so finding it anywhere in the log would mean
    // that one of them was sent upstream.
    EXPECT_EQ(requests.find("admin"), std::string::npos) << requests;
  });
  fs::remove_all(dir);
  if (skipped) GTEST_SKIP() << *skipped;
}

}  // namespace
