#include "ventrel/events/store/event.hpp"

#include <limits>

namespace ventrel::events::store {

std::string subject(std::string_view aggregate_type, std::string_view aggregate_id) {
  std::string text = "events.";
  text += aggregate_type;
  text += '.';
  text += aggregate_id;
  return text;
}

void write(json::Writer& w, const Event& event) {
  w.begin_object();
  w.key("id").string(event.id);
  w.key("aggregate_type").string(event.aggregate_type);
  w.key("aggregate_id").string(event.aggregate_id);
  w.key("event_type").string(event.event_type);
  w.key("payload").value(event.payload);
  w.key("occurred_at_ms").integer(event.occurred_at_ms);
  w.key("sequence").unsigned_integer(event.sequence);
  w.end_object();
}

std::string to_json(const Event& event) {
  json::Writer w;
  write(w, event);
  return w.take();
}

namespace {

[[nodiscard]] std::string invalid_type(std::string_view key, const json::Value& value,
                                       std::string_view expected) {
  std::string text = "invalid type for field `";
  text += key;
  text += "`: ";
  text += value.type_name();
  text += ", expected ";
  text += expected;
  return text;
}

[[nodiscard]] std::string missing(std::string_view key) {
  std::string text = "missing field `";
  text += key;
  text += '`';
  return text;
}

[[nodiscard]] Result<const json::Value*> field(const json::Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return fail(missing(key));
  return &*it;
}

[[nodiscard]] Status read_string(const json::Value& object, std::string_view key,
                                 std::string& out) {
  const auto value = field(object, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return fail(invalid_type(key, **value, "a string"));
  out = (*value)->get<std::string>();
  return {};
}

[[nodiscard]] Status read_int64(const json::Value& value, std::string_view key, std::int64_t& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return {};
  }
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return {};
  }
  return fail(invalid_type(key, value, "a signed 64-bit integer"));
}

[[nodiscard]] Status read_uint64(const json::Value& value, std::string_view key,
                                 std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return {};
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(value.get<std::int64_t>());
    return {};
  }
  return fail(invalid_type(key, value, "an unsigned 64-bit integer"));
}

}  // namespace

Result<Event> parse_event(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json::Value& object = *parsed;
  if (!object.is_object()) {
    return fail(std::string("invalid type: ") + object.type_name() + ", expected an event object");
  }

  Event event;
  for (const auto& [key, out] : {std::pair<std::string_view, std::string*>{"id", &event.id},
                                 {"aggregate_type", &event.aggregate_type},
                                 {"aggregate_id", &event.aggregate_id},
                                 {"event_type", &event.event_type}}) {
    if (auto read = read_string(object, key, *out); !read) return std::unexpected(read.error());
  }
  const auto payload = object.find("payload");
  if (payload == object.end()) return fail(missing("payload"));
  event.payload = std::move(*payload);
  const auto occurred = field(object, "occurred_at_ms");
  if (!occurred) return std::unexpected(occurred.error());
  if (auto read = read_int64(**occurred, "occurred_at_ms", event.occurred_at_ms); !read)
    return std::unexpected(read.error());
  if (const auto it = object.find("sequence"); it != object.end()) {
    if (auto read = read_uint64(*it, "sequence", event.sequence); !read)
      return std::unexpected(read.error());
  }
  return event;
}

}  // namespace ventrel::events::store
