/*
 * Turns the renames a user declares between two schemas into checked records, rewritten schemas
 * and PostgreSQL statements. ResolveRenames validates the hints against both schemas, and the
 * later steps take its list: ApplyRenames moves a copy of the old schema to the new names,
 * KeepDatabaseNames puts old table and column names back on such a copy, and RenameStatements
 * compares the old schema with a renamed one to emit SQL. Model and enum renames are handled
 * before those of fields and values throughout, because the latter find their owner by its new
 * name. FindRenameCandidates works from the other end and proposes renames from a list of
 * differences. Inputs are left unchanged; schemas are copied before they are edited.
 */
#include "migration/renames.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "query/builder/builder.h"

namespace kestrum::migration {

namespace {

// The error path leads to one key of one hint: a bad "from" in the third hint is reported at
// "renames", 2, "from".
Error refusal(std::size_t i, std::string_view key, std::string message) {
  return InvalidArgument(std::move(message),
                         ErrorPath{std::string("renames"), static_cast<int64_t>(i), std::string(key)});
}

// Without an explicit kind, the owner given decides: a model means a field rename, an enum means a
// value rename, and the model wins when both are set. Renames of models and enums themselves
// therefore need a kind. On false, `out` is left as it was.
bool parseKind(const RenameHint& h, RenameKind& out) {
  if (h.kind.empty()) {
    if (!h.model.empty()) {
      out = RenameKind::kField;
    } else if (!h.enumName.empty()) {
      out = RenameKind::kEnumValue;
    } else {
      return false;
    }
    return true;
  }
  // The accepted spellings come from RenameKindText, so a new kind has to be added both to its
  // switch and to this list.
  for (RenameKind k : {RenameKind::kModel, RenameKind::kField, RenameKind::kEnum, RenameKind::kEnumValue}) {
    if (h.kind == RenameKindText(k)) {
      out = k;
      return true;
    }
  }
  return false;
}

// The name `name` of an owner (model or enum) had before, given the
// renames of owners of `kind` made so far.
std::string ownerBefore(const std::vector<Rename>& renames, RenameKind kind, const std::string& name) {
  // Works only once the owner renames are in the list. With User renamed to Account, "Account"
  // gives "User", while "Post", which no entry has as its target, comes back unchanged.
  for (const Rename& r : renames) {
    if (r.kind == kind && r.to == name) return r.from;
  }
  return name;
}

// Marks the columns whose backing sequence carries a name built from table and column, which
// therefore has to follow a rename.
bool isAutoincrement(const schema::Field& f) {
  return f.defaultValue && f.defaultValue->type == schema::DefaultValueType::kFunction &&
         f.defaultValue->funcName == "autoincrement";
}

// Replaces the text `from` by `to` in a string or a list of strings.
void renameInValue(schema::bj::value& v, std::string_view from, std::string_view to) {
  // The whole string must match: renaming "id" leaves "userId" alone. Lists are searched to any
  // depth, and values that are neither string nor list are left untouched.
  if (auto* s = v.if_string()) {
    if (*s == from) *s = to;
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) renameInValue(e, from, to);
  }
}

void renameInArgs(schema::Args& args, std::string_view key, std::string_view from,
                  std::string_view to) {
  auto it = args.find(key);
  if (it != args.end()) renameInValue(it->second, from, to);
}

// The pointer leads into `s.models`, so callers may edit the model in place but must not add or
// remove models while they hold it.
schema::Model* findModel(schema::Schema& s, std::string_view name) {
  for (auto& m : s.models) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

schema::Enum* findEnum(schema::Schema& s, std::string_view name) {
  for (auto& e : s.enums) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Yields a quoted SQL string literal for enum labels, which are values here; names of tables,
// columns and types go through builder::Quote or the builder's name functions instead.
std::string literal(std::string_view s) { return "'" + builder::EscapeStringLiteral(s) + "'"; }

// The statements renaming the objects of a table named after it or its
// columns: the old and the renamed model have the same fields and
// constraints in the same order.
void renameNamedObjects(const builder::Builder& fromB, const schema::Model& old,
                        const builder::Builder& toB, const schema::Model& renamed,
                        std::vector<std::string>& out) {
  // The new table name is right here because the table rename has already been emitted when these
  // statements run.
  const std::string table = builder::TableName(renamed);
  const auto a = fromB.TableConstraints(old);
  const auto b = toB.TableConstraints(renamed);
  // Constraints are paired by position, so lists of different length cannot be matched and are
  // skipped as a whole. A pair is also skipped when the names agree, since there is nothing to do,
  // or when the kinds differ, since the two are not the same object.
  if (a.size() == b.size()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].name == b[i].name || a[i].kind != b[i].kind) continue;
      // An index is renamed by a statement of its own, which tolerates a missing index through IF
      // EXISTS. PostgreSQL has no such form for RENAME CONSTRAINT, so a constraint has to exist
      // under its old name.
      if (a[i].kind == builder::ConstraintKind::kIndex) {
        out.push_back("ALTER INDEX IF EXISTS " + builder::Quote(a[i].name) + " RENAME TO " +
                      builder::Quote(b[i].name));
      } else {
        out.push_back("ALTER TABLE " + table + " RENAME CONSTRAINT " + builder::Quote(a[i].name) +
                      " TO " + builder::Quote(b[i].name));
      }
    }
  }
  // The sequences need fields paired by position too, so without equal counts there is no telling
  // which old column became which new one.
  if (old.fields.size() != renamed.fields.size()) return;
  for (std::size_t i = 0; i < old.fields.size(); ++i) {
    if (!isAutoincrement(old.fields[i]) || !isSchemaColumnField(old.fields[i])) continue;
    // Both table and column go into the sequence name, so renaming either can change it.
    // PostgreSQL keeps a sequence's name when its table or column is renamed, hence the separate
    // statement.
    const std::string before = builder::PostgresObjectName(
        builder::TableDBName(old), {builder::ColumnDBName(old.fields[i])}, "seq");
    const std::string after = builder::PostgresObjectName(
        builder::TableDBName(renamed), {builder::ColumnDBName(renamed.fields[i])}, "seq");
    if (before != after) {
      out.push_back("ALTER SEQUENCE IF EXISTS " + builder::Quote(before) + " RENAME TO " +
                    builder::Quote(after));
    }
  }
}

