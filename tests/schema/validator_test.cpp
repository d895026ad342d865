/*
 * Checks the errors Validate reports for a schema, down to their wording and order. In the table
 * tests the text goes through Parse, ResolveFieldTypes and Validate, and the Error() strings are
 * compared with the expected list as a whole. Resolving must come before validating, since
 * relation checks have nothing to work on without the type flags. The tests at the end take these
 * steps one by one or skip some, to pin down the error text forms, the flags themselves, and what
 * Validate does with an unresolved or hand-built schema.
 */
#include "schema/validator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/parser.h"
#include "support/validation_cases.h"

namespace kestrum::schema {
namespace {

// Put in front of cases that are about something else, since a schema without a datasource would
// add an error of its own to the expected list.
const std::string kDatasource = "datasource db {\n  provider = \"postgresql\"\n  url = \"x\"\n}\n";

// Turns schema text into the texts of its validation errors, in the order Validate reports them.
// An empty result means the schema is valid, or that it did not parse, in which case the test has
// already been marked as failed.
std::vector<std::string> errorsOf(const std::string& text) {
  auto parsed = Parse(text);
  if (!parsed) {
    // Without this, text that does not parse would look the same as a valid schema, and rows
    // expecting no errors would pass by accident.
    ADD_FAILURE() << parsed.error().message();
    return {};
  }
  // Needed for the relation rows: MissingBackRelation expects one error, but the same text gives
  // none when this step is left out, as UnresolvedSchemaChecksNoRelations shows.
  ResolveFieldTypes(*parsed);
  std::vector<std::string> out;
  for (const ValidationError& e : Validate(*parsed)) out.push_back(e.Error());
  return out;
}

// `errors` is the complete list in order, not a sample; an empty list states that the schema is
// valid.
struct ValidateCase {
  const char* name;
  std::string text;
  std::vector<std::string> errors;
};

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, Reports) {
  const ValidateCase& c = GetParam();
  // Comparing whole vectors makes an extra, missing or reordered error fail the row, so a new
  // validation rule can affect rows written for other rules.
  EXPECT_EQ(errorsOf(c.text), c.errors);
}

// Datasource errors come before model errors. Within a model the missing key comes first, then the
// fields in order, and within a field: unknown type, optional list, default function.
// FieldErrorsInFieldOrder shows this with `x Nope[]? @default(now())`, which gives four errors.
// One cause can count twice: a missing provider is also reported as invalid provider ''. Default
// functions are checked against the element type, so uuid() passes on String[] (field k) but not
// on Int[] (field f).
const ValidateCase kValidateCases[] = {
    {"Valid",
     kDatasource + "enum Role { USER }\nmodel User {\n  id Int @id @default(autoincrement())\n"
                   "  role Role @default(USER)\n  posts Post[]\n}\nmodel Post {\n"
                   "  id String @id @default(uuid())\n  authorId Int\n"
                   "  author User @relation(fields: [authorId], references: [id])\n}",
     {}},
    {"NoDatasourceComesFirst", "model User {\n  name String\n}",
     {"Validation error: schema must have at least one datasource",
      "Validation error in model 'User': model must have at least one field with @id or a @@id "
      "compound key"}},
    {"ProviderCaseIsIgnored",
     "datasource db {\n  provider = \"PostgreSQL\"\n  url = \"x\"\n}\nmodel A { id Int @id }", {}},
    {"EveryListedProvider",
     "datasource a { provider = \"postgres\" url = \"x\" }\n"
     "datasource b { provider = \"mysql\" url = \"x\" }\n"
     "datasource c { provider = \"sqlite\" url = \"x\" }\n"
     "datasource d { provider = \"sqlserver\" url = \"x\" }\n"
     "datasource e { provider = \"mongodb\" url = \"x\" }\n"
     "datasource f { provider = \"COCKROACHDB\" url = \"x\" }\n",
     {}},
    {"UnicodeLowerCasingOfProvider",
     // U+212A KELVIN SIGN lower-cases to "k" and U+0130 to "i".
     "datasource a { provider = \"COC\u212AROACHDB\" url = \"x\" }\n"
     "datasource b { provider = \"SQL\u0130TE\" url = \"x\" }\n"
     "datasource c { provider = \"postgr\u00e9sql\" url = \"x\" }\n",
     {"Validation error: invalid provider 'postgr\u00e9sql' in datasource 'c'"}},
    {"InvalidProvider", "datasource db {\n  provider = \"oracle\"\n  url = \"x\"\n}",
     {"Validation error: invalid provider 'oracle' in datasource 'db'"}},
    {"MissingProviderGivesTwoErrors", "datasource db {\n  url = env(\"DATABASE_URL\")\n}",
     {"Validation error: datasource 'db' must have a provider",
      "Validation error: invalid provider '' in datasource 'db'"}},
    {"MissingUrl", "datasource db {\n  provider = \"postgresql\"\n}",
     {"Validation error: datasource 'db' must have a url"}},
    {"EmptyDatasourceInOrder", "datasource a {}\ndatasource b { provider = \"x\" url = \"y\" }",
     {"Validation error: datasource 'a' must have a provider",
      "Validation error: invalid provider '' in datasource 'a'",
      "Validation error: datasource 'a' must have a url",
      "Validation error: invalid provider 'x' in datasource 'b'"}},
    {"CompoundKeyCounts", kDatasource + "model M {\n  a Int\n  b Int\n  @@id([a, b])\n}", {}},
    {"UniqueIsNoKey", kDatasource + "model User {\n  email String @unique\n}",
     {"Validation error in model 'User': model must have at least one field with @id or a @@id "
      "compound key"}},
    {"ListCannotBeOptional", kDatasource + "model M {\n  id Int @id\n  tags String[]?\n  ok String[]\n}",
     {"Validation error in model 'M', field 'tags': list fields cannot be optional (use empty "
      "list instead)"}},
    {"UnknownType", kDatasource + "model M {\n  id Int @id\n  s Strin\n}",
     {"Validation error in model 'M', field 's': unknown type 'Strin' \u2014 not a scalar, enum, "
      "or model"}},
    {"DefaultFunctions",
     kDatasource + "model M {\n  id Int @id\n"
                   "  a BigInt @default(autoincrement())\n"
                   "  b String @default(autoincrement())\n"
                   "  c DateTime? @default(now())\n"
                   "  d Int @default(now())\n"
                   "  e Int @default(cuid())\n"
                   "  f Int[] @default(uuid())\n"
                   "  g String @default(foo())\n"
                   "  h Int @default(5)\n"
                   "  i Json @default(dbgenerated(\"'{}'\"))\n"
                   "  j Boolean @default(auto())\n"
                   "  k String[] @default(uuid())\n"
                   "}",
     {"Validation error in model 'M', field 'b': autoincrement() can only be used with Int or "
      "BigInt fields",
      "Validation error in model 'M', field 'd': now() can only be used with DateTime fields",
      "Validation error in model 'M', field 'e': cuid() can only be used with String fields",
      "Validation error in model 'M', field 'f': uuid() can only be used with String fields",
      "Validation error in model 'M', field 'g': unknown default function 'foo()'"}},
    {"FieldErrorsInFieldOrder",
     kDatasource + "model M {\n  x Nope[]? @default(now())\n}",
     {"Validation error in model 'M': model must have at least one field with @id or a @@id "
      "compound key",
      "Validation error in model 'M', field 'x': unknown type 'Nope' \u2014 not a scalar, enum, or "
      "model",
      "Validation error in model 'M', field 'x': list fields cannot be optional (use empty list "
      "instead)",
      "Validation error in model 'M', field 'x': now() can only be used with DateTime fields"}},
    {"RelationMissingReferences",
     kDatasource + "model User {\n  id Int @id\n  posts Post[]\n}\nmodel Post {\n  id Int @id\n"
                   "  authorId Int\n  author User @relation(fields: [authorId])\n}",
     {"Validation error in model 'Post', field 'author': @relation must include 'references' "
      "argument for non-list relation fields"}},
    {"RelationWithoutKeyLists",
     kDatasource + "model User {\n  id Int @id\n  posts Post[]\n}\nmodel Post {\n  id Int @id\n"
                   "  author User @relation(\"x\")\n}",
     {"Validation error in model 'Post', field 'author': @relation must include 'fields' "
      "argument for non-list relation fields",
      "Validation error in model 'Post', field 'author': @relation must include 'references' "
      "argument for non-list relation fields"}},
    {"NonListWithoutRelationAttributePasses",
     kDatasource + "model User {\n  id Int @id\n  profile Profile?\n}\nmodel Profile {\n"
                   "  id Int @id\n  userId Int\n"
                   "  user User @relation(fields: [userId], references: [id])\n}",
     {}},
    {"ListSideIsNotAskedForKeys",
     kDatasource + "model User {\n  id Int @id\n  posts Post[] @relation(\"x\")\n}\n"
                   "model Post {\n  id Int @id\n  author User?\n}",
     {}},
    {"MissingBackRelation",
     kDatasource + "model User {\n  id Int @id\n  posts Post[]\n}\nmodel Post {\n  id Int @id\n}",
     {"Validation error in model 'User', field 'posts': missing back-relation in model 'Post' for "
      "relation to 'User'"}},
    {"SelfRelationPasses",
     kDatasource + "model Employee {\n  id Int @id\n  bossId Int?\n"
                   "  boss Employee? @relation(fields: [bossId], references: [id])\n}",
     {}},
    {"EnumWinsOverModelOfTheSameNameButIsReported",
     kDatasource + "enum Status { ON }\nmodel Status {\n  id Int @id\n}\n"
                   "model M {\n  id Int @id\n  s Status @default(ON)\n}",
     {"Validation error in model 'Status': enum 'Status' has the same name"}},
    {"GeneratorsAndEmptyEnumsPass", kDatasource + "enum E {}\ngenerator g {}\ngenerator g {}", {}},
};

// Row names must be unique within the table and consist of letters, digits and underscores,
// because they become the last component of the test name.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateTest, ::testing::ValuesIn(kValidateCases),
                         [](const ::testing::TestParamInfo<ValidateCase>& i) { return i.param.name; });

