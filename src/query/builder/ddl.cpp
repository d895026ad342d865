// Table and enum DDL. Values are written into the text here (DDL has no
// placeholders): identifiers through Quote, text literals with their
// single quotes doubled.
#include <cmath>

#include "query/builder/build_context.h"

namespace kestrum::builder {

namespace {

// A column type and the type of an array of it.
struct TypePair {
  std::string_view single, list;
};

// The column type of a scalar or enum field, as one value and as a list.
TypePair columnTypes(const schema::Field& f) {
  if (f.type.isEnum) return {"TEXT", "TEXT[]"};
  const std::string& t = f.type.name;
  if (t == "String") return {"TEXT", "TEXT[]"};
  if (t == "Int") return {"INTEGER", "INTEGER[]"};
  if (t == "Float") return {"DOUBLE PRECISION", "DOUBLE PRECISION[]"};
  if (t == "Boolean") return {"BOOLEAN", "BOOLEAN[]"};
  if (t == "DateTime") return {"TIMESTAMP(3)", "TIMESTAMP(3)[]"};
  if (t == "Json") return {"JSONB", "JSONB[]"};
  if (t == "BigInt") return {"BIGINT", "BIGINT[]"};
  if (t == "Bytes") return {"BYTEA", "BYTEA[]"};
  if (t == "Decimal") return {"DECIMAL(65,30)", "DECIMAL(65,30)[]"};
  return {"TEXT", "TEXT[]"};
}

}  // namespace

std::string_view ColumnType(const schema::Field& f) {
  if (!f.isList && f.defaultValue && f.defaultValue->type == schema::DefaultValueType::kFunction &&
      f.defaultValue->funcName == "autoincrement") {
    return f.type.name == "BigInt" ? "BIGSERIAL" : "SERIAL";
  }
  const TypePair types = columnTypes(f);
  return f.isList ? types.list : types.single;
}

bool IsNotNullColumn(const schema::Field& f) { return !f.isOptional; }

namespace detail {

std::string_view columnValueType(const schema::Field& f) {
  const std::string_view t = ColumnType(f);
  if (t == "SERIAL") return "INTEGER";
  if (t == "BIGSERIAL") return "BIGINT";
  return t;
}

}  // namespace detail

namespace {

void appendStringLiteral(std::string& out, std::string_view s) {
  out.push_back('\'');
  out.append(EscapeStringLiteral(s));
  out.push_back('\'');
}

// The expression of a literal default. Strings, and lists or objects (as
// their compact JSON text), are quoted literals; an absent value (as
// `@default([])` gives) is NULL; numbers and booleans are written bare.
void appendLiteralDefault(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return;
    case bj::kind::string:
      appendStringLiteral(out, std::string_view(v.get_string().data(), v.get_string().size()));
      return;
    case bj::kind::null:
      out.append("NULL");
      return;
    case bj::kind::double_:
      if (!std::isfinite(v.get_double())) {
        const double d = v.get_double();
        out.append(std::isnan(d) ? "'NaN'" : (d > 0 ? "'Infinity'" : "'-Infinity'"));
        return;
      }
      detail::appendTextForm(out, v);
      return;
    case bj::kind::int64:
    case bj::kind::uint64:
      detail::appendTextForm(out, v);
      return;
    case bj::kind::array:
    case bj::kind::object:
      appendStringLiteral(out, TextForm(v));
      return;
  }
}

// The default of a list field: PostgreSQL's array text of the list as a
// quoted literal ('{"a","b"}'; strings double-quoted with '"' and '\'
// escaped, NULL for null), '{}' for an absent value (`@default([])`) and
// the one-element list of a single value.
void appendListDefault(std::string& out, const bj::value& v) {
  std::string text = "{";
  auto element = [&text](const bj::value& e) {
    if (e.is_null()) {
      text.append("NULL");
    } else if (const bj::string* s = e.if_string()) {
      text.push_back('"');
      for (char c : *s) {
        if (c == '"' || c == '\\') text.push_back('\\');
        text.push_back(c);
      }
      text.push_back('"');
    } else {
      text.push_back('"');
      detail::appendTextForm(text, e);
      text.push_back('"');
    }
  };
  if (const bj::array* list = v.if_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) text.push_back(',');
      element((*list)[i]);
    }
  } else if (!v.is_null()) {
    element(v);
  }
  text.push_back('}');
  appendStringLiteral(out, text);
}

}  // namespace

