/*
 * Turns one finished check report into text, JSON lines, GitHub workflow commands or a SARIF log,
 * and into the exit status. write_report picks one writer by format; each walks report.findings in
 * the order given and leaves the report untouched. Severity words come from severity_name in the
 * three machine formats, while the text format takes its whole line from report_line. The success
 * line needs report.checked and is written in the text and GitHub formats alone, so JSON and SARIF
 * output stays parseable.
 */
#include "drevik/report.hpp"

#include <algorithm>
#include <ostream>
#include <vector>

#include "ventrel/support/json.hpp"

namespace drevik {

namespace {

using ventrel::content::CheckReport;
using ventrel::content::Finding;

bool is_error(const Finding& f) { return f.severity == Finding::Severity::Error; }

std::string_view severity_name(const Finding& f) { return is_error(f) ? "error" : "warning"; }

// Dereferences report.checked without a test, so a caller must first make sure that it is set.
void write_success(const CheckReport& report, std::ostream& out) {
  out << "OK: " << report.checked->catalogue.size() << " question(s), "
      << report.checked->schemas.size() << " aggregate(s) valid\n";
}

void write_text(const CheckReport& report, std::ostream& out, std::ostream& err) {
  for (const auto& f : report.findings) err << ventrel::content::report_line(f) << '\n';
  if (report.checked) write_success(report, out);
}

// One JSON object per line and finding.
void write_json(const CheckReport& report, std::ostream& out) {
  // A report with no findings writes nothing at all. An empty file and a zero line or column
  // become null rather than being dropped, so that every object has the same six keys.
  for (const auto& f : report.findings) {
    ventrel::json::Writer w;
    w.begin_object().key("file");
    if (f.where.file.empty())
      w.null();
    else
      w.string(f.where.file);
    w.key("line");
    if (f.where.line)
      w.unsigned_integer(f.where.line);
    else
      w.null();
    w.key("column");
    if (f.where.column)
      w.unsigned_integer(f.where.column);
    else
      w.null();
    w.key("rule").string(f.rule).key("severity").string(severity_name(f));
    w.key("message").string(f.message).end_object();
    out << w.text() << '\n';
  }
}

void write_github(const CheckReport& report, std::ostream& out) {
  for (const auto& f : report.findings) {
    out << "::" << severity_name(f);
    std::string properties;
    const auto add = [&](std::string_view name, std::string_view value) {
      properties += properties.empty() ? " " : ",";
      properties += name;
      properties += '=';
      properties += github_property(value);
    };
    if (!f.where.file.empty()) {
      add("file", f.where.file);
      if (f.where.line) add("line", std::to_string(f.where.line));
      if (f.where.column) add("col", std::to_string(f.where.column));
    }
    // The title is added for every finding, even one without a file, so the property list is never
    // empty.
    add("title", "drevik " + f.rule);
    out << properties << "::" << github_data(f.message) << '\n';
  }
  if (report.checked) write_success(report, out);
}

// What each rule checks, for the rule descriptions of a SARIF log.
std::string_view rule_description(std::string_view rule) {
  struct Entry {
    std::string_view rule, text;
  };
  static constexpr Entry kRules[] = {
      {"read", "A content file could not be read."},
      {"walk", "The questions directory could not be listed."},
      {"parse", "A content file is not a valid document of its kind."},
      {"load", "The content could not be loaded."},
      {"dynamic-page", "A directory holds more than one dynamic ([name].yaml) page."},
      {"duplicate-id", "Two documents declare the same page id."},
      {"aggregates", "aggregates.yaml declares an inconsistent state machine."},
      {"site", "site.yaml declares an invalid hero."},
      {"event", "An event block is misplaced or its time window is invalid."},
      {"requires-chain", "requires_chain names no declared page."},
      {"action", "An alternative's action leads to no concrete page."},
      {"self-transition", "A self transition leads to an undeclared state."},
      {"requirement", "A requirement's type, relay, resource or binding is inconsistent."},
      {"transition", "A resource transition is not an edge of its bucket's state machine."},
      {"record-as", "A bucket recorded into is read back by nothing."},
      {"events-desk", "Pages announce events but no resource reads the events bucket."},
  };
  // The ids here must match Finding::rule exactly. A rule without an entry still gets a
  // description, the general one below, so a new rule should be added to the table to be described
  // properly.
  for (const auto& e : kRules)
    if (e.rule == rule) return e.text;
  return "A content check.";
}

// A file path as a URI reference: every byte outside the unreserved characters and "/"
// percent-encoded.
std::string uri_reference(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    // A plain char may be signed, and a negative value would index outside kHex after the shift.
    // As unsigned, a space (0x20) gives digits 2 and 0, so "a b.yaml" becomes "a%20b.yaml"; a
    // character of several UTF-8 bytes gets one "%XX" for each byte.
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

void write_sarif(const CheckReport& report, std::ostream& out) {
  // The distinct rules in order of first appearance. The views point into the report's findings,
  // which must stay unchanged while the log is written. With no findings, the log is still
  // complete, with empty rules and results.
  std::vector<std::string_view> rules;
  for (const auto& f : report.findings)
    if (std::find(rules.begin(), rules.end(), f.rule) == rules.end()) rules.push_back(f.rule);
  ventrel::json::Writer w;
  w.begin_object()
      .key("$schema")
      .string("https://json.schemastore.org/sarif-2.1.0.json")
      .key("version")
      .string("2.1.0");
  w.key("runs").begin_array().begin_object();
  w.key("tool").begin_object().key("driver").begin_object().key("name").string("drevik");
  w.key("rules").begin_array();
  for (const auto rule : rules) {
    w.begin_object().key("id").string(rule);
    w.key("shortDescription").begin_object().key("text").string(rule_description(rule));
    w.end_object().end_object();
  }
  w.end_array().end_object().end_object();
  // libyaml counts columns in characters.
  w.key("columnKind").string("unicodeCodePoints");
  w.key("results").begin_array();
  for (const auto& f : report.findings) {
    // The position in the rules array written above, which ruleIndex must match. The search cannot
    // fail, since the first loop took in the rule of every finding. Findings with rules a, b, a
    // get the indexes 0, 1, 0.
    const auto index = std::find(rules.begin(), rules.end(), f.rule) - rules.begin();
    w.begin_object().key("ruleId").string(f.rule).key("ruleIndex").integer(index);
    w.key("level").string(severity_name(f));
    w.key("message").begin_object().key("text").string(f.message).end_object();
    if (!f.where.file.empty()) {
      w.key("locations").begin_array().begin_object().key("physicalLocation").begin_object();
      w.key("artifactLocation").begin_object().key("uri").string(uri_reference(f.where.file));
      w.end_object();
      // A zero line means that the position is unknown, so the region is left out and the result
      // points at the file as a whole. A column is written only along with a line.
      if (f.where.line) {
        w.key("region").begin_object().key("startLine").unsigned_integer(f.where.line);
        if (f.where.column) w.key("startColumn").unsigned_integer(f.where.column);
        w.end_object();
      }
      w.end_object().end_object().end_array();
    }
    w.end_object();
  }
  w.end_array().end_object().end_array().end_object();
  out << w.text() << '\n';
}

// Works in one pass, so the "%" signs it adds are not escaped again. Escaping "%" itself keeps
// text that already looks escaped intact: "%0A" becomes "%250A" and is read back as "%0A". With
// `property`, "a:b" becomes "a%3Ab"; without it, the colon stays.
std::string github_escape(std::string_view text, bool property) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '%')
      out += "%25";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else if (property && c == ':')
      out += "%3A";
    else if (property && c == ',')
      out += "%2C";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string github_data(std::string_view text) { return github_escape(text, false); }

std::string github_property(std::string_view text) { return github_escape(text, true); }

int write_report(const CheckReport& report, Format format, std::ostream& out, std::ostream& err) {
  switch (format) {
    case Format::Text:
      write_text(report, out, err);
      break;
    case Format::Json:
      write_json(report, out);
      break;
    case Format::Github:
      write_github(report, out);
      break;
    case Format::Sarif:
      write_sarif(report, out);
      break;
  }
  // Warnings alone leave the status at 0.
  return std::any_of(report.findings.begin(), report.findings.end(), is_error) ? 1 : 0;
}

}  // namespace drevik
