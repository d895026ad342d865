// Schema language throughput on a generated schema of 200 models with 15
// fields each (scalars, enums, defaults, attributes and relations both ways).
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"
#include "schema/json_form.h"
#include "schema/lexer.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace {

using namespace kestrum::schema;

// BM_RelationInfo asks for Model100 by name, so the count has to stay above 100.
constexpr int kModels = 200;
// Model m takes enum m % kEnums, so Model13 uses Status3 and, with 200 models, an enum is shared
// by 20 of them.
constexpr int kEnums = 10;

// Builds the text by plain appending, without input or randomness, so repeated runs measure the
// same bytes. Relations name models further down as well as earlier ones, so the text holds
// forward references.
std::string generateSchema() {
  std::string s =
      "datasource db {\n  provider = \"postgresql\"\n  url      = env(\"DATABASE_URL\")\n}\n\n"
      "generator client {\n  provider = \"kestrum-client\"\n}\n\n";
  for (int e = 0; e < kEnums; ++e) {
    s += "enum Status" + std::to_string(e) + " {\n";
    for (int v = 0; v < 5; ++v) {
      s += "  VALUE_" + std::to_string(v) + " @map(\"value_" + std::to_string(v) + "\")\n";
    }
    s += "}\n\n";
  }
  for (int m = 0; m < kModels; ++m) {
    const std::string name = "Model" + std::to_string(m);
    // The models form a ring: Model199 points on to Model0, and Model0 back to Model199. Adding
    // kModels before subtracting 1 keeps the left side of the % from going negative at m = 0.
    const std::string next = "Model" + std::to_string((m + 1) % kModels);
    const std::string prev = "Model" + std::to_string((m + kModels - 1) % kModels);
    const std::string en = "Status" + std::to_string(m % kEnums);
    s += "/// Generated model " + std::to_string(m) + "\nmodel " + name + " {\n";
    s += "  id          Int      @id @default(autoincrement())\n";
    s += "  uuid        String   @unique @default(uuid())\n";
    s += "  title       String   @default(\"untitled\")\n";
    s += "  body        String?  // free text\n";
    s += "  status      " + en + " @default(VALUE_0)\n";
    s += "  score       Float    @default(1.5)\n";
    s += "  rank        BigInt   @default(0)\n";
    s += "  tags        String[]\n";
    s += "  meta        Json?\n";
    s += "  active      Boolean  @default(true)\n";
    s += "  createdAt   DateTime @default(now())\n";
    s += "  updatedAt   DateTime @default(dbgenerated(\"now()\"))\n";
    s += "  nextId      Int?\n";
    s += "  next        " + next + "? @relation(\"chain\", fields: [nextId], references: [id], "
         "onDelete: Cascade)\n";
    // This list is the other half of the previous model's next field: Model5.prevs is Model4[],
    // and Model4.next is Model5?. Both halves carry the name "chain", which ties them together.
    s += "  prevs       " + prev + "[] @relation(\"chain\")\n";
    s += "\n  @@index([title, createdAt], name: \"" + name + "_title_idx\")\n";
    s += "  @@unique([uuid, rank])\n}\n\n";
  }
  return s;
}

// The static is filled on the first call, which the benchmarks make before their timed loops, so
// generating the text is in no figure.
const std::string& schemaText() {
  static const std::string text = generateSchema();
  return text;
}

void BM_Lex(benchmark::State& state) {
  const std::string& text = schemaText();
  for (auto _ : state) {
    Lexer lexer(text);
    auto tokens = lexer.Tokenize();
    if (!tokens) state.SkipWithError(tokens.error().message().c_str());
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Lex)->Unit(benchmark::kMillisecond);

void BM_ParseAndResolve(benchmark::State& state) {
  const std::string& text = schemaText();
  for (auto _ : state) {
    auto s = Parse(text);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    ResolveFieldTypes(*s);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndResolve)->Unit(benchmark::kMillisecond);

void BM_Validate(benchmark::State& state) {
  auto s = Parse(schemaText());
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  ResolveFieldTypes(*s);
  // Checked once outside the timing, so the loop below measures a schema without errors.
  if (!Validate(*s).empty()) state.SkipWithError("generated schema does not validate");
  for (auto _ : state) benchmark::DoNotOptimize(Validate(*s));
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

void BM_RelationInfo(benchmark::State& state) {
  auto s = Parse(schemaText());
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  ResolveFieldTypes(*s);
  // The neighbours of Model100 are Model101 (next) and Model99 (prevs). One iteration looks up
  // both the side with the foreign key and the list side, so the reported time is for the pair.
  const Model* m = s->GetModelByName("Model100");
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->GetRelationInfo("next", *s));
    benchmark::DoNotOptimize(m->GetRelationInfo("prevs", *s));
  }
}
BENCHMARK(BM_RelationInfo);

void BM_WriteJson(benchmark::State& state) {
  auto s = Parse(schemaText());
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  ResolveFieldTypes(*s);
  for (auto _ : state) {
    auto out = SchemaToJson(*s, /*indent=*/true);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
