// Introspection against PostgreSQL: the schema text read from a database,
// its layout and warnings, and the two round trips: a pushed schema pulled
// and pushed again gives the structure of before, and a database that was
// not made by the engine (Chinook) pulled and pushed gives its structure up
// to the types the schema language cannot state, and answers the same
// queries.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine_fixture.h"
#include "migration/introspect.h"
#include "support/migration_pairs.h"

namespace kestrum::engine::testing {
namespace {

// Types, defaults, keys with and without names, two relations between
// the same models, a one-to-one, a compound foreign key with actions and a
// column whose name is not the snake case of its field.
constexpr std::string_view kWide = R"(
enum Mood {
  HAPPY
  SAD @map("sad")
}

model Person {
  id        BigInt   @id @default(autoincrement())
  email     String   @unique(map: "person_email_uq")
  nick      String?  @unique
  bornAt    DateTime @default(now()) @map("Born")
  token     String   @default(uuid())
  score     Float    @default(1.5)
  ratio     Decimal  @default(0.25)
  wins      Int      @default(-3)
  active    Boolean  @default(true)
  data      Json     @default("{\"a\": 1}")
  blob      Bytes?
  tags      String[] @default(["x", "y z"])
  nums      Int[]
  mood      Mood     @default(HAPPY)
  written   Note[]   @relation("author")
  reviewed  Note[]   @relation("reviewer")
  card      Card?
}

model Note {
  id         Int     @id @default(autoincrement())
  authorId   BigInt
  reviewerId BigInt?
  shelf      Int
  slot       Int
  author     Person  @relation("author", fields: [authorId], references: [id], onDelete: Cascade)
  reviewer   Person? @relation("reviewer", fields: [reviewerId], references: [id], onDelete: SetNull, map: "note_reviewer")
  place      Place   @relation(fields: [shelf, slot], references: [shelf, slot], onUpdate: Cascade)

  @@index([shelf, slot], map: "note_place")
  @@index([authorId])
}

model Card {
  ownerId BigInt @id
  owner   Person @relation(fields: [ownerId], references: [id])
}

model Place {
  shelf Int
  slot  Int
  label String
  notes Note[]

  @@id([shelf, slot])
  @@unique([label, shelf], map: "place_label_uq")
}
)";

// Tables and columns named off the naming rule, and one on it.
constexpr std::string_view kMapped = R"(
model Client {
  id      Int      @id @map("ID")
  tickets Ticket[]

  @@map("Clients")
}

model Ticket {
  id       Int    @id
  clientId Int    @map("client")
  client   Client @relation(fields: [clientId], references: [id])

  @@index([clientId])
  @@map("support_tickets")
}
)";

class PullTest : public EngineTest {
 protected:
  migration::PulledSchema Pull() {
    auto r = migration::PullSchema(ctx_, *real_);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : migration::PulledSchema{};
  }

  // The violations of `text` as a schema file; none expected.
  std::string Violations(const std::string& text) {
    auto s = schema::Parse(text);
    if (!s) return s.error().message();
    schema::ResolveFieldTypes(*s);
    std::string out;
    for (const auto& v : schema::Validate(*s)) out.append(v.Error()).append("\n");
    return out;
  }

  // Pushes `text`, pulls it, pushes the pulled text into the emptied
  // schema: the structure must be the first push's, and a second pull the
  // same text. Returns the pulled text.
  std::string RoundTrip(const std::string& text) {
    Wipe();
    Load(text);
    const std::string pushed = Structure();
    const migration::PulledSchema pulled = Pull();
    EXPECT_EQ(Violations(pulled.schema), "") << pulled.schema;
    Wipe();
    Load(pulled.schema);
    EXPECT_EQ(Structure(), pushed) << pulled.schema;
    EXPECT_EQ(Pull().schema, pulled.schema);
    return pulled.schema;
  }
};

