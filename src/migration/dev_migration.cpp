// Development migrations: the difference between the schema file and the
// newest snapshot becomes a new migration directory, applied and recorded
// in one transaction.
//
// Risks. The differences are measured against the database (risk.h) after
// the script is generated and before the directory is made, so a refused
// migration leaves neither files nor database changes behind. The counts
// are taken outside the transaction that applies the script: rows written
// in between are not seen, and the database still rejects a step that
// fails.
//
// Files. The directory is created exclusively (mkdir failing with EEXIST
// means another call owns it: two calls in the same second under the same
// name), so a failing call removes only the directory it made. The snapshot
// and the down script are written before the script, and each file goes to
// a temporary name and is renamed into place after reaching the disk: a
// directory only counts as a migration once its complete "migration.sql"
// exists, so a crash at any point never leaves a partial script that a
// later deploy would run, nor a script whose snapshot is missing.
#include "migration/dev_migration.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "common/file.h"
#include "migration/diff.h"
#include "migration/engine.h"
#include "migration/file_io.h"
#include "migration/history_tx.h"
#include "migration/migration_name.h"
#include "migration/migration_sql.h"
#include "migration/risk.h"
#include "migration/text_util.h"
#include "query/builder/builder.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::migration {

namespace {

constexpr unsigned kFileMode = kMigrationFileMode;

// Length of the time stamp that starts a development migration's id.
constexpr std::size_t kStampLength = 14;

}  // namespace

// Name order must stay creation order: the newest snapshot is found by
// name, and deploys apply in name order. When the newest migration was
// made in this same second under a name that sorts at or after ours, the
// new id would sort before it, so wait for the next second (at most one)
// and take the id then.
Result<std::string> newMigrationID(const Context& ctx, const std::vector<std::string>& migrationDirs,
                                   std::string_view name) {
  std::string id = makeMigrationID(std::time(nullptr), name);
  if (migrationDirs.empty()) return id;
  const std::string newest = baseName(migrationDirs.back());
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (newest < id || newest.compare(0, kStampLength, id, 0, kStampLength) != 0) return id;
    auto now = std::chrono::system_clock::now();
    auto next = std::chrono::ceil<std::chrono::seconds>(now + std::chrono::milliseconds(1));
    if (ctx.WaitFor(next - now)) return Context::CancelledError();
    id = makeMigrationID(std::time(nullptr), name);
  }
  return id;
}

namespace {

// Two scripts as one: the statements of the first, then those of the
// second, joined as in one script.
std::string concatScripts(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + "\n" + second;
}

std::string columnOf(const schema::Model& m, const schema::Field& f) {
  return builder::TableName(m) + "." + builder::ColumnName(f);
}

// Whether a type change either fails or keeps every value exactly, so that
// changing it back restores them: a narrowing between integers, and a
// boolean becoming an integer (0 or 1).
bool exactOrFails(const schema::Field& from, const schema::Field& to) {
  if (from.isList || to.isList || from.type.isEnum || to.type.isEnum) return false;
  const std::string& a = from.type.name;
  const std::string& b = to.type.name;
  return (a == "BigInt" && b == "Int") || (a == "Boolean" && (b == "Int" || b == "BigInt"));
}

// What the down script cannot bring back of the step `d` (from `from` to
// `to`), or "" when it brings everything back.
std::string lossNote(const Diff& d, const schema::Schema& from, const schema::Schema& to) {
  const schema::Model* oldModel = from.GetModelByName(d.model);
  if (oldModel == nullptr) return "";
  const schema::Field* oldField = d.field.empty() ? nullptr : oldModel->GetFieldByName(d.field);
  switch (d.type) {
    case DiffType::kDropModel:
      return "the table " + builder::TableName(*oldModel) +
             " is dropped by this migration; down.sql creates it again, empty";
    case DiffType::kDropField:
      if (oldField == nullptr || !isSchemaColumnField(*oldField)) return "";
      return "the column " + columnOf(*oldModel, *oldField) +
             " is dropped by this migration; down.sql adds it back, empty";
    case DiffType::kAlterField: {
      const schema::Model* newModel = to.GetModelByName(d.model);
      const schema::Field* newField = newModel ? newModel->GetFieldByName(d.field) : nullptr;
      if (oldField == nullptr || newField == nullptr || !isSchemaColumnField(*oldField) ||
          !isSchemaColumnField(*newField)) {
        return "";
      }
      if (oldField->type.name == newField->type.name && oldField->isList == newField->isList) {
        return "";
      }
      if (conversionCannotFail(*oldField, *newField) || exactOrFails(*oldField, *newField)) {
        return "";
      }
      return "the column " + columnOf(*oldModel, *oldField) + " changes type from " +
             oldField->type.name + (oldField->isList ? "[]" : "") + " to " + newField->type.name +
             (newField->isList ? "[]" : "") +
             " in this migration; down.sql changes it back, but values do not get back what "
             "the conversion took from them";
    }
    default:
      return "";
  }
}

// Whether the reverse difference `back` undoes the step `up`.
bool undoes(const Diff& back, const Diff& up) {
  if (back.model != up.model || back.field != up.field) return false;
  return (up.type == DiffType::kDropModel && back.type == DiffType::kCreateModel) ||
         (up.type == DiffType::kDropField && back.type == DiffType::kAddField) ||
         (up.type == DiffType::kAlterField && back.type == DiffType::kAlterField);
}

// The down script of `plan`: the differences `back` from `to` to `from`,
// then `renames` (the statements undoing the renames).
void setDown(DevPlan& plan, const std::vector<Diff>& back, const schema::Schema& to,
             const schema::Schema& from, const std::vector<std::string>& renames,
             std::string_view dialect) {
  std::string diffSQL;
  if (!back.empty()) {
    auto generated = GenerateMigrationSQL(back, to, from, dialect);
    if (!generated) {
      plan.downError = generated.error().message();
      return;
    }
    diffSQL = std::move(generated).value();
  }
  plan.down = concatScripts(diffSQL, joinStatements(renames));
}

}  // namespace

