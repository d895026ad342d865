/*
 * Turns the tables, constraints, indexes and enums of a PostgreSQL schema into schema-language
 * text, with a warning for what that text cannot state exactly. readCatalog runs the catalog
 * queries and gathers their rows into a Catalog; a Puller then builds models, enums and relations
 * from it, and PullSchema parses and validates the printed result. The order inside the Puller
 * matters: enums come first because columns look them up, then tables, then the relations between
 * the models made. Names are handed out first come, first served from shared sets, so that order
 * also decides which of two clashing names gets a number.
 */
#include "migration/introspect.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "migration/schema_printer.h"
#include "query/builder/builder.h"
#include "schema/model.h"
#include "schema/naming.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::migration {

namespace {

namespace bj = boost::json;

// --- The catalog -------------------------------------------------------------

// Every value is read as text (NULL as absent), so no conversion depends
// on how the connector types its columns.
constexpr std::string_view kTablesSQL = R"(SELECT c.relname AS name FROM pg_class c
WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind IN ('r', 'p')
  AND NOT c.relispartition AND left(c.relname, 9) <> '_kestrum_'
ORDER BY c.relname COLLATE "C")";

// For an array, efmt applies the column's type modifier to the element type, so a numeric(65,30)[]
// column reports numeric(65,30) and can be matched like a plain column. Partitions and the
// engine's own tables are not filtered here; readCatalog drops their rows because kTablesSQL did
// not list them.
constexpr std::string_view kColumnsSQL = R"(SELECT c.relname AS t, a.attname AS c,
  a.attnotnull::text AS notnull, format_type(a.atttypid, a.atttypmod) AS fmt,
  (ty.typcategory = 'A')::text AS array,
  CASE WHEN ty.typcategory = 'A' THEN format_type(ty.typelem, a.atttypmod) ELSE format_type(a.atttypid, a.atttypmod) END AS efmt,
  CASE WHEN ty.typcategory = 'A' THEN el.typtype ELSE ty.typtype END::text AS kind,
  CASE WHEN ty.typcategory = 'A' THEN el.typname ELSE ty.typname END AS tname,
  (CASE WHEN ty.typcategory = 'A' THEN el.typnamespace ELSE ty.typnamespace END = current_schema()::regnamespace)::text AS own,
  pg_get_expr(d.adbin, d.adrelid) AS def,
  (pg_get_serial_sequence(quote_ident(c.relname), a.attname) IS NOT NULL)::text AS serial,
  a.attidentity::text AS ident, a.attgenerated::text AS gen
FROM pg_class c
JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
JOIN pg_type ty ON ty.oid = a.atttypid
LEFT JOIN pg_type el ON el.oid = ty.typelem
LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum
WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind IN ('r', 'p')
ORDER BY c.relname COLLATE "C", a.attnum)";

// The column lists are joined with newlines in key order, and lines() splits them again. ft is
// NULL for a table of another schema, which text() turns into the empty refTable that
// pullRelations and hasJoinShape test for. Check and exclusion constraints are not read.
constexpr std::string_view kConstraintsSQL = R"(SELECT c.relname AS t, con.conname AS name,
  con.contype::text AS kind,
  (SELECT string_agg(a.attname, E'\n' ORDER BY k.i) FROM unnest(con.conkey) WITH ORDINALITY k(n, i)
     JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.n) AS cols,
  CASE WHEN f.relnamespace = current_schema()::regnamespace THEN f.relname END AS ft,
  (SELECT string_agg(a.attname, E'\n' ORDER BY k.i) FROM unnest(con.confkey) WITH ORDINALITY k(n, i)
     JOIN pg_attribute a ON a.attrelid = con.confrelid AND a.attnum = k.n) AS fcols,
  con.confupdtype::text AS upd, con.confdeltype::text AS del
FROM pg_constraint con
JOIN pg_class c ON c.oid = con.conrelid
LEFT JOIN pg_class f ON f.oid = con.confrelid
WHERE con.connamespace = current_schema()::regnamespace AND con.contype IN ('p', 'u', 'f')
  AND c.relkind IN ('r', 'p')
ORDER BY c.relname COLLATE "C", con.conname COLLATE "C")";

// Indexes that back no key or unique constraint of their table.
constexpr std::string_view kIndexesSQL = R"(SELECT c.relname AS t, ic.relname AS name,
  i.indisunique::text AS uniq,
  (i.indexprs IS NOT NULL OR i.indpred IS NOT NULL OR 0 = ANY (i.indkey::int2[]))::text AS partial,
  am.amname AS method, (0 = ALL (i.indoption::int2[]))::text AS ascending,
  (SELECT string_agg(a.attname, E'\n' ORDER BY k.i) FROM unnest(i.indkey::int2[]) WITH ORDINALITY k(n, i)
     JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.n) AS cols
FROM pg_index i
JOIN pg_class ic ON ic.oid = i.indexrelid
JOIN pg_class c ON c.oid = i.indrelid
JOIN pg_am am ON am.oid = ic.relam
WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind IN ('r', 'p')
  AND NOT EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conindid = i.indexrelid
                  AND con.conrelid = i.indrelid AND con.contype IN ('p', 'u', 'x'))
ORDER BY c.relname COLLATE "C", ic.relname COLLATE "C")";

// The order carries meaning twice: readCatalog starts a new enum whenever the type name changes,
// so the labels of one type must be adjacent, and enumsortorder keeps the labels in their declared
// order.
constexpr std::string_view kEnumsSQL = R"(SELECT t.typname AS name, e.enumlabel AS label
FROM pg_type t JOIN pg_enum e ON e.enumtypid = t.oid
WHERE t.typnamespace = current_schema()::regnamespace
ORDER BY t.typname COLLATE "C", e.enumsortorder)";

using Row = bj::object;