TEST_F(PullTest, PushedSchemasComeBackToTheSameStructure) {
  for (const auto& p : kestrum::testing::kMigrationSchemaPairs) {
    SCOPED_TRACE(p.name);
    // Join tables come back as many-to-many relations, not as models.
    for (const char* text : {p.a, p.b}) {
      const std::string pulled = RoundTrip(std::string(kHeader) + text);
      EXPECT_EQ(pulled.find("@@map(\"_"), std::string::npos) << pulled;
    }
  }
  {
    SCOPED_TRACE("blog");
    RoundTrip(std::string(kBlogSchema));
  }
  {
    SCOPED_TRACE("mapped names");
    const std::string pulled = RoundTrip(std::string(kHeader) + std::string(kMapped));
    EXPECT_NE(pulled.find("model Clients {\n  id             Int              @id @map(\"ID\")\n"
                          "  supportTickets SupportTickets[]\n\n  @@map(\"Clients\")\n}\n"),
              std::string::npos)
        << pulled;
    EXPECT_NE(pulled.find("model SupportTickets {\n  id      Int     @id\n  client  Int\n"
                          "  clients Clients @relation(fields: [client], references: [id])\n\n"
                          "  @@index([client])\n}\n"),
              std::string::npos)
        << pulled;
  }
  SCOPED_TRACE("wide");
  const std::string pulled = RoundTrip(std::string(kHeader) + std::string(kWide));
  // The parts that need more than a type and a marker, as written.
  for (const char* line : {
           "  id            BigInt   @id @default(autoincrement())\n",
           "  email         String   @unique(map: \"person_email_uq\")\n",
           "  nick          String?  @unique\n",
           "  born          DateTime @default(now()) @map(\"Born\")\n",
           "  token         String   @default(uuid())\n",
           "  ratio         Decimal  @default(0.25)\n",
           "  wins          Int      @default(-3)\n",
           "  data          Json     @default(\"{\\\"a\\\": 1}\")\n",
           "  tags          String[] @default([\"x\", \"y z\"])\n",
           "  nums          Int[]\n",
           "  mood          String   @default(\"HAPPY\")\n",
           "  card          Card?\n",
           "  notesAuthor   Note[]   @relation(\"NoteAuthor\")\n",
           "  notesReviewer Note[]   @relation(\"NoteReviewer\")\n",
           "  author     Person  @relation(\"NoteAuthor\", fields: [authorId], references: [id], onDelete: Cascade)\n",
           "  reviewer   Person? @relation(\"NoteReviewer\", fields: [reviewerId], references: [id], onDelete: SetNull, map: \"note_reviewer\")\n",
           "  place      Place   @relation(fields: [shelf, slot], references: [shelf, slot], onUpdate: Cascade)\n",
           "  @@index([authorId])\n  @@index([shelf, slot], map: \"note_place\")\n",
           "  ownerId BigInt @id\n",
           "  @@id([shelf, slot])\n  @@unique([label, shelf], map: \"place_label_uq\")\n",
           "enum Mood {\n  HAPPY\n  sad\n}\n",
       }) {
    EXPECT_NE(pulled.find(line), std::string::npos) << line << "in\n" << pulled;
  }
  // Referenced models come first.
  EXPECT_LT(pulled.find("model Person {"), pulled.find("model Note {"));
  EXPECT_LT(pulled.find("model Place {"), pulled.find("model Note {"));
}

// Implicit many-to-many relations: a plain one, a named one, a
// self-relation, and two named ones between the same models, beside a
// one-to-many. Pulled, they are list fields on both sides and no join
// model; pushed again, the same tables.
TEST_F(PullTest, JoinTablesComeBackAsManyToManyRelations) {
  const std::string pulled = RoundTrip(std::string(kHeader) + R"(
model Post {
  id       Int    @id
  authorId Int?
  author   User?  @relation(fields: [authorId], references: [id])
  tags     Tag[]
  topics   Tag[]  @relation("topics")
  labels   Tag[]  @relation("labels")
}

model Tag {
  name   String @id
  posts  Post[]
  inTopic Post[] @relation("topics")
  inLabel Post[] @relation("labels")
}

model User {
  id        Int    @id
  written   Post[]
  followers User[] @relation("follows")
  following User[] @relation("follows")
}
)");
  EXPECT_EQ(pulled, R"(datasource db {
  provider = "postgresql"
  url      = env("DATABASE_URL")
}

model Tag {
  name        String @id
  posts       Post[]
  postsLabels Post[] @relation("labels")
  postsTopics Post[] @relation("topics")
}

model User {
  id        Int    @id
  posts     Post[]
  follows   User[] @relation("follows")
  followsOf User[] @relation("follows")
}

model Post {
  id         Int   @id
  authorId   Int?
  author     User? @relation(fields: [authorId], references: [id])
  tags       Tag[]
  tagsLabels Tag[] @relation("labels")
  tagsTopics Tag[] @relation("topics")
}
)");
}

