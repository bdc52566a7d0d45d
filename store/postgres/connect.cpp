// Connecting to an experiment on a PostgreSQL server: refusing a database
// that holds something else, making an empty one an experiment, and the look
// at the committed experiment through a connection of its own.
#include <algorithm>
#include <cctype>
#include <set>

#include "pg.h"
#include "zelkadmin.h"

namespace zstore::pg {

namespace {

constexpr std::int64_t experiment_app_id = 0x5a454c4b;  // "ZELK"

int fail(int code, std::string text) { return zelkerr::set(code, std::move(text)); }

// libpq's reason as one line.
std::string one_line(const char* why) {
    std::string r = why ? why : "";
    while (!r.empty() && (r.back() == '\n' || r.back() == ' ')) r.pop_back();
    for (char& c : r)
        if (c == '\n' || c == '\t') c = ' ';
    return r;
}

// The store prints nothing on standard error: the server's notices are dropped.
void no_notices(void*, const char*) {}

const char* const schema_sql =
    "CREATE TABLE experiment(application_id int8 NOT NULL, version int8 NOT NULL);"
    "CREATE TABLE spectrum(id int8 PRIMARY KEY, name bytea NOT NULL UNIQUE,"
    " first1 int8 NOT NULL, count1 int8 NOT NULL, first2 int8 NOT NULL, count2 int8 NOT NULL,"
    " dtype int8 NOT NULL, title bytea NOT NULL DEFAULT '', ident bytea NOT NULL DEFAULT '',"
    " smallest int8, largest int8);"
    // Counts kept uncompressed out of line, so that a piece of them is read
    // without the whole.
    "CREATE TABLE counts(id int8 PRIMARY KEY, data bytea NOT NULL);"
    "ALTER TABLE counts ALTER COLUMN data SET STORAGE EXTERNAL;"
    "CREATE TABLE calibration(id int8 NOT NULL, number int8 NOT NULL, text bytea NOT NULL,"
    " PRIMARY KEY(id, number));"
    "CREATE TABLE counter(next_id int8 NOT NULL);"
    "INSERT INTO counter VALUES(1);"
    "CREATE TABLE fact(id int8 NOT NULL, key bytea NOT NULL, num float8, txt bytea,"
    " PRIMARY KEY(id, key), CHECK ((num IS NULL) <> (txt IS NULL)));";

// The tables of an experiment and the columns each must hold.
struct table_def {
    const char* name;
    const char* columns;
};
constexpr table_def schema_tables[] = {
    {"experiment", "application_id version"},
    {"spectrum", "id name first1 count1 first2 count2 dtype title ident smallest largest"},
    {"counts", "id data"},
    {"calibration", "id number text"},
    {"counter", "next_id"},
    {"fact", "id key num txt"},
};

result_ptr exec(PGconn* c, const char* sql) { return result_ptr(PQexec(c, sql)); }

bool good(const result_ptr& r) {
    ExecStatusType t = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    return t == PGRES_COMMAND_OK || t == PGRES_TUPLES_OK;
}

std::string why(PGconn* c, const result_ptr& r) {
    const char* primary = r ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return one_line(primary ? primary : PQerrorMessage(c));
}

// The check of an experiment as it is almost always found, current and
// whole: one round trip, the session's setting `set` with it. It names every
// column of every table in a query that reads none (a fresh server session
// pays dearly for the information schema's views, far less for opening the
// tables the run uses anyway); its condition is false before any table is
// planned, which halves the server's time for it against a join of them.
// False sends the caller to adopt, which finds and names what is wrong, or
// makes the experiment.
bool quick_check(PGconn* c, const std::string& set) {
    std::string sql = set + "; SELECT application_id, version FROM experiment; SELECT 1 WHERE false";
    for (const table_def& t : schema_tables) {
        std::string cols = t.columns;
        std::replace(cols.begin(), cols.end(), ' ', ',');
        sql.append(" AND EXISTS (SELECT ").append(cols).append(" FROM ").append(t.name).append(")");
    }
    if (PQsendQuery(c, sql.c_str()) == 0) return false;
    bool ok = true;
    int n = 0;
    for (result_ptr r(PQgetResult(c)); r; r.reset(PQgetResult(c)), ++n) {
        if (!good(r)) ok = false;
        else if (n == 1)
            ok = ok && PQntuples(r.get()) == 1 && std::atoll(PQgetvalue(r.get(), 0, 0)) == experiment_app_id &&
                 std::atoll(PQgetvalue(r.get(), 0, 1)) == schema_version;
    }
    return ok && n == 3;
}

// Refuses what is not an experiment of this version, or makes an empty
// database one; 0 or a status. Runs under an advisory lock, so that processes
// connecting to a new database at once make it an experiment once.
int adopt(PGconn* c, const std::string& shown) {
    const std::string head = "cannot open experiment " + shown + ": ";
    result_ptr r = exec(c, "BEGIN; SELECT pg_advisory_xact_lock(1514490955)");
    if (!good(r)) {
        const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
        std::string because = state && std::string(state) == "55P03" ? "it is locked" : why(c, r);
        exec(c, "ROLLBACK");
        return fail(zst::noconnect, head + because);
    }
    r = exec(c,
             "SELECT table_name::text, column_name::text FROM information_schema.columns"
             " WHERE table_schema = current_schema()");
    if (!good(r)) {
        std::string because = why(c, r);
        exec(c, "ROLLBACK");
        return fail(zst::noconnect, head + because);
    }
    std::set<std::string> have;  // "TABLE" and "TABLE COLUMN"
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        std::string t = PQgetvalue(r.get(), i, 0);
        have.insert(t);
        have.insert(t + ' ' + PQgetvalue(r.get(), i, 1));
    }
    int status = 0;
    if (have.empty()) {
        r = exec(c, schema_sql);
        if (good(r)) {
            const std::string mark = "INSERT INTO experiment VALUES(" + num(experiment_app_id) + ", " +
                                     num(schema_version) + ")";
            r = exec(c, mark.c_str());
        }
        if (!good(r)) status = fail(zst::noconnect, "cannot create experiment " + shown + ": " + why(c, r));
    } else if (!have.count("experiment application_id") || !have.count("experiment version")) {
        status = fail(zst::noconnect, head + "not an experiment");
    } else {
        r = exec(c, "SELECT application_id, version FROM experiment");
        if (!good(r)) {
            status = fail(zst::noconnect, head + why(c, r));
        } else if (PQntuples(r.get()) != 1 || std::atoll(PQgetvalue(r.get(), 0, 0)) != experiment_app_id) {
            status = fail(zst::noconnect, head + "not an experiment");
        } else if (std::int64_t v = std::atoll(PQgetvalue(r.get(), 0, 1)); v != schema_version) {
            status = fail(zst::noconnect, head + (v > schema_version ? "made by a newer version (format " + num(v) + ")"
                                                                     : "format " + num(v) + " is not served here"));
        } else {
            for (const table_def& t : schema_tables) {
                const std::string table = t.name;
                if (!have.count(table)) {
                    status = fail(zst::noconnect, head + "not an experiment (no table " + table + ")");
                    break;
                }
                std::string_view cols = t.columns;
                while (!cols.empty() && status == 0) {
                    std::size_t sp = std::min(cols.find(' '), cols.size());
                    std::string col(cols.substr(0, sp));
                    cols.remove_prefix(std::min(sp + 1, cols.size()));
                    if (!have.count(table + ' ' + col))
                        status = fail(zst::noconnect,
                                      head + "not an experiment (table " + table + " has no column " + col + ")");
                }
                if (status != 0) break;
            }
        }
    }
    r = exec(c, status == 0 ? "COMMIT" : "ROLLBACK");
    if (status == 0 && !good(r)) status = fail(zst::noconnect, "cannot create experiment " + shown + ": " + why(c, r));
    return status;
}

// A connection with the store's settings: nullptr and a status when the
// server cannot be reached or refuses. `checked`, when given, asks for the
// quick check of the experiment too, and says whether it passed.
conn_ptr connect(const std::string& uri, const std::string& shown, int& status, bool* checked = nullptr) {
    if (std::string why; !lib::load(why)) {
        status = fail(zst::noconnect, "cannot connect to experiment " + shown + ": " + why);
        return nullptr;
    }
    // libpq's reason for a URI it cannot parse may quote the URI whole.
    if (char* err = nullptr; PQconninfoOption* opts = PQconninfoParse(uri.c_str(), &err)) {
        PQconninfoFree(opts);
    } else {
        if (err) PQfreemem(err);
        status = fail(zst::noconnect, "cannot connect to experiment " + shown + ": libpq cannot parse the URI");
        return nullptr;
    }
    conn_ptr c(PQconnectdb(uri.c_str()));
    if (!c || PQstatus(c.get()) != CONNECTION_OK) {
        status = fail(zst::noconnect, "cannot connect to experiment " + shown + ": " +
                                          (c ? one_line(PQerrorMessage(c.get())) : "out of memory"));
        return nullptr;
    }
    PQsetNoticeProcessor(c.get(), no_notices, nullptr);
    // A writer waits for another up to the busy timeout (0 would mean forever).
    const std::string set = "SET lock_timeout = " + num(std::max(busy_timeout_ms(), 1));
    if (checked && (*checked = quick_check(c.get(), set))) {
        status = 0;
        return c;
    }
    // The setting again: a failed check undid it with its statements.
    result_ptr r = exec(c.get(), set.c_str());
    if (!good(r)) {
        status = fail(zst::noconnect, "cannot open experiment " + shown + ": " + why(c.get(), r));
        return nullptr;
    }
    status = 0;
    return c;
}

}  // namespace