// A missing key, a NULL and a value that is not a string all read as "". Use optText where absent
// and empty must be told apart.
std::string text(const Row& r, std::string_view key) {
  auto it = r.find(key);
  if (it == r.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// Used for column defaults, where nullopt means that the column has no default expression at all.
std::optional<std::string> optText(const Row& r, std::string_view key) {
  auto it = r.find(key);
  if (it == r.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

// PostgreSQL casts a boolean to the text "true" or "false", so a NULL or missing value counts as
// false.
bool flag(const Row& r, std::string_view key) { return text(r, key) == "true"; }

// Undoes the string_agg of the queries: "a\nb" gives a and b. Empty text gives no names instead of
// one empty name, so an index on expressions alone ends up with an empty column list.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find('\n', start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// One row of kColumnsSQL. For an array the element fields describe what the array holds, and
// fieldType works from those; format keeps the whole type for warnings and for comparing the two
// ends of a join table's key.
struct Column {
  std::string name;
  bool notNull = false;
  std::string format;         // format_type of the column
  bool isArray = false;
  std::string elementFormat;  // of the element for an array, else of the column
  std::string kind;           // typtype of the (element) type
  std::string typeName;       // typname of the (element) type
  bool ownType = false;       // the (element) type lives in the current schema
  // Also holds the expression of a generated column, so generated must be checked before this is
  // read as a default.
  std::optional<std::string> def;
  // True when the column owns a sequence. PostgreSQL reports this for identity columns too, which
  // is why pullDefault looks at identity first.
  bool serial = false;
  // The catalog's one-letter codes as text; empty for an ordinary column.
  std::string identity, generated;
};

// kind is the catalog's code: 'p' primary key, 'u' unique, 'f' foreign key. The ref fields and the
// actions have meaning for 'f' alone, and columns and refColumns pair up by position.
struct Constraint {
  std::string name;
  char kind = 'p';
  std::vector<std::string> columns;
  std::string refTable;  // empty for a table of another schema
  std::vector<std::string> refColumns;
  // Action codes of the catalog; 'a' is NO ACTION, for which actionName returns an empty string
  // and no argument is printed.
  char onUpdate = 'a', onDelete = 'a';
};

// An index from kIndexesSQL, which leaves out those behind a primary key, unique or exclusion
// constraint. The first two arrive as a Constraint instead, so a key is not pulled twice.
struct Index {
  std::string name;
  bool unique = false;
  bool partial = false;  // a predicate or an expression column
  bool ordered = false;  // some column DESC or NULLS FIRST
  std::string method;
  std::vector<std::string> columns;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<Constraint> constraints;
  std::vector<Index> indexes;
};

// The Puller and its models keep pointers and references into these vectors, so a Catalog must
// stay alive and unchanged until Run has returned.
struct Catalog {
  std::vector<Table> tables;  // by name
  std::vector<std::pair<std::string, std::vector<std::string>>> enums;  // by name, labels in order
};

Result<bj::array> rows(const Context& ctx, connector::Connector& conn, std::string_view sql) {
  KS_ASSIGN_OR_RETURN(connector::QueryResult r, conn.Query(ctx, sql, {}));
  return std::move(r.rows);
}

// Reads the tables first, since the rows of the later queries are attached to them by name. The
// first query that fails ends the read with its error, and no partial catalog is returned.
Result<Catalog> readCatalog(const Context& ctx, connector::Connector& conn) {
  Catalog cat;
  // Holds positions, not pointers, because cat.tables may move its elements while it grows.
  std::map<std::string, std::size_t> byName;
  KS_ASSIGN_OR_RETURN(bj::array tables, rows(ctx, conn, kTablesSQL));
  for (const bj::value& v : tables) {
    byName.emplace(text(v.as_object(), "name"), cat.tables.size());
    cat.tables.push_back(Table{text(v.as_object(), "name"), {}, {}, {}});
  }
  // Returns null for a table that kTablesSQL left out, and callers skip such rows. The pointer
  // stays good because no table is added after the first loop.
  auto tableOf = [&](const Row& r) -> Table* {
    auto it = byName.find(text(r, "t"));
    return it == byName.end() ? nullptr : &cat.tables[it->second];
  };
  KS_ASSIGN_OR_RETURN(bj::array columns, rows(ctx, conn, kColumnsSQL));
  for (const bj::value& v : columns) {
    const Row& r = v.as_object();
    Table* t = tableOf(r);
    if (t == nullptr) continue;
    Column c;
    c.name = text(r, "c");
    c.notNull = flag(r, "notnull");
    c.format = text(r, "fmt");
    c.isArray = flag(r, "array");
    c.elementFormat = text(r, "efmt");
    c.kind = text(r, "kind");
    c.typeName = text(r, "tname");
    c.ownType = flag(r, "own");
    c.def = optText(r, "def");
    c.serial = flag(r, "serial");
    c.identity = text(r, "ident");
    c.generated = text(r, "gen");
    t->columns.push_back(std::move(c));
  }
  KS_ASSIGN_OR_RETURN(bj::array constraints, rows(ctx, conn, kConstraintsSQL));
  for (const bj::value& v : constraints) {
    const Row& r = v.as_object();
    Table* t = tableOf(r);
    if (t == nullptr) continue;
    Constraint c;
    c.name = text(r, "name");
    c.kind = text(r, "kind").empty() ? 'p' : text(r, "kind")[0];
    c.columns = lines(text(r, "cols"));
    c.refTable = text(r, "ft");
    c.refColumns = lines(text(r, "fcols"));
    const std::string upd = text(r, "upd"), del = text(r, "del");
    c.onUpdate = upd.empty() ? 'a' : upd[0];
    c.onDelete = del.empty() ? 'a' : del[0];
    t->constraints.push_back(std::move(c));
  }
  KS_ASSIGN_OR_RETURN(bj::array indexes, rows(ctx, conn, kIndexesSQL));
  for (const bj::value& v : indexes) {
    const Row& r = v.as_object();
    Table* t = tableOf(r);
    if (t == nullptr) continue;
    Index i;
    i.name = text(r, "name");
    i.unique = flag(r, "uniq");
    i.partial = flag(r, "partial");
    // A row without the ascending flag counts as ordered, so the doubtful case leads to a warning
    // and not to silence.
    i.ordered = !flag(r, "ascending");
    i.method = text(r, "method");
    i.columns = lines(text(r, "cols"));
    t->indexes.push_back(std::move(i));
  }
  KS_ASSIGN_OR_RETURN(bj::array enums, rows(ctx, conn, kEnumsSQL));
  for (const bj::value& v : enums) {
    const Row& r = v.as_object();
    std::string name = text(r, "name");
    // Compares with the last enum alone, which is enough because the rows come sorted by type
    // name.
    if (cat.enums.empty() || cat.enums.back().first != name) cat.enums.push_back({name, {}});
    cat.enums.back().second.push_back(text(r, "label"));
  }
  return cat;
}

// --- Names -------------------------------------------------------------------

bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Letters of any script, digits and "_", not starting with a digit.
bool isIdentifier(std::string_view s) {
  if (s.empty() || isAsciiDigit(s[0])) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // In UTF-8 every byte of a non-ASCII character is 0x80 or above, so such characters pass
    // whole, without a check that they are letters.
    if (u >= 0x80 || isAsciiUpper(c) || isAsciiLower(c) || isAsciiDigit(c) || c == '_') continue;
    return false;
  }
  return true;
}

// The parts of a database name between underscores (and other characters
// no identifier holds); a part all in capitals is lowered, so "ID" reads as
// "id".
std::vector<std::string> nameParts(std::string_view db) {
  // The last part is the one being filled. A separator opens a new part just when the last one has
  // text, so runs of separators add nothing: "order__ID_" gives order and ID, then the empty tail
  // is dropped and ID is lowered to id.
  std::vector<std::string> parts(1);
  for (char c : db) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = u >= 0x80 || isAsciiUpper(c) || isAsciiLower(c) || isAsciiDigit(c);
    if (!keep) {
      if (!parts.back().empty()) parts.emplace_back();
      continue;
    }
    parts.back().push_back(c);
  }
  if (parts.back().empty()) parts.pop_back();
  for (std::string& p : parts) {
    bool anyLower = false;
    for (char c : p) anyLower = anyLower || isAsciiLower(c);
    // A part with any lower-case letter keeps its capitals, so "userID" stays as it is while
    // "ORDER" becomes "order".
    if (anyLower) continue;
    for (char& c : p) {
      if (isAsciiUpper(c)) c = static_cast<char>(c + 32);
    }
  }
  return parts;
}

// PascalCase (upper = true) or camelCase of a database name; `prefix` is
// put before a name that would start with a digit or be empty.
std::string caseName(std::string_view db, bool upper, std::string_view prefix) {
  // nameParts returns no empty part, so p[0] exists. "user_id" becomes UserId with upper and
  // userId without; "2fa" with the prefix "f" becomes f2fa. Distinct database names can meet in
  // one result, so callers pass it through uniqueName.
  std::string out;
  for (std::string p : nameParts(db)) {
    const bool first = out.empty();
    if (isAsciiLower(p[0]) && (upper || !first)) p[0] = static_cast<char>(p[0] - 32);
    if (isAsciiUpper(p[0]) && !upper && first) p[0] = static_cast<char>(p[0] + 32);
    out.append(p);
  }
  if (out.empty() || isAsciiDigit(out[0])) out.insert(0, prefix);
  return out;
}

// Changes ASCII letters alone; a name starting with a letter of another script comes back as it
// was.
std::string upperFirst(std::string s) {
  if (!s.empty() && isAsciiLower(s[0])) s[0] = static_cast<char>(s[0] - 32);
  return s;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && isAsciiUpper(s[0])) s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// Names the list fields that lead back from a parent: category gives categories, key gives keys,
// box gives boxes, address gives addresses, and status stays status. The result may equal another
// field's name, so callers still run it through uniqueName.
std::string plural(const std::string& s) {
  if (s.empty()) return s;
  const char last = s.back();
  // A name in "s" is taken to be plural already, but for "ss" (address).
  if (s.size() > 1 && last == 's' && s[s.size() - 2] != 's') return s;
  if (last == 's' || last == 'x' || last == 'z') return s + "es";
  if (last == 'y' && s.size() > 1 && std::string_view("aeiou").find(s[s.size() - 2]) == std::string_view::npos) {
    return s.substr(0, s.size() - 1) + "ies";
  }
  return s + "s";
}

// `base`, or base2, base3, ... : the first not in `taken`, which it joins.
std::string uniqueName(const std::string& base, std::set<std::string>& taken) {
  std::string name = base;
  // With user and user2 taken, the base user gives user3. The loop ends because taken is finite
  // and each round tries a new number.
  for (int n = 2; taken.count(name) != 0; ++n) name = base + std::to_string(n);
  taken.insert(name);
  return name;
}

std::string quoted(std::string_view s) { return SchemaStringLiteral(s); }

// Writes the names as they are, without quoting: [a, b], or [] for none. String values must
// already be in their schema-language form, as valueFor returns them.
std::string list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append(names[i]);
  }
  out.push_back(']');
  return out;
}

