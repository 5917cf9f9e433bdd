#pragma once

// Sessions: an opaque random id in the cookie "ventrel_session", the record in the
// key-value bucket "ventrel_sessions" under that id, as a JSON object whose members are
// the session's keys (the signed-in user under "user"). An unknown or expired id is an
// empty session.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ventrel/nats/key_value.hpp"
#include "ventrel/server/context.hpp"

namespace host {

inline constexpr std::string_view kSessionCookie = "ventrel_session";
inline constexpr std::string_view kSessionBucket = "ventrel_sessions";

// Opens the session bucket, creating it with entries expiring after `ttl` when absent.
[[nodiscard]] ventrel::Result<ventrel::nats::Bucket> ensure_session_bucket(
    const ventrel::nats::Client& client, std::chrono::seconds ttl);

// 256 random bits as URL-safe Base64 without padding (43 characters).
[[nodiscard]] std::string new_session_id();

// The session id of a Cookie header, when it carries a well-formed one.
[[nodiscard]] std::optional<std::string> session_id_from_cookies(std::string_view cookie_header);

// The Set-Cookie value that hands `id` to the browser.
[[nodiscard]] std::string session_cookie(std::string_view id, bool secure);

// One request's view of its session, loaded from the bucket on first use.
class StoredSession : public ventrel::server::Session {
 public:
  // Without an id the session is new and empty.
  StoredSession(const ventrel::nats::Bucket& bucket, std::optional<std::string> id)
      : bucket_(bucket), id_(std::move(id)) {}

  [[nodiscard]] ventrel::Result<std::optional<ventrel::json::Value>> get(
      std::string_view key) override;

  // How long reading the record from the store took, once it was read.
  [[nodiscard]] std::optional<std::chrono::duration<double>> read_time() const {
    return read_time_;
  }
  // Whether the store could not be reached (as opposed to holding an unreadable record).
  [[nodiscard]] bool store_failed() const { return store_failed_; }

 private:
  const ventrel::nats::Bucket& bucket_;
  std::optional<std::string> id_;
  std::mutex mutex_;
  std::optional<ventrel::Result<ventrel::json::Value>> record_;
  std::optional<std::chrono::duration<double>> read_time_;
  bool store_failed_ = false;
};

}  // namespace host