// The shape of a model: the types of its columns in declaration order
// (names left out: a renamed model often has renamed fields too).
std::vector<std::tuple<std::string, bool, bool>> shapeOf(const schema::Model& m) {
  // Order counts and names do not: columns (Int, String) match another model's (Int, String) but
  // not (String, Int). A column whose enum type was itself renamed has another type name and so
  // breaks the match. Whether a column is required is not compared.
  std::vector<std::tuple<std::string, bool, bool>> out;
  for (const auto& f : m.fields) {
    if (isSchemaColumnField(f)) out.emplace_back(f.type.name, f.type.isEnum, f.isList);
  }
  return out;
}

// Compares what the database stores: a member whose name changed but whose label stayed the same
// still counts as equal. The order of the labels matters.
std::vector<std::string> labelsOf(const schema::Enum& e) {
  std::vector<std::string> out;
  for (const auto& v : e.values) out.push_back(builder::EnumValueDBName(v));
  return out;
}

}  // namespace

std::string_view RenameKindText(RenameKind k) {
  switch (k) {
    case RenameKind::kModel: return "model";
    case RenameKind::kField: return "field";
    case RenameKind::kEnum: return "enum";
    case RenameKind::kEnumValue: return "enumValue";
  }
  // Reached only for a value outside the enumerators; the switch covers all four kinds.
  return "field";
}

