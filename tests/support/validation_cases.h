// Schemas that parse but break one validation rule each, with the exact
// messages the validator gives, in order; and schemas next to them that
// only just keep the rules. The validator's own tests run them through the
// API, the end-to-end tests through `kestrum validate` and
// "schema.validate".
#pragma once

#include <string>
#include <vector>

#include "support/schema_text.h"

namespace kestrum::testing {

// One row of the table that SchemaRuleCases() returns. It is a plain aggregate and the rows fill
// it by position as {name, text, errors}, so reordering the members or putting a new one anywhere
// but last breaks the initialisers or gives them another meaning. The strings are owned, so a row
// stays valid after the pieces it was joined from are gone. An expected failure and an expected
// success have the same form: just whether `errors` is empty tells them apart.
struct ValidationCase {
  // A borrowed pointer: the rows pass string literals, which live as long as the program. Pointing
  // it into a temporary std::string, such as one joined from name64, would leave it dangling once
  // the table is built. The names are distinct and made of letters only; keep new ones distinct
  // too, so that a failing case can be told from its neighbours.
  const char* name;
  // May hold a NUL byte: model D of MappedTableNamesThatAreNoIdentifiers maps to `a`, NUL, `b`.
  // Hand it on with its length, because going through c_str() would end the schema in the middle
  // of model D and lose models E to G. A row that does not go through withDatasource has to write
  // its own datasource, as SearchConfigOfTheDatasource does.
  std::string text;                 // the whole schema
  // One entry per breach, so a text can appear twice: FieldDeclaredTwice declares `email` three
  // times and expects the same message for the second and the third. Comparing as a set would hide
  // that. When two declarations clash, the later one carries the message: in
  // ModelMappedOntoAnotherModelsTable it is User, although the `@@map` stands on Account, which
  // comes first. Swapping models or fields in a text therefore changes the expected messages as
  // well as their order.
  std::vector<std::string> errors;  // empty: valid
};

namespace validation_detail {

// Puts the shared PostgreSQL datasource in front of the given declarations, so a row spells out
// just the part its rule is about. Nothing is inserted between the two. Rows written as raw
// strings begin with the newline that follows the opening parenthesis, but
// EnumDatabaseValueTooLong begins directly with `enum Role`, so kPostgresDatasource has to end
// where a new declaration may start.
inline std::string withDatasource(const std::string& models) {
  // The constant is turned into a std::string of its own first and the declarations are appended
  // to that temporary, so the shared constant is never changed and the result owns its bytes.
  return std::string(kPostgresDatasource) + models;
}

// User, whose keys are id, email and (a, b), and Post, whose key to User
// is written by `postFields`.
inline std::string relationSchema(const std::string& postFields) {
  // The raw string ends with a newline after Post's `id`, so `postFields` starts on a fresh line;
  // the closing brace is appended straight after it, so `postFields` must end with a newline
  // itself. User's fields are chosen for the rules: `code` is a String without @unique, so a
  // String key to it agrees in type and fails just for not being a key. `a` is unique only
  // together with `b`, so [a] alone fails, while RelationKeysThatFit references [b, a] and is
  // accepted in that order too.
  return withDatasource(R"(
model User {
  id    Int    @id
  email String @unique
  code  String
  a     Int
  b     Int
  posts Post[]

  @@unique([a, b])
}

model Post {
  id       Int    @id
)" + postFields + "}\n");
}

// Puts the model and field prefix before a message about the relation that relationSchema's
// callers add to Post. The field name is fixed, so it fits only when the faulty relation field is
// called `author`; a fault on another field, such as `byEmail`, would need its message written
// out. A row with two breaches calls it twice, as RelationKeyListsThatAreNoLists does for 'fields'
// and then 'references'.
inline std::string postAuthor(const std::string& message) {
  // The messages are compared whole, so the quotes, the colon and the single space after it all
  // count. Messages about a model as a whole lack the field part, and those about enums or the
  // datasource start with just "Validation error: ".
  return "Validation error in model 'Post', field 'author': " + message;
}

}  // namespace validation_detail

// Gives the one shared table, built on the first call and kept from then on. Because the function
// is inline, its static is a single object however many source files include this header. Rows are
// grouped by the kind of rule, and four of them expect no error: EveryKnownAttribute,
// DefaultsThatFit, RelationKeysThatFit and ManyToManyPairsAreValid. They guard against a rule that
// rejects too much, so a rule made stricter should be checked against them first. Other rows mix
// both sides, such as datasource `other` beside the faulty `db`.
inline const std::vector<ValidationCase>& SchemaRuleCases() {
  using validation_detail::postAuthor;
  using validation_detail::relationSchema;
  using validation_detail::withDatasource;
  // 63 bytes is the longest identifier a stock PostgreSQL keeps; it cuts longer ones. As a mapped
  // name this one just fits, so value B and model F expect no message. As a model name it is given
  // a suffix: name63 + "A" and name63 + "B" get default tables ending in `_a` and `_b`, 65 bytes
  // each. These differ as written but are the same 63 bytes once cut, so they must be reported as
  // one table.
  const std::string name63(63, 'n');
  // One byte over the limit. In EnumDatabaseValueTooLong value A uses it and is reported, while B
  // with name63 is not; model C does the same for `@@map`. Mapped names that are too long are an
  // error in their own right, unlike the default table names above, which are compared as the
  // server would cut them.
  const std::string name64(64, 'n');
  // The initialiser runs once, even if threads race to the first call, and copies name63 and
  // name64 into the rows, so those two can be ordinary locals. Mind the two levels of escaping: in
  // a raw string `\"` reaches the schema parser as written, while in an ordinary literal it takes
  // `\\\"`. The NUL is made with std::string(1, '\0') because a literal containing it would be cut
  // there when joined. Limits are tried from both sides: 2147483648 is one past the largest 32-bit
  // Int and fails, -2147483648 is the smallest and fits.
  static const std::vector<ValidationCase> cases = {
      // --- names -------------------------------------------------------------
      {"FieldDeclaredTwice",
       withDatasource(R"(
model User {
  id    Int    @id
  email String
  email String @unique
  email Int
}
)"),
       {"Validation error in model 'User', field 'email': field 'email' is declared more than once",
        "Validation error in model 'User', field 'email': field 'email' is declared more than "
        "once"}},
      {"ModelDeclaredTwice",
       withDatasource(R"(
model User {
  id Int @id
}

model User {
  id Int @id
}
)"),
       {"Validation error in model 'User': model 'User' is declared more than once"}},
      {"EnumDeclaredTwice",
       withDatasource(R"(
enum Role {
  USER
}

enum Role {
  ADMIN
}
)"),
       {"Validation error: enum 'Role' is declared more than once"}},
      {"ModelAndEnumOfOneName",
       withDatasource(R"(
enum Status {
  ON
}

model Status {
  id Int @id
}
)"),
       {"Validation error in model 'Status': enum 'Status' has the same name"}},
      {"EnumValueDeclaredTwice",
       withDatasource(R"(
enum Role {
  USER
  ADMIN
  USER
}
)"),
       {"Validation error: value 'USER' is declared more than once in enum 'Role'"}},
      {"EnumDatabaseValueTwice",
       withDatasource(R"(
enum Role {
  USER  @map("member")
  ADMIN
  GUEST @map("member")
  ROOT  @map("ADMIN")
}
)"),
       {"Validation error: value 'GUEST' of enum 'Role' has the database value 'member', which "
        "value 'USER' already has",
        "Validation error: value 'ROOT' of enum 'Role' has the database value 'ADMIN', which value "
        "'ADMIN' already has"}},
      {"EnumDatabaseValueTooLong",
       withDatasource("enum Role {\n  A @map(\"" + name64 + "\")\n  B @map(\"" + name63 +
                      "\")\n}\n"),
       {"Validation error: the database value of 'A' in enum 'Role' must be at most 63 bytes "
        "long"}},

      // --- attributes --------------------------------------------------------
      {"UnknownFieldAttribute",
       withDatasource(R"(
model User {
  id      Int      @id @unknownattr
  changed DateTime @updatedAt
}
)"),
       {"Validation error in model 'User', field 'id': unknown attribute '@unknownattr'",
        "Validation error in model 'User', field 'changed': unknown attribute '@updatedAt'"}},
      {"UnknownModelAttribute",
       withDatasource(R"(
model User {
  id Int @id

  @@nonsense([id])
}
)"),
       {"Validation error in model 'User': unknown attribute '@@nonsense'"}},
      {"EveryKnownAttribute",
       withDatasource(R"(
model User {
  id    Int    @id @default(autoincrement())
  email String @unique(map: "user_email_uq") @map("mail")
  a     Int
  b     Int
  posts Post[]

  @@unique([a, b])
  @@index([b])
  @@searchIndex([email], config: "english")
  @@map("users")
}

model Post {
  title    String
  authorId Int
  author   User   @relation(fields: [authorId], references: [id], onDelete: Cascade)

  @@id([title, authorId])
}
)"),
       {}},
      {"SearchIndexOfFieldsThatCannotBeSearched",
       withDatasource(R"(
model Article {
  id    Int      @id
  title String
  tags  String[]

  @@searchIndex([title, id, tags, nope])
  @@searchIndex([title], config: "english'; DROP")
  @@searchIndex([])
}
)"),
       {"Validation error in model 'Article', field 'id': @@searchIndex: only String fields can be searched",
        "Validation error in model 'Article', field 'tags': @@searchIndex: only String fields can be "
        "searched",
        "Validation error in model 'Article': @@searchIndex: field 'nope' not found",
        "Validation error in model 'Article': @@searchIndex: config must be the name of a text search "
        "configuration",
        "Validation error in model 'Article': @@searchIndex needs a list of String fields"}},
      {"SearchConfigOfTheDatasource",
       R"(datasource db {
  provider     = "postgresql"
  url          = env("DATABASE_URL")
  searchConfig = "no such"
}
datasource other {
  provider     = "postgresql"
  url          = env("DATABASE_URL")
  searchConfig = "pg_catalog.english"
}
)",
       {"Validation error: searchConfig 'no such' in datasource 'db' is not the name of a text search "
        "configuration"}},

