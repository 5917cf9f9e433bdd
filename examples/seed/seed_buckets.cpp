// Puts the entries of a data file into key-value buckets, creating the buckets that are
// missing: seed_buckets NATS_URL FILE. The file is a JSON object whose member "buckets" maps
// each bucket's name to an object of key and JSON value; each value is stored as compact
// JSON. What the demo and the browser test give the example site's lists to read.

#include <fstream>
#include <iostream>
#include <sstream>

#include "ventrel/nats/key_value.hpp"
#include "ventrel/support/json.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: seed_buckets NATS_URL FILE\n";
    return 2;
  }
  std::ifstream in(argv[2]);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "cannot read " << argv[2] << '\n';
    return 1;
  }
  const auto data = ventrel::json::parse(text.str());
  if (!data || !data->is_object() || !data->contains("buckets") ||
      !(*data)["buckets"].is_object()) {
    std::cerr << argv[2] << ": expected an object with an object \"buckets\"\n";
    return 1;
  }
  auto client = ventrel::nats::connect(argv[1]);
  if (!client) {
    std::cerr << "connecting to " << argv[1] << ": " << client.error().message << '\n';
    return 1;
  }
  std::size_t entries = 0;
  for (const auto& [name, values] : (*data)["buckets"].items()) {
    auto bucket = ventrel::nats::open_or_create_bucket(*client, name);
    if (!bucket || !values.is_object()) {
      std::cerr << "bucket " << name << ": "
                << (bucket ? "expected an object of keys" : bucket.error().message) << '\n';
      return 1;
    }
    for (const auto& [key, value] : values.items()) {
      if (auto put = ventrel::nats::put_value(*bucket, key, ventrel::json::dump(value)); !put) {
        std::cerr << "bucket " << name << " key " << key << ": " << put.error().message << '\n';
        return 1;
      }
      ++entries;
    }
  }
  std::cout << "seeded " << entries << " entries in " << (*data)["buckets"].size()
            << " bucket(s)\n";
  return 0;
}
