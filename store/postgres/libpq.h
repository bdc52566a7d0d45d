// libpq, loaded when the first server experiment is opened rather than linked:
// it brings TLS, Kerberos and LDAP libraries whose loading would cost every
// run of every program, though most experiments are files. The backend calls
// the PQ functions by their usual names; these names reach the loaded ones.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace zstore::pg::lib {

// The functions the backend uses, each under its own name.
#define ZSTORE_PQ_FUNCTIONS(X)                                                                     \
    X(PQclear) X(PQcmdTuples) X(PQconninfoFree) X(PQconninfoParse) X(PQconnectdb) X(PQenterPipelineMode) X(PQerrorMessage) X(PQexec)    \
    X(PQexecParams) X(PQexecPrepared) X(PQexitPipelineMode) X(PQfformat) X(PQfinish) X(PQflush) X(PQfreemem) X(PQftype)    \
    X(PQgetisnull)                                                                                 \
    X(PQgetlength) X(PQgetResult) X(PQgetvalue) X(PQntuples) X(PQpipelineStatus) X(PQpipelineSync) \
    X(PQresultErrorField) X(PQresultStatus) X(PQsendPrepare) X(PQsendQuery)                        \
    X(PQsendQueryParams) X(PQsendQueryPrepared) X(PQsetNoticeProcessor) X(PQstatus)                \
    X(PQtransactionStatus)

struct functions {
#define ZSTORE_PQ_MEMBER(f) decltype(&::f) f = nullptr;
    ZSTORE_PQ_FUNCTIONS(ZSTORE_PQ_MEMBER)
#undef ZSTORE_PQ_MEMBER
};

// Loads the library once; false and the loader's reason when it cannot.
bool load(std::string& why);
// The loaded functions (only after load() succeeded).
const functions& fn();

}  // namespace zstore::pg::lib

// (libpq.cpp, which fills the table, keeps the plain names.)
#ifndef ZSTORE_PQ_PLAIN_NAMES
#define PQclear zstore::pg::lib::fn().PQclear
#define PQcmdTuples zstore::pg::lib::fn().PQcmdTuples
#define PQconninfoFree zstore::pg::lib::fn().PQconninfoFree
#define PQconninfoParse zstore::pg::lib::fn().PQconninfoParse
#define PQconnectdb zstore::pg::lib::fn().PQconnectdb
#define PQfreemem zstore::pg::lib::fn().PQfreemem
#define PQenterPipelineMode zstore::pg::lib::fn().PQenterPipelineMode
#define PQerrorMessage zstore::pg::lib::fn().PQerrorMessage
#define PQexec zstore::pg::lib::fn().PQexec
#define PQexecParams zstore::pg::lib::fn().PQexecParams
#define PQexecPrepared zstore::pg::lib::fn().PQexecPrepared
#define PQexitPipelineMode zstore::pg::lib::fn().PQexitPipelineMode
#define PQfformat zstore::pg::lib::fn().PQfformat
#define PQfinish zstore::pg::lib::fn().PQfinish
#define PQflush zstore::pg::lib::fn().PQflush
#define PQftype zstore::pg::lib::fn().PQftype
#define PQgetisnull zstore::pg::lib::fn().PQgetisnull
#define PQgetlength zstore::pg::lib::fn().PQgetlength
#define PQgetResult zstore::pg::lib::fn().PQgetResult
#define PQgetvalue zstore::pg::lib::fn().PQgetvalue
#define PQntuples zstore::pg::lib::fn().PQntuples
#define PQpipelineStatus zstore::pg::lib::fn().PQpipelineStatus
#define PQpipelineSync zstore::pg::lib::fn().PQpipelineSync
#define PQresultErrorField zstore::pg::lib::fn().PQresultErrorField
#define PQresultStatus zstore::pg::lib::fn().PQresultStatus
#define PQsendPrepare zstore::pg::lib::fn().PQsendPrepare
#define PQsendQuery zstore::pg::lib::fn().PQsendQuery
#define PQsendQueryParams zstore::pg::lib::fn().PQsendQueryParams
#define PQsendQueryPrepared zstore::pg::lib::fn().PQsendQueryPrepared
#define PQsetNoticeProcessor zstore::pg::lib::fn().PQsetNoticeProcessor
#define PQstatus zstore::pg::lib::fn().PQstatus
#define PQtransactionStatus zstore::pg::lib::fn().PQtransactionStatus
#endif
