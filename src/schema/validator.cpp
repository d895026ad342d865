#include "schema/validator.h"

#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "schema/default_rules.h"
#include "schema/many_to_many.h"
#include "schema/naming.h"
#include "schema/relation_rules.h"
#include "schema/unicode.h"

namespace kestrum::schema {

std::string ValidationError::Error() const {
  if (!field.empty()) {
    return "Validation error in model '" + model + "', field '" + field + "': " + message;
  }
  if (!model.empty()) return "Validation error in model '" + model + "': " + message;
  return "Validation error: " + message;
}

void ResolveFieldTypes(Schema& s) {
  std::unordered_set<std::string_view> modelNames;
  std::unordered_set<std::string_view> enumNames;
  modelNames.reserve(s.models.size());
  enumNames.reserve(s.enums.size());
  for (const Model& m : s.models) modelNames.insert(m.name);
  for (const Enum& e : s.enums) enumNames.insert(e.name);

  for (Model& m : s.models) {
    for (Field& f : m.fields) {
      if (f.type.isScalar) continue;
      // An enum wins over a model of the same name.
      if (enumNames.count(f.type.name) != 0) {
        f.type.isEnum = true;
      } else if (modelNames.count(f.type.name) != 0) {
        f.type.isModel = true;
      }
    }
  }
  AddJoinModels(s);
}

namespace {

constexpr std::array<std::string_view, 7> kProviders = {
    "postgresql", "postgres", "mysql", "sqlite", "sqlserver", "mongodb", "cockroachdb"};

constexpr std::array<std::string_view, 6> kDefaultFunctions = {
    "autoincrement", "now", "uuid", "cuid", "dbgenerated", "auto"};

// The attributes the engine reads; any other would be silently ignored.
constexpr std::array<std::string_view, 5> kFieldAttributes = {"id", "unique", "default", "map",
                                                              "relation"};
constexpr std::array<std::string_view, 5> kModelAttributes = {"id", "unique", "index", "map",
                                                              "searchIndex"};

// A text search configuration name as the schema may give it: an
// identifier, optionally schema-qualified ("english", "public.my_cfg").
bool isSearchConfigName(std::string_view s) {
  bool start = true;
  for (char c : s) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (c == '.' && !start) {
      start = true;
    } else if (letter || (digit && !start)) {
      start = false;
    } else {
      return false;
    }
  }
  return !start;
}

// Unicode lower-casing as far as it matters for comparing with ASCII
// names: besides A-Z only U+0130 and U+212A lower-case into ASCII ("i" and
// "k"); every other non-ASCII character stays non-ASCII and so never
// matches, and is kept as it is.
std::string lowerForCompare(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (r.cp == 0x130) {
      out.push_back('i');
    } else if (r.cp == 0x212A) {
      out.push_back('k');
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

// What is wrong with `name` as a database name: it must be 1 to
// kMaxIdentifierBytes bytes without NUL, so that the server keeps it as
// written (it cuts longer names) and can hold it at all. "" when it is fine.
std::string identifierProblem(std::string_view name) {
  if (name.empty()) return "must not be empty";
  if (name.find('\0') != std::string_view::npos) return "must not contain a NUL character";
  if (name.size() > kMaxIdentifierBytes) {
    return "must be at most " + std::to_string(kMaxIdentifierBytes) + " bytes long";
  }
  return {};
}

// The first "map" attribute of `attributes`, or nullptr.
const FieldAttribute* mapAttribute(const std::vector<FieldAttribute>& attributes) {
  for (const FieldAttribute& a : attributes) {
    if (a.name == "map") return &a;
  }
  return nullptr;
}

// The name the "map" attribute `a` gives, when it is a string.
const bj::string* mappedName(const FieldAttribute& a) {
  auto it = a.args.find("_0");
  return it == a.args.end() ? nullptr : it->second.if_string();
}

class Validator {
 public:
  explicit Validator(const Schema& s) : schema_(s) {
    // A later block of the same name replaces an earlier one.
    for (const Model& m : s.models) modelMap_.insert_or_assign(m.name, &m);
    for (const Enum& e : s.enums) enumMap_.insert_or_assign(e.name, &e);
  }

  std::vector<ValidationError> Run() {
    validateDatasources();
    validateEnums();
    validateModels();
    validateRelations();
    validateManyToMany();
    return std::move(errors_);
  }

 private:
  void addError(std::string_view model, std::string_view field, std::string message) {
    errors_.push_back(ValidationError{std::move(message), std::string(model), std::string(field)});
  }

  void validateDatasources();
  void validateEnums();
  void validateModels();
  void validateModelNames(const Model& m);
  void validateSearchIndexes(const Model& m);
  // Whether `f` repeats the name of an earlier field of its model.
  bool validateFieldName(const Model& m, const Field& f,
                         std::unordered_set<std::string_view>& fieldNames);
  void validateField(const Model& m, const Field& f);
  void validateColumnName(const Model& m, const Field& f,
                          std::unordered_map<std::string, const Field*>& columns);
  void validateDefaultValue(const Model& m, const Field& f);
  void validateRelations();
  void validateManyToMany();

  // The problem of the "map" attribute `a` (`sign` is "@map" or "@@map",
  // `what` "column" or "table"), "" when it names a valid database name.
  static std::string mapProblem(const FieldAttribute& a, std::string_view sign,
                                std::string_view what);

  // Whether one of the fields of `m` has the type name `type`. Small
  // models are scanned; for large ones the set of their type names is
  // built once, so that many relation fields aimed at one large model cost
  // linear, not quadratic, time.
  bool hasFieldOfType(const Model& m, std::string_view type) {
    constexpr std::size_t kScanLimit = 32;
    if (m.fields.size() <= kScanLimit) {
      for (const Field& f : m.fields) {
        if (f.type.name == type) return true;
      }
      return false;
    }
    auto [it, inserted] = fieldTypes_.try_emplace(&m);
    if (inserted) {
      for (const Field& f : m.fields) it->second.insert(f.type.name);
    }
    return it->second.count(type) != 0;
  }

  const ModelKeys& keysOf(const Model& m) {
    auto [it, inserted] = modelKeys_.try_emplace(&m);
    if (inserted) it->second = IndexModelKeys(m);
    return it->second;
  }

  const Schema& schema_;
  std::unordered_map<const Model*, std::unordered_set<std::string_view>> fieldTypes_;
  std::unordered_map<const Model*, ModelKeys> modelKeys_;
  std::unordered_map<std::string_view, const Model*> modelMap_;
  std::unordered_map<std::string_view, const Enum*> enumMap_;
  // Filled as validateModels goes: the model names seen so far, and the
  // first model of each table name (as the server keeps it).
  std::unordered_set<std::string_view> modelNames_;
  std::unordered_map<std::string, const Model*> tables_;
  std::vector<ValidationError> errors_;
};

void Validator::validateDatasources() {
  if (schema_.datasources.empty()) {
    addError({}, {}, "schema must have at least one datasource");
    return;
  }
  for (const Datasource& ds : schema_.datasources) {
    if (ds.provider.empty()) addError({}, {}, "datasource '" + ds.name + "' must have a provider");
    // Runs for an empty provider too, which then has both messages.
    if (!oneOf(kProviders, lowerForCompare(ds.provider))) {
      addError({}, {}, "invalid provider '" + ds.provider + "' in datasource '" + ds.name + "'");
    }
    if (ds.url.empty()) addError({}, {}, "datasource '" + ds.name + "' must have a url");
    if (auto it = ds.properties.find("searchConfig");
        it != ds.properties.end() && !isSearchConfigName(it->second)) {
      addError({}, {},
               "searchConfig '" + it->second + "' in datasource '" + ds.name +
                   "' is not the name of a text search configuration");
    }
  }
}

// @@searchIndex([a, b], config: "english"): at least one field, each a
// String field of the model (not a list), and a configuration name.
void Validator::validateSearchIndexes(const Model& m) {
  for (const ModelAttribute& a : m.attributes) {
    if (a.name != "searchIndex") continue;
    auto it = a.args.find("_0");
    if (it == a.args.end()) it = a.args.find("fields");
    const bj::array* list = it == a.args.end() ? nullptr : it->second.if_array();
    if (list == nullptr || list->empty()) {
      addError(m.name, {}, "@@searchIndex needs a list of String fields");
      continue;
    }
    for (const bj::value& v : *list) {
      const bj::string* name = v.if_string();
      const Field* f = nullptr;
      if (name != nullptr) {
        for (const Field& candidate : m.fields) {
          if (candidate.name == std::string_view(name->data(), name->size())) {
            f = &candidate;
            break;
          }
        }
      }
      if (f == nullptr) {
        addError(m.name, {},
                 "@@searchIndex: field '" + (name ? std::string(*name) : bj::serialize(v)) +
                     "' not found");
      } else if (!f->type.isScalar || f->type.name != "String" || f->isList) {
        addError(m.name, f->name, "@@searchIndex: only String fields can be searched");
      }
    }
    if (auto c = a.args.find("config"); c != a.args.end()) {
      const bj::string* cfg = c->second.if_string();
      if (cfg == nullptr || !isSearchConfigName(std::string_view(cfg->data(), cfg->size()))) {
        addError(m.name, {},
                 "@@searchIndex: config must be the name of a text search configuration");
      }
    }
  }
}

// Enum names, member names and the members' database values (their @map
// label, else their name) must each be unique: the enum type is created
// with one label per member.
void Validator::validateEnums() {
  std::unordered_set<std::string_view> enumNames;
  for (const Enum& e : schema_.enums) {
    if (!enumNames.insert(e.name).second) {
      addError({}, {}, "enum '" + e.name + "' is declared more than once");
    }
    std::unordered_set<std::string_view> valueNames;
    std::unordered_map<std::string_view, const EnumValue*> labels;
    for (const EnumValue& v : e.values) {
      if (!valueNames.insert(v.name).second) {
        addError({}, {},
                 "value '" + v.name + "' is declared more than once in enum '" + e.name + "'");
        continue;
      }
      const std::string& label = v.dbName.empty() ? v.name : v.dbName;
      const std::string problem = identifierProblem(label);
      if (!problem.empty()) {
        addError({}, {},
                 "the database value of '" + v.name + "' in enum '" + e.name + "' " + problem);
        continue;
      }
      auto [it, inserted] = labels.try_emplace(label, &v);
      if (!inserted) {
        addError({}, {},
                 "value '" + v.name + "' of enum '" + e.name + "' has the database value '" +
                     label + "', which value '" + it->second->name + "' already has");
      }
    }
  }
}

std::string Validator::mapProblem(const FieldAttribute& a, std::string_view sign,
                                  std::string_view what) {
  const bj::string* name = mappedName(a);
  if (name == nullptr) {
    return std::string(sign) + " needs the " + std::string(what) + " name as a string";
  }
  const std::string problem = identifierProblem(*name);
  return problem.empty() ? problem : std::string(sign) + " name " + problem;
}

// The model's name is its own, its block attributes are known ones, and
// its table (its valid @@map name, else its dbName, else the snake case of
// its name) is no other model's.
void Validator::validateModelNames(const Model& m) {
  const bool repeated = !modelNames_.insert(m.name).second;
  if (repeated) addError(m.name, {}, "model '" + m.name + "' is declared more than once");
  if (enumMap_.count(m.name) != 0) addError(m.name, {}, "enum '" + m.name + "' has the same name");
  for (const ModelAttribute& a : m.attributes) {
    if (!oneOf(kModelAttributes, a.name)) {
      addError(m.name, {}, "unknown attribute '@@" + a.name + "'");
    }
  }
  std::string table;
  if (const FieldAttribute* map = mapAttribute(m.attributes)) {
    const std::string problem = mapProblem(*map, "@@map", "table");
    if (!problem.empty()) {
      addError(m.name, {}, problem);
      return;
    }
    table = std::string(*mappedName(*map));
  } else {
    table = m.dbName.empty() ? ToSnakeCase(m.name) : m.dbName;
  }
  // A repeated model has the table of the first one by its name alone.
  if (repeated) return;
  auto [it, inserted] = tables_.try_emplace(std::string(ServerIdentifier(table)), &m);
  if (!inserted) {
    addError(m.name, {},
             "its table '" + table + "' is already the table of model '" + it->second->name + "'");
  }
}

void Validator::validateModels() {
  for (const Model& m : schema_.models) {
    bool hasKey = false;
    for (const Field& f : m.fields) {
      if (f.IsID()) {
        hasKey = true;
        break;
      }
    }
    for (const ModelAttribute& a : m.attributes) {
      if (a.name == "id") hasKey = true;
    }
    if (!hasKey) {
      addError(m.name, {}, "model must have at least one field with @id or a @@id compound key");
    }
    validateModelNames(m);
    validateSearchIndexes(m);
    std::unordered_set<std::string_view> fieldNames;
    std::unordered_map<std::string, const Field*> columns;
    for (const Field& f : m.fields) {
      const bool repeated = validateFieldName(m, f, fieldNames);
      for (const FieldAttribute& a : f.attributes) {
        if (!oneOf(kFieldAttributes, a.name)) {
          addError(m.name, f.name, "unknown attribute '@" + a.name + "'");
        }
      }
      // A repeated field has the column of the first one by its name alone.
      if (!repeated) validateColumnName(m, f, columns);
      validateField(m, f);
    }
  }
}

bool Validator::validateFieldName(const Model& m, const Field& f,
                                  std::unordered_set<std::string_view>& fieldNames) {
  if (fieldNames.insert(f.name).second) return false;
  addError(m.name, f.name, "field '" + f.name + "' is declared more than once");
  return true;
}

// The column of a field that has one (a relation field has none) is its
// valid @map name, else the snake case of its name, and no other field's.
void Validator::validateColumnName(const Model& m, const Field& f,
                                   std::unordered_map<std::string, const Field*>& columns) {
  const FieldAttribute* map = mapAttribute(f.attributes);
  if (f.type.isModel) {
    if (map != nullptr) {
      addError(m.name, f.name, "@map cannot name a relation field, which has no column");
    }
    return;
  }
  std::string column;
  if (map != nullptr) {
    const std::string problem = mapProblem(*map, "@map", "column");
    if (!problem.empty()) {
      addError(m.name, f.name, problem);
      return;
    }
    column = std::string(*mappedName(*map));
  } else {
    column = ToSnakeCase(f.name);
  }
  auto [it, inserted] = columns.try_emplace(std::string(ServerIdentifier(column)), &f);
  if (!inserted) {
    addError(
        m.name, f.name,
        "its column '" + column + "' is already the column of field '" + it->second->name + "'");
  }
}

void Validator::validateField(const Model& m, const Field& f) {
  if (!f.type.isScalar && enumMap_.count(f.type.name) == 0 && modelMap_.count(f.type.name) == 0) {
    addError(m.name, f.name,
             "unknown type '" + f.type.name + "' \u2014 not a scalar, enum, or model");
  }
  if (f.isList && f.isOptional) {
    addError(m.name, f.name, "list fields cannot be optional (use empty list instead)");
  }
  if (f.defaultValue) validateDefaultValue(m, f);
}

// Function defaults are checked against the type name alone (list and
// optional markers do not matter); literals by LiteralDefaultProblem.
void Validator::validateDefaultValue(const Model& m, const Field& f) {
  const DefaultValue& dv = *f.defaultValue;
  auto enumType = enumMap_.find(f.type.name);
  const std::string problem = LiteralDefaultProblem(
      f, f.type.isEnum && enumType != enumMap_.end() ? enumType->second : nullptr);
  if (!problem.empty()) addError(m.name, f.name, problem);
  if (dv.type != DefaultValueType::kFunction) return;
  const std::string& fn = dv.funcName;
  const std::string& type = f.type.name;
  if (!oneOf(kDefaultFunctions, fn)) {
    addError(m.name, f.name, "unknown default function '" + fn + "()'");
  }
  if (fn == "autoincrement" && type != "Int" && type != "BigInt") {
    addError(m.name, f.name, "autoincrement() can only be used with Int or BigInt fields");
  }
  if (fn == "now" && type != "DateTime") {
    addError(m.name, f.name, "now() can only be used with DateTime fields");
  }
  if ((fn == "uuid" || fn == "cuid") && type != "String") {
    addError(m.name, f.name, fn + "() can only be used with String fields");
  }
}

void Validator::validateRelations() {
  for (const Model& m : schema_.models) {
    for (const Field& f : m.fields) {
      if (!f.type.isModel) continue;
      const FieldAttribute* rel = f.GetRelationAttribute();
      // A non-list side without @relation is the other side of a one-to-one.
      if (!f.isList && rel != nullptr) {
        if (rel->args.find("fields") == rel->args.end()) {
          addError(m.name, f.name,
                   "@relation must include 'fields' argument for non-list relation fields");
        }
        if (rel->args.find("references") == rel->args.end()) {
          addError(m.name, f.name,
                   "@relation must include 'references' argument for non-list relation fields");
        }
      }
      auto target = modelMap_.find(f.type.name);
      if (target == modelMap_.end()) {
        addError(m.name, f.name, "related model '" + f.type.name + "' not found");
        continue;
      }
      if (!hasFieldOfType(*target->second, m.name)) {
        addError(m.name, f.name,
                 "missing back-relation in model '" + f.type.name + "' for relation to '" +
                     m.name + "'");
      }
      // The key of a single relation field becomes its foreign key.
      if (!f.isList && rel != nullptr && rel->args.count("fields") != 0 &&
          rel->args.count("references") != 0) {
        for (std::string& problem :
             RelationKeyProblems(m, keysOf(m), *rel, *target->second, keysOf(*target->second))) {
          addError(m.name, f.name, std::move(problem));
        }
      }
    }
  }
}

// The sides of each many-to-many relation have single-field keys for its
// join table to refer to, and its table is a valid name that no model's
// table has; fields that pair ambiguously are reported by FindManyToMany.
void Validator::validateManyToMany() {
  std::vector<ManyToManyProblem> problems;
  const std::vector<ManyToManyPair> pairs = FindManyToMany(schema_, &problems);
  for (ManyToManyProblem& p : problems) addError(p.model->name, p.field->name, std::move(p.message));
  for (const ManyToManyPair& p : pairs) {
    for (const auto& [m, f] : {std::pair{p.modelA, p.fieldA}, std::pair{p.modelB, p.fieldB}}) {
      if (SingleIdField(*m) != nullptr) continue;
      addError(m->name, f->name,
               "a many-to-many relation needs a single @id field in model '" + m->name +
                   "' for its join table to refer to; a compound key (@@id) cannot be used");
      if (p.modelA == p.modelB) break;
    }
    const std::string problem = identifierProblem(p.table);
    if (!problem.empty()) {
      addError(p.modelA->name, p.fieldA->name, "the name of its join table " + problem);
      continue;
    }
    // The join model takes the table's name as its own.
    if (modelMap_.count(p.table) != 0) {
      addError(p.modelA->name, p.fieldA->name,
               "its join table '" + p.table + "' has the name of model '" + p.table + "'");
      continue;
    }
    auto it = tables_.find(std::string(ServerIdentifier(p.table)));
    if (it != tables_.end()) {
      addError(p.modelA->name, p.fieldA->name,
               "its join table '" + p.table + "' is already the table of model '" +
                   it->second->name + "'");
    }
  }
}

}  // namespace

// Join models are derived from the declared ones; only those are checked.
std::vector<ValidationError> Validate(const Schema& s) {
  for (const Model& m : s.models) {
    if (!m.IsJoinModel()) continue;
    Schema declared = s;
    std::erase_if(declared.models, [](const Model& d) { return d.IsJoinModel(); });
    return Validator(declared).Run();
  }
  return Validator(s).Run();
}

}  // namespace kestrum::schema