// --- Types -------------------------------------------------------------------

struct EnumInfo {
  std::string name;                           // in the schema
  // A default in the catalog names the label, while the schema must name the value; valueFor
  // translates through this map.
  std::map<std::string, std::string> valueOf;  // label -> value name
};

// The type without its list or optional marker, which pullTable adds. For an enum exactFormat is
// empty as well, so isEnum has to be tested first to pick the right warning.
struct FieldType {
  std::string name;  // a scalar type or an enum
  bool isEnum = false;
  std::string exactFormat;  // the column type a push makes; empty: none fits exactly
};

// The field type of a column's (element) type; `warning` says what a push
// would make instead when it is not that type.
FieldType fieldType(const Column& c, const std::map<std::string, EnumInfo>& enums) {
  // Tries the enums, then the exact format names, then prefixes, and falls back to String. The
  // element's format is used, so text and text[] give the same name.
  const std::string& f = c.elementFormat;
  // An enum type of another schema was not pulled and has no entry in enums, so it goes on down
  // the list and ends as String with a warning.
  if (c.kind == "e" && c.ownType) {
    auto it = enums.find(c.typeName);
    if (it != enums.end()) return {it->second.name, true, ""};
  }
  struct Known {
    std::string_view format, type;
    bool exact;
  };
  // Formats must match in full, modifier included: numeric(65,30) is exact, while numeric(10,2)
  // misses this table and becomes an inexact Decimal by its prefix below. The exact rows must
  // agree with pushedFormat, which names the same types in the warnings.
  static constexpr Known kKnown[] = {
      {"text", "String", true},
      {"integer", "Int", true},
      {"bigint", "BigInt", true},
      {"double precision", "Float", true},
      {"numeric(65,30)", "Decimal", true},
      {"boolean", "Boolean", true},
      {"timestamp(3) without time zone", "DateTime", true},
      {"jsonb", "Json", true},
      {"bytea", "Bytes", true},
      {"smallint", "Int", false},
      {"real", "Float", false},
      {"json", "Json", false},
      {"date", "DateTime", false},
      {"uuid", "String", false},
  };
  for (const Known& k : kKnown) {
    if (f == k.format) return {std::string(k.type), false, k.exact ? f : ""};
  }
  // "character" covers both character(3) and character varying(255), and "timestamp" covers the
  // other precisions and the forms with a time zone.
  auto starts = [&](std::string_view p) { return f.rfind(p, 0) == 0; };
  if (starts("character") || starts("\"char\"") || starts("citext")) return {"String", false, ""};
  if (starts("numeric")) return {"Decimal", false, ""};
  if (starts("timestamp")) return {"DateTime", false, ""};
  return {"String", false, ""};
}

// The column type a push makes for a field of type `t` (as format_type
// names it).
std::string_view pushedFormat(std::string_view t, bool isEnum) {
  if (isEnum || t == "String") return "text";
  if (t == "Int") return "integer";
  if (t == "BigInt") return "bigint";
  if (t == "Float") return "double precision";
  if (t == "Decimal") return "numeric(65,30)";
  if (t == "Boolean") return "boolean";
  if (t == "DateTime") return "timestamp(3) without time zone";
  if (t == "Json") return "jsonb";
  if (t == "Bytes") return "bytea";
  return "text";
}

// --- Defaults ----------------------------------------------------------------

// A literal of the expression text: 'quoted' (with its casts) or bare.
struct Literal {
  // Tells '{a,b}' from a bare word; pullDefault reads array elements from a quoted literal alone.
  bool quoted = false;
  std::string value;
};

