// The engine's log: one JSON object per line on standard error.
//
// Off unless KESTRUM_LOG says "info" or "debug" (SetLevel at start-up);
// standard output carries nothing but the protocol either way. Every line
// holds "ts" (RFC 3339 UTC, milliseconds), "level" and "msg", then the
// event's own members. A line is written with one write() under one lock,
// so lines of concurrent events never interleave.
//
// Cheap when off: callers test Enabled() first and build nothing
// otherwise.
//
//   if (log::Enabled(log::Level::kInfo))
//     log::Line(log::Level::kInfo, "connection opened").Int("open", n).Write();
//
// What may appear: at info no value of a row or a statement parameter, and
// never a password (connection texts pass through the connector's
// redactor first); parameter values only at debug.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::log {

enum class Level : int { kOff = 0, kInfo = 1, kDebug = 2 };

namespace detail {
inline std::atomic<int> gLevel{0};
inline std::atomic<int64_t> gPoolWaitMs{100};
inline std::atomic<int64_t> gSlowStatementMs{-1};
}  // namespace detail

// True when events of `l` are written.
inline bool Enabled(Level l) {
  return static_cast<int>(l) <= detail::gLevel.load(std::memory_order_relaxed) &&
         l != Level::kOff;
}

// The level a KESTRUM_LOG text names: "info", "debug"; anything else
// (unset, empty, "off", unknown) is off.
Level ParseLevel(std::string_view text);
void SetLevel(Level l);
// A wait for a pooled connection this long or longer is logged
// (KESTRUM_LOG_POOL_WAIT_MS, default 100).
inline int64_t PoolWaitMs() { return detail::gPoolWaitMs.load(std::memory_order_relaxed); }
// A statement that runs this long or longer is logged with its text
// (KESTRUM_SLOW_QUERY_MS); negative: none is.
inline int64_t SlowStatementMs() {
  return detail::gSlowStatementMs.load(std::memory_order_relaxed);
}
void SetThresholds(int64_t poolWaitMs, int64_t slowStatementMs);
// Where lines go: standard error unless a test says otherwise.
void SetOutput(int fd);

// One line being built; Write sends it.
class Line {
 public:
  Line(Level l, std::string_view msg);
  Line& Str(std::string_view key, std::string_view value);
  Line& Int(std::string_view key, int64_t value);
  Line& Num(std::string_view key, double value);
  // `json` is already JSON text.
  Line& Raw(std::string_view key, std::string_view json);
  void Write();

 private:
  void key(std::string_view k);
  std::string text_;
};

}  // namespace kestrum::log
