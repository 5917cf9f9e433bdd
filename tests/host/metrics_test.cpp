#include "host/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

// Each route and status keeps its own count however the requests interleave, and the
// latency of a route counts all of its statuses.
TEST(Metrics, RequestsAreCountedByRouteAndStatus) {
  host::Metrics metrics;
  const struct {
    const char* route;
    int status;
  } requests[] = {
      {"/api/get_site", 200},     {"/api/get_question", 200}, {"/api/get_site", 200},
      {"/api/get_site", 503},     {"unmatched", 404},         {"/api/get_site", 200},
      {"/api/get_question", 500},
  };
  for (const auto& request : requests) {
    // A route named by a temporary string: its series must not hang on the string's bytes.
    const std::string route = request.route;
    metrics.request(route, request.status, 2ms);
  }
  const auto text = metrics.text();
  for (const char* line : {
           R"(ventrel_http_requests_total{route="/api/get_site",status="200"} 3)",
           R"(ventrel_http_requests_total{route="/api/get_site",status="503"} 1)",
           R"(ventrel_http_requests_total{route="/api/get_question",status="200"} 1)",
           R"(ventrel_http_requests_total{route="/api/get_question",status="500"} 1)",
           R"(ventrel_http_requests_total{route="unmatched",status="404"} 1)",
           R"(ventrel_http_request_duration_seconds_count{route="/api/get_site"} 4)",
           R"(ventrel_http_request_duration_seconds_count{route="/api/get_question"} 2)",
           R"(ventrel_http_request_duration_seconds_bucket{route="unmatched",le="0.0025"} 1)",
       })
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
}

}  // namespace
