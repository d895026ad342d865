// Defaults over the real binary and a real database: a row that leaves a
// field out gets the field's default in createMany as in create, and the
// defaults the database cannot compute (cuid) are made by the engine.
#include <gtest/gtest.h>

#include <string>

#include "e2e/query_fixture.h"

namespace kestrum::e2e {
namespace {

const std::string kDefaultsSchema = std::string(kPostgresDatasource) + R"(
model Member {
  id     Int      @id @default(autoincrement())
  label  String
  role   String   @default("USER")
  level  Int      @default(1)
  joined DateTime? @default(now())
  token  String   @default(uuid())
  code   String?  @default(dbgenerated("db"))
  note   String?
}

model Doc {
  id    Int    @id @default(autoincrement())
  c     String @default(cuid())
  label String
  items Item[]
}

model Item {
  id    String @id @default(cuid())
  name  String
  docId Int
  doc   Doc    @relation(fields: [docId], references: [id])
}
)";

class WriteDefaultsE2E : public QueryE2E {
 protected:
  WriteDefaultsE2E() : QueryE2E(kDefaultsSchema, "Successfully pushed 3 models and 0 enums") {}
};

// Every row of a createMany gets what a create would for the fields it
// leaves out, whichever row gives them and whatever computes the default:
// a literal, now(), uuid(), the serial's sequence, a default the database
// alone knows (dbgenerated, set here outside the schema), or NULL.
TEST_F(WriteDefaultsE2E, CreateManyGivesEveryRowItsDefaults) {
  Push();
  Run({
      {"db.executeRaw", R"({"query":"ALTER TABLE member ALTER COLUMN code SET DEFAULT 'from-db'"})",
       R"({"count":0})"},
      // The issue's case: the second row leaves role out.
      {"mutation",
       R"({"model":"Member","action":"createMany","args":{"data":[{"label":"b","role":"ADMIN"},{"label":"c"}]}})",
       R"({"data":{"count":2}})"},
      // The first row leaves out what later rows give; an explicit null
      // stays NULL.
      {"mutation",
       R"({"model":"Member","action":"createMany","args":{"data":[{"label":"d"},)"
       R"({"label":"e","level":5,"note":"n","joined":"2024-01-01T10:00:00+02:00","token":"t-e"},)"
       R"({"label":"f","role":"OWNER","note":null,"joined":null}]}})",
       R"({"data":{"count":3}})"},
      // A serial given by one row, left to its sequence by the other, and
      // the database's own default beside a value.
      {"mutation",
       R"({"model":"Member","action":"createMany","args":{"data":[{"id":100,"label":"g","code":"mine"},{"label":"h"}]}})",
       R"({"data":{"count":2}})"},
      {"db.queryRaw",
       R"({"query":"SELECT id, label, role, level, joined IS NOT NULL AS joined, joined = '2024-01-01 08:00:00' AS at8, )"
       R"(token ~ '^[0-9a-f]{8}-[0-9a-f]{4}-' AS uuid, token = 't-e' AS given, code, note FROM member ORDER BY label"})",
       R"([{"at8":false,"code":"from-db","given":false,"id":1,"joined":true,"label":"b","level":1,"note":null,"role":"ADMIN","uuid":true},)"
       R"({"at8":false,"code":"from-db","given":false,"id":2,"joined":true,"label":"c","level":1,"note":null,"role":"USER","uuid":true},)"
       R"({"at8":false,"code":"from-db","given":false,"id":3,"joined":true,"label":"d","level":1,"note":null,"role":"USER","uuid":true},)"
       R"({"at8":true,"code":"from-db","given":true,"id":4,"joined":true,"label":"e","level":5,"note":"n","role":"USER","uuid":false},)"
       R"({"at8":null,"code":"from-db","given":false,"id":5,"joined":false,"label":"f","level":1,"note":null,"role":"OWNER","uuid":true},)"
       R"({"at8":false,"code":"mine","given":false,"id":100,"joined":true,"label":"g","level":1,"note":null,"role":"USER","uuid":true},)"
       R"({"at8":false,"code":"from-db","given":false,"id":6,"joined":true,"label":"h","level":1,"note":null,"role":"USER","uuid":true}])"},
  });
}

// `@default(cuid())` has no column default: the engine makes the id for
// every row written without one, in create, createMany, upsert and nested
// creates, and answers it.
TEST_F(WriteDefaultsE2E, CuidIsMadeForEveryRowWrittenWithoutOne) {
  Push();
  // The answer of a create holds the id it stored.
  const auto created = proc_->Call(
      R"({"jsonrpc":"2.0","id":900,"method":"mutation","params":{"model":"Doc","action":"create","args":{"data":{"label":"a"}}}})");
  ASSERT_TRUE(created.has_value());
  const std::string head = R"({"jsonrpc":"2.0","id":900,"result":{"data":{"c":")";
  ASSERT_EQ(created->rfind(head, 0), 0u) << *created;
  const std::string c = created->substr(head.size(), 25);
  EXPECT_EQ(created->substr(head.size() + 25), R"(","id":1,"label":"a"}}})");
  Run({
      {"mutation",
       R"({"model":"Doc","action":"createMany","args":{"data":[{"label":"b"},{"label":"c","c":"mine"},{"label":"d"}]}})",
       R"({"data":{"count":3}})"},
      {"mutation",
       R"({"model":"Doc","action":"upsert","args":{"where":{"id":5},"create":{"id":5,"label":"e"},"update":{"label":"E"},"select":{"label":true}}})",
       R"({"data":{"label":"e"}})"},
      {"mutation",
       R"({"model":"Doc","action":"create","args":{"data":{"id":6,"label":"f","items":{"create":[{"name":"x"},{"name":"y"}]}},"select":{"id":true}}})",
       R"({"data":{"id":6}})"},
      {"db.queryRaw",
       R"({"query":"SELECT label, c = 'mine' AS given, c ~ '^c[0-9a-z]{24}$' AS cuid FROM doc ORDER BY id"})",
       R"([{"cuid":true,"given":false,"label":"a"},{"cuid":true,"given":false,"label":"b"},)"
       R"({"cuid":false,"given":true,"label":"c"},{"cuid":true,"given":false,"label":"d"},)"
       R"({"cuid":true,"given":false,"label":"e"},{"cuid":true,"given":false,"label":"f"}])"},
      {"db.queryRaw", R"({"query":"SELECT count(DISTINCT c) AS n FROM doc"})", R"([{"n":6}])"},
      {"db.queryRaw", R"({"query":"SELECT c FROM doc WHERE id = 1"})", R"([{"c":")" + c + R"("}])"},
      {"db.queryRaw",
       R"({"query":"SELECT name, doc_id, id ~ '^c[0-9a-z]{24}$' AS cuid FROM item ORDER BY name"})",
       R"([{"cuid":true,"doc_id":6,"name":"x"},{"cuid":true,"doc_id":6,"name":"y"}])"},
      {"db.queryRaw", R"({"query":"SELECT count(DISTINCT id) AS n FROM item"})", R"([{"n":2}])"},
  });
}

}  // namespace
}  // namespace kestrum::e2e
