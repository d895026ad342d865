#include "query/engine/relation_loader.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/json.h"
#include "query/engine/value_key.h"

namespace kestrum::engine {

namespace bj = boost::json;

namespace {

const bj::object& emptyArgs() {
  static const bj::object kEmpty;
  return kEmpty;
}

// Calls fn(field, nestedArgs) for each relation that `args` asks to load,
// until fn returns false.
template <class Fn>
void forEachRelationToLoad(const schema::Model& m, const bj::object& args, Fn&& fn) {
  for (std::string_view key : {std::string_view("include"), std::string_view("select")}) {
    const bj::value* v = args.if_contains(key);
    const bj::object* entries = v != nullptr ? v->if_object() : nullptr;
    if (entries == nullptr) continue;
    for (const auto& kv : *entries) {
      std::string_view name(kv.key().data(), kv.key().size());
      const schema::Field* f = m.GetFieldByName(name);
      if (f == nullptr || !f->type.isModel) continue;
      bool more = true;
      if (kv.value().is_bool() && kv.value().get_bool()) {
        more = fn(*f, emptyArgs());
      } else if (const bj::object* nested = kv.value().if_object()) {
        more = fn(*f, *nested);
      }
      if (!more) return;
    }
  }
}

// Whether the relation's key pairs up: as many foreign-key fields as
// referenced ones, and at least one.
bool loadable(const schema::RelationInfo& info) {
  return !info.fkFields.empty() && info.fkFields.size() == info.refFields.size();
}

// The `_count` entry args asks for: include's, then select's (the later
// wins); null when there is none.
const bj::value* countEntry(const bj::object& args) {
  const bj::value* found = nullptr;
  for (std::string_view key : {std::string_view("include"), std::string_view("select")}) {
    const bj::value* v = args.if_contains(key);
    const bj::object* entries = v != nullptr ? v->if_object() : nullptr;
    if (entries == nullptr) continue;
    if (const bj::value* c = entries->if_contains("_count")) found = c;
  }
  return found;
}

// Whether the relation loads a list of records per parent.
bool isList(const schema::RelationInfo& info) {
  return info.direction == schema::RelationDirection::kHasMany ||
         info.direction == schema::RelationDirection::kManyToMany;
}

bool manyToMany(const schema::RelationInfo& info) {
  return info.direction == schema::RelationDirection::kManyToMany;
}

// The columns of the related rows that hold the parent's key: the join
// table's parent column of a many-to-many relation, else the related
// model's key fields `childFields`.
std::vector<std::string> childKeyColumns(const schema::Schema& s, const schema::RelationInfo& info,
                                         const std::vector<std::string>& childFields);

// A list relation to count, with the args of its count.
struct CountRequest {
  schema::RelationInfo info;
  const bj::object* args;  // never null
};

std::string countError(std::string_view what, std::string_view field, const schema::Model& m,
                       std::string_view tail) {
  std::string msg = "_count: ";
  msg.append(what).append(" '").append(field).append("' of model '").append(m.name).append("'");
  msg.append(tail);
  return msg;
}

// The relations that the `_count` entry of `args` counts, in ascending
// order of name; false when no `_count` member is to be written.
Result<bool> plannedCounts(const schema::Schema& s, const schema::Model& m, const bj::object& args,
                           std::vector<CountRequest>& out) {
  const bj::value* entry = countEntry(args);
  if (entry == nullptr) return false;
  auto add = [&](const schema::Field& f, const bj::object& countArgs) -> Status {
    std::optional<schema::RelationInfo> info = m.GetRelationInfo(f.name, s);
    if (!info || !isList(*info) || !loadable(*info)) {
      return Error(countError("relation", f.name, m, " is not a list"));
    }
    out.push_back({std::move(*info), &countArgs});
    return Ok();
  };
  if (const bool* all = entry->if_bool()) {
    if (!*all) return false;
    for (const schema::Field& f : m.fields) {
      if (f.type.isModel && f.isList) KS_TRY(add(f, emptyArgs()));
    }
  } else {
    const bj::object* obj = entry->if_object();
    const bj::value* sel = obj != nullptr ? obj->if_contains("select") : nullptr;
    const bj::object* named = sel != nullptr ? sel->if_object() : nullptr;
    if (named == nullptr) {
      return Error("_count must be true, false or an object with a 'select' object");
    }
    for (const auto& kv : *named) {
      std::string_view name(kv.key().data(), kv.key().size());
      const schema::Field* f = m.GetFieldByName(name);
      if (f == nullptr || !f->type.isModel) return Error(countError("unknown relation", name, m, ""));
      if (!f->isList) return Error(countError("relation", name, m, " is not a list"));
      if (const bool* b = kv.value().if_bool()) {
        if (*b) KS_TRY(add(*f, emptyArgs()));
      } else if (const bj::object* countArgs = kv.value().if_object()) {
        KS_TRY(add(*f, *countArgs));
      } else {
        std::string msg = "_count: the value of '";
        msg.append(name).append("' must be true, false or an object");
        return Error(std::move(msg));
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const CountRequest& a, const CountRequest& b) {
    return a.info.fieldName < b.info.fieldName;
  });
  return true;
}

// The fields of the parent's rows that a relation matches on: the foreign
// key a belongs-to relation holds, otherwise the referenced key (several
// fields for a compound key).
const std::vector<std::string>& parentKeyFields(const schema::RelationInfo& info) {
  return info.direction == schema::RelationDirection::kBelongsTo ? info.fkFields : info.refFields;
}


}  // namespace

std::vector<RelationRequest> RelationsToLoad(const schema::Model& m, const bj::object& args) {
  std::vector<RelationRequest> out;
  forEachRelationToLoad(m, args, [&](const schema::Field& f, const bj::object& nested) {
    out.push_back({f.name, &nested});
    return true;
  });
  return out;
}

std::string KeyColumn(const schema::Schema& s, std::string_view modelName,
                      std::string_view fieldName) {
  const schema::Model* m = s.GetModelByName(modelName);
  const schema::Field* f = m != nullptr ? m->GetFieldByName(fieldName) : nullptr;
  return f != nullptr ? builder::ColumnDBName(*f) : builder::ToSnakeCase(fieldName);
}

namespace {

std::vector<std::string> childKeyColumns(const schema::Schema& s, const schema::RelationInfo& info,
                                         const std::vector<std::string>& childFields) {
  if (manyToMany(info)) return {KeyColumn(s, info.joinModel, info.joinSelf)};
  std::vector<std::string> out;
  for (const std::string& f : childFields) out.push_back(KeyColumn(s, info.targetModel, f));
  return out;
}

}  // namespace

bool RequestsRelations(const schema::Schema& s, std::string_view modelName,
                       const bj::object& args) {
  const schema::Model* m = s.GetModelByName(modelName);
  if (m == nullptr) return false;
  bool any = countEntry(args) != nullptr;
  if (!any) {
    forEachRelationToLoad(*m, args, [&](const schema::Field&, const bj::object&) {
      any = true;
      return false;
    });
  }
  return any;
}

// One relation of a level: what to load, and, once loaded, the related rows
// of each parent row: child rows items[start[r] .. start[r + 1]).
struct RelationLoader::Relation {
  schema::RelationInfo info;
  const bj::object* nestedArgs = nullptr;
  std::size_t keyIndex = 0;  // the parent key's first column among the level's key columns
  std::size_t keyWidth = 1;  // its columns (more than one for a compound key)
  std::string quotedKey;     // "field":
  bool list = false;
  std::unique_ptr<Level> child;
  std::vector<uint32_t> start;
  std::vector<uint32_t> items;
};

// A counted list relation of a level: once loaded, the number of related
// rows of each row of the level.
struct RelationLoader::Count {
  schema::RelationInfo info;
  const bj::object* args = nullptr;  // the count's "where"; never null
  std::size_t keyIndex = 0;          // the parent key's first column among the level's key columns
  std::size_t keyWidth = 1;          // its columns
  std::vector<int64_t> perRow;
};

// The rows of one statement with the relations attached to them.
struct RelationLoader::Level {
  // bySegment's entry for the "_count" member.
  static constexpr std::size_t kCountMember = std::numeric_limits<std::size_t>::max();

