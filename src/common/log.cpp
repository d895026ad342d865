/*
 * Builds each log line as JSON text in memory and sends it to a file descriptor. The constructor
 * opens the object with the time, level and message, the chained members append to the same
 * string, and Write closes it and sends it. Level, thresholds and descriptor are relaxed atomics,
 * read without a lock; the mutex guards only the writing.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/json.h"

namespace kestrum::log {

namespace {

std::mutex gWriteMu;
std::atomic<int> gFd{2};

// "2027-01-04T21:05:07.123Z"
void appendNow(std::string& out) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  // Whole seconds go to gmtime_r and the remainder becomes the last three digits: 1500 ms gives
  // second 1 and ".500".
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                              tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

Level ParseLevel(std::string_view text) {
  if (text == "info") return Level::kInfo;
  if (text == "debug") return Level::kDebug;
  return Level::kOff;
}

void SetLevel(Level l) { detail::gLevel.store(static_cast<int>(l), std::memory_order_relaxed); }

void SetThresholds(int64_t poolWaitMs, int64_t slowStatementMs) {
  detail::gPoolWaitMs.store(poolWaitMs, std::memory_order_relaxed);
  detail::gSlowStatementMs.store(slowStatementMs, std::memory_order_relaxed);
}

void SetOutput(int fd) { gFd.store(fd, std::memory_order_relaxed); }

Line::Line(Level l, std::string_view msg) {
  text_.reserve(160);
  text_.append("{\"ts\":\"");
  appendNow(text_);
  text_.append(l == Level::kDebug ? "\",\"level\":\"debug\"" : "\",\"level\":\"info\"");
  Str("msg", msg);
}

// The comma needs no first-member test, since the constructor has already written ts and level.
void Line::key(std::string_view k) {
  text_.push_back(',');
  json::AppendQuoted(text_, k);
  text_.push_back(':');
}

Line& Line::Str(std::string_view k, std::string_view value) {
  key(k);
  json::AppendQuoted(text_, value);
  return *this;
}

Line& Line::Int(std::string_view k, int64_t value) {
  key(k);
  text_.append(std::to_string(value));
  return *this;
}

Line& Line::Num(std::string_view k, double value) {
  key(k);
  // JSON has no NaN or infinity, which snprintf would spell as bare words.
  if (!std::isfinite(value)) {
    text_.append("null");
    return *this;
  }
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%.3f", value);
  if (n > 0) text_.append(buf, static_cast<std::size_t>(n));
  return *this;
}

Line& Line::Raw(std::string_view k, std::string_view json) {
  key(k);
  text_.append(json);
  return *this;
}

void Line::Write() {
  // Closes the object in text_ itself, so Write can be called only once per Line.
  text_.append("}\n");
  std::lock_guard<std::mutex> lk(gWriteMu);
  const int fd = gFd.load(std::memory_order_relaxed);
  std::string_view rest = text_;
  // A write may take only part of the line, so the lock stays held while the rest is sent.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report it
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kestrum::log
