/*
 * Turns an Error into the JSON data object a client receives. The kind name comes first, from the
 * error's own kind or, for database errors, from its SQLSTATE. Members are then copied from the
 * error's details, and for a database error with a schema at hand, table, column and constraint
 * names are translated back into model and field names. Values already present in the details win
 * over derived ones, except the model of a foreign key seen from its referenced side. Empty
 * members are left out of the object.
 */
#include "protocol/error_data.h"

#include <utility>
#include <variant>
#include <vector>

#include "query/builder/builder.h"

namespace kestrum::protocol {

namespace {

std::string_view kindBySqlstate(std::string_view state) {
  if (state == "23505") return "UniqueViolation";
  if (state == "23503") return "ForeignKeyViolation";
  if (state == "23502") return "NotNullViolation";
  if (state == "23514") return "CheckViolation";
  if (state == "40001") return "SerializationFailure";
  if (state == "40P01") return "Deadlock";
  if (state == "57014") return "Timeout";
  // The prefix test takes in the whole 08 class, while class 57 is matched state by state, since
  // 57014 has already been named a Timeout above.
  if (state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03") {
    return "ConnectionLost";
  }
  return "Database";
}

// The members of the data object besides kind, sqlstate and retryable.
struct Members {
  std::string model;
  std::string field;
  std::vector<std::string> fields;
  std::string constraint;
};

const schema::Model* modelOfTable(const schema::Schema& s, std::string_view table) {
  if (table.empty()) return nullptr;
  for (const schema::Model& m : s.models) {
    if (builder::TableDBName(m) == table) return &m;
  }
  return nullptr;
}

const schema::Field* fieldOfColumn(const schema::Model& m, std::string_view column) {
  if (column.empty()) return nullptr;
  for (const schema::Field& f : m.fields) {
    // Fields whose type is a model are passed over, so a column name resolves only to one of the
    // other fields.
    if (f.type.isModel) continue;
    if (builder::ColumnDBName(f) == column) return &f;
  }
  return nullptr;
}

std::vector<std::string> names(const std::vector<const schema::Field*>& fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const schema::Field* f : fields) out.push_back(f->name);
  return out;
}

// The schema's reading of a constraint violation: the server names the
// table, column and constraint (a foreign key's table is the referencing
// one, whichever side was written).
void mapConstraint(const schema::Schema& s, std::string_view kind, const ErrorDetails& d,
                   Members& out) {
  const schema::Model* m = modelOfTable(s, d.table);
  if (m == nullptr) return;
  if (out.model.empty()) out.model = m->name;
  if (kind == "NotNullViolation") {
    if (const schema::Field* f = fieldOfColumn(*m, d.column); f != nullptr && out.field.empty()) {
      out.field = f->name;
    }
    return;
  }
  // Without a constraint name there is nothing to look up, and fields the error already carries
  // are kept. The model set above stays in either case.
  if (d.constraint.empty() || !out.fields.empty()) return;
  const builder::Builder b("postgresql", s);
  for (const builder::TableConstraint& c : b.TableConstraints(*m)) {
    // Matching relies on the names the builder derives from the schema; a constraint that has
    // another name in the database leaves `fields` empty.
    if (c.name != d.constraint) continue;
    if (kind == "UniqueViolation" && (c.kind == builder::ConstraintKind::kPrimaryKey ||
                                      c.kind == builder::ConstraintKind::kUnique)) {
      out.fields = names(c.fields);
    } else if (kind == "ForeignKeyViolation" && c.kind == builder::ConstraintKind::kForeignKey) {
      // The referenced row's model when the request acted on it (an update
      // or delete of a row still referenced); else the referencing row's.
      const bool referencedSide = c.target != nullptr && c.target != m &&
                                  d.requestModel == c.target->name && d.model.empty();
      if (referencedSide) {
        out.model = c.target->name;
        out.fields = names(c.referenced);
      } else {
        out.fields = names(c.fields);
      }
    }
    // The first constraint with the right name ends the search, even when its type does not fit
    // the kind and no fields were set.
    return;
  }
}

void writePath(json::JsonWriter& w, const ErrorPath& path) {
  w.Key("path");
  w.BeginArray();
  for (const PathElem& step : path) {
    if (const std::string* key = std::get_if<std::string>(&step)) {
      w.String(*key);
    } else {
      // A step that is not a string key must hold an int64_t, as std::get throws for any other
      // alternative.
      w.Int(std::get<int64_t>(step));
    }
  }
  w.EndArray();
}

}  // namespace