  // What the statement's rows are read as: the key columns kept (the
  // parent's group keys first), the cuts at the added members, the
  // columns left out.
  connector::RowTextSpec spec;
  connector::RowPieces pieces;
  std::size_t rows = 0;
  std::size_t keyCount = 0;
  std::vector<Relation> relations;  // loading (request) order
  std::vector<Count> counts;        // name order
  // The added members in member (name) order: relations by index, and
  // kCountMember for "_count" when the rows get one.
  std::vector<std::size_t> bySegment;
  std::vector<int64_t> weights;  // records each row holds, itself included

  const bj::value& key(std::size_t row, std::size_t k) const {
    return pieces.values[row * keyCount + k];
  }
  // Bytes of the answer's text for this level's rows and what is attached
  // below them, for reserving the answer at once: the rows' own text, the
  // punctuation around and between their members, the relations' keys and
  // brackets (or null), and the related rows as many times as attached.
  std::size_t textSize() const { return textSize(rows); }
  std::size_t textSize(std::size_t writtenRows) const {
    std::size_t n = pieces.rows <= 0
                        ? 0
                        : pieces.text.size() / static_cast<std::size_t>(pieces.rows) * writtenRows;
    n += writtenRows * (2 + pieces.segmentsPerRow);
    for (const Relation& r : relations) {
      n += writtenRows * (r.quotedKey.size() + 5);
      if (r.child) n += r.items.size() + r.child->textSize(r.items.size());
    }
    for (const Count& c : counts) n += writtenRows * (c.info.fieldName.size() + 8);
    return n;
  }
};

const bj::object& RelationLoader::withKeys(Level& level, const schema::Model* m,
                                           const bj::object& args, std::size_t shown,
                                           bj::object& keyed) const {
  if (m == nullptr) return args;
  const auto shownEnd = level.spec.valueColumns.begin() + static_cast<std::ptrdiff_t>(shown);
  std::vector<const schema::Field*> keys;
  auto add = [&](const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const schema::Field* f = m->GetFieldByName(name);
      if (f != nullptr &&
          std::find(level.spec.valueColumns.begin(), shownEnd, builder::ColumnDBName(*f)) == shownEnd) {
        keys.push_back(f);
      }
    }
  };
  for (const Relation& rel : level.relations) add(parentKeyFields(rel.info));
  for (const Count& c : level.counts) add(c.info.refFields);
  std::vector<std::string>& hidden = level.spec.omit;
  const bj::object& out = builder::SelectingAlso(*m, args, keys, keyed, hidden);
  std::sort(hidden.begin(), hidden.end());
  hidden.erase(std::unique(hidden.begin(), hidden.end()), hidden.end());
  return out;
}

Result<std::unique_ptr<RelationLoader::Level>> RelationLoader::plan(
    const schema::Model* m, const bj::object& args,
    const std::vector<std::string>& groupKeys) const {
  auto level = std::make_unique<Level>();
  connector::RowTextSpec& spec = level->spec;
  spec.shape = connector::RowShape::kMembers;
  spec.valueColumns = groupKeys;

  if (m != nullptr) {
    for (const RelationRequest& req : RelationsToLoad(*m, args)) {
      std::optional<schema::RelationInfo> info = m->GetRelationInfo(req.fieldName, schema_);
      if (!info || !loadable(*info)) continue;
      Relation rel;
      rel.list = isList(*info);
      rel.keyIndex = spec.valueColumns.size();
      rel.keyWidth = parentKeyFields(*info).size();
      for (const std::string& f : parentKeyFields(*info)) {
        spec.valueColumns.push_back(KeyColumn(schema_, m->name, f));
      }
      json::AppendQuoted(rel.quotedKey, info->fieldName);
      rel.quotedKey.push_back(':');
      rel.info = std::move(*info);
      rel.nestedArgs = req.nestedArgs;
      // A relation named twice is loaded as its last mention asks.
      auto same = std::find_if(level->relations.begin(), level->relations.end(),
                               [&](const Relation& r) { return r.info.fieldName == rel.info.fieldName; });
      if (same != level->relations.end()) *same = std::move(rel);
      else level->relations.push_back(std::move(rel));
    }
  }
  bool countMember = false;
  if (m != nullptr) {
    std::vector<CountRequest> counts;
    KS_ASSIGN_OR_RETURN(countMember, plannedCounts(schema_, *m, args, counts));
    for (CountRequest& req : counts) {
      Count c;
      c.keyIndex = spec.valueColumns.size();
      c.keyWidth = req.info.refFields.size();
      for (const std::string& f : req.info.refFields) {
        spec.valueColumns.push_back(KeyColumn(schema_, m->name, f));
      }
      c.info = std::move(req.info);
      c.args = req.args;
      level->counts.push_back(std::move(c));
    }
  }
  level->bySegment.resize(level->relations.size());
  for (std::size_t i = 0; i < level->bySegment.size(); ++i) level->bySegment[i] = i;
  if (countMember) level->bySegment.push_back(Level::kCountMember);
  static const std::string kCountName = "_count";
  auto memberName = [&](std::size_t i) -> const std::string& {
    return i == Level::kCountMember ? kCountName : level->relations[i].info.fieldName;
  };
  std::sort(level->bySegment.begin(), level->bySegment.end(),
            [&](std::size_t a, std::size_t b) { return memberName(a) < memberName(b); });
  for (std::size_t i : level->bySegment) spec.cutAt.push_back(memberName(i));
  level->keyCount = spec.valueColumns.size();
  return level;
}

Status RelationLoader::fetch(const Context& ctx, Level& level, const builder::BuiltQuery& q,
                             std::size_t maxRows, std::string_view prefix,
                             std::string_view scanPrefix) {
  if (Status st = runner_.QueryText(ctx, q.sql, q.args, level.spec, level.pieces); !st) {
    return StatementError(runner_, std::move(st).error(), prefix, scanPrefix);
  }
  level.rows = std::min(static_cast<std::size_t>(level.pieces.rows), maxRows);
  level.weights.assign(level.rows, 1);
  return Ok();
}

Status RelationLoader::loadRelations(const Context& ctx, Level& level) {
  if (level.rows == 0) return Ok();
  for (Relation& rel : level.relations) {
    Status st = load(ctx, level, rel);
    if (!st) {
      return std::move(st).error().wrap("error loading relation '" + rel.info.fieldName + "'");
    }
  }
  for (Count& c : level.counts) {
    Status st = loadCount(ctx, level, c);
    if (!st) {
      return std::move(st).error().wrap("error counting relation '" + c.info.fieldName + "'");
    }
  }
  return Ok();
}

Status RelationLoader::chargeCopy(int64_t weight) {
  repeated_ += weight;
  if (repeated_ > maxRepeated_) {
    return Error("relation result too large: more than " + std::to_string(maxRepeated_) +
                 " repeated related records");
  }
  return Ok();
}

namespace {

// Keys for matching parent and related rows, read from `width` values in
// a row: the int64 itself when the key is one column and every key
// involved is an int64 (integer ids, the common case), otherwise a byte
// string, ValueKey's for one column and each column's ValueKey behind its
// length for a compound key. Both match exactly the values ValueKey
// matches. A key with a null column has no key (`of` is false).
struct IntKeys {
  using Key = int64_t;
  static bool of(const bj::value* v, std::size_t /*width*/, Key& key) {
    if (v->is_null()) return false;
    key = v->get_int64();
    return true;
  }
};
struct TextKeys {
  using Key = std::string;
  static bool of(const bj::value* v, std::size_t width, Key& key) {
    if (width == 1) {
      if (v->is_null()) return false;
      key = ValueKey(*v);
      return true;
    }
    key.clear();
    for (std::size_t j = 0; j < width; ++j) {
      if (v[j].is_null()) return false;
      const std::string part = ValueKey(v[j]);
      key.append(std::to_string(part.size())).push_back(':');
      key.append(part);
    }
    return true;
  }
};

}  // namespace

bool RelationLoader::intKeys(const Level& level, std::size_t k, std::size_t width) {
  if (width != 1) return false;
  for (std::size_t i = 0; i < level.rows; ++i) {
    const bj::value& v = level.key(i, k);
    if (!v.is_null() && !v.is_int64()) return false;
  }
  return true;
}

bj::array RelationLoader::distinctKeys(const Level& level, std::size_t k, std::size_t width) {
  bj::array values;
  auto distinct = [&]<class Keys>(Keys) {
    std::unordered_set<typename Keys::Key> seen;
    seen.reserve(level.rows);
    typename Keys::Key key{};
    for (std::size_t i = 0; i < level.rows; ++i) {
      const bj::value* v = &level.key(i, k);
      if (!Keys::of(v, width, key) || !seen.insert(key).second) continue;
      if (width == 1) values.push_back(*v);
      else values.emplace_back(bj::array(v, v + width));
    }
  };
  if (intKeys(level, k, width)) distinct(IntKeys{});
  else distinct(TextKeys{});
  return values;
}

Status RelationLoader::loadCount(const Context& ctx, Level& level, Count& count) {
  count.perRow.assign(level.rows, 0);
  const std::size_t width = count.keyWidth;
  bj::array values = distinctKeys(level, count.keyIndex, width);
  if (values.empty()) return Ok();
  const std::vector<std::string>& childFields = count.info.fkFields;
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q,
                      manyToMany(count.info)
                          ? builder_.BuildManyToManyCount(count.info, values, *count.args)
                          : builder_.BuildRelationCount(count.info.targetModel, childFields,
                                                        values, *count.args));
  connector::RowTextSpec spec;
  spec.shape = connector::RowShape::kMembers;
  spec.valueColumns = childKeyColumns(schema_, count.info, childFields);
  spec.valueColumns.push_back("_count");
  connector::RowPieces groups;
  if (Status st = runner_.QueryText(ctx, q.sql, q.args, spec, groups); !st) {
    return StatementError(runner_, std::move(st).error(), "relation count error",
                          "relation scan error");
  }
  const std::size_t n = static_cast<std::size_t>(groups.rows);
  const std::size_t stride = width + 1;
  // Each group's count under its key, then each row's under its own.
  auto match = [&]<class Keys>(Keys) {
    std::unordered_map<typename Keys::Key, int64_t> byKey;
    byKey.reserve(n);
    typename Keys::Key key{};
    for (std::size_t g = 0; g < n; ++g) {
      const bj::value& c = groups.values[g * stride + width];
      if (c.is_int64() && Keys::of(&groups.values[g * stride], width, key)) {
        byKey.emplace(key, c.get_int64());
      }
    }
    for (std::size_t i = 0; i < level.rows; ++i) {
      if (!Keys::of(&level.key(i, count.keyIndex), width, key)) continue;
      if (auto it = byKey.find(key); it != byKey.end()) count.perRow[i] = it->second;
    }
  };
  bool intGroups = intKeys(level, count.keyIndex, width);
  for (std::size_t g = 0; g < n && intGroups; ++g) {
    const bj::value& key = groups.values[g * stride];
    intGroups = key.is_null() || key.is_int64();
  }
  if (intGroups) match(IntKeys{});
  else match(TextKeys{});
  return Ok();
}

