// A realistic schema end to end: parse, resolve, validate, resolve every
// relation, and write it out.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/json.h"
#include "schema/json_form.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::schema {
namespace {

// GoogleTest builds a new fixture for each test, so the schema file is read and parsed again every
// time and no test sees another's changes.
class ChinookTest : public testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(std::string(KESTRUM_SOURCE_DIR) + "/tests/schema/testdata/chinook.kestrum");
    ASSERT_TRUE(in.good());
    std::ostringstream ss;
    ss << in.rdbuf();
    auto parsed = Parse(ss.str());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    schema_ = std::move(parsed).value();
    // This works on schema_ in place, so it has to follow the move above. The tests rely on it
    // having run before they look up relations, validate or write JSON.
    ResolveFieldTypes(schema_);
  }

  // ASSERT macros need a void function, so failures here are recorded with EXPECT and an empty
  // RelationInfo is returned. The caller's comparisons then fail too, but the remaining relations
  // are still checked.
  RelationInfo relation(const char* model, const char* field) {
    const Model* m = schema_.GetModelByName(model);
    EXPECT_NE(m, nullptr) << model;
    if (m == nullptr) return {};
    auto info = m->GetRelationInfo(field, schema_);
    EXPECT_TRUE(info.has_value()) << model << "." << field;
    return info.value_or(RelationInfo{});
  }

  Schema schema_;
};

TEST_F(ChinookTest, ShapeAndValidity) {
  EXPECT_EQ(schema_.models.size(), 11u);
  EXPECT_EQ(schema_.datasources.at(0).envVarName, "DATABASE_URL");
  std::string errors;
  // The messages are joined into one string so that a failure prints every validation error, not
  // just a count.
  for (const ValidationError& e : Validate(schema_)) errors += e.Error() + "\n";
  EXPECT_EQ(errors, "");
  const Model* track = schema_.GetModelByName("Track");
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->GetScalarFields().size(), 9u);
  // A model attribute is stored under its bare name, without the leading @@.
  EXPECT_EQ(schema_.GetModelByName("PlaylistTrack")->attributes.at(0).name, "id");
}

TEST_F(ChinookTest, EveryRelationResolves) {
  // Each relation here joins on a single column, so fk and ref are plain names that the loop wraps
  // in one-element vectors.
  struct Want {
    const char* model;
    const char* field;
    const char* target;
    const char* fk;
    const char* ref;
    RelationDirection dir;
  };
  using D = RelationDirection;
  // Both ends of a relation report the same key pair and differ in direction: Artist.albums and
  // Album.artist both give artistId. Employee.manager and Employee.reports point at the same model
  // with the same keys, so the direction alone tells them apart.
  const Want wants[] = {
      {"Artist", "albums", "Album", "artistId", "artistId", D::kHasMany},
      {"Album", "artist", "Artist", "artistId", "artistId", D::kBelongsTo},
      {"Album", "tracks", "Track", "albumId", "albumId", D::kHasMany},
      {"Track", "mediaType", "MediaType", "mediaTypeId", "mediaTypeId", D::kBelongsTo},
      {"Track", "playlistTracks", "PlaylistTrack", "trackId", "trackId", D::kHasMany},
      {"Employee", "manager", "Employee", "reportsTo", "employeeId", D::kBelongsTo},
      {"Employee", "reports", "Employee", "reportsTo", "employeeId", D::kHasMany},
      {"Employee", "customers", "Customer", "supportRepId", "employeeId", D::kHasMany},
      {"Invoice", "lines", "InvoiceLine", "invoiceId", "invoiceId", D::kHasMany},
      {"InvoiceLine", "track", "Track", "trackId", "trackId", D::kBelongsTo},
      {"Playlist", "tracks", "PlaylistTrack", "playlistId", "playlistId", D::kHasMany},
  };
  for (const Want& w : wants) {
    RelationInfo got = relation(w.model, w.field);
    EXPECT_EQ(got.targetModel, w.target) << w.model << "." << w.field;
    EXPECT_EQ(got.fkFields, std::vector<std::string>{w.fk}) << w.model << "." << w.field;
    EXPECT_EQ(got.refFields, std::vector<std::string>{w.ref}) << w.model << "." << w.field;
    EXPECT_EQ(got.direction, w.dir) << w.model << "." << w.field;
  }
}

TEST_F(ChinookTest, JsonFormReadsBack) {
  auto text = SchemaToJson(schema_, true);
  ASSERT_TRUE(text.has_value());
  auto v = json::Parse(*text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // This is a reference into v, so v has to stay alive and unchanged while models is used.
  const bj::array& models = v->at("models").as_array();
  ASSERT_EQ(models.size(), 11u);
  EXPECT_EQ(models[0].at("name"), "Artist");
  EXPECT_EQ(models[0].at("fields").at(2).at("type").at("isModel"), true);
  // A schema without enums is written with a null member, not an empty array or an absent key.
  EXPECT_TRUE(v->at("enums").is_null());
}

}  // namespace
}  // namespace kestrum::schema