// Checks the hints in three passes and stops at the first refusal, so an error names a single
// hint. The first pass settles kind, "from" and "to" for all hints, the second handles models and
// enums, the third fields and enum values. The result lists owner renames first, each group in the
// order of the hints.
Result<std::vector<Rename>> ResolveRenames(const std::vector<RenameHint>& hints,
                                           const schema::Schema& before,
                                           const schema::Schema& after) {
  // Runs parallel to `hints`, so the later passes need not parse the kind again.
  std::vector<RenameKind> kinds(hints.size());
  for (std::size_t i = 0; i < hints.size(); ++i) {
    const RenameHint& h = hints[i];
    if (!parseKind(h, kinds[i])) {
      return refusal(i, "kind",
                     h.kind.empty() ? "a rename needs \"model\" (a field), \"enum\" (an enum value) "
                                      "or \"kind\" (\"model\", \"enum\")"
                                    : "unknown rename kind '" + h.kind +
                                          "'; use model, field, enum or enumValue");
    }
    if (h.from.empty()) return refusal(i, "from", "a rename needs \"from\"");
    if (h.to.empty()) return refusal(i, "to", "a rename needs \"to\"");
  }
  std::vector<Rename> out;
  // Keys are kind, old owner and old name, with an empty owner for models and enums. The same
  // field name may thus be renamed in two models, but not twice in one.
  std::set<std::tuple<RenameKind, std::string, std::string>> seen;
  auto once = [&](std::size_t i, RenameKind k, const std::string& owner,
                  const std::string& name) -> Status {
    if (!seen.emplace(k, owner, name).second) {
      return refusal(i, "from", "'" + name + "' is renamed twice");
    }
    return Ok();
  };
  // Models and enums first: fields and values name their owner by its new
  // name.
  for (std::size_t i = 0; i < hints.size(); ++i) {
    const RenameHint& h = hints[i];
    if (kinds[i] == RenameKind::kModel) {
      // A rename must take a name that disappears to one that appears. With User and Post before,
      // Account and Post after, User to Account passes, while User to Post is refused because Post
      // already existed. This also rules out swaps and chains such as A to B together with B to C.
      if (!before.GetModelByName(h.from)) {
        return refusal(i, "from", "model '" + h.from + "' is not in the previous schema");
      }
      if (after.GetModelByName(h.from)) {
        return refusal(i, "from", "model '" + h.from + "' is still in the schema");
      }
      if (!after.GetModelByName(h.to)) {
        return refusal(i, "to", "model '" + h.to + "' is not in the schema");
      }
      if (before.GetModelByName(h.to)) {
        return refusal(i, "to", "model '" + h.to + "' is already in the previous schema");
      }
    } else if (kinds[i] == RenameKind::kEnum) {
      // The same four conditions as for models, applied to enums.
      if (!before.GetEnumByName(h.from)) {
        return refusal(i, "from", "enum '" + h.from + "' is not in the previous schema");
      }
      if (after.GetEnumByName(h.from)) {
        return refusal(i, "from", "enum '" + h.from + "' is still in the schema");
      }
      if (!after.GetEnumByName(h.to)) {
        return refusal(i, "to", "enum '" + h.to + "' is not in the schema");
      }
      if (before.GetEnumByName(h.to)) {
        return refusal(i, "to", "enum '" + h.to + "' is already in the previous schema");
      }
    } else {
      continue;
    }
    KS_TRY(once(i, kinds[i], "", h.from));
    out.push_back(Rename{kinds[i], "", "", h.from, h.to});
  }
  for (std::size_t i = 0; i < hints.size(); ++i) {
    const RenameHint& h = hints[i];
    if (kinds[i] == RenameKind::kField) {
      if (h.model.empty()) return refusal(i, "model", "a field rename needs \"model\"");
      const schema::Model* newModel = after.GetModelByName(h.model);
      if (!newModel) return refusal(i, "model", "model '" + h.model + "' is not in the schema");
      // The hint names the model as it is now, but the old field has to be looked up under the old
      // model name. After User became Account, a hint for model Account with "name" to "fullName"
      // searches User for "name" and Account for "fullName".
      const std::string old = ownerBefore(out, RenameKind::kModel, h.model);
      const schema::Model* oldModel = before.GetModelByName(old);
      if (!oldModel) {
        return refusal(i, "model", "model '" + h.model + "' is not in the previous schema");
      }
      if (!oldModel->GetFieldByName(h.from)) {
        return refusal(i, "from", "field '" + h.from + "' is not in model '" + old +
                                      "' of the previous schema");
      }
      if (newModel->GetFieldByName(h.from)) {
        return refusal(i, "from", "field '" + h.from + "' is still in model '" + h.model + "'");
      }
      if (!newModel->GetFieldByName(h.to)) {
        return refusal(i, "to", "field '" + h.to + "' is not in model '" + h.model + "'");
      }
      if (oldModel->GetFieldByName(h.to)) {
        return refusal(i, "to", "field '" + h.to + "' is already in model '" + old +
                                    "' of the previous schema");
      }
      KS_TRY(once(i, kinds[i], old, h.from));
      out.push_back(Rename{RenameKind::kField, old, h.model, h.from, h.to});
    } else if (kinds[i] == RenameKind::kEnumValue) {
      if (h.enumName.empty()) return refusal(i, "enum", "an enum value rename needs \"enum\"");
      const schema::Enum* newEnum = after.GetEnumByName(h.enumName);
      if (!newEnum) return refusal(i, "enum", "enum '" + h.enumName + "' is not in the schema");
      const std::string old = ownerBefore(out, RenameKind::kEnum, h.enumName);
      const schema::Enum* oldEnum = before.GetEnumByName(old);
      if (!oldEnum) {
        return refusal(i, "enum", "enum '" + h.enumName + "' is not in the previous schema");
      }
      // Compares member names, not database labels; a changed label under the same member name is
      // no rename here.
      auto has = [](const schema::Enum& e, const std::string& v) {
        return std::any_of(e.values.begin(), e.values.end(),
                           [&](const schema::EnumValue& x) { return x.name == v; });
      };
      if (!has(*oldEnum, h.from)) {
        return refusal(i, "from", "value '" + h.from + "' is not in enum '" + old +
                                      "' of the previous schema");
      }
      if (has(*newEnum, h.from)) {
        return refusal(i, "from", "value '" + h.from + "' is still in enum '" + h.enumName + "'");
      }
      if (!has(*newEnum, h.to)) {
        return refusal(i, "to", "value '" + h.to + "' is not in enum '" + h.enumName + "'");
      }
      if (has(*oldEnum, h.to)) {
        return refusal(i, "to", "value '" + h.to + "' is already in enum '" + old +
                                    "' of the previous schema");
      }
      KS_TRY(once(i, kinds[i], old, h.from));
      out.push_back(Rename{RenameKind::kEnumValue, old, h.enumName, h.from, h.to});
    }
  }
  return out;
}

