// Reading a libpq result set: ScanText writes its rows as text (what the
// engine answers with), ScanRows converts them into the value form (for
// callers that need the values: raw SQL results, migration history,
// internal reads).
//
// Conversions are chosen once per column from its type OID (see
// value_conversion.h). Every row becomes a JSON object whose keys are the
// column names in result order; when two columns share a name, the later
// column's value replaces the earlier one, while `columns` keeps both.
// Strings are built directly in the rows' storage from the result's
// buffers, so each value is copied once.
//
// Errors: a value whose text cannot be read as its type gives kind kScan; a
// point in time without an RFC 3339 form (year outside 0000-9999,
// "infinity") gives kind kMarshal, the kind of a response that cannot be
// serialised.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "common/result.h"
#include "connector/connector.h"

namespace kestrum::connector {

// Converts the first `maxRows` rows of `res` (all by default). `res` is not
// consumed.
Result<QueryResult> ScanRows(const PGresult* res,
                             std::size_t maxRows = std::numeric_limits<std::size_t>::max());

// The affected-row count of a command's result (PQcmdTuples); 0 when it
// reports none.
int64_t AffectedRows(const PGresult* res);

// The scanner: the rows of `res` written as text onto `out` in the shape of
// `spec`, straight from the result's buffers: the very text, cuts and
// values WriteRowText gives for ScanRows(res), with the same conversions
// and the same kinds of error (a conversion fault before a value that
// cannot be written), except that a json or jsonb value is copied from the
// server's text (blanks dropped, numbers as the server spelled them: 1.50
// stays 1.50 where ScanRows reads the double 1.5). Values are converted in key order, so with several
// faulty values the one named may differ from ScanRows's, and a value
// hidden by a later column of the same name is not converted at all.
// kFirst converts the first row only. On error `out` is left as it was.
//
// A result of at least kSplitFields values is converted in kSplitParts runs
// of rows, shared with the side worker when it is free; the outcome (text,
// cuts, values, the error named) is the same as of one pass.
inline constexpr std::size_t kSplitFields = 16384;
inline constexpr int kSplitParts = 16;
Status ScanText(const PGresult* res, const RowTextSpec& spec, RowPieces& out);

// Receives a statement's rows as they arrive, one result of one row at a
// time (libpq's single-row mode).
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Row 0 of `res`, which is freed after the call. False when the sink
  // wants no more rows.
  virtual bool Row(const PGresult* res) = 0;
};

// ScanText over rows that arrive one at a time, converted as they come
// (while the server is still sending the rest): the same text, cuts and
// values, and the same error, as ScanText over all of them in one result.
// `spec` and `out` must outlive the stream; a stream destroyed without
// Finish (the statement failed) takes what it wrote out of `out` again.
class TextStream final : public RowSink {
 public:
  TextStream(const RowTextSpec& spec, RowPieces& out);
  ~TextStream() override;
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  bool Row(const PGresult* res) override;
  // Completes `out` with the rows of `last`, the statement's final result
  // (all of them when single-row mode did not take); on error `out` is
  // left as it was before the first row.
  Status Finish(const PGresult* last);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kestrum::connector
