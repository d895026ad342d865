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

#include "common/result.h"
#include "connector/connector.h"

namespace kestrum::connector {

// Converts the first `maxRows` rows of `res` (all by default). `res` is not
// consumed.
Result<QueryResult> ScanRows(const PGresult* res,
                             std::size_t maxRows = std::numeric_limits<std::size_t>::max());

}  // namespace kestrum::connector