Status RelationLoader::load(const Context& ctx, Level& level, Relation& rel) {
  const schema::RelationInfo& info = rel.info;
  const bool belongsTo = info.direction == schema::RelationDirection::kBelongsTo;
  const std::size_t rows = level.rows;
  rel.start.assign(rows + 1, 0);

  const bool intParents = intKeys(level, rel.keyIndex, rel.keyWidth);
  bj::array values = distinctKeys(level, rel.keyIndex, rel.keyWidth);
  if (values.empty()) return Ok();

  const std::vector<std::string>& childFields = belongsTo ? info.refFields : info.fkFields;
  const schema::Model* target = schema_.GetModelByName(info.targetModel);
  const std::vector<std::string> groupKeys = childKeyColumns(schema_, info, childFields);
  // Planned first for the keys the statement must read; a builder error
  // still comes before a planning one.
  auto planned = plan(target, *rel.nestedArgs, groupKeys);
  bj::object keyed;
  const bj::object& buildArgs =
      planned ? withKeys(**planned, target, *rel.nestedArgs, groupKeys.size(), keyed)
              : *rel.nestedArgs;
  KS_ASSIGN_OR_RETURN(
      builder::BuiltQuery q,
      belongsTo      ? builder_.BuildBelongsToQuery(info.targetModel, childFields, values, buildArgs)
      : manyToMany(info) ? builder_.BuildManyToManyQuery(info, values, buildArgs)
                         : builder_.BuildRelationQuery(info.targetModel, childFields, values,
                                                       buildArgs));
  if (!planned) return std::move(planned).error();
  // The join table's parent column keys the rows and is no member of them.
  if (manyToMany(info)) {
    std::vector<std::string>& omit = (*planned)->spec.omit;
    omit.insert(std::lower_bound(omit.begin(), omit.end(), groupKeys.front()), groupKeys.front());
    omit.erase(std::unique(omit.begin(), omit.end()), omit.end());
  }
  rel.child = std::move(*planned);
  Level& child = *rel.child;
  KS_TRY(fetch(ctx, child, q, std::numeric_limits<std::size_t>::max(), "relation query error",
               "relation scan error"));
  KS_TRY(loadRelations(ctx, child));

  if (intParents && intKeys(child, 0, rel.keyWidth)) return attach(IntKeys{}, level, rel, belongsTo);
  return attach(TextKeys{}, level, rel, belongsTo);
}

