#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ventrel/nats/key_value.hpp"
#include "ventrel/resource/settings.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::resource {

// Reads whole buckets for kv resources without a key, as the JSON text of the array of every
// live value that parses as JSON, in listing order, each written as `json::dump` writes it.
//
// A bucket's first listing reads it in one pass and goes on following it: a watcher keeps a
// view of its entries in memory, so later listings read memory. A listing is answered from
// the view only once it is known current: the connection it follows has not been lost since
// it was made, the bucket's stream is the same one (not deleted and made again), every
// entry it holds is still stored, and it has caught up with the stream's last message as the
// server gave it when the listing began. Otherwise the view is let go and the bucket read
// again, as the first time. At most `ListSettings::max_views` buckets are followed.
//
// A listing read without a view keeps what each entry's value reads as by key and revision,
// so that a later listing parses only the entries written since. Kept are only the entries
// of each bucket's latest listing.
class Listings {
 public:
  // One listed value: its key, revision and JSON text as the listing writes it.
  struct Entry {
    std::string key;
    std::uint64_t revision = 0;
    std::string json;
  };
  Listings();
  ~Listings();
  Listings(const Listings&) = delete;
  Listings& operator=(const Listings&) = delete;

  // The same listing, with its entries also given one by one, in listing order.
  [[nodiscard]] Result<std::string> list(const nats::Bucket& bucket, const ListSettings& limits,
                                         std::vector<Entry>* entries = nullptr);

  // The buckets followed by a live view now, and the views made so far (a view made again,
  // after it was let go, counts again).
  [[nodiscard]] std::size_t views() const;
  [[nodiscard]] std::size_t views_made() const;

  // The listing shaped by a filter of the form `.[] | REST`, which shapes each entry on its
  // own: only the entries not shaped before (by key and revision) are handed to `shape`, as
  // one array, and it answers for each of them the JSON text of the list of REST's outputs
  // (in the order given). Answers the JSON text the whole filter gives over the listing.
  using ShapeEach = std::function<Result<std::vector<std::string>>(std::string_view)>;
  [[nodiscard]] Result<std::string> shape_each(std::string_view filter,
                                               const std::vector<Entry>& entries,
                                               const ShapeEach& shape);

  // What a jq filter last made of exactly this listing, so that a listing unchanged since is
  // not shaped again; nothing when it was not kept. Only filters that give the same output
  // for the same input are kept (see `keep_shaped`).
  [[nodiscard]] std::optional<std::string> shaped(std::string_view filter,
                                                  std::string_view listing);
  // Keeps the output of `filter` over `listing`, in place of the filter's previous one;
  // a filter that may read the clock is not kept.
  void keep_shaped(std::string_view filter, std::string listing, std::string output);

 private:
  struct Item {
    std::uint64_t revision = 0;
    std::optional<std::string> json;  // nothing: the value is not JSON
    std::size_t bytes = 0;            // of the value as stored
  };
  using Items = std::unordered_map<std::string, Item>;
  class View;
  struct Followed {
    std::shared_ptr<View> view;
    std::uint64_t used = 0;  // when it was last listed, by `tick_`
  };

  [[nodiscard]] Result<std::string> read_once(const nats::Bucket& bucket,
                                              const ListSettings& limits,
                                              std::vector<Entry>* entries);
  // Lets `view` go, its entries kept for the bucket's next reading.
  void drop(const std::string& name, const std::shared_ptr<View>& view);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Items> buckets_;
  std::unordered_map<std::string, Followed> views_;
  std::unordered_set<std::string> building_;  // buckets whose view is being made
  std::uint64_t tick_ = 0;
  std::size_t made_ = 0;
  struct Shaped {
    std::string listing;
    std::string output;
  };
  std::unordered_map<std::string, std::shared_ptr<const Shaped>> shaped_;  // by filter
  struct Piece {
    std::uint64_t revision = 0;
    std::string outputs;  // the entry's outputs, written as the inside of a JSON array
  };
  // By filter, then by key; only the entries of the filter's latest listing.
  std::unordered_map<std::string, std::unordered_map<std::string, Piece>> pieces_;
};

}  // namespace ventrel::resource