namespace {

// A value as a URI holds it: unreserved characters (and "/", which keeps a
// socket directory readable) as they are, every other byte percent-encoded.
std::string encoded(std::string_view v) {
    static const char hex[] = "0123456789ABCDEF";
    std::string r;
    for (unsigned char ch : v) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
            r += static_cast<char>(ch);
        } else {
            r += '%';
            r += hex[ch >> 4];
            r += hex[ch & 15];
        }
    }
    return r;
}

// The scheme and "://" of a URI (what is_server accepted).
std::string scheme_of(const std::string& uri) {
    const std::size_t start = uri.find("://");
    return start == std::string::npos ? "postgresql://" : uri.substr(0, start + 3);
}

// An "@" that libpq does not take as the end of the user-info: what is left
// of a URI before its parameters, once libpq's user-info (up to an "@"
// before any "/") is taken off, holds one. libpq then reads the rest of a
// password that holds an unencoded "/" as host, port and database, which its
// own messages and the server's would print.
bool stray_at(const std::string& uri) {
    const std::size_t start = uri.find("://");
    if (start == std::string::npos) return false;
    std::string_view rest = std::string_view(uri).substr(start + 3);
    rest = rest.substr(0, std::min(rest.find('?'), rest.size()));
    const std::size_t at = rest.find('@'), slash = rest.find('/');
    if (at != std::string_view::npos && at < slash) rest.remove_prefix(at + 1);
    return rest.find('@') != std::string_view::npos;
}

}  // namespace

