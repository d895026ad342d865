/*
 * Turns a parsed schema into JSON by walking its records depth first and sending each member
 * straight to a streaming writer. The helpers share no state but that writer, and each leaves it
 * balanced, closing what it opened. Member order in the output is the order of the calls here, so
 * moving a call changes the JSON text.
 */
#include "schema/json_form.h"

#include <map>
#include <string_view>

namespace kestrum::schema {

namespace {

using json::JsonWriter;

// Map members are omitted when empty; std::map already iterates in
// ascending byte order.
void writeStringMap(JsonWriter& w, std::string_view key,
                    const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : m) w.Field(k, std::string_view(v));
  w.EndObject();
}

// A reader of the JSON can't tell an empty string from one never set, since both leave the member
// out.
void writeOptionalString(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, std::string_view(v));
}

void writeAttribute(JsonWriter& w, const FieldAttribute& a) {
  w.BeginObject();
  w.Field("name", std::string_view(a.name));
  if (!a.args.empty()) {
    w.Key("args");
    w.BeginObject();
    // Keys come in byte order, not argument position: "_10" is written before "_2".
    for (const auto& [k, v] : a.args) w.Field(k, v);
    w.EndObject();
  }
  w.EndObject();
}

void writeAttributes(JsonWriter& w, const std::vector<FieldAttribute>& attrs) {
  if (attrs.empty()) return;
  w.Key("attributes");
  w.BeginArray();
  for (const FieldAttribute& a : attrs) writeAttribute(w, a);
  w.EndArray();
}

// Lists that are always written: null when they have no element.
template <class T, class Fn>
void writeList(JsonWriter& w, std::string_view key, const std::vector<T>& items, Fn each) {
  // The key goes out before the emptiness test because both branches then supply its value, null
  // or an array.
  w.Key(key);
  if (items.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : items) each(item);
  w.EndArray();
}

void writeDefault(JsonWriter& w, const DefaultValue& d) {
  w.BeginObject();
  // Written as the enumerator's number (a function default gives 1), so renumbering
  // DefaultValueType changes the output.
  w.Field("type", static_cast<int64_t>(d.type));
  w.Field("value", d.value);
  writeOptionalString(w, "funcName", d.funcName);
  if (!d.funcArgs.empty()) {
    w.Key("funcArgs");
    w.BeginArray();
    for (const bj::value& v : d.funcArgs) w.Value(v);
    w.EndArray();
  }
  w.EndObject();
}

void writeField(JsonWriter& w, const Field& f) {
  w.BeginObject();
  w.Field("name", std::string_view(f.name));
  w.Key("type");
  w.BeginObject();
  w.Field("name", std::string_view(f.type.name));
  w.Field("isScalar", f.type.isScalar);
  w.Field("isEnum", f.type.isEnum);
  w.Field("isModel", f.type.isModel);
  w.EndObject();
  w.Field("isList", f.isList);
  w.Field("isOptional", f.isOptional);
  writeAttributes(w, f.attributes);
  // Presence decides here, not the value: a literal default of [] is held as null and still gives
  // {"type":0,"value":null}.
  if (f.defaultValue) {
    w.Key("defaultValue");
    writeDefault(w, *f.defaultValue);
  }
  writeOptionalString(w, "documentation", f.documentation);
  w.EndObject();
}

}  // namespace

void WriteSchema(JsonWriter& w, const Schema& s) {
  w.BeginObject();
  writeList(w, "datasources", s.datasources, [&](const Datasource& d) {
    w.BeginObject();
    w.Field("name", std::string_view(d.name));
    w.Field("provider", std::string_view(d.provider));
    w.Field("url", std::string_view(d.url));
    w.Field("isEnvVar", d.isEnvVar);
    writeOptionalString(w, "envVarName", d.envVarName);
    writeStringMap(w, "properties", d.properties);
    w.EndObject();
  });
  writeList(w, "generators", s.generators, [&](const Generator& g) {
    w.BeginObject();
    w.Field("name", std::string_view(g.name));
    w.Field("provider", std::string_view(g.provider));
    writeOptionalString(w, "output", g.output);
    writeStringMap(w, "properties", g.properties);
    w.EndObject();
  });
  // Join models are derived from the declared ones, not written.
  writeList(w, "models", s.models, [&](const Model& m) {
    // Leaves only the lambda, before its object is opened, so a join model adds nothing to the
    // array and the loop goes on.
    if (m.IsJoinModel()) return;
    w.BeginObject();
    w.Field("name", std::string_view(m.name));
    writeList(w, "fields", m.fields, [&](const Field& f) { writeField(w, f); });
    writeAttributes(w, m.attributes);
    writeOptionalString(w, "dbName", m.dbName);
    w.EndObject();
  });
  writeList(w, "enums", s.enums, [&](const Enum& e) {
    w.BeginObject();
    w.Field("name", std::string_view(e.name));
    writeList(w, "values", e.values, [&](const EnumValue& v) {
      w.BeginObject();
      w.Field("name", std::string_view(v.name));
      writeOptionalString(w, "dbName", v.dbName);
      w.EndObject();
    });
    writeOptionalString(w, "dbName", e.dbName);
    w.EndObject();
  });
  w.EndObject();
}

Result<std::string> SchemaToJson(const Schema& s, bool indent) {
  std::string out;
  json::JsonWriter w(out, indent);
  WriteSchema(w, s);
  // A failure is noted in the writer rather than stopping the walk, so this test must come before
  // out is returned, or incomplete text could pass as a result.
  if (w.failed()) return w.Failure();
  return out;
}

}  // namespace kestrum::schema