void Builder::appendColumnDefinition(std::string& out, const schema::Field& f) const {
  detail::appendColumnName(out, f);
  out.push_back(' ');
  const std::string_view type = ColumnType(f);
  out.append(type);
  // The serial types are NOT NULL by themselves.
  if (IsNotNullColumn(f) && type != "SERIAL" && type != "BIGSERIAL") out.append(" NOT NULL");
  if (f.IsID()) out.append(" PRIMARY KEY");
  for (const auto& a : f.attributes) {
    if (a.name != "unique") continue;
    const std::string_view name = detail::stringArg(a, "map");
    if (!name.empty()) {
      out.append(" CONSTRAINT ");
      AppendQuoted(out, name);
    }
    out.append(" UNIQUE");
    break;
  }
  const std::string def = BuildColumnDefault(f);
  if (!def.empty()) out.append(" DEFAULT ").append(def);
}

std::string Builder::BuildColumnDefault(const schema::Field& f) const {
  std::string out;
  if (!f.defaultValue) return out;
  const schema::DefaultValue& d = *f.defaultValue;
  switch (d.type) {
    case schema::DefaultValueType::kFunction:
      if (d.funcName == "now") {
        out.append("CURRENT_TIMESTAMP");
      } else if (d.funcName == "uuid") {
        out.append("gen_random_uuid()");
      }
      break;
    case schema::DefaultValueType::kEnum:
      appendStringLiteral(out, resolveEnumValueDBName(f.type.name, d.value));
      break;
    case schema::DefaultValueType::kLiteral: {
      // A member named as an enum field's default is stored as its label,
      // like every value written to the column.
      const schema::Enum* e = detail::mappedEnum(*schema_, f);
      const bj::value value = e != nullptr ? detail::enumLabels(*e, d.value) : d.value;
      if (f.isList) appendListDefault(out, value);
      else appendLiteralDefault(out, value);
      break;
    }
  }
  return out;
}

std::string Builder::BuildColumnDefinition(const schema::Field& f) const {
  std::string out;
  appendColumnDefinition(out, f);
  return out;
}

std::string Builder::BuildCreateTable(const schema::Model& m) const {
  std::string sql = "CREATE TABLE IF NOT EXISTS ";
  detail::appendTableName(sql, m);
  sql.append(" (\n  ");
  bool any = false;
  auto separate = [&] {
    if (any) sql.append(",\n  ");
    any = true;
  };
  for (const auto& f : m.fields) {
    if (f.type.isModel) continue;
    separate();
    appendColumnDefinition(sql, f);
  }
  // Keys over several columns and foreign keys follow the columns; the
  // server names an unnamed foreign key as TableConstraints does.
  for (const auto& c : TableConstraints(m)) {
    if (c.onColumn || c.kind == ConstraintKind::kIndex) continue;
    separate();
    if (c.named || c.kind != ConstraintKind::kForeignKey) {
      sql.append("CONSTRAINT ");
      AppendQuoted(sql, c.name);
      sql.push_back(' ');
    }
    sql.append(c.definition);
  }
  sql.append("\n)");
  return sql;
}

std::string Builder::BuildCreateEnum(const schema::Enum& e) const {
  std::string body = "\n  CREATE TYPE ";
  AppendQuoted(body, EnumDBName(e));
  body.append(" AS ENUM (");
  for (std::size_t i = 0; i < e.values.size(); ++i) {
    if (i != 0) body.append(", ");
    appendStringLiteral(body, EnumValueDBName(e.values[i]));
  }
  body.append(");\nEXCEPTION\n  WHEN duplicate_object THEN null;\nEND ");
  return detail::doBlock(body);
}

namespace detail {

std::string doBlock(std::string_view body) {
  std::string tag = "$$";
  for (int n = 0; body.find(tag) != std::string_view::npos; ++n) {
    tag = "$ks" + std::to_string(n) + "$";
  }
  std::string sql = "DO ";
  sql.append(tag).append(" BEGIN").append(body).append(tag);
  return sql;
}

}  // namespace detail

}  // namespace kestrum::builder
