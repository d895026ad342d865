// Table and enum DDL. Values are written into the text here (DDL has no
// placeholders): identifiers through Quote, text literals with their
// single quotes doubled.
#include <cmath>

#include "query/builder/build_context.h"
#include "query/builder/foreign_key.h"

namespace kestrum::builder {

std::string_view ColumnType(const schema::Field& f) {
  if (f.defaultValue && f.defaultValue->type == schema::DefaultValueType::kFunction &&
      f.defaultValue->funcName == "autoincrement") {
    return f.type.name == "BigInt" ? "BIGSERIAL" : "SERIAL";
  }
  if (f.type.isEnum) return "TEXT";
  const std::string& t = f.type.name;
  if (t == "String") return "TEXT";
  if (t == "Int") return "INTEGER";
  if (t == "Float") return "DOUBLE PRECISION";
  if (t == "Boolean") return "BOOLEAN";
  if (t == "DateTime") return "TIMESTAMP(3)";
  if (t == "Json") return "JSONB";
  if (t == "BigInt") return "BIGINT";
  if (t == "Bytes") return "BYTEA";
  if (t == "Decimal") return "DECIMAL(65,30)";
  return "TEXT";
}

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

// The DEFAULT clause of a literal default. Strings, and lists or objects
// (as their compact JSON text), are quoted literals; an absent value (as
// `@default([])` gives) is NULL; numbers and booleans are written bare.
void appendLiteralDefault(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::bool_:
      out.append(v.get_bool() ? " DEFAULT true" : " DEFAULT false");
      return;
    case bj::kind::string:
      out.append(" DEFAULT ");
      appendStringLiteral(out, std::string_view(v.get_string().data(), v.get_string().size()));
      return;
    case bj::kind::null:
      out.append(" DEFAULT NULL");
      return;
    case bj::kind::double_:
      if (!std::isfinite(v.get_double())) {
        const double d = v.get_double();
        out.append(std::isnan(d) ? " DEFAULT 'NaN'" : (d > 0 ? " DEFAULT 'Infinity'" : " DEFAULT '-Infinity'"));
        return;
      }
      out.append(" DEFAULT ");
      detail::appendTextForm(out, v);
      return;
    case bj::kind::int64:
    case bj::kind::uint64:
      out.append(" DEFAULT ");
      detail::appendTextForm(out, v);
      return;
    case bj::kind::array:
    case bj::kind::object:
      out.append(" DEFAULT ");
      appendStringLiteral(out, TextForm(v));
      return;
  }
}

}  // namespace

void Builder::appendColumnDefinition(std::string& out, const schema::Field& f) const {
  detail::appendColumnName(out, f);
  out.push_back(' ');
  out.append(ColumnType(f));
  if (!f.isOptional && !f.defaultValue) out.append(" NOT NULL");
  if (f.IsID()) out.append(" PRIMARY KEY");
  if (f.IsUnique()) out.append(" UNIQUE");
  if (!f.defaultValue) return;
  const schema::DefaultValue& d = *f.defaultValue;
  switch (d.type) {
    case schema::DefaultValueType::kFunction:
      if (d.funcName == "now") {
        out.append(" DEFAULT CURRENT_TIMESTAMP");
      } else if (d.funcName == "uuid") {
        out.append(" DEFAULT gen_random_uuid()");
      }
      return;
    case schema::DefaultValueType::kEnum:
      out.append(" DEFAULT ");
      appendStringLiteral(out, resolveEnumValueDBName(f.type.name, d.value));
      return;
    case schema::DefaultValueType::kLiteral:
      appendLiteralDefault(out, d.value);
      return;
  }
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
  for (const auto& f : m.fields) {
    auto fk = detail::ForeignKeyOf(*schema_, m, f);
    if (!fk) continue;
    separate();
    sql.append("FOREIGN KEY (");
    for (std::size_t i = 0; i < fk->local.size(); ++i) {
      if (i != 0) sql.append(", ");
      detail::appendColumnName(sql, *fk->local[i]);
    }
    sql.append(") REFERENCES ");
    detail::appendTableName(sql, *fk->target);
    sql.append(" (");
    for (std::size_t i = 0; i < fk->referenced.size(); ++i) {
      if (i != 0) sql.append(", ");
      detail::appendColumnName(sql, *fk->referenced[i]);
    }
    sql.push_back(')');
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
  // The block is dollar-quoted; a body that holds the tag would end the
  // quoting early and let the rest run as SQL, so such a body gets a tag
  // that it does not hold.
  std::string tag = "$$";
  for (int n = 0; body.find(tag) != std::string::npos; ++n) {
    tag = "$ks" + std::to_string(n) + "$";
  }
  std::string sql = "DO ";
  sql.append(tag).append(" BEGIN").append(body).append(tag);
  return sql;
}

}  // namespace kestrum::builder
