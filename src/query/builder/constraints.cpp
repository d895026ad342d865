// Keys, unique constraints, foreign keys and indexes of a table: their
// names, their definitions, and the statements that add, ensure and drop
// them. Table DDL (ddl.cpp) writes the same definitions, so a constraint
// created with its table equals one added later.
#include "query/builder/build_context.h"
#include "query/builder/foreign_key.h"

namespace kestrum::builder {

namespace {

// Derives a table's keys, foreign keys and indexes from its schema attributes and writes the SQL
// that manages them. TableConstraints collects them as records holding a name, a definition and
// fields; the Build methods then wrap one record in an add, ensure or drop statement. Names not
// given in the schema come from PostgresObjectName, which reproduces the server's own naming
// within this limit of 63 bytes, so a constraint the server named can be found again later.
constexpr std::size_t kMaxIdentifierBytes = 63;

// The first `n` bytes of `s`, shortened to end at a UTF-8 character
// boundary.
std::string_view clipUtf8(std::string_view s, std::size_t n) {
  // Besides the shortcut, this keeps s[n] in range below. That loop backs up over continuation
  // bytes, so cutting a two-byte character at n = 1 drops it whole and gives an empty view.
  if (n >= s.size()) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The fields that a model attribute lists (its first positional argument
// or `fields:`); names matching no field are passed over.
std::vector<const schema::Field*> listedFields(const schema::Model& m,
                                               const schema::ModelAttribute& a) {
  // The positional argument wins when both forms are present.
  auto it = a.args.find("_0");
  if (it == a.args.end()) it = a.args.find("fields");
  std::vector<const schema::Field*> out;
  if (it == a.args.end()) return out;
  for (const auto& name : ToStringSlice(it->second)) {
    if (const auto* f = detail::findField(m, name)) out.push_back(f);
  }
  return out;
}

// Column names rather than field names, because generated constraint names are built from what the
// server sees.
std::vector<std::string> columnNames(const std::vector<const schema::Field*>& fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const auto* f : fields) out.push_back(ColumnDBName(*f));
  return out;
}

void appendColumnList(std::string& out, const std::vector<const schema::Field*>& fields) {
  out.push_back('(');
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out.append(", ");
    detail::appendColumnName(out, *fields[i]);
  }
  out.push_back(')');
}

// The SQL of a referential action; "" for NoAction (the server's default,
// left unwritten so that it and an absent action give one definition) and
// for a value that names no action.
std::string_view referentialAction(std::string_view action) {
  if (action == "Cascade") return "CASCADE";
  if (action == "Restrict") return "RESTRICT";
  if (action == "SetNull") return "SET NULL";
  if (action == "SetDefault") return "SET DEFAULT";
  return {};
}

// Shared by primary keys, unique constraints and indexes. The name is filled in either way; named
// only records whether the schema gave it, which BuildCreateTable consults for foreign keys.
TableConstraint keyConstraint(ConstraintKind kind, std::string_view table,
                              std::vector<const schema::Field*> fields, std::string_view name,
                              bool onColumn) {
  TableConstraint c;
  c.kind = kind;
  c.onColumn = onColumn;
  c.named = !name.empty();
  const bool primary = kind == ConstraintKind::kPrimaryKey;
  const std::string_view label =
      primary ? "pkey" : (kind == ConstraintKind::kIndex ? "idx" : "key");
  // A primary key's generated name leaves out its columns: table users gives users_pkey, while a
  // unique email column gives users_email_key.
  c.name = c.named ? std::string(name)
                   : PostgresObjectName(table, primary ? std::vector<std::string>{} : columnNames(fields),
                                        label);
  if (primary) c.definition = "PRIMARY KEY ";
  // An index gets no keyword, so its definition is just the column list that BuildAddConstraint
  // puts after the table name.
  if (kind == ConstraintKind::kUnique) c.definition = "UNIQUE ";
  appendColumnList(c.definition, fields);
  // Moved last, since the name and the definition above still read the fields.
  c.fields = std::move(fields);
  return c;
}

// The compound key attributes (@@id, @@unique) of `m`.
bool isCompoundKey(const schema::ModelAttribute& a) { return a.name == "id" || a.name == "unique"; }

}  // namespace

namespace detail {

// Returns a view into the attribute's own storage, valid only while the attribute lives. A missing
// argument and one that is not a string both give an empty view, which callers treat as not given.
std::string_view stringArg(const schema::FieldAttribute& a, std::string_view name) {
  auto it = a.args.find(name);
  if (it == a.args.end() || !it->second.is_string()) return {};
  const auto& s = it->second.get_string();
  return std::string_view(s.data(), s.size());
}

}  // namespace detail

std::string PostgresObjectName(std::string_view table, const std::vector<std::string>& columns,
                               std::string_view label) {
  // The column part as the server joins it: names separated by "_",
  // stopping once it holds a full identifier.
  std::string cols;
  for (const auto& c : columns) {
    if (!cols.empty()) cols.push_back('_');
    cols.append(c);
    // Later columns could not survive the cut below, so joining more of them is pointless.
    if (cols.size() >= kMaxIdentifierBytes) break;
  }
  // Counts the underscore before the label, and a second one between table and columns when there
  // are columns.
  std::size_t overhead = label.size() + 1 + (columns.empty() ? 0 : 1);
  // The subtraction is unsigned, so the label must stay well under 63 bytes; the labels used here
  // have at most four.
  std::size_t avail = kMaxIdentifierBytes - overhead;
  std::size_t tableChars = table.size();
  std::size_t colChars = cols.size();
  // Shortens the longer part one byte at a time, and the columns on a tie. With label key, 58
  // bytes remain: a 40-byte table and 30 bytes of columns both end at 29, and 29 + 1 + 29 + 4
  // makes 63.
  while (tableChars + colChars > avail) {
    if (tableChars > colChars) {
      --tableChars;
    } else {
      --colChars;
    }
  }
  std::string out(clipUtf8(table, tableChars));
  if (!columns.empty()) out.append("_").append(clipUtf8(cols, colChars));
  out.append("_").append(label);
  return out;
}

// Finds the compound key that a caller addresses by name. An unnamed key answers to its field
// names joined by underscores, so a key over email and tenantId matches email_tenantId. The first
// match wins, and no match gives an empty list.
std::vector<const schema::Field*> CompoundKeyFields(const schema::Model& m, std::string_view key) {
  for (const auto& a : m.attributes) {
    if (!isCompoundKey(a)) continue;
    auto fields = listedFields(m, a);
    if (fields.empty()) continue;
    std::string name(detail::stringArg(a, "name"));
    if (name.empty()) {
      for (const auto* f : fields) {
        if (!name.empty()) name.push_back('_');
        name.append(f->name);
      }
    }
    if (name == key) return fields;
  }
  return {};
}

std::vector<TableConstraint> Builder::TableConstraints(const schema::Model& m) const {
  const std::string table = TableDBName(m);
  std::vector<TableConstraint> out;
  for (const auto& f : m.fields) {
    if (detail::isScalarField(f) && f.IsID()) {
      out.push_back(keyConstraint(ConstraintKind::kPrimaryKey, table, {&f}, {}, true));
    }
  }
  // The keys that model attribute `name` (@@id, @@unique, @@index) lists.
  auto modelKeys = [&](std::string_view name, ConstraintKind kind) {
    for (const auto& a : m.attributes) {
      if (a.name != name) continue;
      auto fields = listedFields(m, a);
      if (fields.empty()) continue;
      std::string_view given = detail::stringArg(a, "map");
      if (given.empty() && kind == ConstraintKind::kIndex) given = detail::stringArg(a, "name");
      out.push_back(keyConstraint(kind, table, std::move(fields), given, false));
    }
  };
  modelKeys("id", ConstraintKind::kPrimaryKey);
  for (const auto& f : m.fields) {
    if (!detail::isScalarField(f)) continue;
    for (const auto& a : f.attributes) {
      if (a.name != "unique") continue;
      out.push_back(
          keyConstraint(ConstraintKind::kUnique, table, {&f}, detail::stringArg(a, "map"), true));
      break;
    }
  }
  modelKeys("unique", ConstraintKind::kUnique);
  for (const auto& f : m.fields) {
    auto fk = detail::ForeignKeyOf(*schema_, m, f);
    if (!fk) continue;
    TableConstraint c;
    c.kind = ConstraintKind::kForeignKey;
    const std::string_view name = detail::stringArg(*fk->relation, "map");
    c.named = !name.empty();
    c.name =
        c.named ? std::string(name) : PostgresObjectName(table, columnNames(fk->local), "fkey");
    c.definition = "FOREIGN KEY ";
    appendColumnList(c.definition, fk->local);
    c.definition.append(" REFERENCES ");
    detail::appendTableName(c.definition, *fk->target);
    c.definition.push_back(' ');
    appendColumnList(c.definition, fk->referenced);
    for (const char* event : {"onDelete", "onUpdate"}) {
      const std::string_view action = referentialAction(detail::stringArg(*fk->relation, event));
      if (action.empty()) continue;
      c.definition.append(event == std::string_view("onDelete") ? " ON DELETE " : " ON UPDATE ");
      c.definition.append(action);
    }
    c.fields = std::move(fk->local);
    c.target = fk->target;
    c.referenced = std::move(fk->referenced);
    out.push_back(std::move(c));
  }
  modelKeys("index", ConstraintKind::kIndex);
  // @@searchIndex([a, b], config: "english"): one GIN index holding the
  // search filter's expression of each String field listed (see
  // text_search.cpp), so that a search on any one of them can use it. The
  // configuration is the attribute's, else the schema's default, as for
  // a search that names none.
  for (const auto& a : m.attributes) {
    if (a.name != "searchIndex") continue;
    std::vector<const schema::Field*> fields;
    for (const auto* f : listedFields(m, a)) {
      if (f->type.isScalar && f->type.name == "String" && !f->isList) fields.push_back(f);
    }
    if (fields.empty()) continue;
    std::string_view given = detail::stringArg(a, "map");
    if (given.empty()) given = detail::stringArg(a, "name");
    std::string config(detail::stringArg(a, "config"));
    if (config.empty()) config = detail::searchConfigDefault(*schema_);
    TableConstraint c;
    c.kind = ConstraintKind::kIndex;
    c.named = !given.empty();
    c.name = c.named ? std::string(given)
                     : PostgresObjectName(table, columnNames(fields), "search_idx");
    c.definition = "USING gin (";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i != 0) c.definition.append(", ");
      c.definition.append("(").append(detail::searchVectorDDL(config, *fields[i])).append(")");
    }
    c.definition.push_back(')');
    c.fields = std::move(fields);
    out.push_back(std::move(c));
  }
  return out;
}

