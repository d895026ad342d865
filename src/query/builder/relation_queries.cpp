// Batched statements that load related records for many parents at once.
#include <algorithm>
#include <limits>
#include <optional>

#include "query/builder/build_context.h"

namespace kestrum::builder {

namespace {

struct RelationSpec {
  std::string_view fieldMessage;  // "FK field" or "reference field"
  bool withTakeSkip;
};

// The row number of a related row among the rows of its parent, computed
// by the windowed form below; a name no model column takes.
constexpr std::string_view kRowNumber = "\"__kestrum_rn\"";

}  // namespace

namespace detail {

Result<std::optional<int64_t>> perParentBound(const bj::object& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end()) return std::optional<int64_t>();
  const bj::value v = detail::limitValue(it->value());
  if (!v.is_int64()) return std::optional<int64_t>();
  if (v.get_int64() < 0) {
    std::string msg = "'";
    msg.append(name).append("' of a relation must be a whole number of 0 or more");
    return InvalidArgument(std::move(msg), {std::string(name)});
  }
  return std::optional<int64_t>(v.get_int64());
}

}  // namespace detail

namespace {

// " ORDER BY <orderBy terms>, <primary key columns not among them> ASC":
// a total order of the rows of one parent, so that take and skip cut them
// the same way every time.
Status appendTotalOrder(std::string& sql, const Builder& b, const schema::Model& m,
                        const bj::object& nestedArgs) {
  std::vector<const schema::Field*> ordered;
  const std::size_t mark = sql.size();
  if (auto it = nestedArgs.find("orderBy"); it != nestedArgs.end()) {
    KS_TRY(detail::appendOrderByClause(sql, b.schema(), m, it->value(), &ordered));
  }
  bool any = sql.size() != mark;
  for (const TableConstraint& c : b.TableConstraints(m)) {
    if (c.kind != ConstraintKind::kPrimaryKey) continue;
    for (const schema::Field* f : c.fields) {
      if (std::find(ordered.begin(), ordered.end(), f) != ordered.end()) continue;
      sql.append(any ? ", " : " ORDER BY ");
      any = true;
      detail::appendColumnName(sql, *f);
      sql.append(" ASC");
    }
    break;
  }
  return Ok();
}

// The related model and its key fields (the fields holding the parent
// values, one or the fields of a compound key); errors name a field as
// `fieldMessage` ("FK field", ...).
struct RelationTarget {
  const schema::Model* model;
  std::vector<const schema::Field*> keys;
  // A many-to-many relation: the keys are the join model's column of the
  // parent's side, `joinOther` its column of the related side and
  // `targetKey` the related model's @id, which that column holds.
  const schema::Model* join = nullptr;
  const schema::Field* joinOther = nullptr;
  const schema::Field* targetKey = nullptr;
};
Result<RelationTarget> relationTarget(const Builder& b, std::string_view targetModel,
                                      const std::vector<std::string>& keyFields,
                                      std::string_view fieldMessage) {
  const schema::Model* m = b.getModel(targetModel);
  if (m == nullptr) {
    std::string msg = "relation target model '";
    msg.append(targetModel).append("' not found");
    return Error(std::move(msg));
  }
  RelationTarget t{m, {}};
  for (const std::string& keyField : keyFields) {
    const schema::Field* key = detail::findField(*m, keyField);
    if (key == nullptr) {
      std::string msg(fieldMessage);
      msg.append(" '").append(keyField).append("' not found in model '").append(targetModel).append("'");
      return Error(std::move(msg));
    }
    t.keys.push_back(key);
  }
  if (t.keys.empty()) {
    std::string msg(fieldMessage);
    msg.append(" missing for model '").append(targetModel).append("'");
    return Error(std::move(msg));
  }
  return t;
}

// The key columns, comma-separated: "a" or "a", "b"; the join table's
// column qualified by its table ("_AToB"."A") for a many-to-many relation.
std::string keyColumns(const RelationTarget& t) {
  std::string out;
  for (const schema::Field* f : t.keys) {
    if (!out.empty()) out.append(", ");
    if (t.join != nullptr) {
      detail::appendTableName(out, *t.join);
      out.push_back('.');
    }
    detail::appendColumnName(out, *f);
  }
  return out;
}

// The related model of a many-to-many relation, reached through its join
// model. Errors as relationTarget's.
Result<RelationTarget> joinTarget(const Builder& b, const schema::RelationInfo& info) {
  const schema::Model* join = b.schema().GetModelByName(info.joinModel);
  KS_ASSIGN_OR_RETURN(RelationTarget t,
                      relationTarget(b, info.targetModel, info.fkFields, "reference field"));
  if (join == nullptr) return Error("join model '" + info.joinModel + "' not found");
  const schema::Field* self = detail::findField(*join, info.joinSelf);
  const schema::Field* other = detail::findField(*join, info.joinOther);
  if (self == nullptr || other == nullptr || t.keys.size() != 1) {
    return Error("join model '" + info.joinModel + "' lacks its key columns");
  }
  t.targetKey = t.keys.front();
  t.keys = {self};
  t.join = join;
  t.joinOther = other;
  return t;
}

// Appends "<rows> WHERE <key> = ANY($1) [AND <where>]": the related rows
// of all parents, <rows> the row source of `orderBy` (appendRowSource). With a compound key every parent value is a list of one
// value per key field, and the test reads ("a", "b") IN (SELECT * FROM
// unnest($1::<type of a>[], $2::<type of b>[])).
Status appendRelatedRows(detail::BuildContext& ctx, const RelationTarget& t,
                         const bj::array& parentValues, const bj::object& nestedArgs,
                         const bj::value* orderBy) {
  std::string& sql = ctx.sql;
  detail::appendRowSource(sql, *ctx.schema, *t.model, orderBy);
  if (t.join != nullptr) {
    // Each related row once per pair, the pair's parent column beside it.
    sql.append(" JOIN ");
    detail::appendTableName(sql, *t.join);
    sql.append(" ON ");
    detail::appendTableName(sql, *t.join);
    sql.push_back('.');
    detail::appendColumnName(sql, *t.joinOther);
    sql.append(" = ");
    detail::appendTableName(sql, *t.model);
    sql.push_back('.');
    detail::appendColumnName(sql, *t.targetKey);
  }
  sql.append(" WHERE ");
  if (parentValues.empty()) {
    sql.append("FALSE");  // an empty IN list is not SQL; no parent, no row
  } else if (t.keys.size() == 1) {
    // All parent keys in one array parameter typed by the key column: any
    // number of parents, one statement text.
    sql.append(keyColumns(t));
    sql.append(" = ANY(");
    ctx.addArrayParam(bj::array(parentValues));
    sql.push_back(')');
  } else {
    // One array per key field, typed, zipped back into rows by unnest.
    sql.append("(").append(keyColumns(t)).append(") IN (SELECT * FROM unnest(");
    for (std::size_t j = 0; j < t.keys.size(); ++j) {
      bj::array column;
      column.reserve(parentValues.size());
      for (const bj::value& tuple : parentValues) {
        const bj::array* parts = tuple.if_array();
        if (parts == nullptr || parts->size() != t.keys.size()) {
          return Error("a compound key value must be a list of " + std::to_string(t.keys.size()) +
                       " values");
        }
        column.push_back((*parts)[j]);
      }
      if (j != 0) sql.append(", ");
      ctx.addArrayParam(std::move(column));
      sql.append("::").append(detail::columnValueType(*t.keys[j])).append("[]");
    }
    sql.append("))");
  }
  if (auto it = nestedArgs.find("where"); it != nestedArgs.end()) {
    KS_TRY(detail::appendCondition(ctx, *t.model, it->value(), " AND "));
  }
  return Ok();
}

Result<BuiltQuery> buildRelation(const Builder& b, bool numbered, const RelationTarget& t,
                                 const bj::array& parentValues, const bj::object& nestedArgs,
                                 const RelationSpec& spec) {
  const schema::Model* m = t.model;

  detail::BuildContext ctx(numbered, b.schema());
  std::string& sql = ctx.sql;
  std::vector<const schema::Field*> columns;
  detail::selectedFields(*m, nestedArgs, columns);
  // The key columns are always fetched, so that the loader can match the
  // related rows to their parents.
  sql.append("SELECT ");
  std::optional<int64_t> skip;
  std::optional<int64_t> take;
  if (spec.withTakeSkip) {
    KS_ASSIGN_OR_RETURN(skip, detail::perParentBound(nestedArgs, "skip"));
    KS_ASSIGN_OR_RETURN(take, detail::perParentBound(nestedArgs, "take"));
  }
  const bool windowed = skip.has_value() || take.has_value();
  // The join table's parent column, read from the join (or, windowed,
  // from the numbered rows, which keep it under its own name).
  if (t.join != nullptr) {
    sql.append(windowed ? ColumnName(*t.keys[0]) : keyColumns(t)).append(", ");
  }
  for (const schema::Field* key : t.keys) {
    if (t.join != nullptr) break;
    const std::string keyColumn = ColumnName(*key);
    const bool selected = std::any_of(columns.begin(), columns.end(), [&](const schema::Field* f) {
      return f == key || ColumnName(*f) == keyColumn;
    });
    if (!selected) sql.append(keyColumn).append(", ");
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) sql.append(", ");
    detail::appendOutputColumn(sql, b.schema(), *columns[i]);
  }
  // With take or skip, every parent gets its own rows: the rows of all
  // parents numbered per parent in a subquery, the outer query keeping the
  // numbers (skip, skip + take], in that order.
  sql.append(" FROM ");
  if (windowed) {
    sql.append("(SELECT *, ROW_NUMBER() OVER (PARTITION BY ").append(keyColumns(t));
    KS_TRY(appendTotalOrder(sql, b, *m, nestedArgs));
    sql.append(") AS ").append(kRowNumber).append(" FROM ");
  }
  KS_TRY(appendRelatedRows(ctx, t, parentValues, nestedArgs, nestedArgs.if_contains("orderBy")));
  if (windowed) {
    sql.append(") AS ");
    detail::appendTableName(sql, *m);
    const char* keyword = " WHERE ";
    if (skip) {
      sql.append(keyword).append(kRowNumber).append(" > ");
      ctx.addParam(bj::value(*skip));
      keyword = " AND ";
    }
    if (take) {
      // skip + take, saturated: both are at most INT64_MAX.
      const int64_t s0 = skip.value_or(0);
      const int64_t last =
          *take > std::numeric_limits<int64_t>::max() - s0 ? std::numeric_limits<int64_t>::max()
                                                          : s0 + *take;
      sql.append(keyword).append(kRowNumber).append(" <= ");
      ctx.addParam(bj::value(last));
    }
    sql.append(" ORDER BY ").append(kRowNumber);
  } else if (auto it = nestedArgs.find("orderBy"); it != nestedArgs.end()) {
    KS_TRY(detail::appendOrderByClause(sql, *ctx.schema, *m, it->value()));
  }
  return std::move(ctx).finish("relationQuery");
}

