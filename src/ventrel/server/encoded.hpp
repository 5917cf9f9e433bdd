#pragma once

// Results that do not change from one request to the next, encoded once.

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "ventrel/support/json.hpp"

namespace ventrel::server {

// A result whose JSON was encoded before; written as it stands.
struct EncodedJson {
  std::shared_ptr<const std::string> text;
};

inline void write(json::Writer& w, const EncodedJson& result) { w.encoded(*result.text); }

// Compares owners, not addresses: a weak pointer keeps its owner's identity even after the
// snapshot is gone, so a new snapshot at a reused address is never mistaken for it.
template <class T>
[[nodiscard]] bool same_snapshot(const std::weak_ptr<const T>& a,
                                 const std::shared_ptr<const T>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// The JSON of one content snapshot, encoded on first demand and kept until a request brings
// another snapshot (the host replaced the content). The snapshot itself is held only
// weakly: a replaced one is freed with its last reader, not kept alive here.
template <class T>
class EncodedPerSnapshot {
 public:
  // The JSON of `snapshot`, encoded by `encode(const T&) -> std::string` unless it was.
  template <class Encode>
  [[nodiscard]] EncodedJson get(const std::shared_ptr<const T>& snapshot, Encode encode) {
    auto last = last_.load();
    if (last && same_snapshot(last->of, snapshot)) return {last->json};
    auto json = std::make_shared<const std::string>(encode(*snapshot));
    last_.store(std::make_shared<const Entry>(Entry{snapshot, json}));
    return {std::move(json)};
  }

 private:
  struct Entry {
    std::weak_ptr<const T> of;
    std::shared_ptr<const std::string> json;
  };

  std::atomic<std::shared_ptr<const Entry>> last_;
};

}  // namespace ventrel::server
