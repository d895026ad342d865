/*
 * Checks what a schema reports about itself after parsing: which relation a field stands for, and
 * what lookups by model, enum, field or attribute name give back. Schema text goes through Parse
 * and then ResolveFieldTypes, and the tests query the resulting Schema. That order matters,
 * because GetRelationInfo finds no relations in kBlog until the types are resolved. It takes the
 * whole Schema besides the field name, since the key lists may stand on a field of the other
 * model. Lookups return pointers into the Schema, so the tests that use them keep it in a local.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::schema {
namespace {

// Resolves in place before handing the schema out by value, so pointers into it can only be taken
// by the caller afterwards. Passing false for `resolve` leaves the type flags as Parse made them.
Schema resolved(const std::string& text, bool resolve = true) {
  auto parsed = Parse(text);
  // The streamed message is evaluated only when the check fails, so error() is not called after a
  // successful parse. ASSERT is no option here, as it needs a function returning void.
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
  // EXPECT does not leave the function, and value() must not be reached without a value. The empty
  // schema only gives the caller something to hold; the test has already failed.
  if (!parsed) return Schema{};
  if (resolve) ResolveFieldTypes(*parsed);
  return std::move(parsed).value();
}

const char* kBlog =
    "model User {\n  id Int @id\n  posts Post[]\n  profile Profile?\n}\n"
    "model Post {\n  id Int @id\n  authorId Int\n"
    "  author User @relation(fields: [authorId], references: [id])\n}\n"
    "model Profile {\n  id Int @id\n  userId Int\n"
    "  user User @relation(fields: [userId], references: [id])\n}\n";

// One row of the table: `model` and `field` say where the question is asked, so the same schema
// can serve several rows, once from each side of a relation.
struct RelationCase {
  const char* name;
  std::string schema;
  const char* model;
  const char* field;
  // nullopt when the relation does not resolve.
  std::optional<RelationInfo> want;
};

// Builds the expected relation of a row. The last three members stay empty, which is enough here
// because Resolves does not compare the join members.
RelationInfo info(std::string field, std::string target, std::vector<std::string> fk,
                  std::vector<std::string> ref, bool isList, RelationDirection dir) {
  // The values are matched to members by position. The two key lists have the same type, so
  // swapping them would still compile and turn the expectation around.
  return RelationInfo{std::move(field), std::move(target), std::move(fk), std::move(ref), isList,
                      dir, {}, {}, {}};
}

class RelationTest : public testing::TestWithParam<RelationCase> {};

TEST_P(RelationTest, Resolves) {
  const RelationCase& c = GetParam();
  Schema s = resolved(c.schema);
  const Model* m = s.GetModelByName(c.model);
  ASSERT_NE(m, nullptr);
  std::optional<RelationInfo> got = m->GetRelationInfo(c.field, s);
  // Must be an ASSERT: the comparisons below dereference both optionals, so a mismatch has to end
  // the test here. When both are empty the row has passed, and the next line returns.
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (!got) return;
  EXPECT_EQ(got->fieldName, c.want->fieldName);
  EXPECT_EQ(got->targetModel, c.want->targetModel);
  EXPECT_EQ(got->fkFields, c.want->fkFields);
  EXPECT_EQ(got->refFields, c.want->refFields);
  EXPECT_EQ(got->isList, c.want->isList);
  EXPECT_EQ(got->direction, c.want->direction);
}

using D = RelationDirection;

// The key lists name the same columns whichever side is asked; only the direction and isList
// differ. In kBlog, Post.author carries fields: [authorId] and references: [id], giving kBelongsTo
// with {"authorId"} and {"id"}. User.posts has no arguments of its own, so its answer is taken
// from Post.author: the same two lists, but kHasMany and a list. With no field on either side
// holding both arguments, User.posts gives nullopt, while a field whose own arguments are present
// but unusable still resolves, with empty lists.
const RelationCase kRelationCases[] = {
    {"BelongsTo", kBlog, "Post", "author",
     info("author", "User", {"authorId"}, {"id"}, false, D::kBelongsTo)},
    {"HasMany", kBlog, "User", "posts", info("posts", "Post", {"authorId"}, {"id"}, true, D::kHasMany)},
    {"HasOne", kBlog, "User", "profile",
     info("profile", "Profile", {"userId"}, {"id"}, false, D::kHasOne)},
    {"ScalarField", kBlog, "User", "id", std::nullopt},
    {"UnknownField", kBlog, "User", "comments", std::nullopt},
    {"OnlyFieldsIsResolvedFromTheOtherSide",
     "model User {\n  id Int @id\n  posts Post[] @relation(fields: [x])\n}\n"
     "model Post {\n  id Int @id\n  authorId Int\n"
     "  author User @relation(fields: [authorId], references: [id])\n}",
     "User", "posts", info("posts", "Post", {"authorId"}, {"id"}, true, D::kHasMany)},
    {"SingleIdentifiersBecomeOneElementLists",
     "model User {\n  id Int @id\n  posts Post[]\n}\n"
     "model Post {\n  id Int @id\n  authorId Int\n"
     "  author User @relation(fields: authorId, references: \"id\")\n}",
     "Post", "author", info("author", "User", {"authorId"}, {"id"}, false, D::kBelongsTo)},
    {"OtherFormsGiveEmptyLists",
     "model User {\n  id Int @id\n}\n"
     "model Post {\n  id Int @id\n  author User @relation(fields: 1, references: [id, 2, \"k\"])\n}",
     "Post", "author", info("author", "User", {}, {"id", "k"}, false, D::kBelongsTo)},
    {"NeitherSideHasBothArguments",
     "model User {\n  id Int @id\n  posts Post[]\n}\n"
     "model Post {\n  id Int @id\n  author User @relation(references: [id])\n}",
     "User", "posts", std::nullopt},
    {"OwnSideWins",
     "model A {\n  id Int @id\n  bId Int\n  b B @relation(fields: [bId], references: [id])\n}\n"
     "model B {\n  id Int @id\n  aId Int\n  a A @relation(fields: [aId], references: [id])\n}",
     "A", "b", info("b", "B", {"bId"}, {"id"}, false, D::kBelongsTo)},
    // Two relations between the same models: each side finds the back
    // field of its own relation name (positional or name:).
    {"BackFieldOfTheSameRelationName",
     "model User {\n  id Int @id\n  written Post[] @relation(\"w\")\n  edited Post[] @relation(name: \"e\")\n}\n"
     "model Post {\n  id Int @id\n  writerId Int\n  editorId Int\n"
     "  reviewer User @relation(\"r\")\n"
     "  writer User @relation(\"w\", fields: [writerId], references: [id])\n"
     "  editor User @relation(\"e\", fields: [editorId], references: [id])\n}",
     "User", "edited", info("edited", "Post", {"editorId"}, {"id"}, true, D::kHasMany)},
    {"NamedBackFieldOfTheFirstRelation",
     "model User {\n  id Int @id\n  written Post[] @relation(\"w\")\n  edited Post[] @relation(\"e\")\n}\n"
     "model Post {\n  id Int @id\n  writerId Int\n  editorId Int\n"
     "  writer User @relation(\"w\", fields: [writerId], references: [id])\n"
     "  editor User @relation(\"e\", fields: [editorId], references: [id])\n}",
     "User", "written", info("written", "Post", {"writerId"}, {"id"}, true, D::kHasMany)},
    // Without a back field of its name, the first qualifying one.
    {"FirstQualifyingBackFieldWithoutANameMatch",
     "model User {\n  id Int @id\n  edited Post[] @relation(\"x\")\n}\n"
     "model Post {\n  id Int @id\n  writerId Int\n  editorId Int\n"
     "  reviewer User @relation(\"r\")\n"
     "  writer User @relation(\"w\", fields: [writerId], references: [id])\n"
     "  editor User @relation(\"e\", fields: [editorId], references: [id])\n}",
     "User", "edited", info("edited", "Post", {"writerId"}, {"id"}, true, D::kHasMany)},
    {"SelfRelationChildren",
     "model Employee {\n  id Int @id\n  reports Employee[]\n  bossId Int?\n"
     "  boss Employee? @relation(fields: [bossId], references: [id])\n}",
     "Employee", "reports",
     info("reports", "Employee", {"bossId"}, {"id"}, true, D::kHasMany)},
    {"SelfRelationParent",
     "model Employee {\n  id Int @id\n  reports Employee[]\n  bossId Int?\n"
     "  boss Employee? @relation(fields: [bossId], references: [id])\n}",
     "Employee", "boss", info("boss", "Employee", {"bossId"}, {"id"}, false, D::kBelongsTo)},
    {"CompoundKeysInOrder",
     "model A {\n  x Int\n  y Int\n  bs B[]\n  @@id([x, y])\n}\n"
     "model B {\n  id Int @id\n  ax Int\n  ay Int\n"
     "  a A @relation(fields: [ax, ay], references: [x, y])\n}",
     "A", "bs", info("bs", "B", {"ax", "ay"}, {"x", "y"}, true, D::kHasMany)},
    {"EnumTypedFieldIsNoRelation",
     "enum Status { ON }\nmodel Status {\n  id Int @id\n}\nmodel M {\n  id Int @id\n  s Status\n}",
     "M", "s", std::nullopt},
};

// The row name becomes the end of the test name, so it must be unique in the table and use only
// letters, digits and underscores. The prefix makes this suite Cases/RelationTest, separate from
// the plain RelationTest tests below.
INSTANTIATE_TEST_SUITE_P(Cases, RelationTest, testing::ValuesIn(kRelationCases),
                         [](const testing::TestParamInfo<RelationCase>& i) { return i.param.name; });

// The same text resolves in the table rows BelongsTo and HasMany, so the missing ResolveFieldTypes
// call is the only difference.
TEST(RelationTest, UnresolvedSchemaHasNoRelations) {
  Schema s = resolved(kBlog, /*resolve=*/false);
  EXPECT_FALSE(s.GetModelByName("Post")->GetRelationInfo("author", s).has_value());
  EXPECT_FALSE(s.GetModelByName("User")->GetRelationInfo("posts", s).has_value());
}

