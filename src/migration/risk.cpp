/*
 * Counts the existing rows that each schema difference would touch. AssessRisks hands every
 * difference to the check kChecks lists for its type; that check looks up the model or field,
 * counts rows through countRows and adds its findings to one shared report. The queries use the
 * table and column names of the old schema, because the database still has that shape. An error
 * from a count ends the whole assessment.
 */
#include "migration/risk.h"

#include <string_view>

#include "query/builder/builder.h"

namespace kestrum::migration {

namespace {

constexpr std::string_view kSQLStateUndefinedTable = "42P01";
constexpr std::string_view kSQLStateUndefinedColumn = "42703";

// The single count of `sql`; 0 when the table or column is absent.
Result<int64_t> countRows(const Context& ctx, connector::Connector& conn, const std::string& sql) {
  auto res = conn.Query(ctx, sql, {});
  if (!res) {
    const auto state = res.error().sqlstate();
    // The checks report only counts above zero, so answering 0 here lets an absent table or column
    // pass without a special case in each of them.
    if (state == kSQLStateUndefinedTable || state == kSQLStateUndefinedColumn) return 0;
    return std::move(res).error().wrap("failed to measure the migration's risks");
  }
  // A missing row, a row that is not an object, a missing "n" and a value that is not an int64 all
  // end as a null pointer, so the one test below covers them. They give an error and not 0, which
  // would read as "no risk". Each query passed in must therefore name its count n.
  const auto* row = res->rows.empty() ? nullptr : res->rows.front().if_object();
  const auto* n = row ? row->if_contains("n") : nullptr;
  const auto* value = n ? n->if_int64() : nullptr;
  if (value == nullptr) return Error("failed to measure the migration's risks: no count read");
  return *value;
}

std::string counted(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string columnOf(const schema::Field& f, const schema::Model& m) {
  return "the column " + builder::ColumnName(f) + " of table " + builder::TableName(m);
}

// Holds references only, so it must not be kept beyond the check it is built for. The report
// behind it is the same for all differences, which is how findings collect in order.
struct Step {
  const Context& ctx;
  connector::Connector& conn;
  const Diff& diff;
  const schema::Schema& from;
  const schema::Schema& to;
  RiskReport& report;
};

Status checkDropModel(const Step& s) {
  const schema::Model* m = s.from.GetModelByName(s.diff.model);
  if (m == nullptr) return Ok();
  const std::string table = builder::TableName(*m);
  KS_ASSIGN_OR_RETURN(int64_t n, countRows(s.ctx, s.conn, "SELECT count(*) AS n FROM " + table));
  if (n > 0) {
    s.report.warnings.push_back("the table " + table + " holds " + counted(n, "row", "rows") +
                                ", which will be lost when it is dropped");
  }
  return Ok();
}

Status checkDropField(const Step& s) {
  const schema::Model* m = s.from.GetModelByName(s.diff.model);
  const schema::Field* f = m ? m->GetFieldByName(s.diff.field) : nullptr;
  if (f == nullptr || !isSchemaColumnField(*f)) return Ok();
  KS_ASSIGN_OR_RETURN(int64_t n, countRows(s.ctx, s.conn,
                                           "SELECT count(*) AS n FROM " + builder::TableName(*m) +
                                               " WHERE " + builder::ColumnName(*f) +
                                               " IS NOT NULL"));
  if (n > 0) {
    s.report.warnings.push_back(columnOf(*f, *m) + " holds " +
                                counted(n, "non-null value", "non-null values") +
                                ", which will be lost when it is dropped");
  }
  return Ok();
}

// A changed column: each of its changes that touches existing rows.
Status checkAlterField(const Step& s) {
  // The new field tells what changes, the old one gives the names to query. The three tests below
  // are independent: an optional String turned into a required, unique Int can add three findings.
  const schema::Model* oldModel = s.from.GetModelByName(s.diff.model);
  const schema::Model* newModel = s.to.GetModelByName(s.diff.model);
  const schema::Field* oldField = oldModel ? oldModel->GetFieldByName(s.diff.field) : nullptr;
  const schema::Field* newField = newModel ? newModel->GetFieldByName(s.diff.field) : nullptr;
  if (oldField == nullptr || newField == nullptr || !isSchemaColumnField(*newField)) return Ok();
  const std::string table = builder::TableName(*oldModel);
  const std::string column = builder::ColumnName(*oldField);
  const std::string what = columnOf(*oldField, *oldModel);

  if (oldField->type.name != newField->type.name || oldField->isList != newField->isList) {
    KS_ASSIGN_OR_RETURN(int64_t n, countRows(s.ctx, s.conn,
                                             "SELECT count(*) AS n FROM " + table + " WHERE " +
                                                 column + " IS NOT NULL"));
    if (n > 0) {
      s.report.warnings.push_back(what + " changes type from " + oldField->type.name + " to " +
                                  newField->type.name + "; its " +
                                  counted(n, "non-null value", "non-null values") +
                                  " may fail to convert");
    }
  }
  if (oldField->isOptional && !newField->isOptional) {
    KS_ASSIGN_OR_RETURN(int64_t n, countRows(s.ctx, s.conn,
                                             "SELECT count(*) AS n FROM " + table + " WHERE " +
                                                 column + " IS NULL"));
    // With 3 NULL rows and no default the report gets a failure saying "3 rows hold NULL"; with a
    // default the same rows give only a warning.
    if (n > 0 && !newField->defaultValue) {
      s.report.failures.push_back(what + " is made required without a default, but " +
                                  counted(n, "row holds", "rows hold") +
                                  " NULL in it; give those rows a value first");
    } else if (n > 0) {
      s.report.warnings.push_back(what + " is made required while " +
                                  counted(n, "row holds", "rows hold") + " NULL in it");
    }
  }
  if (!oldField->IsUnique() && newField->IsUnique()) {
    KS_ASSIGN_OR_RETURN(int64_t groups, CountDuplicateGroups(s.ctx, s.conn, table, {column}));
    if (groups > 0) {
      s.report.warnings.push_back("a unique constraint is added over " + what + ", which holds " +
                                  counted(groups, "group", "groups") + " of duplicate values");
    }
  }
  return Ok();
}

struct KindCheck {
  DiffType kind;
  Status (*check)(const Step&);
};

constexpr KindCheck kChecks[] = {
    {DiffType::kDropModel, checkDropModel},
    {DiffType::kDropField, checkDropField},
    {DiffType::kAlterField, checkAlterField},
};

}  // namespace

// NULLs are filtered out because GROUP BY would put them in one group, while a unique constraint
// by default does not treat them as equal. For the values 1, 1, 2, 2, 2, 3, NULL, NULL the inner
// query returns one row each for 1 and 2, so the result is 2: groups, not rows.
Result<int64_t> CountDuplicateGroups(const Context& ctx, connector::Connector& conn,
                                     const std::string& table,
                                     const std::vector<std::string>& columns) {
  std::string list;
  std::string notNull;
  // Columns a and b give "a, b" and "a IS NOT NULL AND b IS NOT NULL". At least one column is
  // required, or WHERE and GROUP BY would have nothing after them.
  for (const std::string& c : columns) {
    if (!list.empty()) {
      list.append(", ");
      notNull.append(" AND ");
    }
    list.append(c);
    notNull.append(c).append(" IS NOT NULL");
  }
  return countRows(ctx, conn,
                   "SELECT count(*) AS n FROM (SELECT 1 FROM " + table + " WHERE " + notNull +
                       " GROUP BY " + list + " HAVING count(*) > 1) AS d");
}

Result<RiskReport> AssessRisks(const Context& ctx, connector::Connector& conn,
                               const std::vector<Diff>& diffs, const schema::Schema& from,
                               const schema::Schema& to) {
  RiskReport report;
  for (const Diff& d : diffs) {
    for (const KindCheck& k : kChecks) {
      // A type without a row here adds no finding. The loop goes on after a match, so several rows
      // for one type would all run, in table order.
      if (k.kind == d.type) KS_TRY(k.check(Step{ctx, conn, d, from, to, report}));
    }
  }
  return report;
}

}  // namespace kestrum::migration