// Gives the way back from the later schema to the earlier: a field entry {User, Account, name,
// fullName} becomes {Account, User, fullName, name}. The order of the list can stay, because
// ApplyRenames and RenameStatements pick out the kinds in passes of their own.
std::vector<Rename> ReverseRenames(const std::vector<Rename>& renames) {
  std::vector<Rename> out;
  out.reserve(renames.size());
  for (const Rename& r : renames) out.push_back(Rename{r.kind, r.ownerAfter, r.ownerBefore, r.to, r.from});
  return out;
}

// Starts from the old schema and takes over only names and database names from `after`; column
// types, defaults and the like stay old, so a later comparison still finds real changes. An entry
// whose source or target cannot be found is skipped without an error.
schema::Schema ApplyRenames(const schema::Schema& before, const schema::Schema& after,
                            const std::vector<Rename>& renames) {
  schema::Schema s = before;
  for (const Rename& r : renames) {
    if (r.kind == RenameKind::kModel) {
      schema::Model* m = findModel(s, r.from);
      const schema::Model* target = after.GetModelByName(r.to);
      if (!m || !target) continue;
      m->name = r.to;
      m->dbName = target->dbName;
      // Relation fields refer to a model by name, so the fields of all models, the renamed one
      // included, must follow or they would point at a model that no longer exists in this copy.
      for (auto& other : s.models) {
        for (auto& f : other.fields) {
          if (f.type.isModel && f.type.name == r.from) f.type.name = r.to;
        }
      }
    } else if (r.kind == RenameKind::kEnum) {
      schema::Enum* e = findEnum(s, r.from);
      const schema::Enum* target = after.GetEnumByName(r.to);
      if (!e || !target) continue;
      e->name = r.to;
      e->dbName = target->dbName;
      for (auto& m : s.models) {
        for (auto& f : m.fields) {
          if (f.type.isEnum && f.type.name == r.from) f.type.name = r.to;
        }
      }
    }
  }
  // Needs the first pass to be complete: models and enums are looked up by `ownerAfter`, and
  // relation fields already carry the new model name.
  for (const Rename& r : renames) {
    if (r.kind == RenameKind::kField) {
      schema::Model* m = findModel(s, r.ownerAfter);
      const schema::Model* targetModel = after.GetModelByName(r.ownerAfter);
      const schema::Field* target = targetModel ? targetModel->GetFieldByName(r.to) : nullptr;
      if (!m || !target) continue;
      for (auto& f : m->fields) {
        if (f.name != r.from) continue;
        f.name = r.to;
        // The column takes the new field's name: its @map, or none.
        std::erase_if(f.attributes, [](const schema::FieldAttribute& a) { return a.name == "map"; });
        for (const auto& a : target->attributes) {
          if (a.name == "map") f.attributes.push_back(a);
        }
      }
      // Field names also stand inside attribute arguments, such as the column lists of indexes and
      // keys. Left behind, they would name a field that is gone.
      for (auto& a : m->attributes) {
        renameInArgs(a.args, "_0", r.from, r.to);
        renameInArgs(a.args, "fields", r.from, r.to);
      }
      for (auto& f : m->fields) {
        for (auto& a : f.attributes) {
          if (a.name == "relation") renameInArgs(a.args, "fields", r.from, r.to);
        }
      }
      // The other side of a relation names this model's fields too. For Post.author with fields
      // [authorId] and references [id], renaming Post.authorId changes "fields" in the loop above,
      // while renaming User.id changes "references" here. A model related to itself is covered by
      // both loops.
      for (auto& other : s.models) {
        for (auto& f : other.fields) {
          if (!f.type.isModel || f.type.name != r.ownerAfter) continue;
          for (auto& a : f.attributes) {
            if (a.name == "relation") renameInArgs(a.args, "references", r.from, r.to);
          }
        }
      }
    } else if (r.kind == RenameKind::kEnumValue) {
      schema::Enum* e = findEnum(s, r.ownerAfter);
      const schema::Enum* targetEnum = after.GetEnumByName(r.ownerAfter);
      if (!e || !targetEnum) continue;
      for (auto& v : e->values) {
        if (v.name != r.from) continue;
        v.name = r.to;
        // The label comes from the new schema, so a value whose @map changed along with its name
        // is brought over in one step.
        for (const auto& t : targetEnum->values) {
          if (t.name == r.to) v.dbName = t.dbName;
        }
      }
    }
  }
  return s;
}