Result<std::optional<schema::Schema>> loadPreviousSchemaSnapshot(
    const std::vector<std::string>& migrationDirs) {
  for (auto it = migrationDirs.rbegin(); it != migrationDirs.rend(); ++it) {
    std::string path = joinPath(*it, kSnapshotFileName);
    if (!pathExists(path)) continue;
    auto text = ReadFileText(path);
    if (!text) return std::move(text).error().wrap("failed to read schema snapshot '" + path + "'");
    auto parsed = schema::Parse(*text);
    if (!parsed) {
      return std::move(parsed).error().wrap("failed to parse schema snapshot '" + path + "'");
    }
    schema::ResolveFieldTypes(*parsed);
    return std::optional<schema::Schema>(std::move(parsed).value());
  }
  return std::optional<schema::Schema>();
}

Result<std::string> generateDevMigrationSQL(const schema::Schema* from, const schema::Schema& to,
                                            std::string_view dialect) {
  KS_ASSIGN_OR_RETURN(DevPlan plan, planDevMigration(from, to, {}, dialect));
  return std::move(plan.up);
}

Result<DevPlan> planDevMigration(const schema::Schema* from, const schema::Schema& to,
                                 const std::vector<Rename>& renames, std::string_view dialect) {
  static const schema::Schema kEmpty;
  DevPlan plan;
  if (from == nullptr) {
    plan.up = buildFullSchemaSQL(to, dialect);
    if (isBlank(plan.up)) return plan;
    setDown(plan, DiffSchemas(&to, kEmpty), to, kEmpty, {}, dialect);
    return plan;
  }
  plan.renamed = ApplyRenames(*from, to, renames);
  plan.diffs = DiffSchemas(&plan.renamed, to);
  const std::string renameSQL =
      joinStatements(RenameStatements(*from, plan.renamed, renames, dialect));
  if (plan.diffs.empty() && renameSQL.empty()) return plan;
  std::string diffSQL;
  if (!plan.diffs.empty()) {
    KS_ASSIGN_OR_RETURN(diffSQL, GenerateMigrationSQL(plan.diffs, plan.renamed, to, dialect));
  }
  plan.up = concatScripts(renameSQL, diffSQL);
  plan.candidates = FindRenameCandidates(plan.diffs, plan.renamed, to);

  std::vector<Diff> back = DiffSchemas(&to, plan.renamed);
  for (std::size_t i = 0; i < plan.diffs.size(); ++i) {
    std::string note = lossNote(plan.diffs[i], plan.renamed, to);
    if (note.empty()) continue;
    for (Diff& d : back) {
      if (undoes(d, plan.diffs[i])) d.note = note;
    }
    plan.losses.emplace_back(i, std::move(note));
  }
  setDown(plan, back, to, plan.renamed,
          RenameStatements(plan.renamed, *from, ReverseRenames(renames), dialect), dialect);
  return plan;
}

