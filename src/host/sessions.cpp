#include "host/sessions.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "ventrel/nats/native.hpp"
#include "ventrel/support/log.hpp"

namespace host {

namespace {

bool session_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

ventrel::Result<ventrel::nats::Bucket> ensure_session_bucket(const ventrel::nats::Client& client,
                                                             std::chrono::seconds ttl) {
  const std::string name(kSessionBucket);
  auto* js = client.handles().jetstream.get();
  kvStore* store = nullptr;
  auto status = js_KeyValue(&store, js, name.c_str());
  if (status == NATS_NOT_FOUND) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = name.c_str();
    config.TTL = std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();
    status = js_CreateKeyValue(&store, js, &config);
  }
  if (status != NATS_OK)
    return ventrel::fail("opening bucket " + name + ": " + ventrel::nats::describe(status));
  return ventrel::nats::Bucket(client, std::shared_ptr<kvStore>(store, kvStore_Destroy));
}

std::string new_session_id() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> session_id_from_cookies(std::string_view cookie_header) {
  while (!cookie_header.empty()) {
    const auto semicolon = cookie_header.find(';');
    const auto pair = trim(cookie_header.substr(0, semicolon));
    cookie_header = semicolon == std::string_view::npos ? std::string_view{}
                                                        : cookie_header.substr(semicolon + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != kSessionCookie) continue;
    const auto value = trim(pair.substr(eq + 1));
    // Ids this host hands out are 43 characters; shorter ones cannot carry 128 random bits.
    if (value.size() >= 22 && value.size() <= 128 && std::ranges::all_of(value, session_id_char))
      return std::string(value);
  }
  return std::nullopt;
}

std::string session_cookie(std::string_view id, bool secure) {
  std::string out(kSessionCookie);
  out += '=';
  out += id;
  out += "; Path=/; HttpOnly; SameSite=Lax";
  if (secure) out += "; Secure";
  return out;
}

ventrel::Result<std::optional<ventrel::json::Value>> StoredSession::get(std::string_view key) {
  const std::lock_guard lock(mutex_);
  if (!id_) return std::nullopt;
  if (!record_) {
    record_ = [&]() -> ventrel::Result<ventrel::json::Value> {
      const auto started = std::chrono::steady_clock::now();
      auto stored = ventrel::nats::get_value(bucket_, *id_);
      read_time_ = std::chrono::steady_clock::now() - started;
      if (!stored) {
        store_failed_ = true;
        return ventrel::fail_with("reading the session: ", stored.error());
      }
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
  if (!*record_) return std::unexpected(record_->error());
  const auto& record = **record_;
  const auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  return std::optional<ventrel::json::Value>(*it);
}

}  // namespace host
