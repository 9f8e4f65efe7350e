// The logging facade every module calls. Events carry a level, a target, a
// message and named fields; the application installs the sink that filters,
// formats and writes them (the desktop log). Without a sink events are dropped.
//
//   support::log::info("ridavavoviz_lib::cli", "sidecar started", {{"pid", pid}});
//
// A field cannot hold a Secret: secrets are kept out of the log by their type.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/secret.hpp"

namespace support::log {

enum class Level { trace, debug, info, warn, error };

struct Field {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  Field(std::string name, std::string_view text) : name(std::move(name)), value(std::string(text)) {}
  Field(std::string name, const char* text) : name(std::move(name)), value(std::string(text)) {}
  Field(std::string name, const std::string& text) : name(std::move(name)), value(text) {}
  Field(std::string name, bool flag) : name(std::move(name)), value(flag) {}
  Field(std::string name, double number) : name(std::move(name)), value(number) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Field(std::string name, I number)
      : name(std::move(name)),
        value(std::is_signed_v<I> ? Value(static_cast<std::int64_t>(number))
                                  : Value(static_cast<std::uint64_t>(number))) {}
  Field(std::string name, const Secret&) = delete;

  std::string name;
  Value value;
};

// A span encloses the events logged on this thread while its guard lives.
struct SpanData {
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::span<const SpanData> spans;  // outermost first
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink; false when one is installed already.
bool install(std::shared_ptr<Sink> sink);
// Removes the sink (tests only).
void reset_for_tests();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::error, t, m, f);
}

class Span {
 public:
  explicit Span(std::string name, std::initializer_list<Field> fields = {});
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();
};

}  // namespace support::log