Result<DevMigrationResult> MigrationEngine::CreateDevMigration(
    const Context& ctx, std::string_view migrationsDir, std::string_view name,
    std::string_view schemaPath, bool createOnly, const std::vector<RenameHint>& renameHints,
    bool applyDestructive) {
  auto data = ReadFileText(std::string(schemaPath));
  if (!data) return std::move(data).error().wrap("failed to read schema");
  auto parsedRes = schema::Parse(*data);
  if (!parsedRes) return std::move(parsedRes).error().wrap("schema parse error");
  schema::Schema parsed = std::move(parsedRes).value();
  schema::ResolveFieldTypes(parsed);

  KS_TRY_WRAP(EnsureMigrationsTable(ctx), "failed to ensure migrations table");
  const std::string_view dialect = connector_.GetDialect();

  KS_ASSIGN_OR_RETURN(std::vector<std::string> migrationDirs, discoverMigrations(migrationsDir));
  KS_ASSIGN_OR_RETURN(std::optional<schema::Schema> previous,
                      loadPreviousSchemaSnapshot(migrationDirs));
  if (!previous && !migrationDirs.empty()) {
    std::string msg = "existing migrations were found in '";
    msg.append(migrationsDir)
        .append("' but no schema snapshots are available; add '")
        .append(kSnapshotFileName)
        .append("' to older migrations or create a new baseline");
    return Error(std::move(msg));
  }

  static const schema::Schema kNone;
  KS_ASSIGN_OR_RETURN(std::vector<Rename> renames,
                      ResolveRenames(renameHints, previous ? *previous : kNone, parsed));
  KS_ASSIGN_OR_RETURN(DevPlan plan,
                      planDevMigration(previous ? &*previous : nullptr, parsed, renames, dialect));
  std::string sqlContent = std::move(plan.up);
  DevMigrationResult result;
  if (isBlank(sqlContent)) {
    result.message = "No schema changes detected";
    return result;
  }

  if (previous) {
    // Measured before anything runs, so against the tables and columns as
    // they are named now: a renamed one (from the request's renames) under
    // its old name, a model renamed over its table by its new name.
    KS_ASSIGN_OR_RETURN(
        RiskReport risks,
        AssessRisks(ctx, connector_, plan.diffs,
                    KeepDatabaseNames(WithModelNamesOf(plan.renamed, parsed), *previous, renames),
                    parsed));
    if (!risks.failures.empty() && !createOnly) {
      std::string msg = "migration refused, nothing was written or applied: ";
      for (std::size_t i = 0; i < risks.failures.size(); ++i) {
        if (i > 0) msg.append("; ");
        msg.append(risks.failures[i]);
      }
      return Error(std::move(msg));
    }
    result.warnings = std::move(risks.warnings);
    // The down script's comments become warnings where rows hold the
    // values it cannot bring back; the steps certain to fail stay last.
    for (auto& [at, note] : plan.losses) {
      if (std::find(risks.valuesAt.begin(), risks.valuesAt.end(), at) != risks.valuesAt.end()) {
        result.warnings.push_back(std::move(note));
      }
    }
    for (std::string& f : risks.failures) result.warnings.push_back(std::move(f));
  }
  if (!plan.downError.empty()) {
    result.warnings.push_back("no " + std::string(kDownFileName) +
                              " was written: " + plan.downError);
  }
  result.renameCandidates = std::move(plan.candidates);
  if (!result.renameCandidates.empty() && !createOnly && !applyDestructive) {
    result.sql = std::move(sqlContent);
    result.message =
        "Possible renames found, nothing was written or applied: name them in renames, or give "
        "applyDestructive: true to drop and add";
    return result;
  }

  KS_ASSIGN_OR_RETURN(const std::string id, newMigrationID(ctx, migrationDirs, name));
  const std::string dir = joinPath(migrationsDir, id);
  KS_TRY_WRAP(makeDirExclusive(dir), "failed to create migration directory");
  DirectoryGuard guard(dir);

  KS_TRY_WRAP(writeFileDurably(dir, kSnapshotFileName, *data, kFileMode),
              "failed to write migration schema snapshot");
  if (!plan.down.empty()) {
    KS_TRY_WRAP(writeFileDurably(dir, kDownFileName, plan.down, kFileMode),
                "failed to write the down script");
  }
  KS_TRY_WRAP(writeFileDurably(dir, kMigrationFileName, sqlContent, kFileMode),
              "failed to write migration file");
  result.migrationId = id;
  result.filePath = joinPath(dir, kMigrationFileName);
  if (createOnly) {
    guard.keep();
    result.sql = std::move(sqlContent);
    result.message = "Migration '" + id + "' created without applying it; apply it with migrate.deploy";
    return result;
  }

  auto began = connector_.BeginTx(ctx, connector::TxOptions{});
  if (!began) return std::move(began).error().wrap("failed to begin transaction");
  std::unique_ptr<connector::Tx> tx = std::move(began).value();
  if (auto ran = executeScriptTx(ctx, *tx, sqlContent); !ran) {
    (void)tx->Rollback();
    return std::move(ran).error().wrap("failed to apply migration");
  }
  if (auto rec = recordMigrationTx(ctx, *tx, id, extractMigrationName(id), sqlContent); !rec) {
    (void)tx->Rollback();
    return std::move(rec).error();
  }
  if (auto rec = recordDownScriptTx(ctx, *tx, id, dir); !rec) {
    (void)tx->Rollback();
    return std::move(rec).error();
  }
  KS_TRY_WRAP(tx->Commit(), "failed to commit migration");
  guard.keep();

  result.sql = std::move(sqlContent);
  result.message = "Migration '" + id + "' created and applied successfully";
  return result;
}

}  // namespace kestrum::migration
