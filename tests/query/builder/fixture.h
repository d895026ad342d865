// Test fixtures for the SQL builder: schema records built directly, and a
// runner for tables of golden statements.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "common/json.h"
#include "support/error_path.h"
#include "query/builder/builder.h"
#include "schema/model.h"

namespace kestrum::builder::testing {

namespace bj = boost::json;

// A field under construction: F("id", "Int").Id().Default(Fn("autoincrement")).
class F {
 public:
  F(std::string name, std::string type) {
    f_.name = std::move(name);
    f_.type.name = std::move(type);
    f_.type.isScalar = schema::IsScalarType(f_.type.name);
  }
  F& Optional() { f_.isOptional = true; return *this; }
  F& List() { f_.isList = true; return *this; }
  F& Enum() { f_.type.isScalar = false; f_.type.isEnum = true; return *this; }
  F& Model() { f_.type.isScalar = false; f_.type.isModel = true; return *this; }
  F& Attr(std::string name, schema::Args args = {}) {
    f_.attributes.push_back(schema::FieldAttribute{std::move(name), std::move(args)});
    return *this;
  }
  F& Id() { return Attr("id"); }
  F& Unique() { return Attr("unique"); }
  F& Map(bj::value name) { return Attr("map", schema::Args{{"_0", std::move(name)}}); }
  F& Relation(std::initializer_list<const char*> fields, std::initializer_list<const char*> refs) {
    bj::array fs, rs;
    for (const char* x : fields) fs.emplace_back(x);
    for (const char* x : refs) rs.emplace_back(x);
    return Attr("relation", schema::Args{{"fields", fs}, {"references", rs}});
  }
  // A literal default (kind 0).
  F& Default(bj::value v) {
    f_.defaultValue = schema::DefaultValue{schema::DefaultValueType::kLiteral, std::move(v), "", {}};
    return *this;
  }
  // A function default (kind 1) such as now().
  F& DefaultFn(std::string fn) {
    f_.defaultValue = schema::DefaultValue{schema::DefaultValueType::kFunction, nullptr, std::move(fn), {}};
    return *this;
  }
  // An enum default (kind 2).
  F& DefaultEnum(std::string value) {
    f_.defaultValue = schema::DefaultValue{schema::DefaultValueType::kEnum, bj::value(value), "", {}};
    return *this;
  }
  operator schema::Field() const { return f_; }  // NOLINT(implicit)

 private:
  schema::Field f_;
};

inline schema::Model M(std::string name, std::initializer_list<schema::Field> fields) {
  schema::Model m;
  m.name = std::move(name);
  m.fields.assign(fields.begin(), fields.end());
  return m;
}

inline schema::Enum E(std::string name, std::initializer_list<schema::EnumValue> values) {
  schema::Enum e;
  e.name = std::move(name);
  e.values.assign(values.begin(), values.end());
  return e;
}

// The schema most tests use:
//   enum Role { USER  ADMIN @map("admin") }
//   model User { id Int @id @default(autoincrement()); email String @unique;
//     name String?; role Role @default(USER); createdAt DateTime
//     @default(now()); posts Post[] }
//   model Post { id Int @id @default(autoincrement()); title String;
//     published Boolean @default(false); authorId Int;
//     author User @relation(fields: [authorId], references: [id]) }
//   model UserProfile { id Int @id; bio String @map("about_me");
//     weird String @map("we\"ird") }
inline schema::Schema BlogSchema() {
  schema::Schema s;
  s.enums.push_back(E("Role", {{"USER", ""}, {"ADMIN", "admin"}}));
  s.models.push_back(M("User", {
                                   F("id", "Int").Id().DefaultFn("autoincrement"),
                                   F("email", "String").Unique(),
                                   F("name", "String").Optional(),
                                   F("role", "Role").Enum().Default("USER"),
                                   F("createdAt", "DateTime").DefaultFn("now"),
                                   F("posts", "Post").Model().List(),
                               }));
  s.models.push_back(M("Post", {
                                   F("id", "Int").Id().DefaultFn("autoincrement"),
                                   F("title", "String"),
                                   F("published", "Boolean").Default(false),
                                   F("authorId", "Int"),
                                   F("author", "User").Model().Relation({"authorId"}, {"id"}),
                               }));
  s.models.push_back(M("UserProfile", {
                                          F("id", "Int").Id(),
                                          F("bio", "String").Map("about_me"),
                                          F("weird", "String").Map("we\"ird"),
                                      }));
  return s;
}

// Parses a JSON object written in a test (fails the test when it is not
// one).
inline bj::object Obj(std::string_view json) {
  auto v = kestrum::json::Parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  if (!v || !v->is_object()) {
    ADD_FAILURE() << "not an object: " << json;
    return {};
  }
  return std::move(*v).as_object();
}

inline bj::array Arr(std::string_view json) {
  auto v = kestrum::json::Parse(json);
  if (!v || !v->is_array()) {
    ADD_FAILURE() << "not an array: " << json;
    return {};
  }
  return std::move(*v).as_array();
}

using kestrum::testing::ErrorPathText;
inline std::string PathText(const Error& e) { return ErrorPathText(e); }

// One golden case: a build of `model` with `args` gives `sql` and `params`
// (a JSON list compared value by value, kinds included: 5 is an int64, 5.0
// a double), or fails with exactly `error` and, when `path` is given, an
// InvalidArgument error at exactly that path (compact JSON, "" for none).
struct Case {
  const char* name;
  const char* model;
  const char* args;
  const char* sql;     // nullptr when an error is expected
  const char* params;  // JSON list
  const char* error = nullptr;
  const char* path = nullptr;
};

using BuildFn = Result<BuiltQuery> (Builder::*)(std::string_view, const bj::object&) const;

inline void ExpectBuilt(const Result<BuiltQuery>& r, const char* sql, const char* params,
                        const char* error, std::string_view action, const char* path = nullptr) {
  if (error != nullptr) {
    ASSERT_FALSE(r.has_value()) << "built: " << r->sql;
    EXPECT_EQ(r.error().message(), error);
    if (path != nullptr) {
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument) << r.error().message();
      EXPECT_EQ(PathText(r.error()), path) << r.error().message();
    }
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->sql, sql);
  const bj::array want = Arr(params);
  ASSERT_EQ(r->args.size(), want.size()) << r->sql;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r->args[i], want[i]) << "argument $" << i + 1 << ": " << bj::serialize(r->args[i])
                                   << " (kind " << static_cast<int>(r->args[i].kind()) << ")";
  }
  EXPECT_EQ(r->action, action);
}

inline void RunCases(const Builder& b, BuildFn fn, std::string_view action,
                     std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectBuilt((b.*fn)(c.model, Obj(c.args)), c.sql, c.params, c.error, action, c.path);
  }
}

}  // namespace kestrum::builder::testing