Result<BuiltQuery> buildCount(bool numbered, const schema::Schema& s, const RelationTarget& t,
                              const bj::array& parentIDs, const bj::object& countArgs) {
  detail::BuildContext ctx(numbered, s);
  const std::string keys = keyColumns(t);
  ctx.sql.append("SELECT ").append(keys).append(", COUNT(*) AS \"_count\" FROM ");
  KS_TRY(appendRelatedRows(ctx, t, parentIDs, countArgs, nullptr));
  ctx.sql.append(" GROUP BY ").append(keys);
  return std::move(ctx).finish("relationCount");
}

}  // namespace

Result<BuiltQuery> Builder::BuildRelationQuery(std::string_view targetModel,
                                               const std::vector<std::string>& fkFields,
                                               const bj::array& parentIDs,
                                               const bj::object& nestedArgs) const {
  KS_ASSIGN_OR_RETURN(RelationTarget t, relationTarget(*this, targetModel, fkFields, "FK field"));
  return buildRelation(*this, numbered_, t, parentIDs, nestedArgs, RelationSpec{"FK field", true});
}

Result<BuiltQuery> Builder::BuildManyToManyQuery(const schema::RelationInfo& info,
                                                 const bj::array& parentIDs,
                                                 const bj::object& nestedArgs) const {
  KS_ASSIGN_OR_RETURN(RelationTarget t, joinTarget(*this, info));
  return buildRelation(*this, numbered_, t, parentIDs, nestedArgs, RelationSpec{"FK field", true});
}

