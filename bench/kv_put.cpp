// Fills a key-value bucket for the benchmarks: kv_put NATS_URL BUCKET COUNT puts COUNT small
// JSON objects under the keys item-0 … item-{COUNT-1}, creating the bucket when needed.

#include <cstdio>
#include <string>

#include "ventrel/nats/key_value.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kv_put NATS_URL BUCKET COUNT\n");
    return 2;
  }
  auto client = ventrel::nats::connect(argv[1]);
  if (!client) return std::fprintf(stderr, "%s\n", client.error().message.c_str()), 1;
  auto bucket = ventrel::nats::create_bucket(*client, argv[2]);
  if (!bucket) return std::fprintf(stderr, "%s\n", bucket.error().message.c_str()), 1;
  const int count = std::stoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    const std::string value = R"({"name":"item )" + std::to_string(i) + R"(","price":)" +
                              std::to_string(i * 3 + 1) + R"(,"tags":["a","b"]})";
    if (auto put = ventrel::nats::put_value(*bucket, "item-" + std::to_string(i), value); !put)
      return std::fprintf(stderr, "%s\n", put.error().message.c_str()), 1;
  }
  return 0;
}
