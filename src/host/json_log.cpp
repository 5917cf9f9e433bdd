/*
 * Installs a log sink that turns an event into one JSON object and writes it as a line on standard
 * error. The object is built in full before the lock is taken, so threads wait for each other just
 * during the write.
 */
#include "host/json_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "ventrel/support/json.hpp"

namespace host {

namespace {

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder is the part within the current second: 1700000000042 gives 42, padded to ".042".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[40];
  const auto n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
  return text;
}

}  // namespace

void install_json_log() {
  ventrel::log::set_sink([](const ventrel::log::Event& event) {
    ventrel::json::Writer w;
    w.begin_object();
    w.key("time").string(utc_now());
    w.key("level").string(ventrel::log::level_name(event.level));
    w.key("target").string(event.target);
    w.key("message").string(event.message);
    w.key("fields").begin_object();
    for (const auto& [name, value] : event.fields) w.key(name).string(value);
    w.end_object();
    w.end_object();
    // One lock spans text, newline and flush, so lines from different threads cannot mix.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::fputs(w.text().c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  });
}

}  // namespace host
