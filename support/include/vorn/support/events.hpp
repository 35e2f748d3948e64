// Structured diagnostic events.
//
// The library reports progress (never failures: those are returned) as events
// with a level, a target naming the emitting library, a fixed message and named
// fields. One process-wide sink, installed by the caller, receives them; it is
// the only global state of the library. With no sink installed `emit_event`
// does not even call the field builder, so an event costs one relaxed load.
// The sink runs on the emitting thread; a sink shared across threads must
// synchronise itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn {

enum class EventLevel : std::uint8_t { Info, Debug };

// The value of one named field: an unsigned or signed integer, text, or a list
// of unsigned integers.
using EventValue =
    std::variant<std::uint64_t, std::int64_t, std::string, std::vector<std::uint64_t>>;

struct EventField {
  std::string name;  // field name, such as "tiles"
  EventValue value;  // field value
  bool operator==(const EventField&) const = default;
};

using EventFields = std::vector<EventField>;

struct Event {
  EventLevel level;          // Info or Debug
  std::string_view target;   // emitting library: "vorn_compiler", "vorn_exchange", …
  std::string_view message;  // fixed text, such as "compiling graph"
  EventFields fields;        // named values, in emission order

  // Looks a field up by name; nullptr when absent.
  const EventValue* field(std::string_view name) const;
};

using EventSink = std::function<void(const Event&)>;

// Installs `sink` (an empty function removes it) and returns the previous one.
EventSink set_event_sink(EventSink sink);

// True when a sink is installed.
bool event_sink_installed() noexcept;

// Delivers an already built event to the sink, if any.
void deliver_event(const Event& event);

// Builds the fields with `build` and delivers the event, only when a sink is
// installed.
template <class Build>
void emit_event(EventLevel level, std::string_view target, std::string_view message,
                Build&& build) {
  if (!event_sink_installed())
    return;
  deliver_event(Event{level, target, message, std::forward<Build>(build)()});
}

std::string_view to_string(EventLevel level);
std::string render_event(const Event& event);

// Installs a sink for the lifetime of the guard and restores the previous one
// afterwards; tests use it to capture events.
class ScopedEventSink {
 public:
  explicit ScopedEventSink(EventSink sink) : previous_(set_event_sink(std::move(sink))) {}
  ScopedEventSink(const ScopedEventSink&) = delete;
  ScopedEventSink& operator=(const ScopedEventSink&) = delete;
  ~ScopedEventSink() { set_event_sink(std::move(previous_)); }

 private:
  EventSink previous_;
};

}  // namespace vorn
