/*
 * Turns an event into the JSON text that is stored as a message body, and back, and builds the
 * subject it is stored under. The writer and parse_event must agree on the key names: with one
 * renamed on one side only, stored events stop loading.
 */
#include "ventrel/events/store/event.hpp"

#include "ventrel/support/json_record.hpp"

namespace ventrel::events::store {

// "order" and "a.7" give "events.order.a.7". The parts are not checked here, so the functions in
// store.cpp check them before they call this.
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

// Stored events word a wrong type with the bare type name ("string").
constexpr json::RecordReader kReader(json::FoundWording::TypeName);

}  // namespace

Result<Event> parse_event(std::string_view text) {
  using fields::optional;
  using fields::required;
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json::Value& object = *parsed;
  if (auto s = kReader.expect_object(object, "an event object"); !s)
    return std::unexpected(s.error());
  Event event;
  // Values land directly in `event`; on failure only the error is returned, so no caller sees a
  // half-filled event.
  if (auto read = kReader.read_record(
          object, required("id", event.id), required("aggregate_type", event.aggregate_type),
          required("aggregate_id", event.aggregate_id), required("event_type", event.event_type),
          required("payload", event.payload), required("occurred_at_ms", event.occurred_at_ms),
          optional("sequence", event.sequence));
      !read)
    return std::unexpected(read.error());
  return event;
}

}  // namespace ventrel::events::store