template <class Keys>
Status RelationLoader::attach(Keys, Level& level, Relation& rel, bool belongsTo) {
  using Key = typename Keys::Key;
  Level& child = *rel.child;
  const std::size_t rows = level.rows;

  // Related rows under their key: group g holds child rows
  // members[first[g] .. first[g + 1]), in statement order. A belongs-to
  // relation keeps the last row of a key (a later row replaces an earlier
  // one), a single has-one the first, a list all of them.
  std::unordered_map<Key, uint32_t> groupOf;
  groupOf.reserve(child.rows);
  std::vector<uint32_t> groupOfRow(child.rows, UINT32_MAX);
  std::vector<uint32_t> count;
  std::vector<uint32_t> keep;  // belongs-to and has-one: the row kept per group
  Key key{};
  for (std::size_t i = 0; i < child.rows; ++i) {
    if (!Keys::of(&child.key(i, 0), rel.keyWidth, key)) continue;
    auto [it, fresh] = groupOf.try_emplace(key, static_cast<uint32_t>(count.size()));
    const uint32_t g = it->second;
    if (fresh) {
      count.push_back(0);
      keep.push_back(static_cast<uint32_t>(i));
    }
    if (rel.list) {
      groupOfRow[i] = g;
      ++count[g];
    } else if (belongsTo) {
      keep[g] = static_cast<uint32_t>(i);
    }
  }
  const std::size_t groups = count.size();
  std::vector<uint32_t> first(groups + 1, 0);
  std::vector<uint32_t> members;
  std::vector<int64_t> weight(groups, 0);
  if (rel.list) {
    for (std::size_t g = 0; g < groups; ++g) first[g + 1] = first[g] + count[g];
    members.resize(first[groups]);
    std::vector<uint32_t> fill(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < child.rows; ++i) {
      const uint32_t g = groupOfRow[i];
      if (g == UINT32_MAX) continue;
      members[fill[g]++] = static_cast<uint32_t>(i);
      weight[g] += child.weights[i];
    }
  } else {
    for (std::size_t g = 0; g < groups; ++g) {
      first[g + 1] = static_cast<uint32_t>(g + 1);
      weight[g] = child.weights[keep[g]];
    }
    members = std::move(keep);
  }

  // Each parent row's group; a group attached to more than one parent is
  // written once per parent, and every copy after the first counts.
  std::vector<uint32_t> parentGroup(rows, UINT32_MAX);
  std::vector<int64_t> uses(groups, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    if (!Keys::of(&level.key(i, rel.keyIndex), rel.keyWidth, key)) continue;
    if (auto it = groupOf.find(key); it != groupOf.end()) {
      parentGroup[i] = it->second;
      ++uses[it->second];
    }
  }
  for (std::size_t i = 0; i < rows; ++i) {
    rel.start[i] = static_cast<uint32_t>(rel.items.size());
    const uint32_t g = parentGroup[i];
    if (g == UINT32_MAX) continue;
    if (--uses[g] > 0) KS_TRY(chargeCopy(weight[g]));
    rel.items.insert(rel.items.end(), members.begin() + first[g], members.begin() + first[g + 1]);
    level.weights[i] += weight[g];
  }
  rel.start[rows] = static_cast<uint32_t>(rel.items.size());
  return Ok();
}

