// libpq, loaded on first use.
//
// Mapping and initialising libpq and what it pulls in (OpenSSL, Kerberos,
// LDAP, GnuTLS, p11-kit) costs more than everything else the engine does
// before its ready line, and an engine started without a database never
// needs any of it. So every libpq function the connector calls is defined
// here as a forwarder that loads "libpq.so.5" once, on the first call, and
// then calls the real function; the engine binary is linked with
// --as-needed and so records no dependency on libpq.
//
// A function missing from this list still links, against libpq itself:
// libpq is then loaded at start again, which costs time but nothing else.
//
// When libpq cannot be loaded, the calls that can come first on a path
// (parsing a connection string, starting a connection) fail the way libpq
// reports its own failures, with "libpq could not be loaded: <reason>";
// every other call needs a connection or result that only libpq can have
// made, so it cannot happen.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Library {
  void* handle = nullptr;
  std::string error;
};

const Library& library() {
  static const Library lib = [] {
    Library l;
    l.handle = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) {
      const char* e = ::dlerror();
      l.error = std::string("libpq could not be loaded: ") + (e != nullptr ? e : "unknown error");
    }
    return l;
  }();
  return lib;
}

// The real function `name`, or nullptr when libpq or the symbol is missing.
template <class Fn>
Fn resolve(const char* name) {
  const Library& l = library();
  if (l.handle == nullptr) return nullptr;
  return reinterpret_cast<Fn>(::dlsym(l.handle, name));
}

// For calls that cannot happen without libpq: ends the process with a
// message rather than calling through a null pointer.
[[noreturn]] void unavailable(const char* name) {
  std::string msg = std::string("libpq function ") + name + " unavailable";
  if (!library().error.empty()) msg += ": " + library().error;
  msg += "\n";
  (void)!::write(2, msg.data(), msg.size());
  std::abort();
}

}  // namespace

