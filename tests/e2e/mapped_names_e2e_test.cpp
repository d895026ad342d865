// Names the schema gives the database, over the real binary: tables named
// by @@map in every statement (relations both ways, relation filters,
// nested writes, push), enum values stored as their @map labels and
// answered by their schema names.
#include <gtest/gtest.h>

#include <string>

#include "e2e/query_fixture.h"

namespace kestrum::e2e {
namespace {

// The labels sort otherwise than the names (archived < live < z_draft, but
// DRAFT < GONE < LIVE), so an order by the wrong one shows.
const std::string kMappedSchema = std::string(kPostgresDatasource) + R"(
enum Status {
  DRAFT @map("z_draft")
  LIVE  @map("live")
  GONE  @map("archived")
}

model Member {
  id    Int    @id @default(autoincrement())
  email String @unique
  notes Note[]

  @@map("people")
}

model Note {
  id       Int      @id @default(autoincrement())
  title    String
  status   Status   @default(LIVE)
  tags     Status[]
  authorId Int
  author   Member   @relation(fields: [authorId], references: [id], onDelete: Cascade)

  @@index([status])
  @@map("memos")
}
)";

// Binds the schema to the push message the tests expect. Each test pushes first, because its
// statements need the tables, and then runs a list of steps: method, parameters, expected result
// and, for a refusal, an empty result followed by the expected error. Expected ids start at 1, so
// a test counts on fresh tables and sequences. Steps build on the rows of earlier steps, so
// inserting or reordering one shifts the ids and counts after it.
class MappedNamesE2E : public QueryE2E {
 protected:
  // The counts have to agree with the schema above: Member and Note are the 2 models, Status is
  // the 1 enum. Adding a model changes this text and also the answer expected from the second push
  // in the first test.
  MappedNamesE2E() : QueryE2E(kMappedSchema, "Successfully pushed 2 models and 1 enums") {}
};

TEST_F(MappedNamesE2E, PushCreatesTheMappedTablesAndLabels) {
  Push();
  // Reads the PostgreSQL catalogs, so the names are checked where they are stored. Keys, index and
  // sequence derive from the mapped table, as in memos_author_id_fkey and memos_id_seq. The
  // default prints as 'live'::text because the column is text, while enum_range lists the enum
  // type's labels in declaration order. The final count of 4 is one foreign key, two primary keys
  // and one unique constraint; a foreign key added again by the second push would make it 5.
  // Literals containing a parenthesis followed by a quote need the R"j( delimiter, or they would
  // end there.
  Run({
      {"db.queryRaw",
       R"({"query":"SELECT table_name AS t FROM information_schema.tables WHERE table_schema = current_schema() ORDER BY 1"})",
       R"([{"t":"memos"},{"t":"people"}])"},
      {"db.queryRaw",
       R"({"query":"SELECT conname AS name, pg_get_constraintdef(oid) AS def FROM pg_constraint WHERE conrelid IN ('memos'::regclass, 'people'::regclass) ORDER BY conname"})",
       R"j([{"def":"FOREIGN KEY (author_id) REFERENCES people(id) ON DELETE CASCADE","name":"memos_author_id_fkey"},{"def":"PRIMARY KEY (id)","name":"memos_pkey"},{"def":"UNIQUE (email)","name":"people_email_key"},{"def":"PRIMARY KEY (id)","name":"people_pkey"}])j"},
      {"db.queryRaw",
       R"({"query":"SELECT indexname AS name FROM pg_indexes WHERE schemaname = current_schema() AND tablename = 'memos' ORDER BY 1"})",
       R"([{"name":"memos_pkey"},{"name":"memos_status_idx"}])"},
      {"db.queryRaw",
       R"({"query":"SELECT column_default AS d FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = 'memos' AND column_name IN ('id', 'status') ORDER BY column_name"})",
       R"j([{"d":"nextval('memos_id_seq'::regclass)"},{"d":"'live'::text"}])j"},
      {"db.queryRaw",
       R"({"query":"SELECT enum_range(NULL::status)::text AS labels"})",
       R"([{"labels":"{z_draft,live,archived}"}])"},
      // A second push finds everything in place and adds nothing.
      {"db.push", R"({"schemaPath":")" + schemaPath_ + R"("})",
       R"({"message":"Successfully pushed 2 models and 1 enums","success":true})"},
      {"db.queryRaw",
       R"j({"query":"SELECT count(*)::int AS n FROM pg_constraint WHERE conrelid IN ('memos'::regclass, 'people'::regclass)"})j",
       R"([{"n":4}])"},
  });
}

TEST_F(MappedNamesE2E, EnumLabelsInWritesFiltersDefaultsAndReads) {
  Push();
  // Three notes carry the whole sequence: 1 is LIVE by default, 2 is GONE, 3 is DRAFT. The
  // combined filter finds only note 2, since 1 is LIVE and the tags of 3 lack LIVE. Ascending
  // order gives GONE, LIVE, DRAFT because archived sorts before live and z_draft; declaration
  // order would put DRAFT first. After the updates 1 and 2 are GONE and 3 is LIVE, hence the
  // groups of 2 and 1. The upsert then finds note 3 and takes its update branch, so its create
  // data stays unused.
  Run({
      {"mutation", R"({"model":"Member","action":"create","args":{"data":{"email":"ann@x.io"}}})",
       R"({"data":{"email":"ann@x.io","id":1}})"},
      // Written without a status: the default, stored as its label.
      {"mutation", R"({"model":"Note","action":"create","args":{"data":{"title":"a","tags":[],"authorId":1}}})",
       R"({"data":{"author_id":1,"id":1,"status":"LIVE","tags":[],"title":"a"}})"},
      {"mutation", R"({"model":"Note","action":"create","args":{"data":{"title":"b","status":"GONE","tags":["DRAFT","LIVE","DRAFT"],"authorId":1}}})",
       R"({"data":{"author_id":1,"id":2,"status":"GONE","tags":["DRAFT","LIVE","DRAFT"],"title":"b"}})"},
      {"mutation", R"({"model":"Note","action":"createMany","args":{"data":[{"title":"c","status":"DRAFT","tags":["GONE"],"authorId":1}]}})",
       R"({"data":{"count":1}})"},
      // What the database holds: the labels.
      {"db.queryRaw", R"({"query":"SELECT id, status, tags::text AS tags FROM memos ORDER BY id"})",
       R"([{"id":1,"status":"live","tags":"{}"},{"id":2,"status":"archived","tags":"{z_draft,live,z_draft}"},{"id":3,"status":"z_draft","tags":"{archived}"}])"},
      // Filters take schema names.
      {"query", R"({"model":"Note","action":"findMany","args":{"where":{"status":"GONE"},"select":{"id":true,"status":true}}})",
       R"({"data":[{"id":2,"status":"GONE"}]})"},
      {"query", R"({"model":"Note","action":"findMany","args":{"where":{"status":{"in":["LIVE","DRAFT"]}},"select":{"id":true},"orderBy":{"id":"asc"}}})",
       R"({"data":[{"id":1},{"id":3}]})"},
      {"query", R"({"model":"Note","action":"findMany","args":{"where":{"status":{"not":"LIVE"},"tags":{"has":"LIVE"}},"select":{"id":true}}})",
       R"({"data":[{"id":2}]})"},
      {"query", R"({"model":"Note","action":"count","args":{"where":{"tags":{"hasSome":["GONE"]}}}})",
       R"({"data":1})"},
      // The order is the labels' order.
      {"query", R"({"model":"Note","action":"findMany","args":{"orderBy":{"status":"asc"},"select":{"status":true}}})",
       R"({"data":[{"status":"GONE"},{"status":"LIVE"},{"status":"DRAFT"}]})"},
      // Updates write labels; answers read names.
      {"mutation", R"({"model":"Note","action":"update","args":{"where":{"id":1},"data":{"status":{"set":"GONE"},"tags":{"push":"LIVE"}}}})",
       R"({"data":{"author_id":1,"id":1,"status":"GONE","tags":["LIVE"],"title":"a"}})"},
      {"mutation", R"({"model":"Note","action":"updateMany","args":{"where":{"status":"DRAFT"},"data":{"status":"LIVE"}}})",
       R"({"data":{"count":1}})"},
      {"db.queryRaw", R"({"query":"SELECT id, status, tags::text AS tags FROM memos ORDER BY id"})",
       R"([{"id":1,"status":"archived","tags":"{live}"},{"id":2,"status":"archived","tags":"{z_draft,live,z_draft}"},{"id":3,"status":"live","tags":"{archived}"}])"},
      {"query", R"({"model":"Note","action":"groupBy","args":{"by":["status"],"_count":true,"orderBy":{"status":"asc"}}})",
       R"({"data":[{"_count":2,"status":"GONE"},{"_count":1,"status":"LIVE"}]})"},
      {"mutation", R"({"model":"Note","action":"upsert","args":{"where":{"id":3},"create":{"id":3,"title":"x","tags":[],"authorId":1},"update":{"status":"DRAFT"},"select":{"status":true}}})",
       R"({"data":{"status":"DRAFT"}})"},
      {"mutation", R"({"model":"Note","action":"delete","args":{"where":{"id":3},"select":{"status":true,"tags":true}}})",
       R"({"data":{"status":"DRAFT","tags":["GONE"]}})"},
      // A label is no member name: refused like any other non-member.
      {"mutation", R"({"model":"Note","action":"create","args":{"data":{"title":"d","status":"live","tags":[],"authorId":1}}})",
       "", R"({"code":-32603,"message":"invalid value for field 'status' of model 'Note': expected one of DRAFT, LIVE, GONE, got \"live\"","data":{"kind":"InvalidArgument","path":["data","status"]}})"},
  });
}

