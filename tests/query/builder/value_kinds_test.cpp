// Values of the wrong kind for their field, in filters and in data, are
// refused as arguments at their path instead of by the database.
#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// model Reading { id Int @id; n Int; big BigInt; f Float; d Decimal;
//   ok Boolean; at DateTime; label String; tags Int[] }
schema::Schema ReadingSchema() {
  schema::Schema s;
  // One field for each scalar kind that is checked, plus a list, so a refused case can name the
  // field whose kind it tests. The order of the fields fixes the order in kCols and in the column
  // list of the INSERT.
  s.models.push_back(M("Reading", {
                                      F("id", "Int").Id(),
                                      F("n", "Int"),
                                      F("big", "BigInt"),
                                      F("f", "Float"),
                                      F("d", "Decimal"),
                                      F("ok", "Boolean"),
                                      F("at", "DateTime"),
                                      F("label", "String"),
                                      F("tags", "Int").List(),
                                  }));
  return s;
}

// Must list the fields in the order of ReadingSchema, as both the SELECT of the filter tests and
// the RETURNING of the create test are compared with it as text.
constexpr const char* kCols =
    R"("id", "n", "big", "f", "d", "ok", "at", "label", "tags")";

// Nothing is bound before the filter, so the text given as where numbers its parameters from $1.
std::string Find(std::string_view where) {
  std::string s = "SELECT ";
  s.append(kCols).append(R"( FROM "reading" WHERE )").append(where);
  return s;
}

// The bounds are those of a signed 32-bit integer. The text stops after "got " so that each case
// can add the value it expects to see quoted back.
constexpr const char* kInt =
    "invalid value for field 'n' of model 'Reading': expected a whole number from -2147483648 to "
    "2147483647 (or its digits as a string), got ";
// The bounds are those of a signed 64-bit integer. Digits in a string matter here, since a double
// cannot hold every whole number of that size exactly.
constexpr const char* kBig =
    "invalid value for field 'big' of model 'Reading': expected a whole number from "
    "-9223372036854775808 to 9223372036854775807 (or its digits as a string), got ";

// The refused value is shown as JSON, so the caller writes a string with its quotes, as in
// "\"five\"", and a number without them. That keeps the text "5" apart from the number 5 in a
// message.
std::string Msg(const char* head, const char* got) { return std::string(head) + got; }