Result<BuiltQuery> Builder::BuildBelongsToQuery(std::string_view targetModel,
                                                const std::vector<std::string>& refFields,
                                                const bj::array& parentFKValues,
                                                const bj::object& nestedArgs) const {
  KS_ASSIGN_OR_RETURN(RelationTarget t,
                      relationTarget(*this, targetModel, refFields, "reference field"));
  return buildRelation(*this, numbered_, t, parentFKValues, nestedArgs,
                       RelationSpec{"reference field", false});
}

Result<BuiltQuery> Builder::BuildRelationCount(std::string_view targetModel,
                                               const std::vector<std::string>& fkFields,
                                               const bj::array& parentIDs,
                                               const bj::object& countArgs) const {
  KS_ASSIGN_OR_RETURN(RelationTarget t, relationTarget(*this, targetModel, fkFields, "FK field"));
  return buildCount(numbered_, *schema_, t, parentIDs, countArgs);
}

Result<BuiltQuery> Builder::BuildManyToManyCount(const schema::RelationInfo& info,
                                                 const bj::array& parentIDs,
                                                 const bj::object& countArgs) const {
  KS_ASSIGN_OR_RETURN(RelationTarget t, joinTarget(*this, info));
  return buildCount(numbered_, *schema_, t, parentIDs, countArgs);
}

