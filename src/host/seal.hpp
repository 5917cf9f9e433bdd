#pragma once

// Signatures for what the host hands the browser and reads back later, such as the failure
// a plain form post carries back to its page: a page shows it only when the host made it.

#include <optional>
#include <string>
#include <string_view>

#include "ventrel/support/error.hpp"

namespace host {

class Seal {
 public:
  // A key of this process's own, from the system's random source.
  [[nodiscard]] static ventrel::Result<Seal> random();
  // The key in `path` (at least 32 bytes; one trailing line end is not part of it), shared by
  // every host that serves the same site. The failure never quotes the file.
  [[nodiscard]] static ventrel::Result<Seal> from_file(const std::string& path);

  // HMAC-SHA256 over `path` and `text`, in URL-safe Base64 without padding.
  [[nodiscard]] std::string sign(std::string_view path, std::string_view text) const;
  // Whether `signature` is `sign(path, text)`, compared in constant time.
  [[nodiscard]] bool verify(std::string_view path, std::string_view text,
                            std::string_view signature) const;

 private:
  explicit Seal(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace host