// A join table made by hand beside a foreign key between the same two
// tables: the relation is named after its table, so that its list fields
// cannot pair with the key's; pushed, the pulled schema makes the same
// tables, and its list fields read the pairs.
TEST_F(PullTest, JoinTableBesideAForeignKeyIsNamedAndReadsItsPairs) {
  Wipe();
  Sql(R"(CREATE TABLE "tag" ("name" text PRIMARY KEY))");
  Sql(R"(CREATE TABLE "post" ("id" integer PRIMARY KEY, "main_id" text REFERENCES "tag"))");
  Sql(R"(CREATE TABLE "_PostToTag" ("A" integer NOT NULL REFERENCES "post" ON DELETE CASCADE,
           "B" text NOT NULL REFERENCES "tag" ON DELETE CASCADE, PRIMARY KEY ("A", "B")))");
  Sql(R"(CREATE INDEX "_PostToTag_B_idx" ON "_PostToTag" ("B"))");
  const std::string made = Structure();
  const migration::PulledSchema pulled = Pull();
  EXPECT_EQ(pulled.schema, R"(datasource db {
  provider = "postgresql"
  url      = env("DATABASE_URL")
}

model Tag {
  name   String @id
  posts  Post[]
  posts2 Post[] @relation("PostToTag")
}

model Post {
  id     Int     @id
  mainId String?
  main   Tag?    @relation(fields: [mainId], references: [name])
  tags   Tag[]   @relation("PostToTag")
}
)");
  EXPECT_EQ(Violations(pulled.schema), "");
  Wipe();
  Load(pulled.schema);
  EXPECT_EQ(Structure(), made) << pulled.schema;
  Ok("Tag", "create", R"({"data": {"name": "a"}})");
  Ok("Tag", "create", R"({"data": {"name": "b"}})");
  Ok("Post", "create",
     R"({"data": {"id": 1, "main": {"connect": {"name": "a"}}, "tags": {"connect": [{"name": "b"}]}}})");
  EXPECT_EQ(Rows(R"(SELECT "A", "B" FROM "_PostToTag")"), R"([{"A":1,"B":"b"}])");
  EXPECT_EQ(Ok("Tag", "findMany",
               R"({"orderBy": {"name": "asc"}, "select": {"name": true, "posts2": {"select": {"id": true}}}})"),
            R"([{"name":"a","posts2":[]},{"name":"b","posts2":[{"id":1}]}])");
}

// Tables of nearly the join table's form stay models: an extra column, a
// foreign key without the cascade, side A on the model last in byte order.
TEST_F(PullTest, NearlyJoinTablesStayModels) {
  struct Case {
    const char* name;
    const char* ddl;
  };
  const Case cases[] = {
      {"extra column",
       R"(CREATE TABLE "_PostToTag" ("A" integer NOT NULL REFERENCES "post" ("id") ON DELETE CASCADE,
            "B" text NOT NULL REFERENCES "tag" ("name") ON DELETE CASCADE, "at" integer,
            CONSTRAINT "_PostToTag_pkey" PRIMARY KEY ("A", "B")))"},
      {"no cascade",
       R"(CREATE TABLE "_PostToTag" ("A" integer NOT NULL REFERENCES "post" ("id"),
            "B" text NOT NULL REFERENCES "tag" ("name") ON DELETE CASCADE,
            CONSTRAINT "_PostToTag_pkey" PRIMARY KEY ("A", "B")))"},
      {"sides swapped",
       R"(CREATE TABLE "_PostToTag" ("A" text NOT NULL REFERENCES "tag" ("name") ON DELETE CASCADE,
            "B" integer NOT NULL REFERENCES "post" ("id") ON DELETE CASCADE,
            CONSTRAINT "_PostToTag_pkey" PRIMARY KEY ("A", "B")))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wipe();
    Sql(R"(CREATE TABLE "post" ("id" integer PRIMARY KEY))");
    Sql(R"(CREATE TABLE "tag" ("name" text PRIMARY KEY))");
    Sql(c.ddl);
    Sql(R"(CREATE INDEX "_PostToTag_B_idx" ON "_PostToTag" ("B"))");
    const migration::PulledSchema pulled = Pull();
    EXPECT_NE(pulled.schema.find("model PostToTag {"), std::string::npos) << pulled.schema;
    EXPECT_NE(pulled.schema.find("  @@map(\"_PostToTag\")\n"), std::string::npos) << pulled.schema;
    EXPECT_EQ(pulled.schema.find(" Post[]"), std::string::npos) << pulled.schema;
    EXPECT_EQ(Violations(pulled.schema), "") << pulled.schema;
  }
}