// Repeats for nested pairs, so "((-5))" becomes "-5".
std::string_view trimParens(std::string_view s) {
  while (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = s.substr(1, s.size() - 2);
  return s;
}

// The literal of `expr` when it is one: 'text'::type..., or a bare word.
std::optional<Literal> literalOf(std::string_view expr) {
  // Returns the value with its SQL quoting undone: 'it''s'::text gives the value it's with quoted
  // set. The value is still untyped, and valueFor decides whether it fits the field.
  expr = trimParens(expr);
  if (!expr.empty() && expr[0] == '\'') {
    Literal l{true, {}};
    std::size_t i = 1;
    for (; i < expr.size(); ++i) {
      if (expr[i] != '\'') {
        l.value.push_back(expr[i]);
        continue;
      }
      // Two quotes in a row stand for one quote inside the text; a single one ends the literal and
      // leaves i on it.
      if (i + 1 < expr.size() && expr[i + 1] == '\'') {
        l.value.push_back('\'');
        ++i;
        continue;
      }
      break;
    }
    // The text ran out before a closing quote, so this is no whole literal.
    if (i >= expr.size()) return std::nullopt;
    std::string_view rest = expr.substr(i + 1);
    // Only casts may follow.
    while (!rest.empty()) {
      if (rest.rfind("::", 0) != 0) return std::nullopt;
      std::size_t next = rest.find("::", 2);
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    }
    return l;
  }
  // Takes what stands before the first cast, or everything when there is none: "(-1)::integer"
  // gives (-1) and, without its parentheses, -1.
  std::size_t cast = expr.find("::");
  std::string_view word = trimParens(expr.substr(0, cast));
  if (word.empty()) return std::nullopt;
  for (char c : word) {
    // Admits numbers and lower-case words such as true. Brackets, spaces, underscores, quotes and
    // capitals other than E are refused, so function calls and CURRENT_DATE are not mistaken for
    // literals and end as dbgenerated().
    if (!(isAsciiDigit(c) || isAsciiLower(c) || c == '.' || c == '-' || c == '+' || c == 'e' ||
          c == 'E')) {
      return std::nullopt;
    }
  }
  return Literal{false, std::string(word)};
}

// Checks the form and not the range, and refuses a leading plus as well as a lone minus.
bool isInteger(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (!isAsciiDigit(c)) return false;
  }
  return true;
}

bool isNumber(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos) return isInteger(s);
  // "1." is accepted and numberText then writes it as 1.0. A form with an exponent, such as 1e5,
  // is refused, so the default is kept through dbgenerated().
  return isInteger(s.substr(0, dot)) && (dot + 1 == s.size() || isInteger(s.substr(dot + 1)));
}

// A number as the schema language writes it: "1.50" stays, ".5" is 0.5.
std::string numberText(std::string_view s) {
  std::string out(s);
  if (out.rfind("-.", 0) == 0) out.insert(1, "0");
  if (!out.empty() && out[0] == '.') out.insert(0, "0");
  if (!out.empty() && out.back() == '.') out.push_back('0');
  return out;
}

// The elements of PostgreSQL's array text "{a,"b c",NULL}"; nullopt for
// nested or malformed text. A NULL element is nullopt.
std::optional<std::vector<std::optional<std::string>>> arrayElements(std::string_view s) {
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::vector<std::optional<std::string>> out;
  // "{}" is an array without elements, which gives the default [] and not a list with one empty
  // string.
  if (s.empty()) return out;
  std::size_t i = 0;
  for (;;) {
    std::string el;
    bool wasQuoted = false;
    if (i < s.size() && s[i] == '"') {
      wasQuoted = true;
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        // Inside quotes a backslash makes the next character plain, so an escaped quote does not
        // end the element.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        el.push_back(s[i]);
      }
      if (i >= s.size()) return std::nullopt;
      ++i;
    } else {
      for (; i < s.size() && s[i] != ','; ++i) {
        // An unquoted brace means a nested array, which a list field cannot hold; the whole text
        // is refused and not flattened.
        if (s[i] == '{' || s[i] == '}' || s[i] == '"') return std::nullopt;
        el.push_back(s[i]);
      }
    }
    // Unquoted NULL is the null element, while "NULL" in quotes is the four-letter text, hence the
    // need for wasQuoted.
    if (!wasQuoted && el == "NULL") out.emplace_back(std::nullopt);
    else out.emplace_back(std::move(el));
    if (i >= s.size()) break;
    // After an element comes the end or a comma; text following a closing quote makes the literal
    // malformed.
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
  return out;
}

// One default value of a field of type `t` (of enum `e` when not null)
// written in the schema language, from its text; nullopt when it does not
// fit.
std::optional<std::string> valueFor(const FieldType& t, const EnumInfo* e, const std::string& v) {
  const std::string& n = t.name;
  if (e != nullptr) {
    // With the label in-progress pulled as InProgress, the default text in-progress comes out as
    // InProgress. A label that is not in the map gives nullopt, and the caller falls back to
    // dbgenerated().
    auto it = e->valueOf.find(v);
    if (it == e->valueOf.end()) return std::nullopt;
    return it->second;
  }
  if (n == "Int" || n == "BigInt") {
    int64_t x = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    // The whole text must be consumed: "1.5" stops at the dot and is refused, as is a number
    // beyond 64 bits.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    // Int is a 32-bit column, so 2147483648 is refused here but accepted for a BigInt.
    if (n == "Int" && (x < -2147483648LL || x > 2147483647LL)) return std::nullopt;
    return v;
  }
  if (n == "Float" || n == "Decimal") {
    if (!isNumber(v)) return std::nullopt;
    return numberText(v);
  }
  if (n == "Boolean") {
    // The short forms t and f are how PostgreSQL writes booleans inside array text, such as {t,f}.
    if (v == "true" || v == "t") return std::string("true");
    if (v == "false" || v == "f") return std::string("false");
    return std::nullopt;
  }
  // String, DateTime, Json and Bytes defaults are all written as a string literal.
  return quoted(v);
}

// attribute and warning are independent: a serial column gives an attribute alone, a generated
// column a warning alone, and an identity column can give both.
struct PulledDefault {
  std::string attribute;  // "@default(...)", empty for none
  std::string warning;    // empty when the default is stated exactly
};

// Goes from the special cases to the general one: identity, no default, generated column, known
// functions, NULL, then literals. What none of these can state is kept word for word in
// dbgenerated() with a warning, so a default is not lost silently.
PulledDefault pullDefault(const Column& c, const FieldType& t, const EnumInfo* e,
                          const std::string& where) {
  PulledDefault out;
  // Comes before the test of c.def because an identity column has no default expression; the other
  // way round it would be pulled as a plain column.
  if (!c.identity.empty()) {
    if (!c.isArray && (t.name == "Int" || t.name == "BigInt")) {
      out.attribute = "@default(autoincrement())";
      out.warning = where + ": an identity column; pulled as autoincrement(), which a push makes a serial column";
    }
    return out;
  }
  if (!c.def) return out;
  const std::string& expr = *c.def;
  // The shared fallback of the branches below; each of them must return right after calling it, or
  // a later branch could overwrite the attribute.
  auto generated = [&] {
    out.attribute = "@default(dbgenerated(" + quoted(expr) + "))";
    out.warning = where + ": default " + expr +
                  " has no form in the schema language; pulled as dbgenerated(), with which a "
                  "push writes no default";
  };
  // The expression in def is the column's formula here. Without this test a constant formula would
  // be printed as a default.
  if (!c.generated.empty()) {
    out.warning = where + ": a generated column (" + expr + "); pulled as a plain column";
    return out;
  }
  if (!c.isArray) {
    // The sequence must belong to the column. A nextval on a sequence it does not own fails
    // literalOf, because of the bracket in its text, and is kept as dbgenerated().
    if (expr.rfind("nextval(", 0) == 0 && c.serial && (t.name == "Int" || t.name == "BigInt")) {
      out.attribute = "@default(autoincrement())";
      return out;
    }
    if (t.name == "DateTime" && (expr == "CURRENT_TIMESTAMP" || expr == "now()" ||
                                 expr == "CURRENT_TIMESTAMP(3)" || expr == "LOCALTIMESTAMP")) {
      out.attribute = "@default(now())";
      return out;
    }
    // A uuid column is pulled as String, so its default matches here. On a text column the
    // expression carries a cast, as in (gen_random_uuid())::text, which does not compare equal and
    // becomes dbgenerated().
    if (t.name == "String" && expr == "gen_random_uuid()") {
      out.attribute = "@default(uuid())";
      return out;
    }
  }
  // An explicit NULL default is no default.
  if (trimParens(expr).rfind("NULL", 0) == 0) return out;
  std::optional<Literal> lit = literalOf(expr);
  if (!lit) {
    generated();
    return out;
  }
  if (c.isArray) {
    // Reads '{a,b}'::text[] but not the ARRAY[...] form, which literalOf refuses because of its
    // capitals and brackets.
    auto els = lit->quoted ? arrayElements(lit->value) : std::nullopt;
    if (!els) {
      generated();
      return out;
    }
    std::vector<std::string> items;
    for (const auto& el : *els) {
      // One NULL or unfit element gives up the whole list, since leaving it out would state a
      // different default.
      std::optional<std::string> v = el ? valueFor(t, e, *el) : std::nullopt;
      if (!v) {
        generated();
        return out;
      }
      items.push_back(*v);
    }
    out.attribute = "@default(" + list(items) + ")";
    return out;
  }
  std::optional<std::string> v = valueFor(t, e, lit->value);
  if (!v) {
    generated();
    return out;
  }
  out.attribute = "@default(" + *v + ")";
  return out;
}