Status Builder::CheckRelationArgs(const schema::Model& m, const bj::object& args) const {
  for (std::string_view key : {std::string_view("include"), std::string_view("select")}) {
    const bj::value* v = args.if_contains(key);
    const bj::object* entries = v != nullptr ? v->if_object() : nullptr;
    if (entries == nullptr) continue;
    for (const auto& kv : *entries) {
      const std::string_view name = detail::keyOf(kv);
      const schema::Field* f = detail::findField(m, name);
      const bj::object* nested = kv.value().if_object();
      if (f == nullptr || !f->type.isModel || nested == nullptr) continue;
      std::optional<schema::RelationInfo> info = m.GetRelationInfo(name, *schema_);
      const schema::Model* target = info ? getModel(info->targetModel) : nullptr;
      if (target == nullptr) continue;  // not loaded (relation_loader passes over it)
      Status st = Ok();
      if (const bj::value* where = nested->if_contains("where")) {
        detail::BuildContext scratch(numbered_, *schema_);
        st = detail::underArg(detail::compileWhere(scratch, *target, *where), std::string("where"));
      }
      if (st) {
        if (const bj::value* orderBy = nested->if_contains("orderBy")) {
          std::vector<detail::OrderTerm> terms;
          st = detail::parseOrderBy(*schema_, *target, *orderBy, terms);
          if (st) st = detail::refuseSearchRank(terms);
        }
      }
      // A belongs-to relation has one record per parent and ignores take
      // and skip.
      if (st && info->direction != schema::RelationDirection::kBelongsTo) {
        for (std::string_view bound : {std::string_view("take"), std::string_view("skip")}) {
          if (auto r = detail::perParentBound(*nested, bound); !r) {
            st = std::move(r).error();
            break;
          }
        }
      }
      if (st) st = CheckRelationArgs(*target, *nested);
      if (!st) {
        Error e = std::move(st).error().wrap("error loading relation '" + std::string(name) + "'");
        return std::move(e).atPath(std::string(name)).atPath(std::string(key));
      }
    }
  }
  return checkCountWheres(m, args);
}

Status Builder::checkCountWheres(const schema::Model& m, const bj::object& args) const {
  // The entry the relation loader counts by: include's, then select's (the
  // later wins). Any other fault of it is the loader's to report.
  std::string_view key;
  const bj::object* counted = nullptr;
  for (std::string_view k : {std::string_view("include"), std::string_view("select")}) {
    const bj::value* v = args.if_contains(k);
    const bj::object* entries = v != nullptr ? v->if_object() : nullptr;
    const bj::value* c = entries != nullptr ? entries->if_contains("_count") : nullptr;
    if (c == nullptr) continue;
    key = k;
    const bj::object* obj = c->if_object();
    const bj::value* sel = obj != nullptr ? obj->if_contains("select") : nullptr;
    counted = sel != nullptr ? sel->if_object() : nullptr;
  }
  if (counted == nullptr) return Ok();
  for (const auto& kv : *counted) {
    const std::string_view name = detail::keyOf(kv);
    const schema::Field* f = detail::findField(m, name);
    const bj::object* countArgs = kv.value().if_object();
    const bj::value* where = countArgs != nullptr ? countArgs->if_contains("where") : nullptr;
    if (f == nullptr || !f->type.isModel || !f->isList || where == nullptr) continue;
    std::optional<schema::RelationInfo> info = m.GetRelationInfo(name, *schema_);
    const schema::Model* target = info ? getModel(info->targetModel) : nullptr;
    if (target == nullptr) continue;
    detail::BuildContext scratch(numbered_, *schema_);
    Status st = detail::underArg(detail::compileWhere(scratch, *target, *where), std::string("where"));
    if (!st) {
      Error e = std::move(st).error().wrap("error counting relation '" + std::string(name) + "'");
      return std::move(e)
          .atPath(std::string(name))
          .atPath(std::string("select"))
          .atPath(std::string("_count"))
          .atPath(std::string(key));
    }
  }
  return Ok();
}

}  // namespace kestrum::builder