// Cursor pages over an enum order: the seek compares labels, as the order
// sorts them, and the next cursor holds schema names.
TEST_F(MappedNamesE2E, CursorPagesOverAnEnumOrder) {
  Push();
  // Notes a to d get ids 1 to 4 and the labels z_draft, archived, live, archived, so the order is
  // b, d, c, a. The two archived rows tie and come out by id, which is why the cursor carries the
  // id although only status was asked for. The second page seeks past live and finds z_draft, note
  // a. A seek comparing the schema names would find nothing, as no name sorts after LIVE.
  Run({
      {"mutation", R"({"model":"Member","action":"create","args":{"data":{"email":"ann@x.io","notes":{"create":[{"title":"a","status":"DRAFT","tags":[]},{"title":"b","status":"GONE","tags":[]},{"title":"c","status":"LIVE","tags":[]},{"title":"d","status":"GONE","tags":[]}]}},"select":{"id":true}}})",
       R"({"data":{"id":1}})"},
      {"query", R"({"model":"Note","action":"findManyCursorPaginated","args":{"take":3,"orderBy":{"status":"asc"},"select":{"title":true}}})",
       R"({"data":{"data":[{"title":"b"},{"title":"d"},{"title":"c"}],"hasNextPage":true,"nextCursor":{"id":3,"status":"LIVE"}}})"},
      {"query", R"({"model":"Note","action":"findManyCursorPaginated","args":{"take":3,"cursor":{"id":3,"status":"LIVE"},"orderBy":{"status":"asc"},"select":{"title":true}}})",
       R"({"data":{"data":[{"title":"a"}],"hasNextPage":false,"nextCursor":null}})"},
  });
}

