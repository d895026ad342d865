// Naming, column types and column definitions of the statements that
// migrations write themselves (ALTER and DROP). They agree with the
// builder's table DDL, so a column added by a migration is declared like the
// same column in a newly created table.
#include <boost/json.hpp>

#include "migration/migration_sql.h"
#include "query/builder/builder.h"

namespace kestrum::migration {

namespace {

// The literal's text for the DEFAULT clause. Numbers and booleans are
// written as such. Any other value that is not a string (a list, for
// instance) is written as a quoted, escaped string literal: its bare text
// form could carry schema text straight into the statement.
void appendLiteralDefault(std::string& out, const boost::json::value& v) {
  if (const auto* b = v.if_bool()) {
    out.append(" DEFAULT ").append(*b ? "true" : "false");
    return;
  }
  if (v.is_int64() || v.is_uint64() || v.is_double()) {
    out.append(" DEFAULT ").append(builder::TextForm(v));
    return;
  }
  std::string text;
  if (const auto* s = v.if_string()) {
    text.assign(s->data(), s->size());
  } else if (const auto* arr = v.if_array()) {
    text.push_back('[');
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if (i > 0) text.push_back(' ');
      text.append(builder::TextForm((*arr)[i]));
    }
    text.push_back(']');
  } else {
    text = builder::TextForm(v);
  }
  out.append(" DEFAULT '").append(escapeStringLiteral(text)).append("'");
}

}  // namespace

std::string toSnakeCase(std::string_view s) { return builder::ToSnakeCase(s); }

std::string quoteIdentifier(std::string_view name) { return builder::Quote(name); }

std::string escapeStringLiteral(std::string_view value) {
  return builder::EscapeStringLiteral(value);
}

std::string fieldDBName(const schema::Field* f) {
  if (f == nullptr) return {};
  for (const auto& attr : f->attributes) {
    if (attr.name != "map") continue;
    auto it = attr.args.find("_0");
    if (it == attr.args.end()) continue;
    if (const auto* s = it->second.if_string(); s && !s->empty()) {
      return std::string(s->data(), s->size());
    }
  }
  return toSnakeCase(f->name);
}

std::string modelDBName(const schema::Model& m) {
  return m.dbName.empty() ? toSnakeCase(m.name) : m.dbName;
}

std::string enumDBName(const schema::Enum& e) {
  return e.dbName.empty() ? toSnakeCase(e.name) : e.dbName;
}

const schema::Enum* getEnumByName(const schema::Schema* s, std::string_view name) {
  return s == nullptr ? nullptr : s->GetEnumByName(name);
}

std::string_view fieldSQLType(const schema::Field& f) {
  const auto& dv = f.defaultValue;
  if (dv && dv->type == schema::DefaultValueType::kFunction && dv->funcName == "autoincrement") {
    return f.type.name == "BigInt" ? "BIGSERIAL" : "SERIAL";
  }
  if (f.type.isEnum) return "TEXT";
  const std::string& t = f.type.name;
  if (t == "Int") return "INTEGER";
  if (t == "BigInt") return "BIGINT";
  if (t == "Float") return "DOUBLE PRECISION";
  if (t == "Decimal") return "DECIMAL(65,30)";
  if (t == "Boolean") return "BOOLEAN";
  if (t == "DateTime") return "TIMESTAMP(3)";
  if (t == "Json") return "JSONB";
  if (t == "Bytes") return "BYTEA";
  return "TEXT";
}

std::string buildColumnDefinition(const schema::Field& f) {
  std::string out = quoteIdentifier(fieldDBName(&f));
  out.push_back(' ');
  out.append(fieldSQLType(f));
  if (!f.isOptional && !f.defaultValue) out.append(" NOT NULL");
  if (f.IsID()) out.append(" PRIMARY KEY");
  if (f.IsUnique()) out.append(" UNIQUE");
  if (!f.defaultValue) return out;
  const schema::DefaultValue& dv = *f.defaultValue;
  switch (dv.type) {
    case schema::DefaultValueType::kLiteral:
      appendLiteralDefault(out, dv.value);
      break;
    case schema::DefaultValueType::kFunction:
      if (dv.funcName == "now") {
        out.append(" DEFAULT CURRENT_TIMESTAMP");
      } else if (dv.funcName == "uuid") {
        out.append(" DEFAULT gen_random_uuid()");
      }
      break;
    case schema::DefaultValueType::kEnum:
      // Never produced by the parser; written like a text default.
      appendLiteralDefault(out, dv.value.is_string() ? dv.value
                                                     : boost::json::value(builder::TextForm(dv.value)));
      break;
  }
  return out;
}

}  // namespace kestrum::migration