// A database made by hand: names off the naming rule, types without an
// exact field type, what cannot be pulled at all. The whole text, for the
// layout, and every warning.
TEST_F(PullTest, HandMadeDatabaseGivesNearestTypesMappedNamesAndWarnings) {
  Sql(R"(CREATE TYPE "shade" AS ENUM ('light', 'dark-ish'))");
  Sql(R"(CREATE TABLE "Users" ("ID" serial PRIMARY KEY, "full_name" varchar(80) NOT NULL,
           "age" smallint, "seen" timestamptz DEFAULT now(), "key" uuid DEFAULT gen_random_uuid(),
           "shade" shade NOT NULL DEFAULT 'light', "n" integer DEFAULT (1 + 1)))");
  Sql(R"(CREATE TABLE "order_line" ("id" integer GENERATED ALWAYS AS IDENTITY,
           "user_id" integer NOT NULL REFERENCES "Users" ("ID") ON DELETE RESTRICT,
           "price" numeric(10,2) NOT NULL, CONSTRAINT "ol_pk" PRIMARY KEY ("id")))");
  Sql(R"(CREATE UNIQUE INDEX "order_line_price_key" ON "order_line" ("price"))");
  Sql(R"(CREATE INDEX "cheap" ON "order_line" ("price") WHERE "price" < 10)");
  Sql(R"(CREATE TABLE "loose" ("a" integer))");
  Sql(R"(CREATE TABLE "_kestrum_migrations" ("id" text PRIMARY KEY))");
  const migration::PulledSchema pulled = Pull();
  EXPECT_EQ(pulled.schema, R"pulled(datasource db {
  provider = "postgresql"
  url      = env("DATABASE_URL")
}

enum Shade {
  light
  DarkIsh @map("dark-ish")
}

model Users {
  id         Int         @id @default(autoincrement()) @map("ID")
  fullName   String
  age        Int?
  seen       DateTime?   @default(now())
  key        String?     @default(uuid())
  shade      Shade       @default(light)
  n          Int?        @default(dbgenerated("(1 + 1)"))
  orderLines OrderLine[]

  @@map("Users")
}

model OrderLine {
  id     Int     @default(autoincrement())
  userId Int
  price  Decimal
  user   Users   @relation(fields: [userId], references: [id], onDelete: Restrict)

  @@id([id], map: "ol_pk")
  @@unique([price])
}
)pulled");
  EXPECT_EQ(Violations(pulled.schema), "");
  EXPECT_EQ(pulled.warnings,
            (std::vector<std::string>{
                R"(table "Users", column "full_name": character varying(80) has no exact field type; pulled as String, which a push makes text)",
                R"(table "Users", column "age": smallint has no exact field type; pulled as Int, which a push makes integer)",
                R"(table "Users", column "seen": timestamp with time zone has no exact field type; pulled as DateTime, which a push makes timestamp(3) without time zone)",
                R"(table "Users", column "key": uuid has no exact field type; pulled as String, which a push makes text)",
                R"(table "Users", column "shade": of enum type shade; pulled as enum Shade, whose fields a push makes text)",
                R"(table "Users", column "n": default (1 + 1) has no form in the schema language; pulled as dbgenerated(), with which a push writes no default)",
                R"(table "loose": no primary key, which every model needs; left out)",
                R"(table "order_line", column "id": an identity column; pulled as autoincrement(), which a push makes a serial column)",
                R"(table "order_line", column "price": numeric(10,2) has no exact field type; pulled as Decimal, which a push makes numeric(65,30))",
                R"(table "order_line", index "cheap": a partial or expression index, which the schema language cannot state; left out)",
                R"(table "order_line", index "order_line_price_key": a unique index without a constraint; pulled as @@unique, which a push makes a unique constraint)",
            }));
}