// libpq itself parses the URI (PQconninfoParse), so that every form it takes
// a password from (user-info, a "password" parameter with any of its letters
// percent-encoded, a user-info password holding "/" or "?") is known. A URI
// with no password is shown as given; one with a password is rebuilt from the
// parsed options without it: the user in the user-info, the database as the
// path, every other option as a parameter. A URI libpq cannot parse is shown
// as its scheme alone, since nothing in it can be told apart from a password;
// so is one with a stray "@" (stray_at), which open() refuses.
std::string without_password(const std::string& uri) {
    const std::string scheme = scheme_of(uri);
    const std::string unparsed = scheme + "(a URI that does not parse)";
    if (stray_at(uri)) return scheme + "(a URI with an unencoded \"@\")";
    if (std::string why; !lib::load(why)) return unparsed;
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(uri.c_str(), &err);
    if (err) PQfreemem(err);
    if (!opts) return unparsed;
    bool password = false;
    std::string user, dbname, params;
    for (const PQconninfoOption* o = opts; o->keyword; ++o) {
        if (!o->val) continue;
        const std::string_view k = o->keyword;
        if (k == "password") password = true;
        else if (k == "user") user = o->val;
        else if (k == "dbname") dbname = o->val;
        else params.append(params.empty() ? "?" : "&").append(k).append("=").append(encoded(o->val));
    }
    PQconninfoFree(opts);
    if (!password) return uri;
    return scheme + (user.empty() ? "" : encoded(user) + "@") + "/" + encoded(dbname) + params;
}

std::unique_ptr<backend> open(const std::string& uri, int& status) {
    const std::string shown = without_password(uri);
    if (stray_at(uri)) {
        status = fail(zst::noconnect, "cannot connect to experiment " + shown +
                                          ": write \"@\", \"/\" and \"?\" in a user name or password as %40, %2F "
                                          "and %3F");
        return nullptr;
    }
    bool checked = false;
    conn_ptr c = connect(uri, shown, status, &checked);
    if (!c) return nullptr;
    if (!checked && (status = adopt(c.get(), shown)) != 0) return nullptr;
    return std::make_unique<db>(std::move(c), uri, shown);
}

int db::info(sexptinfo& info) {
    int status = 0;
    conn_ptr c = connect(conninfo_, shown_, status);
    if (!c) return status;
    result_ptr r = exec(c.get(),
                        "SELECT (SELECT version FROM experiment), (SELECT count(*) FROM spectrum),"
                        " (SELECT sum(pg_total_relation_size(t::regclass)) FROM unnest(ARRAY['experiment',"
                        " 'spectrum', 'counts', 'calibration', 'counter', 'fact']) t)::int8");
    if (!good(r) || PQntuples(r.get()) != 1)
        return fail(zst::io, "cannot read experiment " + shown_ + ": " + why(c.get(), r));
    info.version = std::atoll(PQgetvalue(r.get(), 0, 0));
    info.spectra = std::atoll(PQgetvalue(r.get(), 0, 1));
    info.bytes = std::atoll(PQgetvalue(r.get(), 0, 2));
    return 0;
}

}  // namespace zstore::pg
