// ScanRows: a libpq result set into the engine's row form.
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

// The rows of `res` as JSON text appended to `out`, written straight from
// the result's buffers: the very text WriteRowsJson writes for
// ScanRows(res), with the same conversions and the same kinds of error (a
// conversion fault before a value that cannot be written). Values are
// converted in key order, so with several faulty values the one named may
// differ from ScanRows's, and a value hidden by a later column of the same
// name is not converted at all. kFirst converts the first row only. On
// error `out` is left as it was.
Result<int64_t> ScanRowsJson(const PGresult* res, JsonRows shape, std::string& out);

// The rows of `res` in pieces (RowPieces), written straight from the
// result's buffers: the pieces PiecesFromRows makes of ScanRows(res), with
// the conversion caveats of ScanRowsJson.
//
// Both ScanRowsJson and ScanRowPieces convert a result of at least
// kSplitFields values in kSplitParts runs of rows, shared with the side
// worker when it is free; the outcome (text, pieces, the error named) is
// the same as of one pass.
inline constexpr std::size_t kSplitFields = 16384;
inline constexpr int kSplitParts = 16;
Result<RowPieces> ScanRowPieces(const PGresult* res, const PiecesSpec& spec);

// Receives a statement's rows as they arrive, one result of one row at a
// time (libpq's single-row mode).
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Row 0 of `res`, which is freed after the call. False when the sink
  // wants no more rows.
  virtual bool Row(const PGresult* res) = 0;
};

// ScanRowsJson over rows that arrive one at a time, converted as they
// come: the same text and the same error. `out` must outlive the stream;
// a stream destroyed without Finish (the statement failed) takes the rows
// it wrote out of it again.
class JsonStream final : public RowSink {
 public:
  JsonStream(JsonRows shape, std::string& out);
  ~JsonStream() override;
  JsonStream(const JsonStream&) = delete;
  JsonStream& operator=(const JsonStream&) = delete;

  bool Row(const PGresult* res) override;
  // Completes the text with the rows of `last`, the statement's final
  // result, and returns the number of rows written; on error `out` is left
  // as it was before the first row.
  Result<int64_t> Finish(const PGresult* last);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ScanRowPieces over rows that arrive one at a time, converted as they
// come (while the server is still sending the rest): the same pieces, and
// the same error, as ScanRowPieces over all of them in one result.
class PiecesStream final : public RowSink {
 public:
  explicit PiecesStream(const PiecesSpec& spec);
  ~PiecesStream() override;
  PiecesStream(const PiecesStream&) = delete;
  PiecesStream& operator=(const PiecesStream&) = delete;

  bool Row(const PGresult* res) override;
  // The pieces of the rows received, followed by those of the rows of
  // `last`, the statement's final result (none when single-row mode took).
  Result<RowPieces> Finish(const PGresult* last);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kestrum::connector
