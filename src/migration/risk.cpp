/*
 * Turns a list of schema differences into row counts taken from the database as it stands before
 * the migration, and words those counts as warnings or failures. AssessRisks matches each
 * difference's type against the rows of kChecks and hands the check a Step: the difference, its
 * position, a builder for each schema and the report they share. The checks look the difference up
 * in the schemas, build their SQL from the old schema's names, since the new ones need not exist
 * yet, and append to the report. Their queries end in countRows, so a query error it does not
 * forgive ends the whole assessment.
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
    // With these two states there is nothing to lose or to violate, so the count is 0. Other
    // errors, a timeout for instance, must not pass for "no rows": that would hide a risk.
    if (state == kSQLStateUndefinedTable || state == kSQLStateUndefinedColumn) return 0;
    return std::move(res).error().wrap("failed to measure the migration's risks");
  }
  // An empty result, a row that is not an object, an absent "n" and a value that is not an int64
  // all end as a null `value`. Queries passed here must therefore name their count "n".
  const auto* row = res->rows.empty() ? nullptr : res->rows.front().if_object();
  const auto* n = row ? row->if_contains("n") : nullptr;
  const auto* value = n ? n->if_int64() : nullptr;
  if (value == nullptr) return Error("failed to measure the migration's risks: no count read");
  return *value;
}

// The singular is for exactly 1: "1 row", but "0 rows" and "3 rows".
std::string counted(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string columnOf(const schema::Field& f, const schema::Model& m) {
  return "the column " + builder::ColumnName(f) + " of table " + builder::TableName(m);
}

// Holds references, and AssessRisks builds it as a temporary for one call, so a check must not
// keep it. `report` can be appended to even through a const Step.
struct Step {
  const Context& ctx;
  connector::Connector& conn;
  const Diff& diff;
  std::size_t index;  // of `diff` in the list
  const builder::Builder& fromB;
  const builder::Builder& toB;
  RiskReport& report;
  const schema::Schema& from() const { return fromB.schema(); }
  const schema::Schema& to() const { return toB.schema(); }
};

// The column a migration makes required and fills with its default (see
// GenerateMigrationSQL): the default's expression, or "" when the column
// is not filled.
std::string filledWith(const Step& s, const schema::Field& oldField, const schema::Field& newField) {
  // Only a change from nullable to required fills rows. A column that was already required has no
  // NULLs to fill, and one that stays nullable keeps them.
  if (builder::IsNotNullColumn(oldField) || !builder::IsNotNullColumn(newField)) return "";
  return s.toB.BuildColumnDefault(newField);
}

Status checkDropModel(const Step& s) {
  const schema::Model* m = s.from().GetModelByName(s.diff.model);
  if (m == nullptr) return Ok();
  const std::string table = builder::TableName(*m);
  KS_ASSIGN_OR_RETURN(int64_t n, countRows(s.ctx, s.conn, "SELECT count(*) AS n FROM " + table));
  if (n > 0) {
    s.report.warnings.push_back("the table " + table + " holds " + counted(n, "row", "rows") +
                                ", which will be lost when it is dropped");
    s.report.valuesAt.push_back(s.index);
  }
  return Ok();
}

Status checkDropField(const Step& s) {
  const schema::Model* m = s.from().GetModelByName(s.diff.model);
  const schema::Field* f = m ? m->GetFieldByName(s.diff.field) : nullptr;
  // A field that is not a column in the table has nothing to count.
  if (f == nullptr || !isSchemaColumnField(*f)) return Ok();
  // Rows that are NULL here lose nothing with the column, so 10 rows of which 7 are NULL are
  // reported as 3 non-null values.
  KS_ASSIGN_OR_RETURN(int64_t n, countRows(s.ctx, s.conn,
                                           "SELECT count(*) AS n FROM " + builder::TableName(*m) +
                                               " WHERE " + builder::ColumnName(*f) +
                                               " IS NOT NULL"));
  if (n > 0) {
    s.report.warnings.push_back(columnOf(*f, *m) + " holds " +
                                counted(n, "non-null value", "non-null values") +
                                ", which will be lost when it is dropped");
    s.report.valuesAt.push_back(s.index);
  }
  return Ok();
}

// A changed column: each of its changes that touches existing rows.
Status checkAlterField(const Step& s) {
  const schema::Model* oldModel = s.from().GetModelByName(s.diff.model);
  const schema::Model* newModel = s.to().GetModelByName(s.diff.model);
  const schema::Field* oldField = oldModel ? oldModel->GetFieldByName(s.diff.field) : nullptr;
  const schema::Field* newField = newModel ? newModel->GetFieldByName(s.diff.field) : nullptr;
  if (oldField == nullptr || newField == nullptr || !isSchemaColumnField(*newField)) return Ok();
  // The old model and field name the table and column, since the change has not run yet; the new
  // ones could name something the database lacks.
  const std::string table = builder::TableName(*oldModel);
  const std::string column = builder::ColumnName(*oldField);
  const std::string what = columnOf(*oldField, *oldModel);

  // Int to BigInt is passed over without a query, String to Int is counted. A switch between a
  // scalar and a list is counted even when the type name stays the same.
  if ((oldField->type.name != newField->type.name || oldField->isList != newField->isList) &&
      !conversionCannotFail(*oldField, *newField)) {
    KS_ASSIGN_OR_RETURN(int64_t n, countRows(s.ctx, s.conn,
                                             "SELECT count(*) AS n FROM " + table + " WHERE " +
                                                 column + " IS NOT NULL"));
    if (n > 0) {
      s.report.warnings.push_back(what + " changes type from " + oldField->type.name + " to " +
                                  newField->type.name + "; its " +
                                  counted(n, "non-null value", "non-null values") +
                                  " may fail to convert");
      s.report.valuesAt.push_back(s.index);
    }
  }
  // Independent of the type check above: one difference can add both a conversion warning and an
  // entry for its NULLs.
  if (!builder::IsNotNullColumn(*oldField) && builder::IsNotNullColumn(*newField)) {
    KS_ASSIGN_OR_RETURN(int64_t n, countRows(s.ctx, s.conn,
                                             "SELECT count(*) AS n FROM " + table + " WHERE " +
                                                 column + " IS NULL"));
    // Leaves the whole function, which works because this is the last check; one added below would
    // be skipped for columns without NULLs.
    if (n == 0) return Ok();
    const std::string holds = counted(n, "row holds", "rows hold") + " NULL in it";
    if (!newField->defaultValue) {
      s.report.failures.push_back(what + " is made required without a default, but " + holds +
                                  "; give those rows a value first");
    } else if (filledWith(s, *oldField, *newField).empty()) {
      s.report.failures.push_back(what +
                                  " is made required with a default that the database does not "
                                  "compute, but " +
                                  holds + "; give those rows a value first");
    } else {
      // `valuesAt` is left alone here: NULLs are filled, but no held value is dropped or
      // converted.
      s.report.warnings.push_back(what + " is made required: " +
                                  counted(n, "row that holds", "rows that hold") +
                                  " NULL in it will be given its default");
    }
  }
  return Ok();
}

// An added primary key or unique constraint: the groups of rows that
// would repeat its columns. A column that the same migration fills with
// its default counts its NULLs as that default.
Status checkAddConstraint(const Step& s) {
  const schema::Model* oldModel = s.from().GetModelByName(s.diff.model);
  const schema::Model* newModel = s.to().GetModelByName(s.diff.model);
  if (oldModel == nullptr || newModel == nullptr) return Ok();
  const builder::TableConstraint* c = nullptr;
  // `c` will point into this vector, so it has to stay alive until the message is built.
  const auto constraints = s.toB.TableConstraints(*newModel);
  for (const auto& candidate : constraints) {
    if (candidate.name == s.diff.field) c = &candidate;
  }
  if (c == nullptr || (c->kind != builder::ConstraintKind::kUnique &&
                       c->kind != builder::ConstraintKind::kPrimaryKey)) {
    return Ok();
  }
  // `values` carries old column names for the query, `names` the new ones for the message.
  std::vector<std::string> values;
  std::string names;
  for (const schema::Field* f : c->fields) {
    const schema::Field* old = oldModel->GetFieldByName(f->name);
    // A column the table does not have yet holds no values to repeat.
    if (old == nullptr || !isSchemaColumnField(*old)) return Ok();
    std::string value = builder::ColumnName(*old);
    // The default is used only when the type is unchanged, because COALESCE needs operands of
    // compatible types and the column still has its old one. Example: a nullable Int made required
    // with default 0 and holding 0, NULL, NULL is counted as 0, 0, 0, one duplicate group; without
    // the fill the NULLs would be left out and the failure missed.
    const std::string fill = old->type.name == f->type.name && old->isList == f->isList
                                 ? filledWith(s, *old, *f)
                                 : std::string();
    if (!fill.empty()) value = "COALESCE(" + value + ", " + fill + ")";
    values.push_back(std::move(value));
    if (!names.empty()) names.append(", ");
    names.append(builder::ColumnName(*f));
  }
  KS_ASSIGN_OR_RETURN(int64_t groups,
                      CountDuplicateGroups(s.ctx, s.conn, builder::TableName(*oldModel), values));
  if (groups == 0) return Ok();
  s.report.failures.push_back(
      std::string(c->kind == builder::ConstraintKind::kUnique ? "a unique constraint"
                                                               : "a primary key") +
      " is added over the " + (c->fields.size() == 1 ? "column " : "columns ") + names +
      " of table " + builder::TableName(*newModel) + ", which holds " +
      counted(groups, "group", "groups") + " of duplicate values; make those values distinct first");
  return Ok();
}

struct KindCheck {
  DiffType kind;
  Status (*check)(const Step&);
};

// AssessRisks does not stop at the first match, so a type listed twice would run both checks.
constexpr KindCheck kChecks[] = {
    {DiffType::kDropModel, checkDropModel},
    {DiffType::kDropField, checkDropField},
    {DiffType::kAlterField, checkAlterField},
    {DiffType::kAddConstraint, checkAddConstraint},
};

}  // namespace

// Every value has a text form; an enum column is TEXT, so an enum becoming
// a String keeps its values as they are.
bool conversionCannotFail(const schema::Field& from, const schema::Field& to) {
  // Changes that involve a list or lead to an enum are left to the row count, whatever the other
  // type.
  if (from.isList || to.isList || to.type.isEnum) return false;
  const std::string& a = from.type.name;
  const std::string& b = to.type.name;
  if (b == "String") {
    return from.type.isEnum || a == "Int" || a == "BigInt" || a == "Float" || a == "Decimal" ||
           a == "Boolean" || a == "DateTime";
  }
  // Must follow the String branch: an enum may become a String, but nothing else without a count.
  if (from.type.isEnum) return false;
  if (a == "Int") return b == "BigInt" || b == "Decimal" || b == "Float";
  // Float is absent because a double cannot hold every 64-bit integer: 9007199254740993 would read
  // back as 9007199254740992.
  if (a == "BigInt") return b == "Decimal";
  // Unlisted pairs count as able to fail, which costs a query and perhaps a needless warning
  // rather than a missed one.
  return false;
}

Result<int64_t> CountDuplicateGroups(const Context& ctx, connector::Connector& conn,
                                     const std::string& table,
                                     const std::vector<std::string>& values) {
  // `values` must not be empty, as both the WHERE and the GROUP BY are built from it. For a and b
  // they become "a IS NOT NULL AND b IS NOT NULL" and "a, b".
  std::string list;
  std::string notNull;
  for (const std::string& c : values) {
    if (!list.empty()) {
      list.append(", ");
      notNull.append(" AND ");
    }
    list.append(c);
    notNull.append(c).append(" IS NOT NULL");
  }
  // The inner query yields one row per repeated group and the outer one counts those: values 1, 1,
  // 1, 2, 2, 3 give 2, not 5.
  return countRows(ctx, conn,
                   "SELECT count(*) AS n FROM (SELECT 1 FROM " + table + " WHERE " + notNull +
                       " GROUP BY " + list + " HAVING count(*) > 1) AS d");
}

Result<RiskReport> AssessRisks(const Context& ctx, connector::Connector& conn,
                               const std::vector<Diff>& diffs, const schema::Schema& from,
                               const schema::Schema& to) {
  RiskReport report;
  // Built once for all differences; the Steps refer to both builders and to `report`, so these
  // must outlive the loop.
  const builder::Builder fromB{std::string(conn.GetDialect()), from};
  const builder::Builder toB{std::string(conn.GetDialect()), to};
  for (std::size_t i = 0; i < diffs.size(); ++i) {
    for (const KindCheck& k : kChecks) {
      // The first check that returns an error ends the call, and the entries gathered so far are
      // dropped with `report`.
      if (k.kind == diffs[i].type) KS_TRY(k.check(Step{ctx, conn, diffs[i], i, fromB, toB, report}));
    }
  }
  return report;
}

}  // namespace kestrum::migration
