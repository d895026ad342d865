// Filters on a Json field: what a stored JSON value is, or holds at a path.
//
// Every condition tests a target: the whole value ("col"), or with `path`
// the value at that path ("col" #> $n::text[]), the path always one text
// array parameter (keys, and array indexes in decimal), never statement
// text. A path that is missing gives SQL NULL there, which no condition
// matches. Operands are sent as their JSON text cast to jsonb, so they
// compare as JSON values, not as text.
//
// Whole-value `equals` is written "col @> $a AND col = $b" and
// `arrayContains` "col @> $a AND ...": a GIN index on the column (jsonb_ops
// or jsonb_path_ops) serves the containment, the rest is checked on the
// rows it finds. Containment alone is no equality ([1, 1] and [1] contain
// each other), hence the second test.
#include "common/json.h"
#include "query/builder/build_context.h"

namespace kestrum::builder::detail {

namespace {

constexpr std::string_view kOperators[] = {
    "equals",   "not",        "path",     "gt",            "gte",    "lt",   "lte",
    "contains", "startsWith", "endsWith", "arrayContains", "hasKey", "mode",
};

// An operand read as a number out of range (1e400): it has no JSON text to
// send.
constexpr std::string_view kNoText = "the value has no JSON text (a number out of range)";

struct JsonFilter {
  BuildContext& ctx;
  const schema::Model& model;
  const schema::Field& field;
  const bj::array* path = nullptr;  // nullptr: the whole value

  Error invalid(std::string_view what, ErrorPath at) const {
    std::string msg = "filter on Json field '";
    msg.append(field.name).append("' of model '").append(model.name).append("': ").append(what);
    at.insert(at.begin(), field.name);
    Error e = InvalidArgument(std::move(msg), std::move(at));
    e.mutableDetails().model = model.name;
    e.mutableDetails().field = field.name;
    return e;
  }

  // Writes the target: the column, or the value at the path.
  void target() {
    if (path == nullptr) {
      appendColumnName(ctx.sql, field);
      return;
    }
    ctx.sql.push_back('(');
    appendColumnName(ctx.sql, field);
    ctx.sql.append(" #> ");
    bj::array steps;
    steps.reserve(path->size());
    for (const bj::value& step : *path) {
      if (const bj::string* key = step.if_string()) {
        steps.emplace_back(*key);
      } else {
        std::string text;
        appendTextForm(text, step);
        steps.emplace_back(text);
      }
    }
    ctx.addArrayParam(std::move(steps));
    ctx.sql.append("::text[])");
  }

  // The operand `v` as a jsonb parameter.
  void operand(const bj::value& v) {
    Result<std::string> text = json::Serialize(v);
    ctx.addParam(bj::value(text ? bj::string(*text) : bj::string("null")));
    ctx.sql.append("::jsonb");
  }

  void typed(std::string_view type) {
    ctx.sql.append("jsonb_typeof(");
    target();
    ctx.sql.append(") = '").append(type).append("'");
  }