      // --- literal defaults --------------------------------------------------
      {"DefaultsOfTheWrongType",
       withDatasource(R"(
enum Role {
  USER
  ADMIN
}

model Defaults {
  id Int      @id
  a  Int      @default("x")
  b  Int      @default(3.5)
  c  Int      @default(true)
  d  Int      @default(2147483648)
  e  String   @default(7)
  f  Boolean  @default("true")
  g  Float    @default("1.5")
  h  Decimal  @default("1.2.3")
  i  Json     @default("{oops")
  j  Json     @default(5)
  k  Bytes    @default("cafe")
  l  Role     @default(GUEST)
  m  Role     @default(1)
  n  Int[]    @default([1, "2"])
  o  Role[]   @default([USER, GUEST])
  p  DateTime @default(5)
  q  Int      @default([])
  r  Int      @default(2.0)
  s  DateTime @default("notadate")
  t  DateTime @default("2024-02-30")
}
)"),
       {"Validation error in model 'Defaults', field 'a': default value \"x\" does not fit type "
        "'Int' (expected an integer)",
        "Validation error in model 'Defaults', field 'b': default value 3.5 does not fit type "
        "'Int' (expected an integer)",
        "Validation error in model 'Defaults', field 'c': default value true does not fit type "
        "'Int' (expected an integer)",
        "Validation error in model 'Defaults', field 'd': default value 2147483648 is out of range "
        "for type 'Int'",
        "Validation error in model 'Defaults', field 'e': default value 7 does not fit type "
        "'String' (expected a string)",
        "Validation error in model 'Defaults', field 'f': default value \"true\" does not fit type "
        "'Boolean' (expected true or false)",
        "Validation error in model 'Defaults', field 'g': default value \"1.5\" does not fit type "
        "'Float' (expected a number)",
        "Validation error in model 'Defaults', field 'h': default value \"1.2.3\" does not fit "
        "type 'Decimal' (expected a number, or a decimal number as a string)",
        "Validation error in model 'Defaults', field 'i': default value \"{oops\" is not JSON text",
        "Validation error in model 'Defaults', field 'j': default value 5 does not fit type 'Json' "
        "(expected JSON text as a string, or a list)",
        "Validation error in model 'Defaults', field 'k': default value \"cafe\" does not fit type "
        "'Bytes' (expected a string in hex form (\"\\x\" and two hex digits a byte))",
        "Validation error in model 'Defaults', field 'l': default value 'GUEST' is not a value of "
        "enum 'Role'",
        "Validation error in model 'Defaults', field 'm': default value 1 does not fit type 'Role' "
        "(expected a value of enum 'Role')",
        "Validation error in model 'Defaults', field 'n': default value \"2\" does not fit type "
        "'Int' (expected an integer)",
        "Validation error in model 'Defaults', field 'o': default value 'GUEST' is not a value of "
        "enum 'Role'",
        "Validation error in model 'Defaults', field 'p': default value 5 does not fit type "
        "'DateTime' (expected a date or a date-time in RFC 3339 form as a string)",
        "Validation error in model 'Defaults', field 'q': default value [] does not fit type 'Int' "
        "(expected an integer)",
        "Validation error in model 'Defaults', field 'r': default value 2.0 does not fit type "
        "'Int' (expected an integer)",
        "Validation error in model 'Defaults', field 's': default value \"notadate\" does not fit "
        "type 'DateTime' (expected a date or a date-time in RFC 3339 form as a string)",
        "Validation error in model 'Defaults', field 't': default value \"2024-02-30\" does not fit "
        "type 'DateTime' (expected a date or a date-time in RFC 3339 form as a string)"}},
      {"DefaultFunctionsOfTheWrongType",
       withDatasource(R"(
model Defaults {
  id Int    @id
  a  String @default(autoincrement())
  b  Int    @default(now())
  c  Int    @default(uuid())
}
)"),
       {"Validation error in model 'Defaults', field 'a': autoincrement() can only be used with "
        "Int or BigInt fields",
        "Validation error in model 'Defaults', field 'b': now() can only be used with DateTime "
        "fields",
        "Validation error in model 'Defaults', field 'c': uuid() can only be used with String "
        "fields"}},
      {"DefaultOnARelationField",
       withDatasource(R"(
model Node {
  id       Int   @id
  parentId Int?
  parent   Node? @relation(fields: [parentId], references: [id]) @default(1)
}
)"),
       {"Validation error in model 'Node', field 'parent': relation fields cannot have a "
        "default"}},
      // Each of these defaults is also pushed to PostgreSQL by the
      // end-to-end tests: what the validator accepts, the database takes.
      {"DefaultsThatFit",
       withDatasource(R"(
enum Role {
  USER
  ADMIN
}

model Fits {
  id Int      @id @default(autoincrement())
  a  Int      @default(-2147483648)
  b  BigInt   @default(3000000000)
  c  Float    @default(2)
  d  Float    @default(1.5)
  e  Decimal  @default("12.50")
  f  Decimal  @default(3)
  g  Boolean  @default(false)
  h  String   @default("x")
  i  String   @default(bare)
  j  DateTime @default("2024-01-01T00:00:00Z")
  k  DateTime @default(now())
  l  Json     @default("{\"a\": [1]}")
  m  Json     @default([1, 2])
  n  Bytes    @default("\x00ff")
  o  Role     @default(ADMIN)
  p  String[] @default([])
  q  String[] @default(["a", "b"])
  r  Int[]    @default(5)
  s  Role[]   @default([USER, ADMIN])
  t  String   @default(uuid())
  u  Json?    @default(dbgenerated("'{}'"))
}
)"),
       {}},