// Names and values holding quotes, backslashes, tabs, newlines and
// carriage returns come back as the same names: the pulled text parses,
// and pushed again it makes the structure it was pulled from.
TEST_F(PullTest, OddNamesAndValuesComeBackAsTheyAre) {
  // "<CR>" stands for a carriage return, written as it is into the text.
  std::string text = std::string(kHeader) + R"(
enum Mood {
  A @map("a\"b")
  C @map("c\\d")
  E @map("e\nf")
  G @map("g<CR>h")
  I @map("i'j\t")
}

model T {
  id Int     @id @map("I\"d")
  x  String  @default("q\"\\'z\n") @map("x\\")
  m  Mood    @default(C) @unique(map: "u\"\\")
  n  String? @map("n\n<CR>x\t")

  @@map("t\"a\\b")
}
)";
  for (std::size_t at; (at = text.find("<CR>")) != std::string::npos;) text.replace(at, 4, "\r");
  const std::string pulled = RoundTrip(text);
  EXPECT_NE(pulled.find("@@map(\"t\\\"a\\\\b\")"), std::string::npos) << pulled;
}

// The statements of the Chinook script after its "\c chinook;" line, or
// none when the data set is not on this machine.
std::vector<std::string> ChinookStatements() {
  std::vector<std::string> candidates = {
      std::string(KESTRUM_SHARED_DIR) + "/datasets/chinook/Chinook_PostgreSql.sql",
      "/work/shared/datasets/chinook/Chinook_PostgreSql.sql"};
  if (const char* env = std::getenv("KESTRUM_CHINOOK_SQL")) candidates.insert(candidates.begin(), env);
  for (const std::string& path : candidates) {
    std::ifstream in(path);
    if (!in.good()) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    const std::size_t start = text.find("\\c chinook;");
    if (start == std::string::npos) return {};
    std::vector<std::string> out;
    std::size_t at = text.find('\n', start);
    while (at != std::string::npos && at < text.size()) {
      std::size_t end = text.find(";\n", at);
      std::string stmt = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (stmt.find_first_not_of(" \r\n\t") != std::string::npos &&
          (stmt.find("CREATE") != std::string::npos || stmt.find("INSERT") != std::string::npos ||
           stmt.find("ALTER") != std::string::npos)) {
        out.push_back(std::move(stmt));
      }
      at = end == std::string::npos ? end : end + 2;
    }
    return out;
  }
  return {};
}

// One line per row of a result: the values of `keys`, and of each
// included list the `inner` values of its rows joined by "|".
std::string Lines(const std::string& answer, const std::vector<std::string>& keys,
                  const std::string& list = "", const std::string& inner = "") {
  std::string out;
  const bj::value rows = Val(answer);
  for (const bj::value& row : rows.as_array()) {
    const bj::object& o = row.as_object();
    for (const std::string& k : keys) out.append(Text(o.at(k))).append(" ");
    if (!list.empty()) {
      bool first = true;
      for (const bj::value& r : o.at(list).as_array()) {
        if (!first) out.push_back('|');
        first = false;
        out.append(Text(r.as_object().at(inner)));
      }
    }
    out.push_back('\n');
  }
  return out;
}

