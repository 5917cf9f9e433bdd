#include "ventrel/content/check.hpp"

#include "ventrel/content/builtin_aggregates.hpp"
#include "ventrel/content/rules.hpp"
#include "ventrel/support/quoted.hpp"

namespace ventrel::content {

namespace {

std::unexpected<CheckFailure> failed(CheckFailure::Kind kind, Error error) {
  return std::unexpected(CheckFailure{kind, std::move(error.message)});
}

}  // namespace

std::expected<Checked, CheckFailure> load_checked(const ContentSource& source,
                                                  const LoadSettings& settings) {
  auto loaded = load(source, settings);
  if (!loaded) return failed(CheckFailure::Kind::Load, std::move(loaded.error()));
  if (auto s = loaded->config.validate(); !s) return failed(CheckFailure::Kind::Rule, s.error());
  auto schemas = with_builtin_aggregates(std::move(loaded->schemas));
  if (auto s = validate_questions(loaded->catalogue, schemas); !s)
    return failed(CheckFailure::Kind::Rule, s.error());
  Checked checked{std::move(loaded->catalogue), std::move(schemas), std::move(loaded->config), {}};
  bool has_event = false;
  for (const auto* q : checked.catalogue.ordered()) has_event |= q->event.has_value();
  if (has_event && !bucket_is_read(checked.catalogue, kEventsBucket))
    checked.warnings.push_back("WARN: pages carry `event:` but no kv resource reads bucket " +
                               quoted_form(kEventsBucket) +
                               " - add a desk so summaries get posted");
  for (auto& line : public_answer_reads(checked.catalogue))
    checked.warnings.push_back("WARN: " + std::move(line));
  return checked;
}

std::string report_line(const CheckFailure& failure) {
  return (failure.kind == CheckFailure::Kind::Load ? "Error: " : "FAIL: ") + failure.message;
}

}  // namespace ventrel::content
