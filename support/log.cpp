#include "support/log.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace support::log {

namespace {

std::mutex install_mutex;
std::shared_ptr<Sink> installed;           // guarded by install_mutex
// Sinks a test has taken down: kept, since a thread may still be writing
// through the pointer it read just before (guarded by install_mutex).
std::vector<std::shared_ptr<Sink>> retired;
std::atomic<Sink*> current{nullptr};       // read lock-free on every event
thread_local std::vector<SpanData> spans;  // this thread's enclosing spans

}  // namespace

bool install(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(install_mutex);
  if (installed) return false;
  installed = std::move(sink);
  current.store(installed.get(), std::memory_order_release);
  return true;
}

void reset_for_tests() {
  std::lock_guard lock(install_mutex);
  current.store(nullptr, std::memory_order_release);
  if (installed) retired.push_back(std::move(installed));
}

bool enabled(Level level, std::string_view target) {
  Sink* sink = current.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Sink* sink = current.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->write(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size()), spans});
}

Span::Span(std::string name, std::initializer_list<Field> fields) {
  spans.push_back(SpanData{std::move(name), std::vector<Field>(fields)});
}

Span::~Span() { spans.pop_back(); }

}  // namespace support::log
