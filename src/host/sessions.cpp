/*
 * Ties a browser's cookie to a JSON session record in a NATS bucket. Ids taken from the cookie
 * header are checked for their form only; whether a record exists shows when a StoredSession first
 * looks up a key. That lookup reads the bucket and keeps the outcome, failure included, for the
 * lookups that follow.
 */
#include "host/sessions.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "host/cookies.hpp"
#include "ventrel/support/ascii.hpp"
#include "ventrel/support/digest.hpp"
#include "ventrel/support/log.hpp"

namespace host {

namespace {

bool session_id_char(char c) { return ventrel::ascii::is_alnum(c) || c == '-' || c == '_'; }

}  // namespace

ventrel::Result<ventrel::nats::Bucket> ensure_session_bucket(const ventrel::nats::Client& client,
                                                             std::chrono::seconds ttl) {
  const std::string name(kSessionBucket);
  auto ensured = ventrel::nats::ensure_bucket(client, name, ttl);
  if (!ensured) return std::unexpected(std::move(ensured.error()));
  if (ensured->changed_from)
    ventrel::log::emit(ventrel::log::Level::Warn, "ventrel_server",
                       "session bucket lifetime changed to the configured one",
                       {{"bucket", name},
                        {"was_ns", std::to_string(ensured->changed_from->count())},
                        {"now_ns", std::to_string(std::chrono::nanoseconds(ttl).count())}});
  return std::move(ensured->bucket);
}

std::string new_session_id() { return ventrel::digest::random_token(32); }

// The first well-formed value wins, and malformed ones are skipped rather than ending the search:
// a 10-character value followed by a 43-character one yields the second.
std::optional<std::string> session_id_from_cookies(std::string_view cookie_header) {
  for (const auto value : cookie_values(cookie_header, kSessionCookie))
    // Ids this host hands out are 43 characters; shorter ones cannot carry 128 random bits.
    if (value.size() >= 22 && value.size() <= 128 && std::ranges::all_of(value, session_id_char))
      return std::string(value);
  return std::nullopt;
}

std::string session_cookie(std::string_view id, bool secure) {
  return set_cookie(kSessionCookie, id, std::nullopt, secure);
}

// An empty result means no id, no record or no such key; an error means that the bucket could not
// be read or the record is unreadable.
ventrel::Result<std::optional<ventrel::json::Value>> StoredSession::get(std::string_view key) {
  // Held during the bucket read as well, so that concurrent callers wait for one read and share
  // its outcome.
  const std::lock_guard lock(mutex_);
  if (!id_) return std::nullopt;
  if (!record_) {
    record_ = [&]() -> ventrel::Result<ventrel::json::Value> {
      const auto started = std::chrono::steady_clock::now();
      auto stored = ventrel::nats::get_value(bucket_, *id_);
      // Taken before the result is looked at, so that failed reads are timed too.
      read_time_ = std::chrono::steady_clock::now() - started;
      if (!stored) {
        // Marks a failed bucket read only; a record that was read but cannot be parsed leaves this
        // untouched.
        store_failed_ = true;
        auto failed = ventrel::fail_with("reading the session: ", stored.error());
        failed.error().kind = ventrel::ErrorKind::Unavailable;  // the store is out of reach
        return failed;
      }
      // A missing record is kept as an empty object, so later lookups find no key without asking
      // the bucket again.
      if (!*stored) return ventrel::json::Value::object();
      auto record = ventrel::json::parse_unique(**stored);
      if (!record || !record->is_object()) {
        // The reader's text can quote the record, which may hold tokens: the log gets the
        // reason without the quote, the caller a fixed text.
        std::string reason = record ? "not a JSON object" : record.error().message;
        if (const auto quote = reason.find("; last read:"); quote != std::string::npos)
          reason.resize(quote);
        ventrel::log::emit(ventrel::log::Level::Warn, "ventrel_server::sessions",
                           "unreadable session record", {{"error", std::move(reason)}});
        return ventrel::fail("reading the session: the stored record is unreadable");
      }
      return std::move(*record);
    }();
  }
  // The error is copied, not moved, because the next call must find it in the kept outcome.
  if (!*record_) return std::unexpected(record_->error());
  const auto& record = **record_;
  const auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  // The caller gets its own copy, which stays valid after the lock is released.
  return std::optional<ventrel::json::Value>(*it);
}

}  // namespace host