// --- The schema --------------------------------------------------------------

struct PulledModel {
  // Points into the Catalog that the Puller was built with.
  const Table* table = nullptr;
  PrintedModel printed;
  std::map<std::string, std::string> fieldOf;  // column -> field name
  std::map<std::string, std::string> typeOf;   // column -> field type (without marker)
  std::map<std::string, bool> nullable;        // column -> nullable
  // Columns take their names before any relation field does, so on a clash the relation field gets
  // the number.
  std::set<std::string> taken;                 // field names in use
  // Kept as sets because the order of columns does not matter to uniqueness: a foreign key to (b,
  // a) matches a key on (a, b).
  std::vector<std::set<std::string>> keys;     // column sets of the key and the unique sets
  // Held apart from the scalars until Run joins them, since a model can still receive fields back
  // while the foreign keys of later tables are read.
  std::vector<PrintedField> relations;         // relation fields, after the scalars
  std::vector<PrintedField> backRelations;     // fields back, after those
};

// Keeps the order of cols, which the pairing of fields and references in a relation depends on.
std::vector<std::string> fieldNames(const PulledModel& m, const std::vector<std::string>& cols) {
  std::vector<std::string> out;
  for (const auto& c : cols) {
    auto it = m.fieldOf.find(c);
    out.push_back(it == m.fieldOf.end() ? c : it->second);
  }
  return out;
}

std::string actionName(char a) {
  switch (a) {
    case 'r': return "Restrict";
    case 'c': return "Cascade";
    case 'n': return "SetNull";
    case 'd': return "SetDefault";
    default: return "";
  }
}

// Builds the printed schema from one Catalog. Run moves the collected enums and warnings out of
// the object, so a Puller serves for a single run.
class Puller {
 public:
  explicit Puller(const Catalog& cat) : cat_(cat) {}

  // Tables shaped like a join table wait until the others are models, because joinOf compares
  // their names with the model names of both sides. Relations need all models in place, so they
  // come after that, and fields are put together last: scalars, relation fields, then fields back.
  PulledSchema Run() {
    pullEnums();
    std::vector<const Table*> joins;
    for (const Table& t : cat_.tables) {
      if (hasJoinShape(t)) {
        joins.push_back(&t);
      } else {
        pullTable(t);
      }
    }
    // A table of the join table's shape whose name or sides do not fit the
    // rule stays a model of its own.
    std::vector<ManyToMany> pairs;
    bool late = false;
    for (const Table* t : joins) {
      if (std::optional<ManyToMany> p = joinOf(*t)) {
        pairs.push_back(std::move(*p));
        continue;
      }
      pullTable(*t);
      late = true;
    }
    if (late) {
      std::stable_sort(models_.begin(), models_.end(), [](const PulledModel& a, const PulledModel& b) {
        return a.table->name < b.table->name;
      });
      modelOf_.clear();
      for (std::size_t i = 0; i < models_.size(); ++i) modelOf_.emplace(models_[i].table->name, i);
    }
    for (const Table& t : cat_.tables) pullRelations(t);
    for (const ManyToMany& p : pairs) pullManyToMany(p);
    PrintedSchema s;
    s.enums = std::move(enums_);
    for (std::size_t i : dependencyOrder()) {
      PulledModel& m = models_[i];
      for (PrintedField& f : m.relations) m.printed.fields.push_back(std::move(f));
      for (PrintedField& f : m.backRelations) m.printed.fields.push_back(std::move(f));
      s.models.push_back(std::move(m.printed));
    }
    PulledSchema out;
    out.schema = PrintSchema(s);
    out.warnings = std::move(warnings_);
    return out;
  }

 private:
  void warn(std::string w) { warnings_.push_back(std::move(w)); }

  void pullEnums() {
    for (const auto& [typname, labels] : cat_.enums) {
      PrintedEnum e;
      // Enums and models share blockNames_. With an enum type status and a table status, the enum
      // becomes Status and the model Status2.
      e.name = uniqueName(caseName(typname, true, "E"), blockNames_);
      // Enums take no @@map: the type a push makes is named after the enum.
      if (schema::ToSnakeCase(e.name) != typname) {
        warn("enum type \"" + typname + "\": pulled as enum " + e.name +
             ", whose type a push names \"" + schema::ToSnakeCase(e.name) + "\"");
      }
      EnumInfo info{e.name, {}};
      std::set<std::string> taken;
      for (const std::string& label : labels) {
        PrintedEnumValue v;
        // A label that is already an identifier stays as it is. "in-progress" becomes InProgress
        // with a @map, and if "a-b" and "a b" both exist they become AB and AB2.
        v.name = uniqueName(isIdentifier(label) ? label : caseName(label, true, "V"), taken);
        if (v.name != label) v.attributes.push_back("@map(" + quoted(label) + ")");
        info.valueOf.emplace(label, v.name);
        e.values.push_back(std::move(v));
      }
      // Keyed by the type's database name, which is what a column's typeName holds.
      enumInfo_.emplace(typname, std::move(info));
      enums_.push_back(std::move(e));
    }
  }