void RelationLoader::writeCounts(const Level& level, std::size_t row, std::string& out) {
  out.append("\"_count\":{");
  for (std::size_t k = 0; k < level.counts.size(); ++k) {
    const Count& c = level.counts[k];
    if (k > 0) out.push_back(',');
    json::AppendQuoted(out, c.info.fieldName);
    out.push_back(':');
    out.append(std::to_string(c.perRow.empty() ? 0 : c.perRow[row]));
  }
  out.push_back('}');
}

void RelationLoader::writeRow(const Level& level, std::size_t row, std::string& out) const {
  out.push_back('{');
  bool any = false;
  const std::size_t n = level.bySegment.size();
  for (std::size_t j = 0;; ++j) {
    std::string_view seg = level.pieces.Segment(row, j);
    if (!seg.empty()) {
      if (any) out.push_back(',');
      out.append(seg);
      any = true;
    }
    if (j == n) break;
    if (any) out.push_back(',');
    any = true;
    if (level.bySegment[j] == Level::kCountMember) {
      writeCounts(level, row, out);
      continue;
    }
    const Relation& rel = level.relations[level.bySegment[j]];
    out.append(rel.quotedKey);
    const bool loaded = !rel.start.empty() && rel.child;
    const uint32_t b = loaded ? rel.start[row] : 0;
    const uint32_t e = loaded ? rel.start[row + 1] : 0;
    if (rel.list) {
      out.push_back('[');
      for (uint32_t k = b; k < e; ++k) {
        if (k > b) out.push_back(',');
        writeRow(*rel.child, rel.items[k], out);
      }
      out.push_back(']');
    } else if (b < e) {
      writeRow(*rel.child, rel.items[b], out);
    } else {
      out.append("null");
    }
  }
  out.push_back('}');
}

