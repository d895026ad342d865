// The statements that write the pairs of a many-to-many relation in its
// join table.
#include "query/builder/build_context.h"

namespace kestrum::builder {

namespace {

// The join model of `info` and its columns of this side and of the other.
struct JoinColumns {
  // All three point into the builder's schema and are not owned, so they hold only while that
  // schema lives.
  const schema::Model* join;
  const schema::Field* self;
  const schema::Field* other;
};

// A missing join model leaves both fields null, so the one test below covers an unknown model as
// well as an unknown field on either side. Past it, callers may dereference all three pointers.
Result<JoinColumns> joinColumns(const Builder& b, const schema::RelationInfo& info) {
  const schema::Model* join = b.schema().GetModelByName(info.joinModel);
  const schema::Field* self = join != nullptr ? detail::findField(*join, info.joinSelf) : nullptr;
  const schema::Field* other = join != nullptr ? detail::findField(*join, info.joinOther) : nullptr;
  if (self == nullptr || other == nullptr) {
    return Error("join model '" + info.joinModel + "' not found");
  }
  return JoinColumns{join, self, other};
}

}  // namespace

// `self` must be bound before `other`, because the placeholders follow the order of the column
// list.
Result<BuiltQuery> Builder::BuildJoinInsert(const schema::RelationInfo& info, const bj::value& self,
                                            const bj::value& other) const {
  KS_ASSIGN_OR_RETURN(JoinColumns j, joinColumns(*this, info));
  detail::BuildContext ctx(numbered_, *schema_);
  std::string& sql = ctx.sql;
  sql.append("INSERT INTO ");
  detail::appendTableName(sql, *j.join);
  sql.append(" (");
  detail::appendColumnName(sql, *j.self);
  sql.append(", ");
  detail::appendColumnName(sql, *j.other);
  sql.append(") VALUES (");
  ctx.addParam(self);
  sql.append(", ");
  ctx.addParam(other);
  // A pair already present under a unique constraint is skipped without an error, so linking twice
  // is harmless.
  sql.append(") ON CONFLICT DO NOTHING");
  return std::move(ctx).finish("joinInsert");
}

// With `other` null the statement removes every pair of `self`; otherwise just the one pair.
Result<BuiltQuery> Builder::BuildJoinDelete(const schema::RelationInfo& info, const bj::value& self,
                                            const bj::value* other) const {
  KS_ASSIGN_OR_RETURN(JoinColumns j, joinColumns(*this, info));
  detail::BuildContext ctx(numbered_, *schema_);
  std::string& sql = ctx.sql;
  sql.append("DELETE FROM ");
  detail::appendTableName(sql, *j.join);
  sql.append(" WHERE ");
  detail::appendColumnName(sql, *j.self);
  sql.append(" = ");
  ctx.addParam(self);
  // The test is on the pointer: a JSON null passed here still adds the condition, and so does not
  // widen the delete.
  if (other != nullptr) {
    sql.append(" AND ");
    detail::appendColumnName(sql, *j.other);
    sql.append(" = ");
    ctx.addParam(*other);
  }
  return std::move(ctx).finish("joinDelete");
}

}  // namespace kestrum::builder