TEST(LookupTest, FirstMatchByExactName) {
  // Parse accepts the repeated enum, model and field names, which lets the test see which
  // duplicate a lookup picks.
  Schema s = resolved(
      "enum Role { A }\nenum Role { B }\n"
      "model User {\n  id Int @id\n  id String\n  role Role\n  posts Post[]\n  Email String\n}\n"
      "model User {\n  x Int\n}\nmodel Post {\n  id Int @id\n  by User\n}");
  const Model* u = s.GetModelByName("User");
  ASSERT_NE(u, nullptr);
  // Comparing addresses proves two things at once: the first of the two User models wins, and the
  // result points into the schema rather than at a copy.
  EXPECT_EQ(u, &s.models[0]);
  EXPECT_EQ(s.GetModelByName("user"), nullptr);
  EXPECT_EQ(s.GetModelByName("Nope"), nullptr);
  ASSERT_NE(s.GetEnumByName("Role"), nullptr);
  EXPECT_EQ(s.GetEnumByName("Role")->values.at(0).name, "A");
  EXPECT_EQ(s.GetEnumByName("role"), nullptr);

  const Field* id = u->GetFieldByName("id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->type.name, "Int");
  EXPECT_EQ(u->GetFieldByName("email"), nullptr);

  std::vector<std::string> names;
  for (const Field* f : u->GetScalarFields()) names.push_back(f->name);
  // Enum fields count as scalar here and both `id` fields are kept, in declaration order; only
  // `posts`, whose type is a model, is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "id", "role", "Email"}));
}

TEST(LookupTest, AttributesOfAField) {
  Schema s = resolved(
      "model M {\n  a Int @id @unique @relation(\"first\") @relation(fields: [b])\n  b Int\n"
      "  @@id([b])\n}");
  const Model& m = s.models[0];
  const Field& a = m.fields[0];
  EXPECT_TRUE(a.IsID());
  EXPECT_TRUE(a.IsUnique());
  EXPECT_TRUE(a.HasAttribute("relation"));
  EXPECT_FALSE(a.HasAttribute("Relation"));
  ASSERT_NE(a.GetRelationAttribute(), nullptr);
  // The attributes are id, unique, relation("first"), relation(fields: [b]), so index 2 is the
  // first of the two @relation attributes.
  EXPECT_EQ(a.GetRelationAttribute(), &a.attributes[2]);
  // Model-level keys are not field keys.
  EXPECT_FALSE(m.fields[1].IsID());
  EXPECT_EQ(m.fields[1].GetRelationAttribute(), nullptr);
}

TEST(LookupTest, ScalarTypes) {
  for (const char* t :
       {"String", "Int", "Float", "Boolean", "DateTime", "Json", "BigInt", "Bytes", "Decimal"}) {
    EXPECT_TRUE(IsScalarType(t)) << t;
  }
  // Near misses: wrong case, the empty string, and "Stringx", which would pass if only a prefix
  // were compared.
  for (const char* t : {"string", "INT", "", "Date", "Uuid", "Stringx"}) {
    EXPECT_FALSE(IsScalarType(t)) << t;
  }
}

TEST(LookupTest, ToStringSliceAST) {
  bj::array mixed{"a", 1, "b", nullptr, bj::array{"c"}};
  // Elements that are not strings are skipped without an error, and the nested array is not
  // flattened, so "c" does not appear.
  EXPECT_EQ(ToStringSliceAST(mixed), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ToStringSliceAST(bj::value("x")), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(ToStringSliceAST(bj::value(5)).empty());
  EXPECT_TRUE(ToStringSliceAST(bj::value(nullptr)).empty());
  EXPECT_TRUE(ToStringSliceAST(bj::object{{"_func", "f"}}).empty());
}


// Many-to-many relations: each side's field resolves through the join
// model, side A by model name (or, in a self-relation, by field name).
TEST(RelationTest, ManyToManyResolvesThroughTheJoinModel) {
  Schema s = resolved(
      "model Tag {\n  name String @id\n  posts Post[]\n}\n"
      "model Post {\n  id Int @id\n  tags Tag[]\n}\n"
      "model User {\n  id Int @id\n  following User[] @relation(\"follows\")\n"
      "  followers User[] @relation(\"follows\")\n}\n");
  struct Want {
    const char* model;
    const char* field;
    const char* join;
    const char* self;
    // The key of the model itself comes before that of the other model, the reverse of the
    // argument order of info().
    std::vector<std::string> ref, fk;
  };
  // Post sorts before Tag, so Post is side A of _PostToTag. In the self-relation, "followers"
  // sorts before "following" ('e' before 'i'), which makes it side A of _follows. For Post.tags,
  // ref is Post's own key {"id"} and fk is Tag's key {"name"}.
  const Want wants[] = {
      {"Post", "tags", "_PostToTag", "A", {"id"}, {"name"}},
      {"Tag", "posts", "_PostToTag", "B", {"name"}, {"id"}},
      {"User", "followers", "_follows", "A", {"id"}, {"id"}},
      {"User", "following", "_follows", "B", {"id"}, {"id"}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.field);
    auto info = s.GetModelByName(w.model)->GetRelationInfo(w.field, s);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->direction, RelationDirection::kManyToMany);
    EXPECT_TRUE(info->isList);
    EXPECT_EQ(info->joinModel, w.join);
    EXPECT_EQ(info->joinSelf, w.self);
    EXPECT_EQ(info->joinOther, std::string(w.self) == "A" ? "B" : "A");
    EXPECT_EQ(info->refFields, w.ref);
    EXPECT_EQ(info->fkFields, w.fk);
  }
  // Resolving again adds no join model; the JSON form has none.
  const std::size_t models = s.models.size();
  ResolveFieldTypes(s);
  EXPECT_EQ(s.models.size(), models);
  // Three declared models plus the join models _PostToTag and _follows, which ResolveFieldTypes
  // appended to the list.
  EXPECT_EQ(models, 5u);
}

}  // namespace
}  // namespace kestrum::schema