TEST_F(MappedNamesE2E, RelationsFiltersAndNestedWritesUseTheMappedTables) {
  Push();
  // Ownership moves during the steps: Ann starts with notes 1 and 2, note 3 brings Bob into being,
  // and the connect hands note 2 to Bob. From then on Ann holds one LIVE note and Bob one GONE and
  // one LIVE. So "some GONE" finds Bob, "every LIVE" finds Ann, and deleting Bob cascades to notes
  // 2 and 3, leaving 1. The answers also hold the columns that join the two sides, author_id on
  // notes and id on the author, even where the select does not name them.
  Run({
      {"mutation", R"({"model":"Member","action":"create","args":{"data":{"email":"ann@x.io","notes":{"create":[{"title":"a","tags":[]},{"title":"b","status":"GONE","tags":["DRAFT"]}]}},"include":{"notes":{"orderBy":{"id":"asc"}}}}})",
       R"({"data":{"email":"ann@x.io","id":1,"notes":[{"author_id":1,"id":1,"status":"LIVE","tags":[],"title":"a"},{"author_id":1,"id":2,"status":"GONE","tags":["DRAFT"],"title":"b"}]}})"},
      {"mutation", R"({"model":"Note","action":"create","args":{"data":{"title":"c","tags":[],"author":{"create":{"email":"bob@x.io"}}},"include":{"author":true}}})",
       R"({"data":{"author":{"email":"bob@x.io","id":2},"author_id":2,"id":3,"status":"LIVE","tags":[],"title":"c"}})"},
      {"mutation", R"({"model":"Member","action":"update","args":{"where":{"email":"bob@x.io"},"data":{"notes":{"connect":{"id":2}}},"select":{"id":true},"include":{"notes":{"select":{"id":true},"orderBy":{"id":"asc"}}}}})",
       R"({"data":{"id":2,"notes":[{"author_id":2,"id":2},{"author_id":2,"id":3}]}})"},
      {"db.queryRaw", R"({"query":"SELECT m.id, p.email FROM memos m JOIN people p ON p.id = m.author_id ORDER BY m.id"})",
       R"([{"email":"ann@x.io","id":1},{"email":"bob@x.io","id":2},{"email":"bob@x.io","id":3}])"},
      // Both directions of the relation, with nested arguments.
      {"query", R"({"model":"Member","action":"findMany","args":{"orderBy":{"id":"asc"},"select":{"email":true,"notes":{"where":{"status":"GONE"},"select":{"title":true,"status":true}}}}})",
       R"({"data":[{"email":"ann@x.io","notes":[]},{"email":"bob@x.io","notes":[{"author_id":2,"status":"GONE","title":"b"}]}]})"},
      {"query", R"({"model":"Note","action":"findMany","args":{"orderBy":{"id":"asc"},"select":{"title":true,"author":{"select":{"email":true}}}}})",
       R"({"data":[{"author":{"email":"ann@x.io","id":1},"title":"a"},{"author":{"email":"bob@x.io","id":2},"title":"b"},{"author":{"email":"bob@x.io","id":2},"title":"c"}]})"},
      {"query", R"({"model":"Member","action":"findMany","args":{"include":{"_count":{"select":{"notes":true}}},"orderBy":{"id":"asc"}}})",
       R"({"data":[{"_count":{"notes":1},"email":"ann@x.io","id":1},{"_count":{"notes":2},"email":"bob@x.io","id":2}]})"},
      // Relation filters, both directions, with enum values inside.
      {"query", R"({"model":"Member","action":"findMany","args":{"where":{"notes":{"some":{"status":"GONE"}}},"select":{"email":true}}})",
       R"({"data":[{"email":"bob@x.io"}]})"},
      {"query", R"({"model":"Member","action":"findMany","args":{"where":{"notes":{"every":{"status":"LIVE"}}},"select":{"email":true}}})",
       R"({"data":[{"email":"ann@x.io"}]})"},
      {"query", R"({"model":"Note","action":"findMany","args":{"where":{"author":{"is":{"email":"ann@x.io"}}},"select":{"title":true}}})",
       R"({"data":[{"title":"a"}]})"},
      // The cascade of the foreign key to the mapped table.
      {"mutation", R"({"model":"Member","action":"delete","args":{"where":{"id":2},"select":{"id":true}}})",
       R"({"data":{"id":2}})"},
      {"db.queryRaw", R"({"query":"SELECT count(*)::int AS n FROM memos"})", R"([{"n":1}])"},
  });
}