TEST(ValueKinds, Filters) {
  const schema::Schema s = ReadingSchema();
  const Builder b("postgresql", s);
  const std::string n = Find(R"("n" = $1)");
  const std::string big = Find(R"("big" > $1)");
  // An "in" list is bound as one array parameter, not one parameter per element, so the arguments
  // of that case are an array within an array.
  const std::string d = Find(R"("d" = ANY($1))");
  // Two operators on one field become two conditions joined by AND, each with a parameter of its
  // own.
  const std::string at = Find(R"("at" >= $1 AND "at" < $2)");
  const std::string f = Find(R"("f" = $1)");
  const std::string intWrong = Msg(kInt, "1.5");
  const std::string intRange = Msg(kInt, "3000000000");
  const std::string intText = Msg(kInt, "\"five\"");
  const std::string bigText = Msg(kBig, "\"abc\"");
  // One above the greatest signed 64-bit value, 9223372036854775807, so the digits are well formed
  // and just the range can refuse them.
  const std::string bigRange = Msg(kBig, "\"9223372036854775808\"");
  // Accepted values are bound as given: 3.0 stays a double and digits stay a string. The exception
  // shown is a date-time with an offset, which is turned into UTC, so 10:00 at +02:00 becomes
  // 08:00Z. A refusal gives the path down to the value: operators appear in it only if written,
  // and list members by their index from 0, so ["where","OR",1,"big","gt"] is in the second member
  // of OR. The strings made by Msg and Find inside the list live until the call returns, which
  // keeps their c_str() pointers valid.
  RunCases(b, &Builder::BuildFindMany, "findMany",
           {
               // Accepted as today.
               {"whole number", "Reading", R"({"where": {"n": 2147483647}})", n.c_str(), "[2147483647]"},
               {"whole double", "Reading", R"({"where": {"n": 3.0}})", n.c_str(), "[3.0]"},
               {"Int digits", "Reading", R"({"where": {"n": "-2147483648"}})", n.c_str(), R"(["-2147483648"])"},
               {"Int digits out of range", "Reading", R"({"where": {"n": "2147483648"}})", nullptr, nullptr,
                Msg(kInt, "\"2147483648\"").c_str(), R"(["where","n"])"},
               {"BigInt digits", "Reading", R"({"where": {"big": {"gt": "-9223372036854775808"}}})", big.c_str(),
                R"(["-9223372036854775808"])"},
               {"Decimal texts and numbers", "Reading", R"({"where": {"d": {"in": ["12.50", 3, "-1e5"]}}})",
                d.c_str(), R"([["12.50", 3, "-1e5"]])"},
               {"dates and date-times", "Reading",
                R"({"where": {"at": {"gte": "2024-01-01", "lt": "2024-01-02T10:00:00+02:00"}}})", at.c_str(),
                R"(["2024-01-01", "2024-01-02T08:00:00Z"])"},
               {"Float special value", "Reading", R"({"where": {"f": "NaN"}})", f.c_str(), R"(["NaN"])"},
               {"null compares as ever", "Reading", R"({"where": {"n": {"lt": null}}})",
                Find(R"("n" < $1)").c_str(), "[null]"},
               // Refused at their path.
               {"fraction for Int", "Reading", R"({"where": {"n": 1.5}})", nullptr, nullptr, intWrong.c_str(),
                R"(["where","n"])"},
               {"Int out of range", "Reading", R"({"where": {"n": {"equals": 3000000000}}})", nullptr, nullptr,
                intRange.c_str(), R"(["where","n","equals"])"},
               {"text for Int", "Reading", R"({"where": {"NOT": {"n": {"not": "five"}}}})", nullptr, nullptr,
                intText.c_str(), R"(["where","NOT","n","not"])"},
               {"BigInt non-digits", "Reading", R"({"where": {"OR": [{"id": 1}, {"big": {"gt": "abc"}}]}})",
                nullptr, nullptr, bigText.c_str(), R"(["where","OR",1,"big","gt"])"},
               {"BigInt digits out of range", "Reading", R"({"where": {"big": "9223372036854775808"}})", nullptr,
                nullptr, bigRange.c_str(), R"(["where","big"])"},
               {"in element", "Reading", R"({"where": {"n": {"in": [1, 2, 2.5]}}})", nullptr, nullptr,
                Msg(kInt, "2.5").c_str(), R"(["where","n","in",2])"},
               {"not object", "Reading", R"({"where": {"n": {"not": {"gt": true}}}})", nullptr, nullptr,
                Msg(kInt, "true").c_str(), R"(["where","n","not","gt"])"},
               {"boolean", "Reading", R"({"where": {"ok": "true"}})", nullptr, nullptr,
                R"(invalid value for field 'ok' of model 'Reading': expected true or false, got "true")",
                R"(["where","ok"])"},
               {"date-time", "Reading", R"({"where": {"at": {"gt": "2024-02-30"}}})", nullptr, nullptr,
                R"(invalid value for field 'at' of model 'Reading': expected an RFC 3339 date-time ("2024-01-01T10:00:00Z") or date, got "2024-02-30")",
                R"(["where","at","gt"])"},
               {"Decimal", "Reading", R"({"where": {"d": "1,5"}})", nullptr, nullptr,
                R"(invalid value for field 'd' of model 'Reading': expected a number (or its digits as a string), got "1,5")",
                R"(["where","d"])"},
               {"Float", "Reading", R"({"where": {"f": false}})", nullptr, nullptr,
                "invalid value for field 'f' of model 'Reading': expected a number, got false",
                R"(["where","f"])"},
               {"list element", "Reading", R"({"where": {"tags": {"hasSome": [1, "x"]}}})", nullptr, nullptr,
                Msg("invalid value for field 'tags' of model 'Reading': expected a whole number from "
                    "-2147483648 to 2147483647 (or its digits as a string), got ",
                    "\"x\"")
                    .c_str(),
                R"(["where","tags","hasSome",1])"},
           });
  // A having filter is checked like a where, against the kind of the field it compares. The path
  // starts at "having", so the caller can tell which argument holds the 0.5.
  RunCases(b, &Builder::BuildGroupBy, "groupBy",
           {
               {"having", "Reading", R"({"by": ["n"], "having": {"n": {"gt": 0.5}}})", nullptr, nullptr,
                Msg(kInt, "0.5").c_str(), R"(["having","n","gt"])"},
           });
}

