#pragma once

// The checker's report in each of its formats.

#include <iosfwd>
#include <string>
#include <string_view>

#include "ventrel/content/check.hpp"

namespace drevik {

enum class Format { Text, Json, Github, Sarif };

// Writes the report: in text, failure and warning lines on `err` and the success line on
// `out`; the other formats on `out` alone. Returns the exit status: 1 when a failure was
// found, else 0.
int write_report(const ventrel::content::CheckReport& report, Format format, std::ostream& out,
                 std::ostream& err);

// A GitHub workflow command's message, with "%", CR and LF escaped.
[[nodiscard]] std::string github_data(std::string_view text);
// A GitHub workflow command's property value, which escapes ":" and "," as well.
[[nodiscard]] std::string github_property(std::string_view text);

}  // namespace drevik