TEST_F(MappedNamesE2E, InsideAnInteractiveTransaction) {
  Push();
  // The transaction id is known only once the engine has answered, so this call is made directly
  // and the steps that need the id are put together afterwards.
  auto begin = proc_->Call(R"({"jsonrpc":"2.0","id":900,"method":"transaction.begin","params":{}})");
  ASSERT_TRUE(begin.has_value());
  const std::string key = R"("txId":")";
  const auto at = begin->find(key);
  // Has to be fatal: with npos the offset arithmetic below would wrap around and cut the id from
  // an arbitrary place.
  ASSERT_NE(at, std::string::npos) << *begin;
  // Skips the 8 characters of the key, which end with the opening quote, and reads up to the next
  // quote. In {"txId":"abc"} the key is at 1, the id starts at 9 and the closing quote is at 12,
  // so 3 characters are taken. An id with an escaped quote in it would be cut short.
  const auto from = at + key.size();
  const std::string tx = begin->substr(from, begin->find('"', from) - from);
  // The query finds the note before the commit because it carries the same txId as the mutation
  // that wrote it. The raw query at the end carries no txId, so it reads the committed row from
  // outside the transaction and must come after the commit. It shows that labels are stored on
  // this path too: z_draft for DRAFT and archived for GONE.
  Run({
      {"transaction.mutation",
       R"({"txId":")" + tx + R"(","model":"Member","action":"create","args":{"data":{"email":"ann@x.io","notes":{"create":{"title":"a","status":"DRAFT","tags":["GONE"]}}},"include":{"notes":true}}})",
       R"({"data":{"email":"ann@x.io","id":1,"notes":[{"author_id":1,"id":1,"status":"DRAFT","tags":["GONE"],"title":"a"}]}})"},
      {"transaction.query",
       R"({"txId":")" + tx + R"(","model":"Note","action":"findMany","args":{"where":{"status":"DRAFT","author":{"is":{"email":"ann@x.io"}}},"select":{"tags":true}}})",
       R"({"data":[{"tags":["GONE"]}]})"},
      {"transaction.commit", R"({"txId":")" + tx + R"("})", ""},
      {"db.queryRaw", R"({"query":"SELECT status, tags::text AS tags FROM memos"})",
       R"([{"status":"z_draft","tags":"{archived}"}])"},
  });
}

}  // namespace
}  // namespace kestrum::e2e
