#pragma once

// Loading a site and running every check the running application relies on, in the order
// the checker reports them.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/site.hpp"
#include "ventrel/content/source.hpp"

namespace ventrel::content {

// A site that passed every check, the built-in schema added.
struct Checked {
  Catalogue catalogue;
  aggregates::AggregateSchemas schemas;
  SiteConfig site;
  // Advisory lines, printed before the success line: event pages whose bucket nothing reads,
  // public resources that publish stored answers. They do not fail the check.
  std::vector<std::string> warnings;
};

struct CheckFailure {
  enum class Kind {
    Load,  // the content could not be read or parsed
    Rule,  // it was read, and a rule rejects it
  };
  Kind kind;
  std::string message;
};

// Loads the site from `source` and runs every check; the first failure wins.
[[nodiscard]] std::expected<Checked, CheckFailure> load_checked(const ContentSource& source,
                                                                const LoadSettings& settings = {});

// The checker's report line for a failure ("Error: …" for Load, "FAIL: …" for Rule). The host
// prints the same line when it refuses to start, so both read alike.
[[nodiscard]] std::string report_line(const CheckFailure& failure);

}  // namespace ventrel::content