// Expects the schema ApplyRenames returned and `before` as it was. The result has the new names in
// the model but the old tables and columns in the database. Enums and their values are not touched
// and keep the names they have in `renamed`.
schema::Schema KeepDatabaseNames(const schema::Schema& renamed, const schema::Schema& before,
                                 const std::vector<Rename>& renames) {
  schema::Schema s = renamed;
  for (const Rename& r : renames) {
    if (r.kind == RenameKind::kModel) {
      schema::Model* m = findModel(s, r.to);
      const schema::Model* old = before.GetModelByName(r.from);
      // Set even if the old model had no mapping of its own, because the table name would
      // otherwise follow the new model name.
      if (m && old) m->dbName = builder::TableDBName(*old);
    } else if (r.kind == RenameKind::kField) {
      schema::Model* m = findModel(s, r.ownerAfter);
      const schema::Model* oldModel = before.GetModelByName(r.ownerBefore);
      const schema::Field* old = oldModel ? oldModel->GetFieldByName(r.from) : nullptr;
      if (!m || !old) continue;
      for (auto& f : m->fields) {
        if (f.name != r.to) continue;
        // Any existing @map goes first so that the field ends up with exactly one. A field renamed
        // from one stored in column "name" then maps to "name", whatever the new schema says.
        std::erase_if(f.attributes, [](const schema::FieldAttribute& a) { return a.name == "map"; });
        schema::FieldAttribute map{"map", {}};
        map.args.emplace("_0", schema::bj::string(builder::ColumnDBName(*old)));
        f.attributes.insert(f.attributes.begin(), std::move(map));
      }
    }
  }
  return s;
}

