// The in-process CPU cost of turning one result set into JSON text, the
// engine's way against the direct way, on this thread's CPU clock so that
// the load of other processes does not count:
//
//   engine: ScanRows (rows as JSON objects), JsonWriter::Value into a fresh
//           string as the "data" member, the copy into the response line,
//           and freeing the rows;
//   direct: RowJsonWriter from the libpq values into a fresh string.
//
// Both produce the same text (checked). Reading the result from the server
// is not included: both sides pay it alike.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <string>

namespace kestrum::bench {

struct ShapingCost {
  std::size_t rows = 0;
  std::size_t bytes = 0;  // JSON text of the rows
  double scanMs = 0;
  double writeMs = 0;
  double lineCopyMs = 0;
  double freeMs = 0;
  double directMs = 0;
  bool sameText = false;

  double engineMs() const { return scanMs + writeMs + lineCopyMs + freeMs; }
};

// Medians over `reps` repetitions.
ShapingCost MeasureShaping(const PGresult* res, int reps);

}  // namespace kestrum::bench