TEST(ValueKinds, Data) {
  const schema::Schema s = ReadingSchema();
  const Builder b("postgresql", s);
  // The id, f, label and tags fields are left out by the data and so are absent from the column
  // list, yet RETURNING still names all nine columns.
  const std::string create =
      std::string(R"(INSERT INTO "reading" ("n", "big", "d", "ok", "at") VALUES ($1, $2, $3, $4, $5) RETURNING )") +
      kCols;
  // The first two cases differ just in big, which shows that its range is what refuses the first.
  // 12345678901234567890 has twenty digits and the greatest BigInt nineteen. For Int, -2147483648
  // is the lowest value allowed and 2147483648 is one too many. A date and time parted by a space,
  // without a zone, is accepted and bound unchanged. A wrong list element in data is described by
  // its index in the message as well as in the path, in other words than in a filter.
  RunCases(b, &Builder::BuildCreate, "create",
           {
               {"BigInt digits beyond the range", "Reading",
                R"({"data": {"n": -2147483648, "big": "12345678901234567890", "d": "0.1", "ok": false, "at": "2024-01-01 10:00:00"}})",
                nullptr, nullptr, Msg(kBig, "\"12345678901234567890\"").c_str(), R"(["data","big"])"},
               {"kinds accepted", "Reading",
                R"({"data": {"n": -2147483648, "big": "-42", "d": "0.1", "ok": false, "at": "2024-01-01 10:00:00"}})",
                create.c_str(), R"([-2147483648, "-42", "0.1", false, "2024-01-01 10:00:00"])"},
               {"Int out of range", "Reading", R"({"data": {"n": 2147483648}})", nullptr, nullptr,
                Msg(kInt, "2147483648").c_str(), R"(["data","n"])"},
               {"list element", "Reading", R"({"data": {"tags": [1, 2.5]}})", nullptr, nullptr,
                "invalid value for field 'tags' of model 'Reading': expected Int elements, got a number (element 1)",
                R"(["data","tags",1])"},
           });
  // The first row is valid, so the case fails unless later rows are checked too. The 1 in the path
  // is the row's index, and the number 1 is not taken for true.
  RunCases(b, &Builder::BuildCreateMany, "createMany",
           {
               {"a later row", "Reading", R"({"data": [{"ok": true}, {"ok": 1}]})", nullptr, nullptr,
                "invalid value for field 'ok' of model 'Reading': expected true or false, got 1",
                R"(["data",1,"ok"])"},
           });
  // The path goes on into the operator object, down to "set" or "increment". An operand must fit
  // the field's range just like a plain value: 1e10 is whole but above 2147483647, so it gets the
  // range message, printed as the double 1e+10. The fraction 0.5 is caught by the operator's own
  // check, whose message comes without a path here.
  RunCases(b, &Builder::BuildUpdate, "update",
           {
               {"set", "Reading", R"({"where": {"id": 1}, "data": {"at": {"set": "yesterday"}}})", nullptr, nullptr,
                R"(invalid value for field 'at' of model 'Reading': expected an RFC 3339 date-time ("2024-01-01T10:00:00Z") or date, got "yesterday")",
                R"(["data","at","set"])"},
               {"increment beyond Int", "Reading", R"({"where": {"id": 1}, "data": {"n": {"increment": 1e10}}})",
                nullptr, nullptr, Msg(kInt, "1e+10").c_str(), R"(["data","n","increment"])"},
               // The operators keep their own words for a fraction.
               {"increment by a fraction", "Reading", R"({"where": {"id": 1}, "data": {"n": {"increment": 0.5}}})",
                nullptr, nullptr, "field 'n' of model 'Reading': 'increment' needs a whole number"},
           });
  // An upsert has two sets of data, so the path starts at "create" or "update" instead of "data".
  // The key check passes in both cases, as id is held by equality, which leaves the wrong value as
  // the one thing to refuse.
  RunCases(b, &Builder::BuildUpsert, "upsert",
           {
               {"create", "Reading", R"({"where": {"id": 1}, "create": {"id": "one"}, "update": {"n": 1}})", nullptr,
                nullptr, Msg("invalid value for field 'id' of model 'Reading': expected a whole number from "
                             "-2147483648 to 2147483647 (or its digits as a string), got ",
                             "\"one\"")
                             .c_str(),
                R"(["create","id"])"},
               {"update", "Reading", R"({"where": {"id": 1}, "create": {"id": 1}, "update": {"ok": null, "n": "x"}})",
                nullptr, nullptr, Msg(kInt, "\"x\"").c_str(), R"(["update","n"])"},
           });
}

}  // namespace
}  // namespace kestrum::builder
