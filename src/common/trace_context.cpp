/*
 * Checks a trace header by fixed character positions and appends one to a statement as a trailing
 * SQL comment. WithTraceComment does not check its input, so ValidTraceparent has to pass first.
 */
#include "common/trace_context.h"

namespace kestrum {

namespace {

bool lowerHex(std::string_view s) {
  bool nonZero = false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    nonZero = nonZero || c != '0';
  }
  return nonZero;
}

}  // namespace

bool ValidTraceparent(std::string_view t) {
  if (t.size() != 55 || t.substr(0, 3) != "00-" || t[35] != '-' || t[52] != '-') return false;
  if (!lowerHex(t.substr(3, 32)) || !lowerHex(t.substr(36, 16))) return false;
  const std::string_view flags = t.substr(53, 2);
  // lowerHex refuses an all-zero field, as the ids need, but flags of 00 are valid.
  return lowerHex(flags) || flags == "00";
}

std::string WithTraceComment(std::string_view sql, std::string_view traceparent) {
  std::string out;
  // The 20 covers the separator and 18 characters around the value.
  out.reserve(sql.size() + traceparent.size() + 20);
  out.append(sql);
  const std::size_t lineStart = sql.rfind('\n');
  const std::string_view lastLine =
      lineStart == std::string_view::npos ? sql : sql.substr(lineStart + 1);
  out.push_back(lastLine.find("--") != std::string_view::npos ? '\n' : ' ');
  out.append("/*traceparent='").append(traceparent).append("'*/");
  return out;
}

}  // namespace kestrum
