/*
 * Checks how two schema versions are compared and how the resulting entries are written as text
 * and JSON. Most tests take two schema texts, parse and resolve them, pass the old one by pointer
 * and the new one by reference to DiffSchemas, and flatten the entries into strings that are
 * compared as an ordered list. The order of entries is therefore as much a part of what is pinned
 * as their wording. The JSON tests build their entries by hand, and the last test looks only at
 * the type texts, so neither needs a schema.
 */
#include "migration/diff.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "schema_fixture.h"

namespace kestrum::migration {
namespace {

using testing::ParseResolved;

// One line per entry: "TYPE model.field | details".
std::vector<std::string> Lines(const std::vector<Diff>& diffs) {
  std::vector<std::string> out;
  for (const auto& d : diffs) {
    // The type text is turned into a std::string first so that the whole chain of + operates on
    // strings. For an enum entry the model member carries the enum's name, as in "CREATE_ENUM
    // Role".
    std::string line = std::string(DiffTypeText(d.type)) + " " + d.model;
    // Entries about a whole model or enum have no field, and their line then has no dot. For
    // constraints and indexes the same member holds the constraint or index name, as in "ADD_INDEX
    // A.aa_nn_idx".
    if (!d.field.empty()) line += "." + d.field;
    line += " | " + d.details;
    // Comparing schemas yields entries without SQL, and checking it here covers each test that
    // goes through this helper. It has to be EXPECT, because ASSERT returns without a value and
    // would not compile in a function that returns a vector.
    EXPECT_TRUE(d.sql.empty());
    out.push_back(line);
  }
  return out;
}

// Parses both texts afresh on each call, so two calls share no schema objects. The old schema goes
// in by address because a null pointer stands for having no previous schema; both locals live
// until the entries have been turned into strings.
std::vector<std::string> DiffLines(std::string_view from, std::string_view to) {
  schema::Schema a = ParseResolved(from);
  schema::Schema b = ParseResolved(to);
  return Lines(DiffSchemas(&a, b));
}

// User has five fields and Post four, counting the relation fields posts and author. The expected
// texts of the creation test contain these numbers, so adding or removing a field here means
// changing them too.
constexpr std::string_view kBase = R"(
enum Role {
  USER
  ADMIN
}

model User {
  id    Int     @id @default(autoincrement())
  email String  @unique
  name  String?
  role  Role    @default(USER)
  posts Post[]
}

model Post {
  id       Int    @id @default(autoincrement())
  title    String
  author   User   @relation(fields: [authorId], references: [id])
  authorId Int
}
)";

TEST(DiffSchemasTest, EqualSchemasGiveNothing) {
  // The same text is parsed twice into two separate objects, so an empty result shows that
  // contents are compared and not addresses.
  EXPECT_TRUE(DiffLines(kBase, kBase).empty());
}

TEST(DiffSchemasTest, NoPreviousSchemaCreatesEverything) {
  schema::Schema to = ParseResolved(kBase);
  // Role is declared first in the text, yet its entry comes after the models. The unique email and
  // the foreign key of Post give no entries of their own, since they belong to models that are
  // created whole.
  EXPECT_EQ(Lines(DiffSchemas(nullptr, to)),
            (std::vector<std::string>{"CREATE_MODEL User | Create model 'User' with 5 fields",
                                      "CREATE_MODEL Post | Create model 'Post' with 4 fields",
                                      "CREATE_ENUM Role | Create enum 'Role'"}));
}

// One row of the table below: two schema texts and the lines their comparison must give. The
// strings and vectors are built during static initialisation, before the tests run.
struct DiffCase {
  // Becomes the last part of the test's name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* name;
  std::string from;
  std::string to;
  // Compared in order. Created models come first, then dropped ones, then the changes model by
  // model, and enums last; within a model, fields are added, dropped and then altered. An empty
  // list means the two schemas count as equal.
  std::vector<std::string> want;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages; without it the struct would be shown as raw bytes.
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class DiffCaseTest : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffCaseTest, Entries) {
  const DiffCase& c = GetParam();
  EXPECT_EQ(DiffLines(c.from, c.to), c.want);
}

// Derived names follow the new table name: with @@map("aa") and @map("nn") the unique constraint
// on n is aa_nn_key, and without mapping the key on uId in P is p_u_id_fkey. Models and fields are
// listed in the order of the new schema and dropped ones in that of the old, not alphabetically:
// Keep2 is reported before Keep because the new text declares it first. Where a name is declared
// twice, the last declaration counts, so the x of the first A is not reported and y is a String.
const DiffCase kDiffCases[] = {
    {"OptionalToRequired", "model A {\n id Int @id\n n String?\n}",
     "model A {\n id Int @id\n n String\n}", {"ALTER_FIELD A.n | Alter field 'n' in model 'A'"}},
    {"ScalarToList", "model A {\n id Int @id\n tags String\n}",
     "model A {\n id Int @id\n tags String[]\n}",
     {"ALTER_FIELD A.tags | Alter field 'tags' in model 'A'"}},
    {"EnumToOtherEnum",
     "enum E {\n X\n}\nenum F {\n Y\n}\nmodel A {\n id Int @id\n e E\n}",
     "enum E {\n X\n}\nenum F {\n Y\n}\nmodel A {\n id Int @id\n e F\n}",
     {"ALTER_FIELD A.e | Alter field 'e' in model 'A'"}},
    {"TypeChange", "model A {\n id Int @id\n n Int\n}", "model A {\n id Int @id\n n BigInt\n}",
     {"ALTER_FIELD A.n | Alter field 'n' in model 'A'"}},
    {"RemovedEnumLeavesFieldWithoutColumn",
     // The field's type no longer resolves, so it is no column field.
     "enum Status {\n A\n}\nmodel M {\n id Int @id\n s Status\n}",
     "model M {\n id Int @id\n s Status\n}",
     {"DROP_FIELD M.s | Drop field 's' from model 'M'", "DROP_ENUM Status | Drop enum 'Status'"}},
    {"RelationAndForeignKeyAdded", "model U {\n id Int @id\n}\nmodel P {\n id Int @id\n}",
     "model U {\n id Int @id\n}\nmodel P {\n id Int @id\n u U @relation(fields: [uId], "
     "references: [id])\n uId Int\n}",
     {"ADD_FIELD P.uId | Add field 'uId' (Int) to model 'P'",
      "ADD_CONSTRAINT P.p_u_id_fkey | Add constraint 'p_u_id_fkey' to model 'P'"}},
    {"ListFieldAddedReportsElementType", "model A {\n id Int @id\n}",
     "model A {\n id Int @id\n tags String[]\n}",
     {"ADD_FIELD A.tags | Add field 'tags' (String) to model 'A'"}},
    {"AttributesDefaultsAndEnumValuesAreCompared",
     "enum E {\n X\n}\nmodel A {\n id Int @id\n n String\n}",
     "enum E {\n X\n Y\n}\nmodel A {\n id Int @id\n n String @unique @default(\"x\") @map(\"nn\")\n "
     "@@map(\"aa\")\n @@index([n])\n}",
     {"RENAME_MODEL A | Rename the table of model 'A' from 'a' to 'aa'",
      "ALTER_FIELD A.n | Alter field 'n' in model 'A'",
      "ADD_CONSTRAINT A.aa_nn_key | Add constraint 'aa_nn_key' to model 'A'",
      "ADD_INDEX A.aa_nn_idx | Add index 'aa_nn_idx' to model 'A'",
      "ALTER_ENUM E | Alter values of enum 'E'"}},
    {"SearchIndexAddedRemovedAndReconfigured",
     "model A {\n id Int @id\n t String\n b String?\n @@searchIndex([t])\n}\n"
     "model B {\n id Int @id\n t String\n @@searchIndex([t])\n}",
     "model A {\n id Int @id\n t String\n b String?\n @@searchIndex([t], config: \"english\")\n}\n"
     "model B {\n id Int @id\n t String\n @@searchIndex([t], name: \"b_search\")\n}",
     // A changed configuration is another index of the same name.
     {"DROP_INDEX A.a_t_search_idx | Drop index 'a_t_search_idx' from model 'A'",
      "ADD_INDEX A.a_t_search_idx | Add index 'a_t_search_idx' to model 'A'",
      "DROP_INDEX B.b_t_search_idx | Drop index 'b_t_search_idx' from model 'B'",
      "ADD_INDEX B.b_search | Add index 'b_search' to model 'B'"}},
    // A model whose name stays while its @@map changes keeps its table
    // under a new name; the names derived from the table and the foreign
    // keys pointing at it are no changes of their own.
    {"MapChangeIsARenameAlone",
     "model U {\n id Int @id @default(autoincrement())\n e String @unique\n posts P[]\n "
     "@@index([e])\n}\nmodel P {\n id Int @id\n uId Int\n u U @relation(fields: [uId], "
     "references: [id])\n}",
     "model U {\n id Int @id @default(autoincrement())\n e String @unique\n posts P[]\n "
     "@@index([e])\n @@map(\"people\")\n}\nmodel P {\n id Int @id\n uId Int\n u U "
     "@relation(fields: [uId], references: [id])\n @@map(\"notes\")\n}",
     {"RENAME_MODEL U | Rename the table of model 'U' from 'u' to 'people'",
      "RENAME_MODEL P | Rename the table of model 'P' from 'p' to 'notes'"}},
    // A model that changes its name but keeps its table (by @@map) is the
    // same table: its columns are compared, never a drop and a create.
    {"RenamedModelKeepingItsTable",
     "model User {\n id Int @id\n posts Post[]\n @@map(\"users\")\n}\nmodel Post {\n id Int @id\n "
     "uId Int\n u User @relation(fields: [uId], references: [id])\n}",
     "model Member {\n id Int @id\n nick String?\n posts Post[]\n @@map(\"users\")\n}\nmodel Post {\n "
     "id Int @id\n uId Int\n u Member @relation(fields: [uId], references: [id])\n}",
     {"ADD_FIELD Member.nick | Add field 'nick' (String) to model 'Member'"}},
    {"MapRemovedIsARename", "model U {\n id Int @id\n @@map(\"people\")\n}",
     "model U {\n id Int @id\n}",
     {"RENAME_MODEL U | Rename the table of model 'U' from 'people' to 'u'"}},
    {"SameTableNameIsNoChange", "model UserRow {\n id Int @id\n}",
     "model UserRow {\n id Int @id\n @@map(\"user_row\")\n}", {}},
    {"RenamedFieldIsDropPlusAdd", "model A {\n id Int @id\n old String\n}",
     "model A {\n id Int @id\n fresh String\n}",
     {"ADD_FIELD A.fresh | Add field 'fresh' (String) to model 'A'",
      "DROP_FIELD A.old | Drop field 'old' from model 'A'"}},
    {"RenamedModelIsCreatePlusDrop", "model A {\n id Int @id\n}", "model B {\n id Int @id\n}",
     {"CREATE_MODEL B | Create model 'B' with 1 fields", "DROP_MODEL A | Drop model 'A'"}},
    {"NewModelCountsRelationFields",
     "model U {\n id Int @id\n}",
     "model U {\n id Int @id\n}\nmodel P {\n id Int @id\n a U @relation(fields: [aId], references: "
     "[id])\n aId Int\n b U @relation(\"b\", fields: [bId], references: [id])\n bId Int\n}",
     {"CREATE_MODEL P | Create model 'P' with 5 fields"}},
    {"GroupsComeInFixedOrder",
     "enum Old {\n A\n}\nmodel Gone {\n id Int @id\n}\nmodel Keep {\n id Int @id\n a String\n b "
     "Int\n c String\n}\nmodel Keep2 {\n id Int @id\n x String\n}",
     "enum New {\n A\n}\nmodel Keep2 {\n id Int @id\n x String?\n y Int\n}\nmodel Keep {\n id Int "
     "@id\n b String\n d String\n}\nmodel Fresh {\n id Int @id\n}",
     {"CREATE_MODEL Fresh | Create model 'Fresh' with 1 fields", "DROP_MODEL Gone | Drop model 'Gone'",
      "ADD_FIELD Keep2.y | Add field 'y' (Int) to model 'Keep2'",
      "ALTER_FIELD Keep2.x | Alter field 'x' in model 'Keep2'",
      "ADD_FIELD Keep.d | Add field 'd' (String) to model 'Keep'",
      "DROP_FIELD Keep.a | Drop field 'a' from model 'Keep'",
      "DROP_FIELD Keep.c | Drop field 'c' from model 'Keep'",
      "ALTER_FIELD Keep.b | Alter field 'b' in model 'Keep'", "CREATE_ENUM New | Create enum 'New'",
      "DROP_ENUM Old | Drop enum 'Old'"}},
    {"DeclarationOrderWithinGroups",
     "model Z {\n id Int @id\n}\nmodel Y {\n id Int @id\n}",
     "model D {\n id Int @id\n}\nmodel C {\n id Int @id\n}\nmodel B {\n id Int @id\n}\nmodel A {\n "
     "id Int @id\n}",
     {"CREATE_MODEL D | Create model 'D' with 1 fields", "CREATE_MODEL C | Create model 'C' with 1 fields",
      "CREATE_MODEL B | Create model 'B' with 1 fields", "CREATE_MODEL A | Create model 'A' with 1 fields",
      "DROP_MODEL Z | Drop model 'Z'", "DROP_MODEL Y | Drop model 'Y'"}},
    {"RepeatedNamesCompareTheLastDeclaration",
     "model A {\n id Int @id\n}",
     "model A {\n id Int @id\n x Int\n}\nmodel A {\n id Int @id\n y Int\n y String\n}",
     {"ADD_FIELD A.y | Add field 'y' (String) to model 'A'"}},
};

// The generator names each instance after its case, as in Cases/DiffCaseTest.Entries/TypeChange,
// so that a single case can be picked with a filter; the default would be a bare index.
INSTANTIATE_TEST_SUITE_P(Cases, DiffCaseTest, ::testing::ValuesIn(kDiffCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Guards against an order that depends on hashing or addresses. With 40 new fields and 40 new
// models, such an order would hardly match the declarations by chance.
TEST(DiffSchemasTest, SameChangeAlwaysGivesSameList) {
  std::string from = "model A {\n id Int @id\n}\n";
  std::string to = "model A {\n id Int @id\n";
  for (int i = 0; i < 40; ++i) to += " f" + std::to_string(i) + " Int\n";
  to += "}\n";
  for (int i = 0; i < 40; ++i) to += "model M" + std::to_string(i) + " {\n id Int @id\n}\n";
  auto first = DiffLines(from, to);
  // Stops the test on a wrong size, since the indexing below would otherwise read past the end.
  // The 80 entries are 40 created models at 0 to 39 and 40 added fields at 40 to 79.
  ASSERT_EQ(first.size(), 80u);
  EXPECT_EQ(first[0], "CREATE_MODEL M0 | Create model 'M0' with 1 fields");
  EXPECT_EQ(first[40], "ADD_FIELD A.f0 | Add field 'f0' (Int) to model 'A'");
  // Both texts are parsed again in each run, so the list must not depend on where the objects
  // happen to lie in memory.
  for (int run = 0; run < 5; ++run) EXPECT_EQ(DiffLines(from, to), first);
}

TEST(DiffJSONTest, LeavesOutEmptyModelAndField) {
  std::string out;
  // The writer puts its output into the string, which must outlive it and is complete only after
  // EndArray.
  json::JsonWriter w(out);
  w.BeginArray();
  // The members are filled by position: type, model, field, details, sql. Four of them are
  // strings, so reordering them in the struct would still compile here and silently swap values.
  WriteDiffJSON(w, Diff{DiffType::kCreateEnum, "Role", "", "Create enum 'Role'", ""});
  WriteDiffJSON(w, Diff{DiffType::kAddField, "User", "age", "Add field 'age' (Int) to model 'User'",
                        "ALTER TABLE \"user\" ADD COLUMN \"age\" INTEGER"});
  w.EndArray();
  // The empty field of the first entry leaves no key behind, while its empty sql is still written
  // as "". The quotes inside the ALTER TABLE statement must come out escaped, and the raw literals
  // are joined into one text whose key order is pinned as well.
  EXPECT_EQ(out,
            R"([{"type":"CREATE_ENUM","model":"Role","details":"Create enum 'Role'","sql":""},)"
            R"({"type":"ADD_FIELD","model":"User","field":"age","details":"Add field 'age' (Int) )"
            R"(to model 'User'","sql":"ALTER TABLE \"user\" ADD COLUMN \"age\" INTEGER"}])");
}

// These texts are what the JSON output carries under "type". RENAME_MODEL, ADD_CONSTRAINT and
// ALTER_ENUM are not in this table but are pinned by expected lines in kDiffCases.
TEST(DiffJSONTest, TypeTexts) {
  const std::pair<DiffType, std::string_view> cases[] = {
      {DiffType::kCreateModel, "CREATE_MODEL"}, {DiffType::kDropModel, "DROP_MODEL"},
      {DiffType::kAddField, "ADD_FIELD"},       {DiffType::kDropField, "DROP_FIELD"},
      {DiffType::kAlterField, "ALTER_FIELD"},   {DiffType::kCreateEnum, "CREATE_ENUM"},
      {DiffType::kDropEnum, "DROP_ENUM"},       {DiffType::kAddIndex, "ADD_INDEX"},
      {DiffType::kDropIndex, "DROP_INDEX"},
  };
  // EXPECT carries on after a mismatch, so one run reports each wrong text.
  for (const auto& [type, text] : cases) EXPECT_EQ(DiffTypeText(type), text);
}

}  // namespace
}  // namespace kestrum::migration