std::string_view ErrorKindName(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::kMarshal:
      return "Marshal";
    case ErrorKind::kInvalidArgument:
      return "InvalidArgument";
    case ErrorKind::kRecordNotFound:
      return "RecordNotFound";
    case ErrorKind::kTransactionNotFound:
      return "TransactionNotFound";
    case ErrorKind::kTransactionExpired:
      return "TransactionExpired";
    case ErrorKind::kTimeout:
    case ErrorKind::kCancelled:
      return "Timeout";
    case ErrorKind::kPoolExhausted:
      return "PoolExhausted";
    case ErrorKind::kConnectionLost:
      return "ConnectionLost";
    case ErrorKind::kCommitOutcomeUnknown:
      return "CommitOutcomeUnknown";
    case ErrorKind::kDatabase:
      return kindBySqlstate(e.sqlstate());
    case ErrorKind::kGeneric:
    case ErrorKind::kNoRows:
    case ErrorKind::kScan:
    case ErrorKind::kInternal:
      break;
  }
  return "Internal";
}

void WriteErrorData(json::JsonWriter& w, const Error& e, const schema::Schema* s) {
  const std::string_view kind = ErrorKindName(e);
  const ErrorDetails* d = e.details();
  Members m;
  if (d != nullptr) {
    m.model = d->model;
    m.field = d->field;
    m.fields = d->fields;
    m.constraint = d->constraint;
    // Runs after the copies above because it fills mostly what they left empty. Without a schema
    // the constraint name is still written, just not translated.
    if (s != nullptr && e.kind() == ErrorKind::kDatabase) mapConstraint(*s, kind, *d, m);
  }
  w.BeginObject();
  w.Field("kind", kind);
  if (!m.model.empty()) w.Field("model", m.model);
  if (!m.field.empty()) w.Field("field", m.field);
  if (!m.fields.empty()) {
    w.Key("fields");
    w.BeginArray();
    for (const std::string& f : m.fields) w.String(f);
    w.EndArray();
  }
  if (!m.constraint.empty()) w.Field("constraint", m.constraint);
  if (d != nullptr && d->path) writePath(w, *d->path);
  if (d != nullptr && d->index) w.Field("index", *d->index);
  if (d != nullptr && d->attempts) w.Field("attempts", *d->attempts);
  if (!e.sqlstate().empty()) w.Field("sqlstate", e.sqlstate());
  // The first three kinds are retryable by name alone, but a lost connection only when the details
  // say so. The member is written only when true, so its absence means false.
  const bool retryable = kind == "SerializationFailure" || kind == "Deadlock" ||
                         kind == "PoolExhausted" ||
                         (kind == "ConnectionLost" && d != nullptr && d->retryable);
  if (retryable) w.Field("retryable", true);
  w.EndObject();
}

std::string ErrorData(const Error& e, const schema::Schema* s) {
  std::string out;
  json::JsonWriter w(out);
  WriteErrorData(w, e, s);
  return out;
}

// Only a generic error changes kind, which turns its reported name from "Internal" into
// "InvalidArgument"; an error with a more specific kind keeps it.
Error AsRefusal(Error e) {
  if (e.kind() == ErrorKind::kGeneric) e.setKind(ErrorKind::kInvalidArgument);
  return e;
}

}  // namespace kestrum::protocol