// The order of the statements matters: tables, columns, then the constraints, indexes and
// sequences named after them, then enum types, and last enum values with their rows. Each step may
// use the new names produced by the steps before it. Where old and new database names agree, no
// rename is emitted, so a schema from KeepDatabaseNames yields no table or column renames.
std::vector<std::string> RenameStatements(const schema::Schema& before,
                                          const schema::Schema& renamed,
                                          const std::vector<Rename>& renames,
                                          std::string_view dialect) {
  const builder::Builder fromB{std::string(dialect), before};
  const builder::Builder toB{std::string(dialect), renamed};
  std::vector<std::string> out;
  // The models whose table or columns are renamed, old and new, in the
  // order of the renames.
  std::vector<std::pair<const schema::Model*, const schema::Model*>> touched;
  auto touch = [&](const schema::Model* old, const schema::Model* now) {
    if (!old || !now) return;
    // A model may arrive once for its table and again for each renamed column. Listing it twice
    // would repeat its constraint renames, and the second run would fail because the old names are
    // gone by then. The pointers lead into `before` and `renamed`, which outlive the list.
    for (const auto& t : touched) {
      if (t.first == old) return;
    }
    touched.emplace_back(old, now);
  };
  for (const Rename& r : renames) {
    if (r.kind != RenameKind::kModel) continue;
    const schema::Model* old = before.GetModelByName(r.from);
    const schema::Model* now = renamed.GetModelByName(r.to);
    if (!old || !now) continue;
    if (builder::TableDBName(*old) != builder::TableDBName(*now)) {
      out.push_back("ALTER TABLE " + builder::TableName(*old) + " RENAME TO " +
                    builder::TableName(*now));
    }
    touch(old, now);
  }
  for (const Rename& r : renames) {
    if (r.kind != RenameKind::kField) continue;
    const schema::Model* old = before.GetModelByName(r.ownerBefore);
    const schema::Model* now = renamed.GetModelByName(r.ownerAfter);
    const schema::Field* f = old ? old->GetFieldByName(r.from) : nullptr;
    const schema::Field* g = now ? now->GetFieldByName(r.to) : nullptr;
    if (!f || !g || !isSchemaColumnField(*f)) continue;
    if (builder::ColumnDBName(*f) != builder::ColumnDBName(*g)) {
      // The table is addressed by its new name, as the loop above has already renamed it.
      out.push_back("ALTER TABLE " + builder::TableName(*now) + " RENAME COLUMN " +
                    builder::ColumnName(*f) + " TO " + builder::ColumnName(*g));
    }
    touch(old, now);
  }
  // Runs after all table and column renames are collected, so one comparison of old and new names
  // covers both causes and each object goes straight to its final name.
  for (const auto& [old, now] : touched) renameNamedObjects(fromB, *old, toB, *now, out);
  for (const Rename& r : renames) {
    if (r.kind != RenameKind::kEnum) continue;
    const schema::Enum* old = before.GetEnumByName(r.from);
    const schema::Enum* now = renamed.GetEnumByName(r.to);
    if (!old || !now || builder::EnumDBName(*old) == builder::EnumDBName(*now)) continue;
    out.push_back("ALTER TYPE " + builder::Quote(builder::EnumDBName(*old)) + " RENAME TO " +
                  builder::Quote(builder::EnumDBName(*now)));
  }
  for (const Rename& r : renames) {
    if (r.kind != RenameKind::kEnumValue) continue;
    const schema::Enum* old = before.GetEnumByName(r.ownerBefore);
    const schema::Enum* now = renamed.GetEnumByName(r.ownerAfter);
    if (!old || !now) continue;
    std::string from;
    std::string to;
    for (const auto& v : old->values) {
      if (v.name == r.from) from = builder::EnumValueDBName(v);
    }
    for (const auto& v : now->values) {
      if (v.name == r.to) to = builder::EnumValueDBName(v);
    }
    // An empty string means the member was not found. Equal labels mean that only the name in the
    // schema changed, so neither the type nor the rows need a statement.
    if (from.empty() || to.empty() || from == to) continue;
    out.push_back("ALTER TYPE " + builder::Quote(builder::EnumDBName(*now)) + " RENAME VALUE " +
                  literal(from) + " TO " + literal(to));
    // Enum columns are TEXT: the rows holding the old label get the new.
    for (const auto& m : renamed.models) {
      for (const auto& f : m.fields) {
        if (!f.type.isEnum || f.type.name != r.ownerAfter) continue;
        const std::string column = builder::ColumnName(f);
        // A list column has the label replaced wherever it occurs in the array: {ACTIVE, OLD}
        // becomes {ENABLED, OLD} when ACTIVE is renamed to ENABLED. The WHERE clause keeps rows
        // without the old label from being rewritten. Table and column already carry their new
        // names at this point.
        if (f.isList) {
          out.push_back("UPDATE " + builder::TableName(m) + " SET " + column + " = array_replace(" +
                        column + ", " + literal(from) + ", " + literal(to) + ") WHERE " +
                        literal(from) + " = ANY(" + column + ")");
        } else {
          out.push_back("UPDATE " + builder::TableName(m) + " SET " + column + " = " + literal(to) +
                        " WHERE " + column + " = " + literal(from));
        }
      }
    }
  }
  return out;
}