Result<int64_t> RelationLoader::Write(const Context& ctx, std::string_view modelName,
                                      builder::BuildRows build, const bj::object& args,
                                      connector::RowShape shape, std::string_view prefix,
                                      std::string& out) {
  // Planned first for the keys the statement must read; a builder error
  // still comes before a planning one.
  const schema::Model* m = schema_.GetModelByName(modelName);
  auto planned = plan(m, args, {});
  bj::object keyed;
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q,
                      (builder_.*build)(modelName,
                                        planned ? withKeys(**planned, m, args, 0, keyed) : args));
  // The relations' arguments are checked before the first statement runs,
  // also those of relations that no row will need.
  if (m != nullptr) KS_TRY_WRAP(builder_.CheckRelationArgs(*m, args), "relation resolve error");
  if (!planned) return std::move(planned).error();
  return write(ctx, std::move(*planned), q, shape, prefix, out);
}

Result<int64_t> RelationLoader::Write(const Context& ctx, std::string_view modelName,
                                      const builder::BuiltQuery& q, const bj::object& args,
                                      connector::RowShape shape, std::string_view prefix,
                                      std::string& out) {
  const schema::Model* m = schema_.GetModelByName(modelName);
  if (m != nullptr) KS_TRY_WRAP(builder_.CheckRelationArgs(*m, args), "relation resolve error");
  KS_ASSIGN_OR_RETURN(std::unique_ptr<Level> level, plan(m, args, {}));
  return write(ctx, std::move(level), q, shape, prefix, out);
}

Result<int64_t> RelationLoader::write(const Context& ctx, std::unique_ptr<Level> level,
                                      const builder::BuiltQuery& q, connector::RowShape shape,
                                      std::string_view prefix, std::string& out) {
  const std::size_t maxRows =
      shape == connector::RowShape::kFirst ? 1 : std::numeric_limits<std::size_t>::max();
  KS_TRY(fetch(ctx, *level, q, maxRows, prefix, "scan error"));
  KS_TRY_WRAP(loadRelations(ctx, *level), "relation resolve error");

  out.reserve(out.size() + level->textSize() + 64);
  if (shape == connector::RowShape::kFirst) {
    if (level->rows == 0) {
      out.append("null");
      return int64_t{0};
    }
    writeRow(*level, 0, out);
    return int64_t{1};
  }
  out.push_back('[');
  for (std::size_t r = 0; r < level->rows; ++r) {
    if (r > 0) out.push_back(',');
    writeRow(*level, r, out);
  }
  out.push_back(']');
  return static_cast<int64_t>(level->rows);
}

}  // namespace kestrum::engine
