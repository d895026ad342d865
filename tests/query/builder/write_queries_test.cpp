// create, createMany, update, updateMany, delete, deleteMany, upsert.
#include <algorithm>

#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// The enum value ADMIN is stored as 'admin', so reading maps it back with a CASE. ELSE lets other
// values through as stored, and the alias keeps the result column named "role". Writing goes the
// other way: ADMIN in the data is bound as "admin".
constexpr const char* kUserCols = R"("id", "email", "name", CASE "role" WHEN 'admin' THEN 'ADMIN' ELSE "role" END AS "role", "created_at")";

// Joins the pieces without a separator, so each piece brings its own spaces. The views are read
// before the call returns; the result owns its text and may outlive them.
std::string S(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

class WriteQueries : public ::testing::Test {
 protected:
  // Must stay declared before b_: members are initialised in declaration order, and b_ is built
  // from s_.
  schema::Schema s_ = BlogSchema();
  Builder b_{"postgresql", s_};
};

TEST_F(WriteQueries, Create) {
  // The relation key posts and the unknown key nope are dropped from the data, so email is the one
  // column left. The same text serves the case with an object as the value.
  const std::string one = S({R"(INSERT INTO "user" ("email") VALUES ($1) RETURNING )", kUserCols});
  // Columns follow declaration order, not the order of the data object.
  const std::string ordered =
      R"(INSERT INTO "user" ("email", "name", "role") VALUES ($1, $2, $3) RETURNING "id", "email")";
  // PostgreSQL has no INSERT with an empty column list, so a row made of defaults alone needs this
  // form. It takes no parameters, hence the "[]" in its cases.
  const std::string defaults = S({R"(INSERT INTO "user" DEFAULT VALUES RETURNING )", kUserCols});
  // A field can have a column name unlike its own: bio is stored as about_me. The last column has
  // a quote within its name, which is doubled inside a quoted identifier; left single, it would
  // end the name early.
  const std::string mapped =
      R"(INSERT INTO "user_profile" ("id", "about_me") VALUES ($1, $2) RETURNING "id", "about_me", "we""ird")";
  // An explicit null is a value, so name stays in the column list and null is bound, whereas a
  // field left out gets no column. The update operators have no meaning in create: {"increment":
  // 1} is bound as it stands. Relation and unknown keys are not errors, so data holding just these
  // behaves like empty data. A list in place of the data object is reported like missing data.
  RunCases(b_, &Builder::BuildCreate, "create",
           {
               {"scalar, relation and unknown keys", "User",
                R"({"data": {"email": "a@b.c", "posts": {"create": []}, "nope": 1}})", one.c_str(),
                R"(["a@b.c"])"},
               {"declaration order and null", "User",
                R"({"data": {"role": "ADMIN", "name": null, "email": "x"}, "select": {"id": true, "email": true}})",
                ordered.c_str(), R"(["x", null, "admin"])"},
               {"objects pass unchanged", "User", R"({"data": {"email": {"increment": 1}}})",
                one.c_str(), R"([{"increment": 1}])"},
               // No scalar field: every column gets its default.
               {"no scalar field", "User", R"({"data": {"posts": []}})", defaults.c_str(), "[]"},
               {"empty data", "User", R"({"data": {}})", defaults.c_str(), "[]"},
               {"mapped columns", "UserProfile", R"({"data": {"bio": "hi", "id": 1}})", mapped.c_str(),
                R"([1, "hi"])"},
               {"data missing", "User", "{}", nullptr, nullptr, "'create' requires a 'data' argument"},
               {"data a list", "User", R"({"data": [{}]})", nullptr, nullptr, "'create' requires a 'data' argument"},
               {"unknown model", "Nope", R"({"data": {}})", nullptr, nullptr, "model 'Nope' not found"},
           });
}

// The statement has three shapes. Plain arrays through unnest serve when no row leaves out a field
// that has a default. If one does and the default can be written as an expression, flag arrays and
// CASE are added. If the default is a sequence, the rows are written out as VALUES, because
// DEFAULT can stand there but not in a SELECT.
TEST_F(WriteQueries, CreateMany) {
  // One array per column, typed like the column, whatever the number of rows.
  const std::string two =
      R"(INSERT INTO "post" ("title", "author_id") SELECT * FROM unnest($1::TEXT[], $2::INTEGER[]))";
  // No conflict target is named, so a clash with any unique constraint skips the row, not just one
  // on the primary key.
  const std::string skipDup = two + " ON CONFLICT DO NOTHING";
  // Every field some row gives is a column; a row leaving one out gets its
  // default: NULL for a field without one, else the DEFAULT clause's
  // expression for the rows whose flag says so.
  const std::string everyRow =
      R"(INSERT INTO "post" ("title", "published", "author_id") SELECT u.c1, CASE WHEN u.g2 THEN u.c2 )"
      R"(ELSE CAST(false AS BOOLEAN) END, u.c3 FROM unnest($1::TEXT[], $2::BOOLEAN[], $3::INTEGER[], )"
      R"($4::BOOLEAN[]) AS u(c1, c2, c3, g2))";
  // Each column with a default that some row leaves out has a boolean array, named after the
  // column's number: g2 belongs to c2 and g3 to c3. They are bound after all the value arrays.
  // Without the flags an explicit null and a field left out would look the same. In the case using
  // this text, row one gives createdAt null with flag true and keeps the null; row two has flag
  // false and gets CURRENT_TIMESTAMP.
  const std::string enumAndNow =
      R"(INSERT INTO "user" ("email", "role", "created_at") SELECT u.c1, CASE WHEN u.g2 THEN u.c2 )"
      R"(ELSE CAST('USER' AS TEXT) END, CASE WHEN u.g3 THEN u.c3 ELSE CAST(CURRENT_TIMESTAMP AS TIMESTAMP(3)) END )"
      R"(FROM unnest($1::TEXT[], $2::TEXT[], $3::TIMESTAMP(3)[], $4::BOOLEAN[], $5::BOOLEAN[]) AS u(c1, c2, c3, g2, g3))";
  // A default only the database knows (a serial's sequence) is asked for
  // by DEFAULT, in one row of parameters per element.
  const std::string serial =
      R"(INSERT INTO "post" ("id", "title", "author_id") VALUES ($1, $2, $3), (DEFAULT, $4, $5))";
  // Serial, enum, timestamp and boolean columns take their value types.
  const std::string kinds =
      R"(INSERT INTO "user" ("id", "role", "created_at") SELECT * FROM unnest($1::INTEGER[], $2::TEXT[], $3::TIMESTAMP(3)[]))";
  // DEFAULT VALUES can insert just one row, so several rows of defaults name one column and give
  // DEFAULT once per row. Elements that are not objects do not count: [{}, 7, {}] makes two rows.
  const std::string defaults = R"(INSERT INTO "post" ("id") VALUES (DEFAULT), (DEFAULT))";
  // Arguments are grouped by column, not by row, except in the VALUES form, where they run row
  // after row. With the rows {title a}, {title b, authorId 2} and {published true}, published
  // binds [null, null, true] and its flags [false, false, true], so the first two rows fall back
  // to false. An empty list is no error but gives empty SQL. The first element must be an object,
  // while later ones of another kind are passed over. skipDuplicates has to be the boolean true;
  // the text "true" leaves it off.
  RunCases(b_, &Builder::BuildCreateMany, "createMany",
           {
               {"two rows", "Post",
                R"({"data": [{"authorId": 1, "title": "a"}, {"title": "b", "authorId": 2}]})", two.c_str(),
                R"([["a", "b"], [1, 2]])"},
               {"one row", "Post", R"({"data": [{"authorId": 1, "title": "a"}]})", two.c_str(),
                R"([["a"], [1]])"},
               {"missing key writes NULL", "Post", R"({"data": [{"title": "a", "authorId": 1}, {"title": "b"}]})",
                two.c_str(), R"([["a", "b"], [1, null]])"},
               {"every row decides the columns", "Post",
                R"({"data": [{"title": "a"}, {"title": "b", "authorId": 2}, {"published": true}]})",
                everyRow.c_str(), R"([["a", "b", null], [null, null, true], [null, 2, null], [false, false, true]])"},
               {"explicit null is not left out", "User",
                R"({"data": [{"email": "a", "role": "ADMIN", "createdAt": null}, {"email": "b"}]})",
                enumAndNow.c_str(),
                R"([["a", "b"], ["admin", null], [null, null], [true, false], [true, false]])"},
               {"serial left out by a row", "Post",
                R"({"data": [{"id": 7, "title": "a", "authorId": 1}, {"title": "b", "authorId": 2}]})", serial.c_str(),
                R"([7, "a", 1, "b", 2])"},
               {"later non-objects passed over", "Post",
                R"({"data": [{"title": "a", "authorId": 1}, "junk", 3, {"title": "b", "authorId": 2}]})",
                two.c_str(), R"([["a", "b"], [1, 2]])"},
               {"column types", "User",
                R"({"data": [{"createdAt": "2024-01-01", "role": "ADMIN", "id": 4}]})", kinds.c_str(),
                R"([[4], ["admin"], ["2024-01-01"]])"},
               // Values that are lists or objects are left to the connector,
               // which refuses them as array elements.
               {"values pass unchanged", "Post", R"({"data": [{"title": [1], "authorId": {"a": 1}}]})",
                two.c_str(), R"([[[1]], [{"a": 1}]])"},
               {"skipDuplicates true", "Post",
                R"({"skipDuplicates": true, "data": [{"title": "a", "authorId": 1}, {"title": "b", "authorId": 2}]})",
                skipDup.c_str(), R"([["a", "b"], [1, 2]])"},
               {"skipDuplicates as text", "Post",
                R"({"skipDuplicates": "true", "data": [{"title": "a", "authorId": 1}, {"title": "b", "authorId": 2}]})",
                two.c_str(), R"([["a", "b"], [1, 2]])"},
               {"empty list", "Post", R"({"data": []})", "", "[]"},
               {"rows without columns take defaults", "Post", R"({"data": [{}, {"author": 1}]})",
                defaults.c_str(), "[]"},
               {"rows without columns skip non-objects", "Post", R"({"data": [{}, 7, {}]})",
                defaults.c_str(), "[]"},
               {"data not a list", "Post", R"({"data": {"title": "a"}})", nullptr, nullptr,
                "'createMany' requires a 'data' array argument"},
               {"data missing", "Post", "{}", nullptr, nullptr, "'createMany' requires a 'data' array argument"},
               {"first element not an object", "Post", R"({"data": ["a", {"title": "b"}]})", nullptr, nullptr,
                "invalid data format in createMany"},
               {"unknown model", "Nope", R"({"data": []})", nullptr, nullptr, "model 'Nope' not found"},
           });
}

TEST_F(WriteQueries, Update) {
  // The assignments follow declaration order, so email takes $1 although the data names it second.
  // The filter is numbered after them, which puts the id at $3.
  const std::string update =
      S({R"(UPDATE "user" SET "email" = $1, "name" = $2 WHERE "id" = $3 RETURNING )", kUserCols});
  const std::string selected = R"(UPDATE "user" SET "name" = $1 WHERE "id" = $2 RETURNING "name")";
  // Several checks meet here, and their order decides which message the caller sees. An unknown
  // model is reported first, even with empty data. An operator the filter does not know is
  // reported in place of the missing key. An empty where is refused just like an absent one, so
  // neither can turn into an update of the whole table. Data without any scalar field is an error,
  // since a SET clause cannot be empty.
  RunCases(b_, &Builder::BuildUpdate, "update",
           {
               {"assignments then filter", "User",
                R"({"where": {"id": 7}, "data": {"name": "n", "email": "e"}})", update.c_str(),
                R"(["e", "n", 7])"},
               // A where that does not name one record is refused.
               {"no where", "User", R"({"data": {"name": "n"}})", nullptr, nullptr,
                "update on model 'User' needs a unique where: give id, or email", R"(["where"])"},
               {"empty where", "User", R"({"data": {"name": "n"}, "where": {}})", nullptr, nullptr,
                "update on model 'User' needs a unique where: give id, or email", R"(["where"])"},
               {"select shapes RETURNING", "User",
                R"({"data": {"name": "n"}, "where": {"id": 1}, "select": {"name": true}})", selected.c_str(),
                R"(["n", 1])"},
               {"data missing", "User", R"({"where": {"id": 1}})", nullptr, nullptr,
                "'update' requires a 'data' argument"},
               {"no scalar field", "User", R"({"data": {"posts": {}}, "where": {"id": 1}})", nullptr, nullptr,
                "'update' data has no scalar field of model 'User'"},
               {"filter error", "User", R"({"data": {"name": "n"}, "where": {"id": {"has": 1}}})", nullptr, nullptr,
                "unknown operator 'has'"},
               {"unknown model", "Nope", R"({"data": {}})", nullptr, nullptr, "model 'Nope' not found"},
           });
  // Here a missing where is allowed and leaves out the WHERE clause, so the statement changes each
  // row of the table. The role USER is bound unchanged, as it has no other stored name. A select
  // is passed over without an error because nothing is returned. The data checks are those of
  // update, with the operation's own name in the message.
  RunCases(b_, &Builder::BuildUpdateMany, "updateMany",
           {
               {"no RETURNING", "User", R"({"data": {"name": "n"}, "where": {"role": "USER"}})",
                R"(UPDATE "user" SET "name" = $1 WHERE "role" = $2)", R"(["n", "USER"])"},
               {"select ignored", "User", R"({"data": {"name": "n"}, "select": {"id": true}})",
                R"(UPDATE "user" SET "name" = $1)", R"(["n"])"},
               {"data missing", "User", "{}", nullptr, nullptr, "'updateMany' requires a 'data' argument"},
               {"no scalar field", "User", R"({"data": {}})", nullptr, nullptr,
                "'updateMany' data has no scalar field of model 'User'"},
           });
}

TEST_F(WriteQueries, Delete) {
  const std::string del = S({R"(DELETE FROM "user" WHERE "id" = $1 RETURNING )", kUserCols});
  // A where that is a list is reported as badly formed rather than as lacking a key. A select
  // narrows RETURNING to the chosen columns and leaves the WHERE as it was.
  RunCases(b_, &Builder::BuildDelete, "delete",
           {
               {"by id", "User", R"({"where": {"id": 1}})", del.c_str(), "[1]"},
               {"no where", "User", "{}", nullptr, nullptr,
                "delete on model 'User' needs a unique where: give id, or email", R"(["where"])"},
               {"select", "User", R"({"where": {"id": 1}, "select": {"email": true}})",
                R"(DELETE FROM "user" WHERE "id" = $1 RETURNING "email")", "[1]"},
               {"filter error", "User", R"({"where": []})", nullptr, nullptr, "invalid where clause format"},
               {"unknown model", "Nope", "{}", nullptr, nullptr, "model 'Nope' not found"},
           });
  // For endsWith the wildcard is put into the bound value, "%@x.io", so the SQL text is the same
  // whatever the caller looks for. With no where the statement has no WHERE clause and empties the
  // table; this differs from delete, which refuses.
  RunCases(b_, &Builder::BuildDeleteMany, "deleteMany",
           {
               {"filter", "User", R"({"where": {"email": {"endsWith": "@x.io"}}})",
                R"(DELETE FROM "user" WHERE "email" LIKE $1)", R"(["%@x.io"])"},
               {"everything", "User", "{}", R"(DELETE FROM "user")", "[]"},
               {"unknown model", "Nope", "{}", nullptr, nullptr, "model 'Nope' not found"},
           });
}

TEST_F(WriteQueries, Upsert) {
  // email is the key, so it becomes the conflict target and its value in where is not bound again.
  // The three arguments are the created email and name, then the updated name.
  const std::string upsert = S({R"(INSERT INTO "user" ("email", "name") VALUES ($1, $2) ON CONFLICT ("email"))",
                                R"( DO UPDATE SET "name" = $3 RETURNING )", kUserCols});
  // The first key held is the conflict target; the other conditions
  // narrow the update, over the table under an alias.
  const std::string defaults = S({R"(INSERT INTO "user" DEFAULT VALUES ON CONFLICT ("id"))",
                                  R"( DO UPDATE SET "name" = $1 WHERE EXISTS (SELECT 1 FROM "user" AS "__kestrum_w")",
                                  R"( WHERE "__kestrum_w".ctid = "user".ctid AND "email" = $2) RETURNING "id")"});
  // When the where holds two keys, id is taken as the target although email is written before it;
  // email then joins the narrowing conditions, and the unknown key nope is dropped. Which message
  // wins matters when several arguments are missing: {"create": {}} lacks both update and where,
  // and update is the one reported. A where that is a list counts as missing. One that is an
  // object without a key gets the unique-where refusal instead, with a path. An unknown model is
  // reported before any of this.
  RunCases(b_, &Builder::BuildUpsert, "upsert",
           {
               {"create two, update one, where one", "User",
                R"({"where": {"email": "a"}, "create": {"name": "n", "email": "a"}, "update": {"name": "m"}})",
                upsert.c_str(), R"(["a", "n", "m"])"},
               {"create without scalar fields, a key and a narrowing condition", "User",
                R"({"where": {"email": "a", "nope": 2, "id": 1}, "create": {}, "update": {"name": "m"}, "select": {"id": true}})",
                defaults.c_str(), R"(["m", "a"])"},
               {"update missing wins over where missing", "User", R"({"create": {}})", nullptr, nullptr,
                "'upsert' requires an 'update' argument"},
               {"create missing", "User", R"({"update": {}, "where": {}})", nullptr, nullptr,
                "'upsert' requires a 'create' argument"},
               {"where missing", "User", R"({"create": {}, "update": {}})", nullptr, nullptr,
                "'upsert' requires a 'where' argument"},
               {"where not an object", "User", R"({"create": {}, "update": {}, "where": [1]})", nullptr, nullptr,
                "'upsert' requires a 'where' argument"},
               {"where names no field", "User",
                R"({"create": {"email": "a"}, "update": {"name": "m"}, "where": {"nope": 1}})", nullptr, nullptr,
                "upsert on model 'User' needs a unique where: give id, or email", R"(["where"])"},
               {"where names no key", "User",
                R"({"create": {"email": "a"}, "update": {"name": "m"}, "where": {"name": "a"}})", nullptr, nullptr,
                "upsert on model 'User' needs a unique where: give id, or email", R"(["where"])"},
               {"update names no scalar field", "User",
                R"({"create": {"email": "a"}, "update": {"posts": 1}, "where": {"email": "a"}})", nullptr, nullptr,
                "'upsert' update has no scalar field of model 'User'"},
               {"unknown model", "Nope", R"({"create": {}, "update": {}, "where": {}})", nullptr, nullptr,
                "model 'Nope' not found"},
           });
}

// Number fields, a text field, a Json field and a list field, for the
// update operators.
schema::Schema CounterSchema() {
  schema::Schema s;
  // The four number kinds take arithmetic. The others mark its limits: label accepts just "set",
  // meta takes any object as its value, and tags has list operations such as push.
  s.models.push_back(M("Counter", {
                                      F("id", "Int").Id(),
                                      F("views", "Int"),
                                      F("big", "BigInt"),
                                      F("score", "Float"),
                                      F("price", "Decimal"),
                                      F("label", "String"),
                                      F("meta", "Json"),
                                      F("tags", "String").List(),
                                  }));
  return s;
}

TEST(UpdateOperators, Statements) {
  const schema::Schema s = CounterSchema();
  const Builder b{"postgresql", s};
  // Starts with its own space and the word RETURNING, so it can be joined straight after a WHERE
  // clause.
  constexpr const char* kCols =
      R"( RETURNING "id", "views", "big", "score", "price", "label", "meta", "tags")";
  // The id is fixed at $2, so the set text must use exactly one parameter, $1. A statement with
  // two assignments cannot be made with this helper and is spelled out below.
  const auto upd = [&](std::string_view set) {
    return S({R"(UPDATE "counter" SET )", set, R"( WHERE "id" = $2)", kCols});
  };
  // The old value is read with the table name in front. Within ON CONFLICT DO UPDATE a bare
  // "views" would be ambiguous between the stored row and excluded; the qualified form suits both
  // a plain update and an upsert. The sum is worked out by the database, so two increments at the
  // same time are both counted.
  const std::string inc = upd(R"("views" = "counter"."views" + $1)");
  const std::string dec = upd(R"("big" = "counter"."big" - $1)");
  const std::string mul = upd(R"("score" = "counter"."score" * $1)");
  const std::string div = upd(R"("price" = "counter"."price" / $1)");
  // "set" gives the same assignment as a plain value, with no reference to the old one, so it also
  // takes null.
  const std::string setViews = upd(R"("views" = $1)");
  const std::string setLabel = upd(R"("label" = $1)");
  // The object is the new content of the column and not an operator, even though its key is
  // "increment". It is bound as a string holding the JSON text.
  const std::string meta = upd(R"("meta" = $1)");
  // A push joins two arrays, so the single value "a" is wrapped and bound as ["a"]. The cast tells
  // PostgreSQL the element type of the parameter.
  const std::string tags = upd(R"("tags" = array_cat("tags", $1::TEXT[]))");
  // views is declared before label and so takes $1, although the data object names label first.
  // With two assignments the id moves to $3.
  const std::string two = S({R"(UPDATE "counter" SET "views" = "counter"."views" + $1, "label" = $2)",
                             R"( WHERE "id" = $3)", kCols});
  // One message covers both an empty object and one with two operators. The second is refused
  // because the operators would compete for the same column, and SQL does not allow a column to be
  // assigned twice in one SET.
  const char* kZeroOrTwo =
      "field 'views' of model 'Counter': an update object takes exactly one of set, increment, "
      "decrement, multiply, divide";
  // The refused cases give no where, yet expect the message about the operator: faults in the data
  // are reported before the lack of a key. Int and BigInt need a whole operand, so 2.0 passes and
  // is bound as 2.0, while 0.5 is refused even for divide. Float and Decimal also take fractions,
  // as 1.5 shows. An operand must be a number: the text "1" is refused here, though a plain Int
  // value may be given as digits. A null operand is refused too, although "set" accepts null.
  RunCases(b, &Builder::BuildUpdate, "update",
           {
               {"increment Int", "Counter", R"({"data": {"views": {"increment": 1}}, "where": {"id": 1}})",
                inc.c_str(), "[1, 1]"},
               {"decrement BigInt", "Counter", R"({"data": {"big": {"decrement": 5}}, "where": {"id": 1}})",
                dec.c_str(), "[5, 1]"},
               {"multiply Float", "Counter", R"({"data": {"score": {"multiply": 1.5}}, "where": {"id": 1}})",
                mul.c_str(), "[1.5, 1]"},
               {"divide Decimal", "Counter", R"({"data": {"price": {"divide": 4}}, "where": {"id": 1}})",
                div.c_str(), "[4, 1]"},
               {"whole double on Int", "Counter", R"({"data": {"views": {"increment": 2.0}}, "where": {"id": 1}})",
                inc.c_str(), "[2.0, 1]"},
               {"set on a number", "Counter", R"({"data": {"views": {"set": 3}}, "where": {"id": 1}})",
                setViews.c_str(), "[3, 1]"},
               {"set null", "Counter", R"({"data": {"views": {"set": null}}, "where": {"id": 1}})",
                setViews.c_str(), "[null, 1]"},
               {"set on text", "Counter", R"({"data": {"label": {"set": "x"}}, "where": {"id": 1}})",
                setLabel.c_str(), R"(["x", 1])"},
               {"Json takes its object as the value, bound as JSON text", "Counter",
                R"({"data": {"meta": {"increment": 1}}, "where": {"id": 1}})", meta.c_str(),
                R"(["{\"increment\":1}", 1])"},
               {"list fields take their own operations", "Counter",
                R"({"data": {"tags": {"push": "a"}}, "where": {"id": 1}})", tags.c_str(), R"([["a"], 1])"},
               {"with a plain value, declaration order", "Counter",
                R"({"data": {"label": "l", "views": {"increment": 1}}, "where": {"id": 1}})", two.c_str(),
                R"([1, "l", 1])"},
               {"no operator", "Counter", R"({"data": {"views": {}}})", nullptr, nullptr, kZeroOrTwo},
               {"two operators", "Counter", R"({"data": {"views": {"increment": 1, "decrement": 1}}})", nullptr,
                nullptr, kZeroOrTwo},
               {"unknown operator", "Counter", R"({"data": {"views": {"add": 1}}})", nullptr, nullptr,
                "field 'views' of model 'Counter': unknown update operator 'add'"},
               {"text operand", "Counter", R"({"data": {"views": {"increment": "1"}}})", nullptr, nullptr,
                "field 'views' of model 'Counter': 'increment' needs a whole number"},
               {"null operand", "Counter", R"({"data": {"score": {"multiply": null}}})", nullptr, nullptr,
                "field 'score' of model 'Counter': 'multiply' needs a number"},
               {"fraction on Int", "Counter", R"({"data": {"big": {"divide": 0.5}}})", nullptr, nullptr,
                "field 'big' of model 'Counter': 'divide' needs a whole number"},
               {"operator on text", "Counter", R"({"data": {"label": {"increment": 1}}})", nullptr, nullptr,
                "field 'label' of model 'Counter': 'increment' applies only to Int, BigInt, Float and Decimal "
                "fields"},
           });
  // A negative operand is bound with its sign and the SQL keeps the plus, so the text does not
  // depend on the value. No where is given, so the operand is the sole argument.
  RunCases(b, &Builder::BuildUpdateMany, "updateMany",
           {
               {"increment", "Counter", R"({"data": {"views": {"increment": -2}}})",
                R"(UPDATE "counter" SET "views" = "counter"."views" + $1)", "[-2]"},
               {"error", "Counter", R"({"data": {"views": {"set": 1, "increment": 1}}})", nullptr, nullptr,
                kZeroOrTwo},
           });
  // The increment is numbered after the two created values, and the id in where is covered by the
  // conflict target, so it adds no parameter.
  const std::string upsert =
      S({R"(INSERT INTO "counter" ("id", "views") VALUES ($1, $2) ON CONFLICT ("id"))",
         R"( DO UPDATE SET "views" = "counter"."views" + $3)", kCols});
  // The three arguments are all 1 but mean the created id, the created views and the increment. If
  // no row has that id, views starts at 1; if one does, a stored 5 becomes 6. The operator checks
  // hold in the update part as they do in update, with the same message.
  RunCases(b, &Builder::BuildUpsert, "upsert",
           {
               {"increment", "Counter",
                R"({"where": {"id": 1}, "create": {"id": 1, "views": 1}, "update": {"views": {"increment": 1}}})",
                upsert.c_str(), "[1, 1, 1]"},
               {"error", "Counter",
                R"({"where": {"id": 1}, "create": {"id": 1}, "update": {"label": {"divide": 2}}})", nullptr,
                nullptr,
                "field 'label' of model 'Counter': 'divide' applies only to Int, BigInt, Float and Decimal "
                "fields"},
           });
}

// `@default(cuid())` has no column default: every created row that leaves
// the field out is given a fresh id by the builder, in create, createMany
// and the create of upsert; a row that gives one (null too) keeps it.
TEST(EngineDefaults, CuidIsGeneratedForEveryRowLeavingItOut) {
  // Both id and ref have the generated default, one required and one optional, while label has
  // none. This lets a test tell a generated value from a plain null within the same row.
  schema::Schema s;
  s.models.push_back(M("Doc", {F("id", "String").Id().DefaultFn("cuid"), F("label", "String").Optional(),
                               F("ref", "String").Optional().DefaultFn("cuid")}));
  Builder b("postgresql", s);
  // Accepts a string of 25 characters that starts with c and holds just digits and lower-case
  // letters. A value of another kind, null included, gives a null pointer and so false. The size
  // is compared before the first character is read, so an empty string is never indexed.
  auto isCuid = [](const bj::value& v) {
    const bj::string* str = v.if_string();
    if (str == nullptr || str->size() != 25 || (*str)[0] != 'c') return false;
    return std::all_of(str->begin(), str->end(),
                       [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z'); });
  };

  // ref is given as null and must stay null, while id is left out and must be filled in. The two
  // fields share the same default, so just the presence of the key makes the difference.
  auto create = b.BuildCreate("Doc", Obj(R"({"data": {"label": "a", "ref": null}})"));
  // A fatal check, since the lines below read through the result, which holds no statement after
  // an error. The size checks further down guard the indexing of the arguments in the same way.
  ASSERT_TRUE(create) << create.error().message();
  EXPECT_EQ(create->sql, R"(INSERT INTO "doc" ("id", "label", "ref") VALUES ($1, $2, $3) RETURNING "id", "label", "ref")");
  ASSERT_EQ(create->args.size(), 3u);
  EXPECT_TRUE(isCuid(create->args[0])) << bj::serialize(create->args[0]);
  EXPECT_EQ(create->args[1], bj::value("a"));
  EXPECT_TRUE(create->args[2].is_null());

  // No field given: the ids alone, never DEFAULT VALUES.
  auto bare = b.BuildCreate("Doc", Obj(R"({"data": {}})"));
  ASSERT_TRUE(bare) << bare.error().message();
  // The generated values make id and ref real columns with parameters. label is left out with no
  // default to generate, so it gets no column, yet it is still returned.
  EXPECT_EQ(bare->sql, R"(INSERT INTO "doc" ("id", "ref") VALUES ($1, $2) RETURNING "id", "label", "ref")");
  ASSERT_EQ(bare->args.size(), 2u);
  EXPECT_TRUE(isCuid(bare->args[0]) && isCuid(bare->args[1]));
  // The two fields of one row need different values; an id made once per statement or per row
  // would fail here.
  EXPECT_NE(bare->args[0], bare->args[1]);

  // The three rows cover an id that is given, a row with nothing and a row with just a label. Each
  // must end up with an id and a ref.
  auto many = b.BuildCreateMany("Doc", Obj(R"({"data": [{"id": "mine"}, {}, {"label": "c"}]})"));
  ASSERT_TRUE(many) << many.error().message();
  // The builder fills in the missing ids itself, so no row lacks a value for a column with a
  // default. That is why the plain unnest form is enough, with neither flags nor CASE; label has
  // no default and is null where it is left out.
  EXPECT_EQ(many->sql,
            R"(INSERT INTO "doc" ("id", "label", "ref") SELECT * FROM unnest($1::TEXT[], $2::TEXT[], $3::TEXT[]))");
  ASSERT_EQ(many->args.size(), 3u);
  // A reference into the arguments of many, valid as long as many is neither changed nor
  // destroyed. The array holds one id per row, in the order of the rows.
  const bj::array& ids = many->args[0].as_array();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], bj::value("mine"));
  EXPECT_TRUE(isCuid(ids[1]) && isCuid(ids[2]));
  // Both ids come from the same call, so this fails if a single value were made for the whole
  // statement and shared by its rows.
  EXPECT_NE(ids[1], ids[2]);
  // No row gives a ref, so all of the array must be generated, including the entry for the row
  // that brought its own id.
  for (const auto& ref : many->args[2].as_array()) EXPECT_TRUE(isCuid(ref)) << bj::serialize(ref);

  auto upsert = b.BuildUpsert("Doc", Obj(R"({"where": {"id": "x"}, "create": {"label": "a"}, "update": {"label": "b"}})"));
  ASSERT_TRUE(upsert) << upsert.error().message();
  // The generated values belong to the insert part. DO UPDATE sets just the label, so a row that
  // already exists keeps its id and its ref.
  EXPECT_EQ(upsert->sql, R"(INSERT INTO "doc" ("id", "label", "ref") VALUES ($1, $2, $3) ON CONFLICT ("id") )"
                         R"(DO UPDATE SET "label" = $4 RETURNING "id", "label", "ref")");
  // Three arguments for the insert, id, label and ref, and one for the updated label. The
  // generated ones are therefore at 0 and 2, with "a" between them and "b" last.
  ASSERT_EQ(upsert->args.size(), 4u);
  EXPECT_TRUE(isCuid(upsert->args[0]) && isCuid(upsert->args[2]));
}

}  // namespace
}  // namespace kestrum::builder
