// Fuzz target for the form decoder: the input is a form body. The pairs survive being
// written and read again, and a body decoded into a record with nested lists, maps and
// records decodes, once written back out, into the same record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/server/form_args.hpp"
#include "ventrel/url/form.hpp"

namespace {

namespace args = ventrel::server::args;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

struct Item {
  std::string name;
  std::optional<std::string> to;
  std::vector<std::string> tags;
  bool operator==(const Item&) const = default;
};

ventrel::Status read(const args::Node& node, std::string_view path, Item& out) {
  return args::read_record(node, path, args::required("name", out.name),
                           args::optional("to", out.to), args::optional("tags", out.tags));
}

struct Record {
  std::string id;
  bool flag = false;
  std::vector<Item> items;
  std::map<std::string, std::map<std::string, std::string>> params;
  std::optional<Item> extra;
  bool operator==(const Record&) const = default;
};

ventrel::Status read(const args::Node& node, std::string_view path, Record& out) {
  return args::read_record(node, path, args::required("id", out.id),
                           args::required("flag", out.flag), args::optional("items", out.items),
                           args::optional("params", out.params),
                           args::optional("extra", out.extra));
}

void put(ventrel::form::Pairs& pairs, const std::string& name, const std::string& value) {
  pairs.emplace_back(name, value);
}

void write(ventrel::form::Pairs& pairs, const std::string& at, const Item& item) {
  put(pairs, at + "[name]", item.name);
  if (item.to) put(pairs, at + "[to]", *item.to);
  for (std::size_t i = 0; i < item.tags.size(); ++i)
    put(pairs, at + "[tags][" + std::to_string(i) + "]", item.tags[i]);
}

std::string body_of(const Record& r) {
  ventrel::form::Pairs pairs;
  put(pairs, "id", r.id);
  put(pairs, "flag", r.flag ? "true" : "false");
  for (std::size_t i = 0; i < r.items.size(); ++i)
    write(pairs, "items[" + std::to_string(i) + "]", r.items[i]);
  for (const auto& [key, inner] : r.params)
    for (const auto& [name, value] : inner) put(pairs, "params[" + key + "][" + name + "]", value);
  if (r.extra) write(pairs, "extra", *r.extra);
  return ventrel::form::serialize(pairs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto pairs = ventrel::form::parse(body);
  require(ventrel::form::parse(ventrel::form::serialize(pairs)) == pairs,
          "pairs survive being written and read");

  const auto record = args::decode<Record>(body);
  if (!record) {
    require(!record.error().message.empty(), "a refusal says why");
    return 0;
  }
  // Names holding brackets of their own cannot be written back unambiguously.
  for (const auto& [key, inner] : record->params) {
    if (key.find_first_of("[]") != std::string::npos) return 0;
    for (const auto& [name, value] : inner)
      if (name.find_first_of("[]") != std::string::npos) return 0;
  }
  const auto again = args::decode<Record>(body_of(*record));
  require(again.has_value(), "a decoded record written back decodes");
  require(*again == *record, "a decoded record written back decodes to itself");
  return 0;
}