// The rules about names, attributes, literal defaults, relation keys and
// database names; the same table runs through the command line and the
// server in the end-to-end tests.
class SchemaRuleTest : public ::testing::TestWithParam<kestrum::testing::ValidationCase> {};

TEST_P(SchemaRuleTest, Reports) {
  // errorsOf adds nothing to the text, so a case from the shared table has to bring its own
  // datasource block or list the error for a missing one.
  EXPECT_EQ(errorsOf(GetParam().text), GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(Rules, SchemaRuleTest, ::testing::ValuesIn(kestrum::testing::SchemaRuleCases()),
                         [](const ::testing::TestParamInfo<kestrum::testing::ValidationCase>& i) {
                           return std::string(i.param.name);
                         });

// Big ends up with 43 fields: id, owner, f0 to f39 and other. Small and Lone are the types of two
// of them, while no field of Big has the type Stray.
TEST(ValidateTest, BackRelationsOfLargeModels) {
  // Past 32 fields the back-relation test goes through a set of type names.
  std::string big = "model Big {\n  id Int @id\n  owner Small\n";
  // Plain Int fields serve as padding: they need no back-relation and add no errors, but push the
  // field count past the threshold.
  for (int i = 0; i < 40; ++i) big += "  f" + std::to_string(i) + " Int\n";
  // Placed after the padding, so the type Lone is found only if the fields beyond the 32nd are
  // looked at too. `owner`, before the padding, covers the other end.
  big += "  other Lone\n}\n";
  std::string text = kDatasource + big +
                     "model Small {\n  id Int @id\n  bigs Big[]\n}\n"
                     "model Lone {\n  id Int @id\n  bigs Big[]\n  x Small?\n}\n"
                     "model Stray {\n  id Int @id\n  bigs Big[]\n}\n";
  // Small.bigs and Lone.bigs find their back fields in Big and stay silent. Stray.bigs does not,
  // which tests a miss in the large model. Lone.x points at Small, which has only id and bigs, so
  // the same error is also seen for a small model.
  EXPECT_EQ(errorsOf(text),
            (std::vector<std::string>{
                "Validation error in model 'Lone', field 'x': missing back-relation in model "
                "'Small' for relation to 'Lone'",
                "Validation error in model 'Stray', field 'bigs': missing back-relation in model "
                "'Big' for relation to 'Stray'"}));
}

TEST(ValidationErrorTest, TextForms) {
  // The members are message, model and field, in that order. The extra parentheses keep the
  // preprocessor from splitting the braced list at its commas.
  EXPECT_EQ((ValidationError{"m", "User", "id"}.Error()),
            "Validation error in model 'User', field 'id': m");
  EXPECT_EQ((ValidationError{"m", "User", ""}.Error()), "Validation error in model 'User': m");
  EXPECT_EQ((ValidationError{"m", "", ""}.Error()), "Validation error: m");
  // A field without a model still takes the first form.
  EXPECT_EQ((ValidationError{"m", "", "f"}.Error()), "Validation error in model '', field 'f': m");
}

// Checks the three type flags directly: a known type sets exactly one of them, and an unknown one
// sets none.
TEST(ResolveFieldTypesTest, SetsFlagsOnceAndIsIdempotent) {
  auto parsed = Parse(
      "enum Role { A }\nmodel User {\n  id Int @id\n  role Role\n  posts Post[]\n"
      "  other Nope\n}\nmodel Post {\n  id Int @id\n  by User\n}");
  // Has to stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(parsed.has_value());
  Schema& s = *parsed;
  ResolveFieldTypes(s);
  // The second run starts from flags that are already set; the expectations below hold only if it
  // neither clears them nor adds another.
  ResolveFieldTypes(s);
  // Taken after resolving, which can append join models to s.models, so that the reference is not
  // held across a change to the list.
  const Model& u = s.models[0];
  EXPECT_TRUE(u.fields[0].type.isScalar);
  EXPECT_FALSE(u.fields[0].type.isEnum || u.fields[0].type.isModel);
  EXPECT_TRUE(u.fields[1].type.isEnum);
  EXPECT_FALSE(u.fields[1].type.isModel || u.fields[1].type.isScalar);
  EXPECT_TRUE(u.fields[2].type.isModel);
  EXPECT_FALSE(u.fields[2].type.isEnum || u.fields[2].type.isScalar);
  // `Nope` names no scalar, enum or model. Resolving reports nothing for it and merely leaves the
  // flags unset; the unknown-type error comes from Validate.
  EXPECT_FALSE(u.fields[3].type.isModel || u.fields[3].type.isEnum || u.fields[3].type.isScalar);
  EXPECT_TRUE(s.models[1].fields[1].type.isModel);
}

// Uses the schema of the MissingBackRelation row but skips ResolveFieldTypes, so the back-relation
// error expected there does not appear.
TEST(ValidateTest, UnresolvedSchemaChecksNoRelations) {
  auto parsed = Parse(kDatasource +
                      "model User {\n  id Int @id\n  posts Post[]\n}\nmodel Post {\n  id Int @id\n}");
  ASSERT_TRUE(parsed.has_value());
  // The result is fully empty, so Post is not reported as an unknown type either, although its
  // flags were never set.
  EXPECT_TRUE(Validate(*parsed).empty());
}

// The schema is built by hand, without Parse or ResolveFieldTypes, and shows that having no models
// at all is not an error.
TEST(ValidateTest, DatasourceAloneIsValid) {
  Schema s;
  // The first three values are the name, the provider and the url. The last two must be non-empty,
  // or Validate would report them as missing.
  s.datasources.push_back(Datasource{"db", "postgresql", "x", false, "", {}});
  EXPECT_TRUE(Validate(s).empty());
}

}  // namespace
}  // namespace kestrum::schema
