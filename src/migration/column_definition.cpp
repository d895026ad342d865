// Naming, column types and column definitions of the statements that
// migrations write themselves (ALTER and DROP). They agree with the
// builder's table DDL, so a column added by a migration is declared like the
// same column in a newly created table.
#include <boost/json.hpp>
#include <cmath>

#include "migration/migration_sql.h"
#include "query/builder/builder.h"

namespace kestrum::migration {

namespace {

void appendQuotedLiteral(std::string& out, std::string_view text) {
  out.append(" DEFAULT '").append(escapeStringLiteral(text)).push_back('\'');
}

// The DEFAULT clause of a literal, written exactly as the builder's table
// DDL writes it. Numbers and booleans are written bare; a string, and a
// list or object (as its compact JSON text), is a quoted, escaped literal,
// so no schema text can reach the statement unquoted; an absent value is
// NULL; a non-finite number is the quoted special value.
void appendLiteralDefault(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? " DEFAULT true" : " DEFAULT false");
      return;
    case boost::json::kind::string:
      appendQuotedLiteral(out, std::string_view(v.get_string().data(), v.get_string().size()));
      return;
    case boost::json::kind::null:
      out.append(" DEFAULT NULL");
      return;
    case boost::json::kind::double_:
      if (!std::isfinite(v.get_double())) {
        const double d = v.get_double();
        appendQuotedLiteral(out, std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity"));
        return;
      }
      [[fallthrough]];
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      out.append(" DEFAULT ").append(builder::TextForm(v));
      return;
    case boost::json::kind::array:
    case boost::json::kind::object:
      appendQuotedLiteral(out, builder::TextForm(v));
      return;
  }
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
      // Never produced by the parser; the value's text as a quoted literal.
      appendQuotedLiteral(out, builder::TextForm(dv.value));
      break;
  }
  return out;
}

}  // namespace kestrum::migration
