// Relation filters: conditions on the records related to a row.
//
// Each operator becomes one correlated subquery over the related table,
// matched to the row by the relation's key columns (all of them, for a
// compound key), so a parent row is never repeated the way a join would
// repeat it:
//
//   some: f   EXISTS (SELECT 1 FROM <t> AS "rN" WHERE <keys> AND f)
//   none: f   NOT EXISTS (... AND f)
//   every: f  NOT EXISTS (... AND NOT COALESCE((f), false)): no related
//             record fails f, a record for which f is unknown (NULL)
//             counting as failing
//   is: f     EXISTS (... AND f);   is: null     NOT EXISTS (...)
//   isNot: f  NOT EXISTS (... AND f); isNot: null EXISTS (...)
//
// An empty f leaves "AND f" out: some: {} and is: {} mean "has a related
// record", none: {} and isNot: {} "has none", every: {} adds no condition.
//
// The subquery's table has an alias of its own ("r1", "r2", ... by
// depth; its join table, for a many-to-many relation, "j1", "j2", ...),
// so a model related to itself compares the right rows; the
// statement's own table is named by its table name, which the aliases
// never take.
#include "query/builder/build_context.h"

namespace kestrum::builder::detail {

namespace {

enum class Quantifier { kSome, kEvery, kNone, kIs, kIsNot };

struct RelationOperator {
  std::string_view name;
  Quantifier quantifier;
  bool list;  // applies to list relations (else to single ones)
};
constexpr RelationOperator kRelationOperators[] = {
    {"some", Quantifier::kSome, true}, {"every", Quantifier::kEvery, true},
    {"none", Quantifier::kNone, true}, {"is", Quantifier::kIs, false},
    {"isNot", Quantifier::kIsNot, false},
};

const RelationOperator* findOperator(std::string_view name) {
  for (const auto& op : kRelationOperators) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

Error relationError(const FilterScope& scope, const schema::Field& f, std::string_view what) {
  std::string msg = "relation filter on '";
  msg.append(f.name).append("' of model '").append(scope.model->name).append("': ").append(what);
  return Error(std::move(msg));
}

using Join = RelationJoin;


Result<Join> joinOf(const schema::Schema& s, const FilterScope& scope, const schema::Field& f) {
  Result<Join> join = relationJoin(s, *scope.model, f);
  if (!join) return relationError(scope, f, join.error().message());
  return join;
}

// The quoted alias of the subquery table at `depth` (1 for the first
// level): "r<depth>", with underscores added while it would be the name of
// the statement's own table, the one outer table that is named, not
// aliased.
std::string aliasAt(const FilterScope& scope, int depth, std::string_view letter = "r") {
  std::string alias = std::string(letter) + std::to_string(depth);
  const std::string top = TableDBName(*scope.top);
  while (alias == top) alias.push_back('_');
  return Quote(alias);
}

// One operator of a relation filter: its subquery, with the filter `inner`
// (nullptr for none).
Status appendSubquery(BuildContext& ctx, const FilterScope& scope, const Join& join,
                      Quantifier q, const bj::value* inner) {
  std::string& sql = ctx.sql;
  const std::size_t start = sql.size();
  const bool exists = q == Quantifier::kSome || q == Quantifier::kIs;
  sql.append(exists ? "EXISTS (SELECT 1 FROM " : "NOT EXISTS (SELECT 1 FROM ");
  FilterScope child{join.target, scope.top, aliasAt(scope, scope.depth + 1), scope.depth + 1};
  appendTableName(sql, *join.target);
  sql.append(" AS ").append(child.self);
  // A many-to-many relation reaches its records through their pairs in
  // the join table, aliased "j<depth>" likewise.
  const std::string keyTable =
      join.through != nullptr ? aliasAt(scope, scope.depth + 1, "j") : child.self;
  if (join.through != nullptr) {
    sql.append(" JOIN ");
    appendTableName(sql, *join.through);
    sql.append(" AS ").append(keyTable).append(" ON ").append(keyTable).push_back('.');
    appendColumnName(sql, *join.throughOther);
    sql.append(" = ").append(child.self).push_back('.');
    appendColumnName(sql, *join.targetKey);
  }
  sql.append(" WHERE ");
  const std::string self = scope.self.empty() ? TableName(*scope.model) : scope.self;
  for (std::size_t i = 0; i < join.keys.size(); ++i) {
    if (i != 0) sql.append(" AND ");
    sql.append(keyTable).push_back('.');
    appendColumnName(sql, *join.keys[i].first);
    sql.append(" = ").append(self).push_back('.');
    appendColumnName(sql, *join.keys[i].second);
  }
  if (inner != nullptr) {
    const std::size_t mark = sql.size();
    sql.append(q == Quantifier::kEvery ? " AND NOT COALESCE((" : " AND ");
    const std::size_t body = sql.size();
    KS_TRY(compileFilter(ctx, child, *inner));
    if (sql.size() == body) {
      sql.resize(mark);
      // every: {} holds for every row.
      if (q == Quantifier::kEvery) {
        sql.resize(start);
        return Ok();
      }
    } else if (q == Quantifier::kEvery) {
      sql.append("), false)");
    }
  }
  sql.push_back(')');
  return Ok();
}

}  // namespace

Result<RelationJoin> relationJoin(const schema::Schema& s, const schema::Model& m,
                                  const schema::Field& f) {
  const std::optional<schema::RelationInfo> info = m.GetRelationInfo(f.name, s);
  RelationJoin join;
  if (info) join.target = s.GetModelByName(info->targetModel);
  if (join.target == nullptr || info->fkFields.empty() ||
      info->fkFields.size() != info->refFields.size()) {
    return Error("the relation declares no fields and references on either side");
  }
  if (info->direction == schema::RelationDirection::kManyToMany) {
    // The keys pair the join table's column of this side with this
    // model's @id; its other column holds the related model's.
    join.through = s.GetModelByName(info->joinModel);
    const schema::Field* self = join.through ? findField(*join.through, info->joinSelf) : nullptr;
    join.throughOther = join.through ? findField(*join.through, info->joinOther) : nullptr;
    const schema::Field* selfKey = findField(m, info->refFields.front());
    join.targetKey = findField(*join.target, info->fkFields.front());
    if (self == nullptr || join.throughOther == nullptr || selfKey == nullptr ||
        join.targetKey == nullptr) {
      return Error("the join table of the relation lacks its key columns");
    }
    join.keys.emplace_back(self, selfKey);
    return join;
  }
  const bool belongsTo = info->direction == schema::RelationDirection::kBelongsTo;
  const schema::Model& remote = *join.target;
  const std::vector<std::string>& localNames = belongsTo ? info->fkFields : info->refFields;
  const std::vector<std::string>& remoteNames = belongsTo ? info->refFields : info->fkFields;
  for (std::size_t i = 0; i < localNames.size(); ++i) {
    const schema::Field* l = findField(m, localNames[i]);
    const schema::Field* r = findField(remote, remoteNames[i]);
    if (l == nullptr || r == nullptr) {
      std::string what = "key field '";
      what.append(l == nullptr ? localNames[i] : remoteNames[i])
          .append("' not found in model '")
          .append(l == nullptr ? m.name : remote.name)
          .append("'");
      return Error(std::move(what));
    }
    join.keys.emplace_back(r, l);
  }
  return join;
}

Status appendRelationFilter(BuildContext& ctx, const FilterScope& scope, const schema::Field& f,
                            const bj::value& v) {
  KS_ASSIGN_OR_RETURN(const Join join, joinOf(*ctx.schema, scope, f));
  const bj::object* ops = v.if_object();
  if (f.isList) {
    if (ops == nullptr) {
      return relationError(scope, f, "a list relation takes an object with some, every or none");
    }
  } else {
    // null: no related record.
    if (v.is_null()) return appendSubquery(ctx, scope, join, Quantifier::kIsNot, nullptr);
    if (ops == nullptr) {
      return relationError(scope, f, "a single relation takes is, isNot, a filter object or null");
    }
    // A filter of the related model given directly stands for `is`.
    bool operators = false;
    for (const auto& kv : *ops) {
      if (findOperator(keyOf(kv)) != nullptr) operators = true;
    }
    if (!operators) return appendSubquery(ctx, scope, join, Quantifier::kIs, &v);
  }

  std::string& sql = ctx.sql;
  bool any = false;
  for (const auto& kv : *ops) {
    const std::string_view name = keyOf(kv);
    const RelationOperator* op = findOperator(name);
    if (op == nullptr || op->list != f.isList) {
      std::string what = "unknown operator '";
      what.append(name).append(f.isList ? "' (a list relation takes some, every or none)"
                                        : "' (a single relation takes is or isNot)");
      return relationError(scope, f, what);
    }
    const bj::value& operand = kv.value();
    if (!operand.is_object() && !(operand.is_null() && !f.isList)) {
      std::string what = "'";
      what.append(name).append(f.isList ? "' takes a filter object" : "' takes a filter object or null");
      return relationError(scope, f, what);
    }
    const std::size_t mark = sql.size();
    if (any) sql.append(" AND ");
    const std::size_t start = sql.size();
    if (operand.is_null()) {
      // is: null -> no related record; isNot: null -> one.
      const Quantifier q = op->quantifier == Quantifier::kIs ? Quantifier::kIsNot : Quantifier::kIs;
      KS_TRY(appendSubquery(ctx, scope, join, q, nullptr));
    } else {
      KS_TRY(underArg(appendSubquery(ctx, scope, join, op->quantifier, &operand), std::string(name)));
    }
    if (sql.size() == start) {
      sql.resize(mark);
    } else {
      any = true;
    }
  }
  return Ok();
}

}  // namespace kestrum::builder::detail
