// The Builder record, schema lookups, column lists and orderings.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/text.h"
#include "query/builder/build_context.h"

namespace kestrum::builder {

// Looks up models, enums and fields in a schema and turns the select, orderBy and limit parts of a
// request into SQL text and bound values. A Builder keeps a pointer to the schema it is given, so
// the schema must outlive both the Builder and the Model, Enum and Field pointers handed out,
// which point into it. selectedFields decides which fields are shown, for the column list and for
// SelectingAlso alike, so the two agree.
Builder::Builder(std::string dialect, const schema::Schema& s)
    : dialect_(std::move(dialect)),
      schema_(&s),
      numbered_(dialect_ == "postgres" || dialect_ == "postgresql") {}

const schema::Model* Builder::getModel(std::string_view name) const {
  // A join model is a table of the database, not a model of requests.
  for (const auto& m : schema_->models) {
    if (m.name == name && !m.IsJoinModel()) return &m;
  }
  return nullptr;
}

const schema::Enum* Builder::getEnum(std::string_view name) const {
  for (const auto& e : schema_->enums) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::string Builder::resolveEnumValueDBName(std::string_view enumName,
                                            const bj::value& value) const {
  std::string text = TextForm(value);
  const schema::Enum* e = getEnum(enumName);
  if (e == nullptr) return text;
  for (const auto& v : e->values) {
    if (v.name == text) return EnumValueDBName(v);
  }
  // A text that matches no value name passes through unchanged instead of failing.
  return text;
}

std::string Builder::buildSelectColumns(const schema::Model& m, const bj::object& args) const {
  std::string out;
  detail::appendSelectColumns(out, *schema_, m, args);
  return out;
}

Result<std::string> Builder::buildOrderBy(const schema::Model& m, const bj::value& orderBy) const {
  return detail::orderTerms(*schema_, m, &orderBy);
}

namespace {

// Whether an orderBy entry asks for a descending order: its value is
// "desc" in any letter case, or an object whose "sort" is. Only a string
// can have that text form: those of null, booleans, numbers, lists and
// objects never read DESC.
bool saysDesc(const bj::value& v) {
  const bj::value* dir = &v;
  if (const auto* sort = v.if_object()) {
    dir = sort->if_contains("sort");
    if (dir == nullptr) return false;
  }
  const auto* s = dir->if_string();
  return s != nullptr && EqualFoldAscii(std::string_view(s->data(), s->size()), "desc");
}

}  // namespace

// Gives one direction for the whole cursor, as appendKeyComparisons applies a single operator to
// every key. One descending entry in the object is enough: {a: "asc", b: "desc"} gives DESC. Of a
// list only the first element is read.
std::string_view extractCursorDirection(const bj::object& args) {
  auto it = args.find("orderBy");
  if (it == args.end()) return "ASC";
  const bj::object* group = it->value().if_object();
  if (group == nullptr) {
    const auto* list = it->value().if_array();
    if (list != nullptr && !list->empty()) group = (*list)[0].if_object();
  }
  if (group == nullptr) return "ASC";
  for (const auto& kv : *group) {
    if (saysDesc(kv.value())) return "DESC";
  }
  return "ASC";
}

namespace detail {

const schema::Field* findField(const schema::Model& m, std::string_view name) {
  for (const auto& f : m.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void selectedFields(const schema::Model& m, const bj::object& args,
                    std::vector<const schema::Field*>& out) {
  // The fallback below tests for emptiness, so entries left from an earlier call would suppress
  // it.
  out.clear();
  auto it = args.find("select");
  if (it != args.end()) {
    if (const auto* sel = it->value().if_object()) {
      for (const auto& kv : *sel) {
        const auto* b = kv.value().if_bool();
        // Only a literal true selects; false, null, numbers and nested objects are passed over.
        if (b == nullptr || !*b) continue;
        const schema::Field* f = findField(m, keyOf(kv));
        if (f != nullptr && isScalarField(*f)) out.push_back(f);
      }
    }
  }
  // A select that picks no scalar field, such as {id: false}, counts as no select and yields every
  // scalar field.
  if (!out.empty()) return;
  for (const auto& f : m.fields) {
    if (isScalarField(f)) out.push_back(&f);
  }
}

void appendSelectColumns(std::string& out, const schema::Schema& s, const schema::Model& m,
                         const bj::object& args) {
  std::vector<const schema::Field*> fields;
  selectedFields(m, args, fields);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out.append(", ");
    appendOutputColumn(out, s, *fields[i]);
  }
}

// Saturates instead of failing: 2.9 becomes 2 and 1e30 becomes the largest int64. Kinds other than
// uint64 and double come back as they are.
bj::value limitValue(const bj::value& v) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  switch (v.kind()) {
    case bj::kind::uint64:
      return v.get_uint64() > static_cast<uint64_t>(kMax) ? bj::value(kMax)
                                                          : bj::value(static_cast<int64_t>(v.get_uint64()));
    case bj::kind::double_: {
      const double d = std::trunc(v.get_double());
      // NaN compares false with both bounds below and would reach the cast, which is undefined for
      // it.
      if (std::isnan(d)) return v;
      // 2^63 is exactly representable; anything at or above it does not fit.
      if (d >= 9223372036854775808.0) return bj::value(kMax);
      // The test is strict because -2^63 itself fits an int64.
      if (d < -9223372036854775808.0) return bj::value(kMin);
      return bj::value(static_cast<int64_t>(d));
    }
    default:
      return v;
  }
}

// An empty optional means the value is no number that can be checked, such as null, a string or
// NaN; it is not an error. The sign is tested after truncation, so -0.5 passes as 0 while -1.5 is
// refused, with the original value in the message.
Result<std::optional<int64_t>> checkedLimit(std::string_view key, const bj::value& v) {
  const bj::value n = limitValue(v);
  if (!n.is_int64()) return std::optional<int64_t>();
  if (n.get_int64() < 0) {
    std::string msg = "'";
    msg.append(key).append("' must not be negative, got ").append(TextForm(v));
    return InvalidArgument(std::move(msg), {std::string(key)});
  }
  return std::optional<int64_t>(n.get_int64());
}

void appendLikeEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace detail

std::vector<const schema::Field*> SelectedFields(const schema::Model& m, const bj::object& args) {
  std::vector<const schema::Field*> out;
  detail::selectedFields(m, args, out);
  return out;
}

// The result refers to either args or extended, so both must outlive its use. Entries are appended
// to added, which is not cleared here.
const bj::object& SelectingAlso(const schema::Model& m, const bj::object& args,
                                const std::vector<const schema::Field*>& fields,
                                bj::object& extended, std::vector<std::string>& added) {
  const bj::value* sel = args.if_contains("select");
  if (fields.empty() || sel == nullptr || !sel->is_object()) return args;
  // An empty or all-false select already shows every scalar field, so nothing is added to it;
  // adding one key would narrow the output to that key.
  const std::vector<const schema::Field*> shown = SelectedFields(m, args);
  bool any = false;
  for (const schema::Field* f : fields) {
    if (!detail::isScalarField(*f) || std::find(shown.begin(), shown.end(), f) != shown.end()) {
      continue;
    }
    // Copied once, at the first missing field; a second copy would drop the keys already added.
    if (!any) extended = args;
    any = true;
    // Overwrites an explicit false as well, so a field the request turned off is still read and
    // its column is listed in added.
    extended["select"].as_object()[f->name] = true;
    added.push_back(ColumnDBName(*f));
  }
  return any ? extended : args;
}

}  // namespace kestrum::builder
