/*
 * Passes diagnostic events to one process-wide sink held in an atomic shared pointer; an empty
 * function is stored as null, which makes emit() drop the event.
 */
#include "ventrel/support/log.hpp"

#include <atomic>
#include <memory>

namespace ventrel::log {

namespace {
std::atomic<std::shared_ptr<const Sink>>& sink_slot() {
  static std::atomic<std::shared_ptr<const Sink>> slot;
  return slot;
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
  }
  return "info";
}

void set_sink(Sink sink) {
  sink_slot().store(sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr);
}

void emit(Level level, std::string_view target, std::string message, Fields fields) {
  // This copy of the pointer keeps the sink alive through the call, even if another thread
  // replaces it meanwhile.
  const auto sink = sink_slot().load();
  if (!sink) return;
  (*sink)(Event{level, target, std::move(message), std::move(fields)});
}

}  // namespace ventrel::log