      // --- relation keys -----------------------------------------------------
      {"RelationNamesAMissingField",
       relationSchema(
           "  authorId Int\n  author   User @relation(fields: [authorI], references: [id])\n"),
       {postAuthor("@relation 'fields' names 'authorI', which is not a field of model 'Post'")}},
      {"RelationReferencesAMissingField",
       relationSchema(
           "  authorId Int\n  author   User @relation(fields: [authorId], references: [ident])\n"),
       {postAuthor("@relation 'references' names 'ident', which is not a field of model 'User'")}},
      {"RelationListsOfDifferentLengths",
       relationSchema(
           "  authorId Int\n  author   User @relation(fields: [authorId, id], references: [id])\n"),
       {postAuthor("@relation 'fields' names 2 fields but 'references' names 1")}},
      {"RelationReferencesNoKey",
       relationSchema("  authorCode String\n"
                      "  author     User @relation(fields: [authorCode], references: [code])\n"),
       {postAuthor("@relation 'references' [code] is not the @id or a unique field set of model "
                   "'User'")}},
      {"RelationReferencesPartOfAKey",
       relationSchema("  ua     Int\n  author User @relation(fields: [ua], references: [a])\n"),
       {postAuthor("@relation 'references' [a] is not the @id or a unique field set of model "
                   "'User'")}},
      {"RelationTypesDiffer",
       relationSchema(
           "  authorId String\n  author   User @relation(fields: [authorId], references: [id])\n"),
       {postAuthor("@relation field 'authorId' is of type 'String' but references 'id' of type "
                   "'Int' in model 'User'")}},
      {"RelationKeyOnARelationField",
       relationSchema("  author User @relation(fields: [author], references: [id])\n"),
       {postAuthor("@relation 'fields' names 'author', which is a relation field of model 'Post', "
                   "not a scalar field")}},
      {"RelationKeyListsThatAreNoLists",
       relationSchema("  authorId Int\n  author   User @relation(fields: 5, references: [])\n"),
       {postAuthor("@relation 'fields' must be a non-empty list of field names"),
        postAuthor("@relation 'references' must be a non-empty list of field names")}},
      {"RelationKeysThatFit",
       relationSchema(R"(  authorId    Int
  author      User  @relation("byId", fields: [authorId], references: [id])
  authorEmail String?
  byEmail     User? @relation("byEmail", fields: [authorEmail], references: [email])
  pa          Int?
  pb          Int?
  byPair      User? @relation("byPair", fields: [pb, pa], references: [b, a])
  single      User? @relation("single", fields: authorId, references: id)
)"),
       {}},