  Status condition(std::string_view name, const bj::value& v, bool insensitive);
};

Status JsonFilter::condition(std::string_view name, const bj::value& v, bool insensitive) {
  std::string& sql = ctx.sql;
  if (name == "equals" || name == "not") {
    const bool equals = name == "equals";
    if (const bj::string* text = v.if_string(); text != nullptr && insensitive) {
      // As a String field's: a JSON string equal but for case; `not`
      // matches every other value there (never SQL NULL or a missing path).
      sql.push_back('(');
      if (!equals) {
        target();
        sql.append(" IS NOT NULL AND NOT (");
      }
      typed("string");
      sql.append(" AND ");
      target();
      sql.append(" #>> '{}' ILIKE ");
      std::string pattern;
      appendLikeEscaped(pattern, std::string_view(text->data(), text->size()));
      ctx.addParam(bj::value(bj::string_view(pattern.data(), pattern.size())));
      sql.append(equals ? ")" : "))");
      return Ok();
    }
    if (path == nullptr && v.is_null()) {
      // The whole value: null is SQL NULL, as for every field.
      target();
      sql.append(equals ? " IS NULL" : " IS NOT NULL");
    } else if (path == nullptr && equals) {
      sql.push_back('(');
      target();
      sql.append(" @> ");
      operand(v);
      sql.append(" AND ");
      target();
      sql.append(" = ");
      operand(v);
      sql.push_back(')');
    } else {
      // At a path null is the JSON null; a missing path matches neither.
      target();
      sql.append(equals ? " = " : " <> ");
      operand(v);
    }
    return Ok();
  }
  if (name == "gt" || name == "gte" || name == "lt" || name == "lte") {
    // jsonb orders values of one JSON type as that type (numbers by
    // value, strings by the database's collation, false before true);
    // the type test keeps values of other types out.
    std::string_view type;
    if (v.is_number()) type = "number";
    else if (v.is_string()) type = "string";
    else if (v.is_bool()) type = "boolean";
    else {
      return invalid("'" + std::string(name) + "' takes a number, a string or a boolean",
                     {std::string(name)});
    }
    sql.push_back('(');
    typed(type);
    sql.append(" AND ");
    target();
    sql.append(name == "gt" ? " > " : name == "gte" ? " >= " : name == "lt" ? " < " : " <= ");
    operand(v);
    sql.push_back(')');
    return Ok();
  }
  if (name == "contains" || name == "startsWith" || name == "endsWith") {
    const bj::string* s = v.if_string();
    if (s == nullptr) {
      return invalid("'" + std::string(name) + "' takes a string", {std::string(name)});
    }
    // Only a JSON string matches: the type test keeps the text of numbers,
    // objects and arrays out.
    sql.push_back('(');
    typed("string");
    sql.append(" AND ");
    target();
    sql.append(insensitive ? " #>> '{}' ILIKE " : " #>> '{}' LIKE ");
    std::string pattern;
    if (name != "startsWith") pattern.push_back('%');
    appendLikeEscaped(pattern, std::string_view(s->data(), s->size()));
    if (name != "endsWith") pattern.push_back('%');
    ctx.addParam(bj::value(bj::string_view(pattern.data(), pattern.size())));
    sql.push_back(')');
    return Ok();
  }
  if (name == "arrayContains") {
    // One element, or every element of a list: jsonb containment, which
    // also holds for an element that is an object holding the given
    // object's members.
    const bj::value list = v.is_array() ? v : bj::value(bj::array{v});
    sql.push_back('(');
    target();
    sql.append(" @> ");
    operand(list);
    sql.append(" AND ");
    typed("array");
    sql.push_back(')');
    return Ok();
  }
  if (name == "hasKey") {
    const bj::string* key = v.if_string();
    if (key == nullptr) return invalid("'hasKey' takes a string", {std::string(name)});
    // `?` alone also holds for an array holding that string, or for that
    // string itself: only an object's key counts.
    sql.push_back('(');
    typed("object");
    sql.append(" AND ");
    target();
    sql.append(" ? ");
    ctx.addParam(v);
    sql.push_back(')');
    return Ok();
  }
  return Ok();  // mode, path: read by the caller
}

}  // namespace

Status appendJsonCondition(BuildContext& ctx, const schema::Model& m, const schema::Field& f,
                           const bj::value& v) {
  JsonFilter filter{ctx, m, f};
  const bj::object* ops = v.if_object();
  // A value that is no object is `equals` shorthand (null: IS NULL).
  if (ops == nullptr) {
    if (!json::Serialize(v)) return filter.invalid(kNoText, {});
    return filter.condition("equals", v, false);
  }

  for (const auto& kv : *ops) {
    const std::string_view name = keyOf(kv);
    bool known = false;
    for (std::string_view op : kOperators) known = known || op == name;
    if (known && name != "path" && !json::Serialize(kv.value())) {
      return filter.invalid(kNoText, {std::string(name)});
    }
    if (!known) {
      return filter.invalid("unknown operator '" + std::string(name) +
                                "' (a Json field takes equals, not, path, gt, gte, lt, lte, "
                                "contains, startsWith, endsWith, arrayContains, hasKey, mode)",
                            {std::string(name)});
    }
  }
  bool insensitive = false;
  if (const bj::value* mode = ops->if_contains("mode")) {
    const bj::string* s = mode->if_string();
    insensitive = s != nullptr && *s == "insensitive";
  }
  if (const bj::value* p = ops->if_contains("path")) {
    filter.path = p->if_array();
    if (filter.path == nullptr) {
      return filter.invalid("'path' takes a list of keys (strings) and array indexes (integers)",
                            {std::string("path")});
    }
    for (std::size_t i = 0; i < filter.path->size(); ++i) {
      const bj::value& step = (*filter.path)[i];
      if (!step.is_string() && !step.is_int64() && !step.is_uint64()) {
        return filter.invalid("a path step is a key (string) or an array index (integer)",
                              {std::string("path"), static_cast<int64_t>(i)});
      }
    }
    bool any = false;
    for (const auto& kv : *ops) any = any || (keyOf(kv) != "path" && keyOf(kv) != "mode");
    if (!any) {
      return filter.invalid("'path' needs an operator to apply there", {std::string("path")});
    }
  }

  std::string& sql = ctx.sql;
  bool first = true;
  for (const auto& kv : *ops) {
    const std::string_view name = keyOf(kv);
    if (name == "path" || name == "mode") continue;
    if (!first) sql.append(" AND ");
    first = false;
    KS_TRY(filter.condition(name, kv.value(), insensitive));
  }
  return Ok();
}

}  // namespace kestrum::builder::detail