  // Makes one model from a table: field names first, then keys and uniques, then the fields with
  // their defaults, then the block attributes. Foreign keys are left to pullRelations, which needs
  // the model of the other side too.
  void pullTable(const Table& t) {
    const Constraint* pk = nullptr;
    for (const Constraint& c : t.constraints) {
      if (c.kind == 'p') pk = &c;
    }
    if (pk == nullptr) {
      // The table gets no entry in modelOf_, so foreign keys that reference it are later left out
      // with a warning of their own. It returns before taking a model name.
      warn("table \"" + t.name + "\": no primary key, which every model needs; left out");
      return;
    }
    PulledModel m;
    m.table = &t;
    m.printed.name = uniqueName(caseName(t.name, true, "M"), blockNames_);
    for (const Column& c : t.columns) {
      // All names are settled before any attribute is written, because @@unique and @@id refer to
      // fields by name. Columns user_id and userId both lead to userId, so the second in column
      // order becomes userId2.
      m.fieldOf.emplace(c.name, uniqueName(caseName(c.name, false, "f"), m.taken));
    }
    // The single-column keys go on their fields, compound ones below.
    const bool singleKey = pk->columns.size() == 1 &&
                           pk->name == builder::PostgresObjectName(t.name, {}, "pkey");
    std::map<std::string, std::string> uniqueOn;  // column -> its @unique
    std::vector<std::string> blockUniques;
    m.keys.emplace_back(pk->columns.begin(), pk->columns.end());
    for (const Constraint& c : t.constraints) {
      if (c.kind != 'u') continue;
      m.keys.emplace_back(c.columns.begin(), c.columns.end());
      // The map argument is printed just when the constraint's name differs from the one the
      // engine would derive, so that a push keeps the existing name.
      const bool named = c.name != builder::PostgresObjectName(t.name, c.columns, "key");
      // A second unique constraint on the same column cannot go on the field as well and takes the
      // block form.
      if (c.columns.size() == 1 && uniqueOn.count(c.columns[0]) == 0) {
        uniqueOn.emplace(c.columns[0], named ? "@unique(map: " + quoted(c.name) + ")" : "@unique");
        continue;
      }
      blockUniques.push_back("@@unique(" + list(fieldNames(m, c.columns)) +
                             (named ? ", map: " + quoted(c.name) : "") + ")");
    }
    for (const Column& c : t.columns) {
      const std::string& name = m.fieldOf[c.name];
      const std::string where = "table \"" + t.name + "\", column \"" + c.name + "\"";
      const FieldType ft = fieldType(c, enumInfo_);
      const EnumInfo* e = nullptr;
      if (ft.isEnum) {
        // at() finds the entry because fieldType sets isEnum only after a lookup of the same type
        // name in this map.
        e = &enumInfo_.at(c.typeName);
        warn(where + ": of enum type " + c.typeName + "; pulled as enum " + ft.name +
             ", whose fields a push makes " + std::string(c.isArray ? "text[]" : "text"));
      } else if (ft.exactFormat.empty()) {
        warn(where + ": " + c.format + " has no exact field type; pulled as " + ft.name +
             (c.isArray ? "[]" : "") + ", which a push makes " +
             std::string(pushedFormat(ft.name, false)) + (c.isArray ? "[]" : ""));
      }
      PrintedField f;
      f.name = name;
      // A list takes no optional marker, even when the column is nullable; the warning below tells
      // of that loss.
      f.type = ft.name + (c.isArray ? "[]" : (c.notNull ? "" : "?"));
      if (c.isArray && !c.notNull) {
        warn(where + ": a nullable array; pulled as a list, which a push makes NOT NULL");
      }
      // Kept for pullRelations, which compares the types of both ends of a foreign key and makes
      // the relation optional when one of its columns is nullable.
      m.typeOf.emplace(c.name, ft.name);
      m.nullable.emplace(c.name, !c.notNull);
      if (singleKey && pk->columns[0] == c.name) f.attributes.push_back("@id");
      if (auto it = uniqueOn.find(c.name); it != uniqueOn.end()) f.attributes.push_back(it->second);
      PulledDefault d = pullDefault(c, ft, e, where);
      if (!d.attribute.empty()) f.attributes.push_back(d.attribute);
      if (!d.warning.empty()) warn(d.warning);
      if (schema::ToSnakeCase(name) != c.name) f.attributes.push_back("@map(" + quoted(c.name) + ")");
      m.printed.fields.push_back(std::move(f));
    }
    // Reached for compound keys and also for a single-column key with a name of its own, since @id
    // is written without a map argument.
    if (!singleKey) {
      const bool named = pk->name != builder::PostgresObjectName(t.name, {}, "pkey");
      m.printed.blockAttributes.push_back("@@id(" + list(fieldNames(m, pk->columns)) +
                                          (named ? ", map: " + quoted(pk->name) : "") + ")");
    }
    for (std::string& u : blockUniques) m.printed.blockAttributes.push_back(std::move(u));
    // Plain indexes are collected here so that they follow every @@unique, whatever their order by
    // name.
    std::vector<std::string> indexes;
    for (const Index& i : t.indexes) {
      const std::string where = "table \"" + t.name + "\", index \"" + i.name + "\"";
      // Skipping it also keeps it out of m.keys. A unique index with a predicate covers just some
      // of the rows, so it must not make a relation one-to-one.
      if (i.partial || i.columns.empty()) {
        warn(where + ": a partial or expression index, which the schema language cannot state; left out");
        continue;
      }
      if (i.method != "btree") {
        warn(where + ": a " + i.method + " index; pulled as @@index, which a push makes a btree index");
      }
      if (i.ordered) {
        warn(where + ": has columns in descending or NULLS FIRST order; pulled in ascending order");
      }
      const char* label = i.unique ? "key" : "idx";
      const bool named = i.name != builder::PostgresObjectName(t.name, i.columns, label);
      if (i.unique) {
        warn(where + ": a unique index without a constraint; pulled as @@unique, which a push "
                     "makes a unique constraint");
        // Counts as a key like a constraint does: PostgreSQL lets a foreign key reference such
        // columns, and pullRelations looks them up here.
        m.keys.emplace_back(i.columns.begin(), i.columns.end());
        m.printed.blockAttributes.push_back("@@unique(" + list(fieldNames(m, i.columns)) +
                                            (named ? ", map: " + quoted(i.name) : "") + ")");
        continue;
      }
      indexes.push_back("@@index(" + list(fieldNames(m, i.columns)) +
                        (named ? ", map: " + quoted(i.name) : "") + ")");
    }
    for (std::string& i : indexes) m.printed.blockAttributes.push_back(std::move(i));
    if (schema::ToSnakeCase(m.printed.name) != t.name) {
      m.printed.blockAttributes.push_back("@@map(" + quoted(t.name) + ")");
    }
    // The size before push_back is the position the model is about to take.
    modelOf_.emplace(t.name, models_.size());
    models_.push_back(std::move(m));
  }