      // --- database names ----------------------------------------------------
      {"TwoModelsMappedToOneTable",
       withDatasource(R"(
model Author {
  id Int @id

  @@map("people")
}

model Reader {
  id Int @id

  @@map("people")
}
)"),
       {"Validation error in model 'Reader': its table 'people' is already the table of model "
        "'Author'"}},
      {"ModelMappedOntoAnotherModelsTable",
       withDatasource(R"(
model Account {
  id Int @id

  @@map("user")
}

model User {
  id Int @id
}
)"),
       {"Validation error in model 'User': its table 'user' is already the table of model "
        "'Account'"}},
      {"DefaultTableNamesThatMeet",
       withDatasource(R"(
model UserId {
  id Int @id
}

model User_id {
  id Int @id
}
)"),
       {"Validation error in model 'User_id': its table 'user_id' is already the table of model "
        "'UserId'"}},
      {"TableNamesThatMeetWhereTheServerCutsThem",
       withDatasource("model " + name63 + "A {\n  id Int @id\n}\n\nmodel " + name63 +
                      "B {\n  id Int @id\n}\n"),
       {"Validation error in model '" + name63 + "B': its table '" + name63 +
        "_b' is already the table of model '" + name63 + "A'"}},
      {"MappedTableNamesThatAreNoIdentifiers",
       withDatasource("model A {\n  id Int @id\n  @@map(\"\")\n}\n"
                      "model B {\n  id Int @id\n  @@map(5)\n}\n"
                      "model C {\n  id Int @id\n  @@map(\"" + name64 + "\")\n}\n"
                      "model D {\n  id Int @id\n  @@map(\"a" + std::string(1, '\0') + "b\")\n}\n"
                      "model E {\n  id Int @id\n  @@map\n}\n"
                      "model F {\n  id Int @id\n  @@map(\"" + name63 + "\")\n}\n"
                      "model G {\n  id Int @id\n  @@map(\"with \\\"quotes\\\" and spaces\")\n}\n"),
       {"Validation error in model 'A': @@map name must not be empty",
        "Validation error in model 'B': @@map needs the table name as a string",
        "Validation error in model 'C': @@map name must be at most 63 bytes long",
        "Validation error in model 'D': @@map name must not contain a NUL character",
        "Validation error in model 'E': @@map needs the table name as a string"}},
      {"FieldColumns",
       withDatasource(R"(
model Event {
  id        Int      @id
  createdAt DateTime
  made      DateTime @map("created_at")
  a         Int      @map("x")
  b         Int      @map("x")
  c         Int      @map("")
  d         Int      @map(1)
  parent    Event?   @map("parent")
  e         Int      @map("e")
}
)"),
       {"Validation error in model 'Event', field 'made': its column 'created_at' is already the "
        "column of field 'createdAt'",
        "Validation error in model 'Event', field 'b': its column 'x' is already the column of "
        "field 'a'",
        "Validation error in model 'Event', field 'c': @map name must not be empty",
        "Validation error in model 'Event', field 'd': @map needs the column name as a string",
        "Validation error in model 'Event', field 'parent': @map cannot name a relation field, "
        "which has no column"}},
      // --- many-to-many relations -----------------------------------------------
      {"ManyToManyPairsAreValid",
       withDatasource(R"(
model Post {
  id     Int    @id
  tags   Tag[]
  topics Tag[]  @relation("topics")
}

model Tag {
  id       String @id
  posts    Post[]
  topicsOf Post[] @relation("topics")
}

model User {
  id        Int    @id
  followers User[] @relation("follows")
  following User[] @relation("follows")
}
)"),
       {}},
      {"ManyToManyCompoundKey",
       withDatasource(R"(
model Post {
  a    Int
  b    Int
  tags Tag[]

  @@id([a, b])
}

model Tag {
  id    Int    @id
  posts Post[]
}
)"),
       {"Validation error in model 'Post', field 'tags': a many-to-many relation needs a single "
        "@id field in model 'Post' for its join table to refer to; a compound key (@@id) cannot "
        "be used"}},
      {"ManyToManyAmbiguousPair",
       withDatasource(R"(
model Post {
  id     Int   @id
  tags   Tag[]
  labels Tag[]
}

model Tag {
  id    Int    @id
  posts Post[]
}
)"),
       {"Validation error in model 'Tag', field 'posts': ambiguous many-to-many relation: fields "
        "'tags', 'labels' of model 'Post' could each be its other side; give each pair its own "
        "@relation name"}},
      {"ManyToManyJoinTableTwice",
       withDatasource(R"(
model Post {
  id   Int   @id
  tags Tag[] @relation("links")
}

model Tag {
  id    Int    @id
  posts Post[] @relation("links")
}

model User {
  id    Int    @id
  teams Team[] @relation("links")
}

model Team {
  id    Int    @id
  users User[] @relation("links")
}
)"),
       {"Validation error in model 'Team', field 'users': its join table '_links' is already the "
        "join table of field 'tags' of model 'Post'"}},
      {"ManyToManyJoinTableIsAModelTable",
       withDatasource(R"(
model Post {
  id   Int   @id
  tags Tag[] @relation("links")
}

model Tag {
  id    Int    @id
  posts Post[] @relation("links")
}

model Links {
  id Int @id

  @@map("_links")
}
)"),
       {"Validation error in model 'Post', field 'tags': its join table '_links' is already the "
        "table of model 'Links'"}},
      {"ManyToManyJoinTableIsAModelName",
       withDatasource(R"(
model Post {
  id   Int   @id
  tags Tag[]
}

model Tag {
  id    Int    @id
  posts Post[]
}

model _PostToTag {
  id Int @id
}
)"),
       {"Validation error in model 'Post', field 'tags': its join table '_PostToTag' has the name "
        "of model '_PostToTag'"}},
  };
  // Refers to the static table, so callers can loop over it or keep the reference without copying
  // the schemas. It is const because every caller in the process sees the same rows; a test that
  // needs a variant should copy the row and change the copy.
  return cases;
}

}  // namespace kestrum::testing
