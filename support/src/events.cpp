/*
 * Holds the one installed sink behind a mutex, with an atomic flag that lets emitters skip field
 * building without locking. Delivery copies the shared pointer under the lock and calls the sink
 * outside it.
 */
#include "vorn/support/events.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vorn {
namespace {

// The one piece of global state: the installed sink. `installed` lets an
// emitter skip building fields without taking the lock.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const EventSink> sink;
  std::atomic<bool> installed{false};
};

// Function-local static: built on first use, so calls during other files' static initialisation
// still find it.
SinkSlot& slot() {
  static SinkSlot instance;
  return instance;
}

}  // namespace

EventSink set_event_sink(EventSink sink) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  std::shared_ptr<const EventSink> previous = std::move(s.sink);
  if (sink) {
    s.sink = std::make_shared<const EventSink>(std::move(sink));
  }
  // The flag follows the pointer, so passing an empty sink leaves the pointer null, clears the
  // flag, and emitters stop building fields.
  s.installed.store(s.sink != nullptr, std::memory_order_release);
  return previous ? *previous : EventSink{};
}

bool event_sink_installed() noexcept {
  return slot().installed.load(std::memory_order_relaxed);
}

void deliver_event(const Event& event) {
  std::shared_ptr<const EventSink> sink;
  {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    sink = s.sink;
  }
  // The sink runs after the lock is released, so it may install another sink or emit again without
  // deadlocking, and the copied pointer keeps it alive if it is replaced mid-call.
  if (sink)
    (*sink)(event);
}

const EventValue* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name)
      return &f.value;
  }
  return nullptr;
}

std::string_view to_string(EventLevel level) {
  switch (level) {
    case EventLevel::Info:
      return "INFO";
    case EventLevel::Debug:
      return "DEBUG";
  }
  return "?";
}

std::string render_event(const Event& event) {
  // Example: level Debug, target t, message m and field n=3 give "DEBUG t: m n=3"; text field
  // values are written unquoted.
  std::string out = fmt::format("{} {}: {}", to_string(event.level), event.target, event.message);
  for (const auto& f : event.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    std::visit(
        [&out](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            out += v;
          } else if constexpr (std::is_same_v<V, std::vector<std::uint64_t>>) {
            out += fmt::format("[{}]", fmt::join(v, ", "));
          } else {
            out += fmt::format("{}", v);
          }
        },
        f.value);
  }
  return out;
}

}  // namespace vorn
