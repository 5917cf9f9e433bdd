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

// One thing a check found: a failure, or an advisory warning that changes no outcome.
struct Finding {
  enum class Severity { Error, Warning };
  Severity severity = Severity::Error;
  CheckFailure::Kind kind = CheckFailure::Kind::Load;
  // What found it: "read", "walk", "parse", "dynamic-page", "duplicate-id", "aggregates",
  // "site", a content rule ("event", "requires-chain", "action", "self-transition",
  // "requirement", "transition", "record-as") or, for a warning, "events-desk" or
  // "public-answers".
  std::string rule;
  std::string message;  // as the report line has it, without "Error: " or "FAIL: "
  // The file as the user names it (under the questions directory given, or in the
  // repository), with the line and column where they are known.
  Where where;
};

struct CheckOptions {
  // Every independent failure, not only the first: every document that fails to read,
  // then every rule failure over those that did.
  bool every = false;
  // Lines and columns for rule failures too: the failing pages are read again to find
  // the value at fault (failures from the YAML reader always carry theirs).
  bool positions = false;
};

struct CheckReport {
  // Failures in the order a run that stops at the first meets them (only that first one
  // without `every`), then the warnings.
  std::vector<Finding> findings;
  // Present when no failure was found.
  std::optional<Checked> checked;
};

[[nodiscard]] CheckReport check_content(const ContentSource& source, const LoadSettings& settings,
                                        const CheckOptions& options);

// The text report line of a finding: "Error: …", "FAIL: …" or "WARN: …".
[[nodiscard]] std::string report_line(const Finding& finding);

}  // namespace ventrel::content
