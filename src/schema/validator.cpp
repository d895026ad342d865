#include "schema/validator.h"

#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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
}

namespace {

constexpr std::array<std::string_view, 7> kProviders = {
    "postgresql", "postgres", "mysql", "sqlite", "sqlserver", "mongodb", "cockroachdb"};

constexpr std::array<std::string_view, 6> kDefaultFunctions = {
    "autoincrement", "now", "uuid", "cuid", "dbgenerated", "auto"};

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

class Validator {
 public:
  explicit Validator(const Schema& s) : schema_(s) {
    // A later block of the same name replaces an earlier one.
    for (const Model& m : s.models) modelMap_.insert_or_assign(m.name, &m);
    for (const Enum& e : s.enums) enumMap_.insert_or_assign(e.name, &e);
  }

  std::vector<ValidationError> Run() {
    validateDatasources();
    validateModels();
    validateRelations();
    return std::move(errors_);
  }

 private:
  void addError(std::string_view model, std::string_view field, std::string message) {
    errors_.push_back(ValidationError{std::move(message), std::string(model), std::string(field)});
  }

  void validateDatasources();
  void validateModels();
  void validateField(const Model& m, const Field& f);
  void validateDefaultValue(const Model& m, const Field& f);
  void validateRelations();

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

  const Schema& schema_;
  std::unordered_map<const Model*, std::unordered_set<std::string_view>> fieldTypes_;
  std::unordered_map<std::string_view, const Model*> modelMap_;
  std::unordered_map<std::string_view, const Enum*> enumMap_;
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
    for (const Field& f : m.fields) validateField(m, f);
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

// Only function defaults are checked, against the type name alone (list
// and optional markers do not matter); literals pass whatever their type.
void Validator::validateDefaultValue(const Model& m, const Field& f) {
  const DefaultValue& dv = *f.defaultValue;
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
    }
  }
}

}  // namespace

std::vector<ValidationError> Validate(const Schema& s) { return Validator(s).Run(); }

}  // namespace kestrum::schema
