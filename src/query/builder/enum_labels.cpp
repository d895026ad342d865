// Enum values in the database: a column of an enum field holds each
// member's label (its @map name, else its schema name), while requests and
// answers speak of members by their schema names. Values bound for such a
// field are turned into labels here, and the columns a statement answers
// are turned back into schema names in the statement itself, so that
// every row the engine writes (plain, returned by a write, related,
// paged) reads the same. An enum without a @map member needs neither
// step, and its statements are written as they always were.
#include "query/builder/build_context.h"

namespace kestrum::builder::detail {

namespace {

// The name of the label-to-name loop variable over a list column's
// elements; no model column takes it.
constexpr std::string_view kElement = "\"__kestrum_e\"";

}  // namespace

void appendNameOf(std::string& out, const schema::Enum& e, std::string_view operand) {
  out.append("CASE ").append(operand);
  for (const schema::EnumValue& v : e.values) {
    const std::string label = EnumValueDBName(v);
    if (label == v.name) continue;
    out.append(" WHEN '").append(EscapeStringLiteral(label)).append("' THEN '");
    out.append(EscapeStringLiteral(v.name)).append("'");
  }
  out.append(" ELSE ").append(operand).append(" END");
}

const schema::Enum* mappedEnum(const schema::Schema& s, const schema::Field& f) {
  if (!f.type.isEnum) return nullptr;
  const schema::Enum* e = s.GetEnumByName(f.type.name);
  if (e == nullptr) return nullptr;
  for (const schema::EnumValue& v : e->values) {
    if (EnumValueDBName(v) != v.name) return e;
  }
  return nullptr;
}

bj::value enumLabels(const schema::Enum& e, const bj::value& v) {
  if (const bj::string* s = v.if_string()) {
    for (const schema::EnumValue& ev : e.values) {
      if (ev.name == std::string_view(*s)) return bj::string(EnumValueDBName(ev));
    }
    return v;
  }
  if (const bj::array* list = v.if_array()) {
    bj::array out;
    out.reserve(list->size());
    for (const bj::value& element : *list) out.push_back(enumLabels(e, element));
    return out;
  }
  return v;
}

void appendOutputColumn(std::string& out, const schema::Schema& s, const schema::Field& f) {
  const schema::Enum* e = mappedEnum(s, f);
  if (e == nullptr) {
    appendColumnName(out, f);
    return;
  }
  const std::string column = ColumnName(f);
  if (f.isList) {
    // Element by element, in the list's order; a NULL list stays NULL.
    out.append("CASE WHEN ").append(column).append(" IS NULL THEN NULL ELSE ARRAY(SELECT ");
    appendNameOf(out, *e, kElement);
    out.append(" FROM unnest(").append(column).append(") WITH ORDINALITY AS ");
    out.append("\"__kestrum_u\"(").append(kElement).append(", \"__kestrum_n\")");
    out.append(" ORDER BY \"__kestrum_n\") END");
  } else {
    appendNameOf(out, *e, column);
  }
  out.append(" AS ").append(column);
}

}  // namespace kestrum::builder::detail
