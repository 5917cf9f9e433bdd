/*
 * Gives requests and responses the same header lookup: a linear scan whose returned view points
 * into the stored value, so it lasts only while that header list stays unchanged.
 */
#include "ventrel/server/http.hpp"

#include "ventrel/support/ascii.hpp"

namespace ventrel::server {

namespace {

std::optional<std::string_view> find(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (ascii::iequals(key, name)) return value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find(headers, name);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find(headers, name);
}

}  // namespace ventrel::server