// Pairs each dropped object with every added one that fits and does not choose between them. If
// "name" is dropped and "fullName" and "nick" are added with the same type, both pairs are
// returned.
std::vector<RenameCandidate> FindRenameCandidates(const std::vector<Diff>& diffs,
                                                  const schema::Schema& before,
                                                  const schema::Schema& after) {
  std::vector<RenameCandidate> out;
  for (const Diff& drop : diffs) {
    if (drop.type == DiffType::kDropField) {
      const schema::Model* oldModel = before.GetModelByName(drop.model);
      const schema::Field* f = oldModel ? oldModel->GetFieldByName(drop.field) : nullptr;
      if (!f || !isSchemaColumnField(*f)) continue;
      for (const Diff& add : diffs) {
        // Fields are paired only within a model of the same name, so the fields of a model that
        // was itself renamed do not show up here.
        if (add.type != DiffType::kAddField || add.model != drop.model) continue;
        const schema::Model* newModel = after.GetModelByName(add.model);
        const schema::Field* g = newModel ? newModel->GetFieldByName(add.field) : nullptr;
        // Type name, enum flag and list flag must agree. Differences in default, attributes or
        // being required do not prevent a match.
        if (!g || g->type.name != f->type.name || g->type.isEnum != f->type.isEnum ||
            g->isList != f->isList) {
          continue;
        }
        out.push_back(RenameCandidate{RenameKind::kField, drop.model, drop.field, add.field});
      }
    } else if (drop.type == DiffType::kDropModel) {
      const schema::Model* old = before.GetModelByName(drop.model);
      if (!old) continue;
      for (const Diff& add : diffs) {
        if (add.type != DiffType::kCreateModel) continue;
        const schema::Model* now = after.GetModelByName(add.model);
        if (now && shapeOf(*now) == shapeOf(*old)) {
          out.push_back(RenameCandidate{RenameKind::kModel, "", drop.model, add.model});
        }
      }
    } else if (drop.type == DiffType::kDropEnum) {
      // For enum differences, the `model` member of the entry holds the enum's name.
      const schema::Enum* old = before.GetEnumByName(drop.model);
      if (!old) continue;
      for (const Diff& add : diffs) {
        if (add.type != DiffType::kCreateEnum) continue;
        const schema::Enum* now = after.GetEnumByName(add.model);
        // The labels must be the same in the same order, so an enum that was renamed and also
        // gained or lost a label is not proposed.
        if (now && labelsOf(*now) == labelsOf(*old)) {
          out.push_back(RenameCandidate{RenameKind::kEnum, "", drop.model, add.model});
        }
      }
    }
  }
  return out;
}

}  // namespace kestrum::migration
