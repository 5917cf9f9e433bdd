#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ventrel::log {

enum class Level { Error, Warn, Info, Debug };

[[nodiscard]] std::string_view level_name(Level level);

using Fields = std::vector<std::pair<std::string, std::string>>;

// One diagnostic: a level, the module path as target, a fixed message and named fields.
struct Event {
  Level level;
  std::string_view target;
  std::string message;
  Fields fields;
};

using Sink = std::function<void(const Event&)>;

// Installs where events go; without a sink (the default) they are dropped.
// Safe to call while other threads emit.
void set_sink(Sink sink);

void emit(Level level, std::string_view target, std::string message, Fields fields = {});

}  // namespace ventrel::log
