// The PostgreSQL client library, loaded when the first database connection is made.
#pragma once

#include "kd/result.hpp"

#include <libpq-fe.h>

#include <string>
#include <string_view>

namespace kd::db {

// The libpq functions this client calls. The library and the many it links (TLS, Kerberos, LDAP, SASL) are
// mapped only once a database command needs them, not for the whole life of a Manager that never uses one.
struct Libpq {
  decltype(&::PQlibVersion) libVersion;
  decltype(&::PQconnectStartParams) connectStartParams;
  decltype(&::PQconnectPoll) connectPoll;
  decltype(&::PQstatus) status;
  decltype(&::PQsetnonblocking) setnonblocking;
  decltype(&::PQsocket) socket;
  decltype(&::PQerrorMessage) errorMessage;
  decltype(&::PQfinish) finish;
  decltype(&::PQflush) flush;
  decltype(&::PQconsumeInput) consumeInput;
  decltype(&::PQisBusy) isBusy;
  decltype(&::PQsendQuery) sendQuery;
  decltype(&::PQsendQueryParams) sendQueryParams;
  decltype(&::PQgetResult) getResult;
  decltype(&::PQresultStatus) resultStatus;
  decltype(&::PQresultErrorField) resultErrorField;
  decltype(&::PQresultErrorMessage) resultErrorMessage;
  decltype(&::PQnfields) nfields;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQfname) fname;
  decltype(&::PQgetisnull) getisnull;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQgetlength) getlength;
  decltype(&::PQgetCopyData) getCopyData;
  decltype(&::PQfreemem) freemem;
  decltype(&::PQclear) clear;
};

// The soname of the libpq this client is built against.
inline constexpr const char* libpq_soname = "libpq.so.5";
// The head of the error text of a failed load; the reason follows in parentheses.
inline constexpr std::string_view libpq_load_failure = "Cannot load the PostgreSQL client library";

// The library, loaded on the first call (once per process; a failed load is tried again on the next call).
// The error is the text shown for the connection: "Cannot load the PostgreSQL client library (<reason>)".
Result<const Libpq*, std::string> load_libpq();
// Loads `soname` and resolves every function above in it; no process-wide state.
Result<Libpq, std::string> load_libpq_from(const char* soname);

// The loaded library; only for code that runs on a connection, which exists only after load_libpq succeeded.
const Libpq& pq();

}  // namespace kd::db