// Forwarders for functions that take a connection, result or cancel
// object, which only libpq can have produced.
#define KS_PQ_FORWARD(ret, name, params, args)                                   \
  extern "C" ret name params {                                                   \
    static const auto fn = resolve<ret(*) params>(#name);                        \
    if (fn == nullptr) unavailable(#name);                                       \
    return fn args;                                                              \
  }

KS_PQ_FORWARD(ConnStatusType, PQstatus, (const PGconn* conn), (conn))
KS_PQ_FORWARD(char*, PQresultErrorField, (const PGresult* res, int fieldcode), (res, fieldcode))
KS_PQ_FORWARD(int, PQisBusy, (PGconn* conn), (conn))
KS_PQ_FORWARD(ExecStatusType, PQresultStatus, (const PGresult* res), (res))
KS_PQ_FORWARD(int, PQsocket, (const PGconn* conn), (conn))
KS_PQ_FORWARD(PGresult*, PQgetResult, (PGconn* conn), (conn))
KS_PQ_FORWARD(char*, PQerrorMessage, (const PGconn* conn), (conn))
KS_PQ_FORWARD(int, PQconsumeInput, (PGconn* conn), (conn))
KS_PQ_FORWARD(char*, PQcmdTuples, (PGresult* res), (res))
KS_PQ_FORWARD(PGTransactionStatusType, PQtransactionStatus, (const PGconn* conn), (conn))
KS_PQ_FORWARD(PQnoticeReceiver, PQsetNoticeReceiver, (PGconn* conn, PQnoticeReceiver proc, void* arg),
              (conn, proc, arg))
KS_PQ_FORWARD(int, PQsendQueryParams,
              (PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
               const char* const* paramValues, const int* paramLengths, const int* paramFormats,
               int resultFormat),
              (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat))
KS_PQ_FORWARD(int, PQsendQuery, (PGconn* conn, const char* query), (conn, query))
KS_PQ_FORWARD(int, PQsetSingleRowMode, (PGconn* conn), (conn))
KS_PQ_FORWARD(int, PQsendPrepare,
              (PGconn* conn, const char* stmtName, const char* query, int nParams,
               const Oid* paramTypes),
              (conn, stmtName, query, nParams, paramTypes))
KS_PQ_FORWARD(int, PQsendQueryPrepared,
              (PGconn* conn, const char* stmtName, int nParams, const char* const* paramValues,
               const int* paramLengths, const int* paramFormats, int resultFormat),
              (conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat))
KS_PQ_FORWARD(int, PQsendDescribePrepared, (PGconn* conn, const char* stmt), (conn, stmt))
KS_PQ_FORWARD(int, PQenterPipelineMode, (PGconn* conn), (conn))
KS_PQ_FORWARD(int, PQexitPipelineMode, (PGconn* conn), (conn))
KS_PQ_FORWARD(int, PQpipelineSync, (PGconn* conn), (conn))
KS_PQ_FORWARD(PGpipelineStatus, PQpipelineStatus, (const PGconn* conn), (conn))
KS_PQ_FORWARD(int, PQflush, (PGconn* conn), (conn))
KS_PQ_FORWARD(int, PQnparams, (const PGresult* res), (res))
KS_PQ_FORWARD(Oid, PQparamtype, (const PGresult* res, int param_num), (res, param_num))
KS_PQ_FORWARD(char*, PQresultErrorMessage, (const PGresult* res), (res))
KS_PQ_FORWARD(int, PQputCopyEnd, (PGconn* conn, const char* errormsg), (conn, errormsg))
KS_PQ_FORWARD(const char*, PQparameterStatus, (const PGconn* conn, const char* paramName),
              (conn, paramName))
KS_PQ_FORWARD(int, PQntuples, (const PGresult* res), (res))
KS_PQ_FORWARD(int, PQnfields, (const PGresult* res), (res))
KS_PQ_FORWARD(char*, PQgetvalue, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))
KS_PQ_FORWARD(int, PQgetlength, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))
KS_PQ_FORWARD(int, PQgetisnull, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))
KS_PQ_FORWARD(PGcancel*, PQgetCancel, (PGconn* conn), (conn))
KS_PQ_FORWARD(Oid, PQftype, (const PGresult* res, int field_num), (res, field_num))
KS_PQ_FORWARD(void, PQfreeCancel, (PGcancel* cancel), (cancel))
KS_PQ_FORWARD(char*, PQfname, (const PGresult* res, int field_num), (res, field_num))
KS_PQ_FORWARD(void, PQfinish, (PGconn* conn), (conn))
KS_PQ_FORWARD(PostgresPollingStatusType, PQconnectPoll, (PGconn* conn), (conn))
KS_PQ_FORWARD(char*, PQcmdStatus, (PGresult* res), (res))
KS_PQ_FORWARD(void, PQclear, (PGresult* res), (res))
KS_PQ_FORWARD(int, PQcancel, (PGcancel* cancel, char* errbuf, int errbufsize), (cancel, errbuf, errbufsize))
KS_PQ_FORWARD(int, PQsetnonblocking, (PGconn* conn, int arg), (conn, arg))
KS_PQ_FORWARD(int, PQbackendPID, (const PGconn* conn), (conn))

#undef KS_PQ_FORWARD

// The calls that can come first, and the frees of what they hand out.

extern "C" PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
  static const auto fn = resolve<PQconninfoOption* (*)(const char*, char**)>("PQconninfoParse");
  if (fn != nullptr) return fn(conninfo, errmsg);
  if (errmsg != nullptr) *errmsg = ::strdup(library().error.c_str());
  return nullptr;
}

extern "C" PGconn* PQconnectStartParams(const char* const* keywords, const char* const* values,
                                        int expand_dbname) {
  static const auto fn =
      resolve<PGconn* (*)(const char* const*, const char* const*, int)>("PQconnectStartParams");
  if (fn == nullptr) return nullptr;  // reported like libpq's own out-of-memory case
  return fn(keywords, values, expand_dbname);
}

extern "C" void PQfreemem(void* ptr) {
  static const auto fn = resolve<void (*)(void*)>("PQfreemem");
  // Without libpq the only memory handed out is the strdup above.
  if (fn == nullptr) {
    std::free(ptr);
    return;
  }
  fn(ptr);
}

extern "C" void PQconninfoFree(PQconninfoOption* connOptions) {
  static const auto fn = resolve<void (*)(PQconninfoOption*)>("PQconninfoFree");
  if (fn != nullptr) fn(connOptions);
}