  // Adds two fields for each foreign key it can state: the relation field on this table's model
  // and the field back on the referenced one. The references into models_ stay good because no
  // model is added while this runs. A table without a model is passed over.
  void pullRelations(const Table& t) {
    auto child = modelOf_.find(t.name);
    if (child == modelOf_.end()) return;
    // How many keys of this table point at each table: two or more need
    // relation names to be told apart.
    std::map<std::string, int> keysTo;
    for (const Constraint& c : t.constraints) {
      // Counts every foreign key, including those left out below, so a relation may carry a name
      // even when it ends up alone between its two models.
      if (c.kind == 'f') ++keysTo[c.refTable];
    }
    for (const Constraint& c : t.constraints) {
      if (c.kind != 'f') continue;
      const std::string where = "table \"" + t.name + "\", foreign key \"" + c.name + "\"";
      auto parent = modelOf_.find(c.refTable);
      if (c.refTable.empty() || parent == modelOf_.end()) {
        warn(where + ": references a table that is not pulled; left out");
        continue;
      }
      PulledModel& cm = models_[child->second];
      PulledModel& pm = models_[parent->second];
      const std::set<std::string> refSet(c.refColumns.begin(), c.refColumns.end());
      // The referenced columns must be the key or a unique set of the parent; compared as sets,
      // their order does not matter.
      if (std::find(pm.keys.begin(), pm.keys.end(), refSet) == pm.keys.end()) {
        warn(where + ": references columns that are not a key of \"" + c.refTable + "\"; left out");
        continue;
      }
      bool typesMatch = c.columns.size() == c.refColumns.size();
      bool optional = false;
      for (std::size_t i = 0; typesMatch && i < c.columns.size(); ++i) {
        // Compares the field types and not the column formats, so a smallint that references an
        // integer passes, both being Int. One nullable column is enough to make the relation
        // optional, as its row may then have no parent.
        typesMatch = cm.typeOf[c.columns[i]] == pm.typeOf[c.refColumns[i]];
        optional = optional || cm.nullable[c.columns[i]];
      }
      if (!typesMatch) {
        warn(where + ": its columns and the referenced ones have different field types; left out");
        continue;
      }
      const std::vector<std::string> fields = fieldNames(cm, c.columns);
      std::string base;
      // authorId gives the relation field author. The length test keeps a field named just Id from
      // leaving an empty name; other keys take the parent's model name, so User gives user.
      if (fields.size() == 1 && fields[0].size() > 2 &&
          fields[0].compare(fields[0].size() - 2, 2, "Id") == 0) {
        base = fields[0].substr(0, fields[0].size() - 2);
      } else {
        base = lowerFirst(pm.printed.name);
      }
      PrintedField forward;
      forward.name = uniqueName(base, cm.taken);
      forward.type = pm.printed.name + (optional ? "?" : "");
      const bool named = keysTo[c.refTable] > 1;
      // With author_id and editor_id of post both referencing user, the relations are PostAuthor
      // and PostEditor, and the fields back on User are postsAuthor and postsEditor. Field names
      // are unique in the model, which keeps the relation names of one model apart.
      const std::string relationName = cm.printed.name + upperFirst(forward.name);
      std::string rel = "@relation(";
      if (named) rel.append(quoted(relationName)).append(", ");
      rel.append("fields: ").append(list(fields));
      rel.append(", references: ").append(list(fieldNames(pm, c.refColumns)));
      if (!actionName(c.onDelete).empty()) rel.append(", onDelete: ").append(actionName(c.onDelete));
      if (!actionName(c.onUpdate).empty()) rel.append(", onUpdate: ").append(actionName(c.onUpdate));
      if (c.name != builder::PostgresObjectName(t.name, c.columns, "fkey")) {
        rel.append(", map: ").append(quoted(c.name));
      }
      rel.push_back(')');
      forward.attributes.push_back(std::move(rel));
      // One row at most points at a parent when the key's columns are
      // unique: a single optional field back.
      const std::set<std::string> keySet(c.columns.begin(), c.columns.end());
      // The match must be on the whole set: a unique pair (a, b) says nothing about a foreign key
      // on a alone, which still gets a list back.
      const bool oneToOne = std::find(cm.keys.begin(), cm.keys.end(), keySet) != cm.keys.end();
      PrintedField back;
      std::string backBase = lowerFirst(cm.printed.name);
      if (!oneToOne) backBase = plural(backBase);
      if (named) backBase += upperFirst(forward.name);
      // A self-relation's field back goes into the same model, after the
      // forward field has taken its name.
      std::set<std::string>& backTaken = child->second == parent->second ? cm.taken : pm.taken;
      back.name = uniqueName(backBase, backTaken);
      back.type = cm.printed.name + (oneToOne ? "?" : "[]");
      if (named) back.attributes.push_back("@relation(" + quoted(relationName) + ")");
      cm.relations.push_back(std::move(forward));
      pm.backRelations.push_back(std::move(back));
    }
  }

  // A join table's shape, as the engine makes it for an implicit
  // many-to-many relation (see schema/many_to_many.h): columns "A" and "B"
  // alone, NOT NULL, without defaults; key (A, B); a foreign key from each
  // to a single column, deleting in cascade and updating with no action;
  // the index on B and nothing else; all named as the engine names them.
  // Whether its name and sides fit the naming rule is joinOf's.
  static bool hasJoinShape(const Table& t) {
    // One difference in shape is enough to refuse, since a many-to-many relation could not state
    // it and the table would lose something when pulled as one.
    if (t.name.size() < 2 || t.name[0] != '_' || t.columns.size() != 2) return false;
    for (std::size_t i = 0; i < 2; ++i) {
      const Column& c = t.columns[i];
      if (c.name != (i == 0 ? "A" : "B") || !c.notNull || c.isArray || c.def || !c.identity.empty() ||
          !c.generated.empty()) {
        return false;
      }
    }
    if (t.constraints.size() != 3 || t.indexes.size() != 1) return false;
    // Three constraints could also be a key and two foreign keys on the same column; separate
    // flags make sure that A and B each have one.
    bool key = false, fkA = false, fkB = false;
    for (const Constraint& c : t.constraints) {
      if (c.kind == 'p') {
        key = c.columns == std::vector<std::string>{"A", "B"} &&
              c.name == builder::PostgresObjectName(t.name, {}, "pkey");
        continue;
      }
      if (c.kind != 'f' || c.columns.size() != 1 || c.refColumns.size() != 1 || c.refTable.empty() ||
          c.onDelete != 'c' || c.onUpdate != 'a' ||
          c.name != builder::PostgresObjectName(t.name, c.columns, "fkey")) {
        return false;
      }
      (c.columns[0] == "A" ? fkA : fkB) = true;
    }
    const Index& i = t.indexes[0];
    return key && fkA && fkB && !i.unique && !i.partial && !i.ordered && i.method == "btree" &&
           i.columns == std::vector<std::string>{"B"} &&
           i.name == builder::PostgresObjectName(t.name, i.columns, "idx");
  }

  // a and b are equal when the relation joins a model to itself.
  struct ManyToMany {
    std::size_t a = 0, b = 0;  // models_ indexes of sides A and B
    std::string name;          // the relation name; empty for the default table name
    const Table* table = nullptr;
  };