TEST_F(PullTest, ChinookPullsAndPushesToItsStructureAndAnswersTheSameQueries) {
  const std::vector<std::string> statements = ChinookStatements();
  if (statements.empty()) GTEST_SKIP() << "the Chinook data set is not on this machine";
  for (const std::string& s : statements) Sql(s);
  std::string original = Structure();
  const migration::PulledSchema pulled = Pull();
  EXPECT_EQ(Violations(pulled.schema), "") << pulled.schema;
  // Every varchar, numeric(10,2) and plain timestamp is warned about.
  std::size_t typeWarnings = 0;
  for (const std::string& w : pulled.warnings) {
    typeWarnings += w.find("has no exact field type") != std::string::npos;
  }
  EXPECT_EQ(typeWarnings, 40u);
  EXPECT_EQ(pulled.warnings.size(), typeWarnings);
  // The join table is a model of its own with a compound key.
  EXPECT_NE(pulled.schema.find("model PlaylistTrack {\n  playlistId Int\n  trackId    Int\n"
                               "  playlist   Playlist @relation(fields: [playlistId], references: [playlistId])\n"
                               "  track      Track    @relation(fields: [trackId], references: [trackId])\n\n"
                               "  @@id([playlistId, trackId])\n"),
            std::string::npos)
      << pulled.schema;

  Wipe();
  Load(pulled.schema);
  // Up to the types: varchar(n) columns are text now (numeric and
  // timestamp keep their information_schema names).
  for (std::size_t at; (at = original.find("character varying")) != std::string::npos;) {
    original.replace(at, 17, "text");
  }
  EXPECT_EQ(Structure(), original);

  // The data goes into the pushed tables as it went into Chinook's.
  for (const std::string& s : statements) {
    if (s.find("INSERT") != std::string::npos) Sql(s);
  }
  EXPECT_EQ(R"([{"c":)" + Ok("Track", "count", R"({"where":{"genreId":1}})") + "}]",
            Rows("SELECT count(*)::int AS c FROM track WHERE genre_id = 1"));
  EXPECT_EQ(Lines(Ok("Artist", "findMany",
                     R"({"where":{"artistId":{"in":[1,8,90]}},"include":{"albums":{"orderBy":{"albumId":"asc"}}},"orderBy":{"artistId":"asc"}})"),
                  {"name"}, "albums", "title"),
            Lines(Rows("SELECT ar.name, coalesce((SELECT json_agg(json_build_object('title', al.title) "
                       "ORDER BY al.album_id) FROM album al WHERE al.artist_id = ar.artist_id), '[]') "
                       "AS albums FROM artist ar WHERE ar.artist_id IN (1, 8, 90) ORDER BY ar.artist_id"),
                  {"name"}, "albums", "title"));
  EXPECT_EQ(Lines(Ok("Employee", "findMany",
                     R"({"include":{"employee":{"select":{"lastName":true}},"employees":{"orderBy":{"employeeId":"asc"}}},"orderBy":{"employeeId":"asc"}})"),
                  {"last_name", "employee"}, "employees", "last_name"),
            Lines(Rows("SELECT e.last_name, (SELECT json_build_object('employee_id', m.employee_id, 'last_name', m.last_name) FROM employee m WHERE m.employee_id = e.reports_to) "
                       "AS employee, coalesce((SELECT json_agg(json_build_object('last_name', r.last_name) "
                       "ORDER BY r.employee_id) FROM employee r WHERE r.reports_to = e.employee_id), '[]') "
                       "AS employees FROM employee e ORDER BY e.employee_id"),
                  {"last_name", "employee"}, "employees", "last_name"));
  EXPECT_EQ(Lines(Ok("Invoice", "findMany",
                     R"({"where":{"customer":{"is":{"country":"Norway"}}},"include":{"invoiceLines":{"orderBy":{"invoiceLineId":"asc"}}},"orderBy":{"invoiceId":"asc"}})"),
                  {"invoice_id", "total"}, "invoiceLines", "track_id"),
            Lines(Rows("SELECT i.invoice_id, i.total, coalesce((SELECT json_agg(json_build_object('track_id', l.track_id) "
                       "ORDER BY l.invoice_line_id) FROM invoice_line l WHERE l.invoice_id = i.invoice_id), '[]') "
                       "AS \"invoiceLines\" FROM invoice i JOIN customer c ON c.customer_id = i.customer_id "
                       "WHERE c.country = 'Norway' ORDER BY i.invoice_id"),
                  {"invoice_id", "total"}, "invoiceLines", "track_id"));
}

}  // namespace
}  // namespace kestrum::engine::testing
