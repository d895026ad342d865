// Risky steps of a development migration, measured against the database
// before its script is written.
//
// Each kind of difference (diff.h) that can lose data or fail on existing
// rows has a check of its own, found by the difference's type in one table
// (risk.cpp); kinds without a check are passed over, so a new kind plugs in
// by adding a row. A check counts rows with one read-only statement per
// step and adds:
//   - a warning when the step loses data or changes values (dropped table
//     or column that holds data, a column made required with a default
//     while rows hold NULL: the script gives them the default, a type
//     change over values that may fail to convert; widening changes and
//     changes to String cannot fail and give none);
//   - a failure when the step is certain to fail (a column made required
//     while rows hold NULL, without a default the database computes; a
//     unique constraint or primary key over values that repeat, NULLs not
//     counting as repeats).
// A table or column the database does not have (it is out of step with
// the snapshot) counts as empty.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"
#include "migration/diff.h"
#include "schema/model.h"

namespace kestrum::migration {

struct RiskReport {
  std::vector<std::string> warnings;  // in the order of the differences
  std::vector<std::string> failures;
  // The positions in the list of differences of the steps found to drop
  // or convert values that rows hold (those with a warning of the first
  // kind above), in order.
  std::vector<std::size_t> valuesAt;
};

// Whether every value of a column of `from`'s type converts to `to`'s and
// reads back the same (neither a list): the widening changes, and any type
// to String.
bool conversionCannotFail(const schema::Field& from, const schema::Field& to);

Result<RiskReport> AssessRisks(const Context& ctx, connector::Connector& conn,
                               const std::vector<Diff>& diffs, const schema::Schema& from,
                               const schema::Schema& to);

// The number of groups of rows of `table` that share one value in each of
// `values` (quoted column names, or expressions over them), rows with a
// NULL in any of them left out: the groups a unique constraint over those
// columns would reject.
Result<int64_t> CountDuplicateGroups(const Context& ctx, connector::Connector& conn,
                                     const std::string& table,
                                     const std::vector<std::string>& values);

}  // namespace kestrum::migration