std::string Builder::BuildAddConstraint(const schema::Model& m, const TableConstraint& c) const {
  std::string sql;
  if (c.kind == ConstraintKind::kIndex) {
    sql = "CREATE INDEX IF NOT EXISTS ";
    AppendQuoted(sql, c.name);
    sql.append(" ON ");
    detail::appendTableName(sql, m);
    sql.push_back(' ');
  } else {
    sql = "ALTER TABLE ";
    detail::appendTableName(sql, m);
    sql.append(" ADD CONSTRAINT ");
    AppendQuoted(sql, c.name);
    sql.push_back(' ');
  }
  sql.append(c.definition);
  return sql;
}

std::string Builder::BuildEnsureConstraint(const schema::Model& m, const TableConstraint& c) const {
  // The index statement already carries IF NOT EXISTS and needs no block.
  if (c.kind == ConstraintKind::kIndex) return BuildAddConstraint(m, c);
  std::string body = "\n  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = '";
  // The table name sits inside a string literal here, so its single quotes have to be doubled.
  body.append(EscapeStringLiteral(TableName(m))).append("'::regclass AND ");
  if (c.kind == ConstraintKind::kPrimaryKey) {
    // A table can have just one primary key, so one under a different name also counts as present;
    // matching by name would attempt a second and fail.
    body.append("contype = 'p'");
  } else {
    body.append("conname = '").append(EscapeStringLiteral(c.name)).append("'");
  }
  body.append(") THEN\n    ").append(BuildAddConstraint(m, c)).append(";\n  END IF;\nEND ");
  return detail::doBlock(body);
}

std::string Builder::BuildDropConstraint(const schema::Model& m, const TableConstraint& c) const {
  if (c.kind == ConstraintKind::kIndex) return "DROP INDEX IF EXISTS " + Quote(c.name);
  std::string sql = "ALTER TABLE ";
  detail::appendTableName(sql, m);
  sql.append(" DROP CONSTRAINT IF EXISTS ");
  AppendQuoted(sql, c.name);
  return sql;
}

}  // namespace kestrum::builder
