// The schema records.
//
// A schema is filled by the parser, completed in place by
// ResolveFieldTypes, and read-only from then on: it is shared without locks
// by every request. Lists keep the order of the schema text; an empty list
// is written as JSON null (see schema/json_form.h).
//
// Argument values of attributes and defaults are JSON values:
//   string literal or bare identifier -> string
//   number without "."                -> int64
//   number with "."                   -> double
//   true / false                      -> bool
//   [a, b]                            -> array ([] is null)
//   name(args...)                     -> object {"_func": name, "_args": array or null}
#pragma once

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::schema {

namespace bj = boost::json;

// Attribute arguments: named ones under their name, positional ones under
// "_0", "_1", ... (position among all arguments of the attribute).
using Args = std::map<std::string, bj::value, std::less<>>;

struct Datasource {
  std::string name;
  std::string provider;
  std::string url;  // env("NAME") for an environment reference
  bool isEnvVar = false;
  std::string envVarName;
  std::map<std::string, std::string> properties;
};

struct Generator {
  std::string name;
  std::string provider;
  std::string output;
  std::map<std::string, std::string> properties;
};

struct FieldType {
  std::string name;
  bool isScalar = false;
  bool isEnum = false;
  bool isModel = false;
};

struct FieldAttribute {
  std::string name;
  Args args;
};

using ModelAttribute = FieldAttribute;

enum class DefaultValueType { kLiteral = 0, kFunction = 1, kEnum = 2 };

struct DefaultValue {
  DefaultValueType type = DefaultValueType::kLiteral;
  bj::value value;  // null when absent
  std::string funcName;
  std::vector<bj::value> funcArgs;
};

struct Field {
  std::string name;
  FieldType type;
  bool isList = false;
  bool isOptional = false;
  std::vector<FieldAttribute> attributes;
  std::optional<DefaultValue> defaultValue;
  std::string documentation;

  bool HasAttribute(std::string_view attr) const;
  bool IsID() const { return HasAttribute("id"); }
  bool IsUnique() const { return HasAttribute("unique"); }
  // The first attribute named "relation", or nullptr.
  const FieldAttribute* GetRelationAttribute() const;
};

enum class RelationDirection { kBelongsTo = 0, kHasOne = 1, kHasMany = 2, kManyToMany = 3 };

struct RelationInfo {
  std::string fieldName;
  std::string targetModel;
  // kManyToMany: refFields names this model's @id and fkFields the
  // target's, both joined through the join model.
  std::vector<std::string> fkFields;
  std::vector<std::string> refFields;
  bool isList = false;
  RelationDirection direction = RelationDirection::kBelongsTo;
  // kManyToMany only: the join model's name, the field of it that holds
  // this side's key ("A" or "B") and the one holding the target's.
  std::string joinModel;
  std::string joinSelf;
  std::string joinOther;
};

// The sides of the many-to-many relation a join model stores (see
// schema/many_to_many.h).
struct JoinSides {
  std::string modelA, fieldA, modelB, fieldB;
};

struct Schema;

struct Model {
  std::string name;
  std::vector<Field> fields;
  std::vector<ModelAttribute> attributes;
  std::string dbName;  // the table's name, from @@map("name"); empty: snake case of name
  // Set on the join models that AddJoinModels adds (never on a declared
  // model): they are tables of the database, not models of the client.
  std::optional<JoinSides> join;

  bool IsJoinModel() const { return join.has_value(); }
  // The first field with that exact name, or nullptr.
  const Field* GetFieldByName(std::string_view fieldName) const;
  // Fields whose type is scalar or enum, in declaration order.
  std::vector<const Field*> GetScalarFields() const;
  // How the relation field `fieldName` joins; nullopt when it is not a
  // resolvable relation.
  std::optional<RelationInfo> GetRelationInfo(std::string_view fieldName,
                                              const Schema& s) const;
};

struct EnumValue {
  std::string name;
  std::string dbName;  // from @map
};

struct Enum {
  std::string name;
  std::vector<EnumValue> values;
  std::string dbName;
};

struct Schema {
  std::vector<Datasource> datasources;
  std::vector<Generator> generators;
  std::vector<Model> models;
  std::vector<Enum> enums;

  // The first model with that exact name, or nullptr.
  const Model* GetModelByName(std::string_view modelName) const;
  // The first enum with that exact name, or nullptr.
  const Enum* GetEnumByName(std::string_view enumName) const;
};

// The name a @relation attribute gives its relation: its first positional
// argument or its "name" argument when that is a string; "" for nullptr
// and for a relation without a name.
std::string_view RelationName(const FieldAttribute* rel);
// Whether the @relation attribute `rel` (may be nullptr) has both
// "fields" and "references".
bool NamesRelationKey(const FieldAttribute* rel);

// One of String, Int, Float, Boolean, DateTime, Json, BigInt, Bytes, Decimal.
bool IsScalarType(std::string_view name);

// A list keeps its string elements in order; a single string gives a
// one-element list; anything else an empty list.
std::vector<std::string> ToStringSliceAST(const bj::value& v);

}  // namespace kestrum::schema
