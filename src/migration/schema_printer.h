// Schema text in the engine's one layout, for schemas the engine writes
// itself (introspection). Every part arrives already worded: the printer
// decides only order and spacing, so two equal inputs give one text.
//
// Layout: the datasource block, then each enum, then each model, one blank
// line between blocks. Within a model the field names are padded to the
// longest name and the types to the longest type (by code points), then
// the field's attributes separated by single spaces; a field without
// attributes ends after its type. Block attributes follow the fields after
// a blank line. Lines are indented by two spaces and end with "\n".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrum::migration {

struct PrintedField {
  std::string name;
  std::string type;                     // with its marker: "Int", "String?", "Post[]"
  std::vector<std::string> attributes;  // "@id", "@map(\"x\")", ...
};

struct PrintedModel {
  std::string name;
  std::vector<PrintedField> fields;
  std::vector<std::string> blockAttributes;  // "@@index([a, b])", ...
};

struct PrintedEnumValue {
  std::string name;
  std::vector<std::string> attributes;
};

struct PrintedEnum {
  std::string name;
  std::vector<PrintedEnumValue> values;
};

struct PrintedSchema {
  std::vector<PrintedEnum> enums;
  std::vector<PrintedModel> models;
};

// The schema's text, after a datasource block "db" with provider
// "postgresql" and the url taken from DATABASE_URL.
std::string PrintSchema(const PrintedSchema& s);

// `s` as a string literal of the schema language: in double quotes, with
// '"' and '\' escaped and line breaks and tabs as \n and \t.
std::string SchemaStringLiteral(std::string_view s);

}  // namespace kestrum::migration