  // The relation of a table of the join table's shape when its sides and
  // name fit the naming rule for the pulled model names: A and B reference
  // the @id of their models, of the column's type, A's model is the first
  // in byte order, and the table is "_<A>To<B>" (two models) or "_<name>".
  std::optional<ManyToMany> joinOf(const Table& t) const {
    // Changes nothing and adds no warning; on nullopt, Run pulls the table as an ordinary model.
    ManyToMany out;
    out.table = &t;
    for (const Constraint& c : t.constraints) {
      if (c.kind != 'f') continue;
      auto it = modelOf_.find(c.refTable);
      if (it == modelOf_.end()) return std::nullopt;
      const Table& ref = *models_[it->second].table;
      const Constraint* pk = nullptr;
      for (const Constraint& k : ref.constraints) {
        if (k.kind == 'p') pk = &k;
      }
      // The side must reference the whole primary key under its derived name, because pullTable
      // prints just such a key as @id.
      if (pk == nullptr || pk->columns != c.refColumns ||
          pk->name != builder::PostgresObjectName(ref.name, {}, "pkey")) {
        return std::nullopt;
      }
      const Column& mine = c.columns[0] == "A" ? t.columns[0] : t.columns[1];
      const Column* theirs = nullptr;
      for (const Column& col : ref.columns) {
        if (col.name == c.refColumns[0]) theirs = &col;
      }
      // Compares full formats, stricter than for ordinary foreign keys, since a push derives the
      // join column's type from the key it references.
      if (theirs == nullptr || theirs->isArray || theirs->format != mine.format) return std::nullopt;
      (c.columns[0] == "A" ? out.a : out.b) = it->second;
    }
    const std::string& nameA = models_[out.a].printed.name;
    const std::string& nameB = models_[out.b].printed.name;
    // The sides must follow the order of the names: with models Post and Tag, A has to reference
    // Post. The other way round the table stays a model.
    if (nameA > nameB) return std::nullopt;
    // "_PostToTag" between Post and Tag leaves the name empty, and "_Labels" gives Labels. A
    // self-relation is named even when its table follows the default pattern, as in UserToUser.
    if (out.a == out.b || t.name != "_" + nameA + "To" + nameB) out.name = t.name.substr(1);
    return out;
  }

  // The two list fields of a many-to-many relation, after the fields back
  // of the foreign keys. A relation is named when its table is not the
  // default one, and also when the two models have a foreign key between
  // them, so that no list field of theirs can pair with the wrong one.
  void pullManyToMany(const ManyToMany& p) {
    PulledModel& ma = models_[p.a];
    PulledModel& mb = models_[p.b];
    std::string relation = p.name;
    if (relation.empty()) {
      auto keyTo = [](const PulledModel& from, const PulledModel& to) {
        for (const Constraint& c : from.table->constraints) {
          if (c.kind == 'f' && c.refTable == to.table->name) return true;
        }
        return false;
      };
      // Takes the default table name without its underscore, such as PostToTag, so that naming the
      // relation leads back to the same table.
      if (keyTo(ma, mb) || keyTo(mb, ma)) relation = p.table->name.substr(1);
    }
    std::vector<std::string> attributes;
    if (!relation.empty()) attributes.push_back("@relation(" + quoted(relation) + ")");
    PrintedField fa, fb;
    // Each field has the type of the opposite side: fa goes into model A and lists B.
    fa.type = mb.printed.name + "[]";
    fb.type = ma.printed.name + "[]";
    fa.attributes = attributes;
    fb.attributes = attributes;
    if (p.a == p.b) {
      // Side A is the field first in byte order.
      const std::string base = caseName(p.name, false, "f");
      // A self-relation named Friends gives friends for side A and friendsOf for side B, numbered
      // if the model already uses them.
      std::string first = uniqueName(base, ma.taken);
      std::string second = uniqueName(base + "Of", ma.taken);
      if (second < first) std::swap(first, second);
      fa.name = std::move(first);
      fb.name = std::move(second);
    } else {
      // Tests p.name and not relation, so a relation named merely because of a foreign key keeps
      // the plain fields tags and posts. One named Labels between Post and Tag gives tagsLabels
      // and postsLabels.
      const std::string suffix = p.name.empty() ? "" : upperFirst(caseName(p.name, false, "f"));
      fa.name = uniqueName(plural(lowerFirst(mb.printed.name)) + suffix, ma.taken);
      fb.name = uniqueName(plural(lowerFirst(ma.printed.name)) + suffix, mb.taken);
    }
    ma.backRelations.push_back(std::move(fa));
    mb.backRelations.push_back(std::move(fb));
  }

  // The models, each after the models its foreign keys reference (itself
  // aside); among the ready ones the first by table name; on a cycle the
  // first remaining by table name.
  std::vector<std::size_t> dependencyOrder() const {
    // deps[i] holds the models that must come before model i. With post at 0 referencing user at
    // 1, the first round finds post not ready and picks user, the second picks post, so the order
    // is 1, 0.
    std::vector<std::set<std::size_t>> deps(models_.size());
    for (std::size_t i = 0; i < models_.size(); ++i) {
      for (const Constraint& c : models_[i].table->constraints) {
        if (c.kind != 'f') continue;
        auto it = modelOf_.find(c.refTable);
        // A model that waited for itself would never be ready, so self-references are left out.
        if (it != modelOf_.end() && it->second != i) deps[i].insert(it->second);
      }
    }
    std::vector<std::size_t> order;
    std::vector<bool> done(models_.size(), false);
    while (order.size() < models_.size()) {
      std::optional<std::size_t> pick;
      for (std::size_t i = 0; i < models_.size() && !pick; ++i) {
        if (done[i]) continue;
        bool ready = true;
        for (std::size_t d : deps[i]) ready = ready && done[d];
        if (ready) pick = i;
      }
      // Reached when every remaining model waits for another one. Taking the first that is not
      // done guarantees that pick is set and that the loop moves on.
      for (std::size_t i = 0; i < models_.size() && !pick; ++i) {
        if (!done[i]) pick = i;
      }
      done[*pick] = true;
      order.push_back(*pick);
    }
    return order;
  }

  const Catalog& cat_;
  // Starts with the scalar type names so that no block can take one: a table named int becomes the
  // model Int2.
  std::set<std::string> blockNames_{"String", "Int",  "BigInt", "Float", "Decimal",
                                    "Boolean", "DateTime", "Json", "Bytes"};
  std::map<std::string, EnumInfo> enumInfo_;  // type name -> enum
  std::vector<PrintedEnum> enums_;
  std::vector<PulledModel> models_;            // in table name order
  std::map<std::string, std::size_t> modelOf_;  // table -> models_ index
  std::vector<std::string> warnings_;
};

}  // namespace

// Fails only when the catalog cannot be read. Text that does not parse or validate is still
// returned, with the reasons added to the warnings, so the caller must look at those before
// relying on it.
Result<PulledSchema> PullSchema(const Context& ctx, connector::Connector& conn) {
  KS_ASSIGN_OR_RETURN(Catalog cat, readCatalog(ctx, conn));
  PulledSchema out = Puller(cat).Run();
  // The text is checked as any schema file would be: a rule it breaks is
  // said, not hidden.
  Result<schema::Schema> parsed = schema::Parse(out.schema);
  if (!parsed) {
    out.warnings.push_back("the pulled schema does not parse: " + parsed.error().message());
    return out;
  }
  schema::ResolveFieldTypes(*parsed);
  for (const schema::ValidationError& v : schema::Validate(*parsed)) {
    out.warnings.push_back("the pulled schema does not validate: " + v.Error());
  }
  return out;
}

}  // namespace kestrum::migration
