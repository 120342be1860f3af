// Statements that carry values are prepared and their values bound, never spliced into the
// text: a value holding a quote, a "?" or SQL stays a value. Statements without values run
// through SQLite's exec as given. Table names that come from outside (room ids) pass
// roomTableName first.
#include "my_database.h"

#include "my_logger.h"
#include "zarn_fileio.h"

#include <atomic>
#include <cctype>
#include <memory>
#include <thread>

namespace {

// The destructor sleeps this many milliseconds (1000 by default) before closing; setCloseDelay
// changes it, and the atomic lets it be changed from any thread.
std::atomic<long long> g_closeDelayMs{1000};

// Finalises a prepared statement when its StmtPtr leaves scope, so each early return in runBound
// releases the statement; unique_ptr never calls it for a null pointer.
struct StmtDeleter {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Releases strings that SQLite allocated: exec error messages and sqlite3_expanded_sql text.
struct SqliteFree {
    void operator()(char *p) const { sqlite3_free(p); }
};

std::string columnText(sqlite3_stmt *stmt, int i)
{
    const unsigned char *text = sqlite3_column_text(stmt, i);
    // A SQL NULL column comes back as the text "NULL", the same as in the exec callbacks below.
    return text ? std::string(reinterpret_cast<const char *>(text)) : std::string("NULL");
}

// True when only whitespace and semicolons remain, so a trailing ";\n" ends runBound's loop; an
// empty string is also true.
bool onlyBlanks(const char *text)
{
    for (; *text; ++text)
        if (!isspace(static_cast<unsigned char>(*text)) && *text != ';')
            return false;
    return true;
}

} // namespace

// sqlite3_exec calls this once per row. Only the first row is kept; returning 0 for later rows
// lets exec finish instead of aborting with SQLITE_ABORT.
int queryOneCallback(void *context, int columns, char **values, char **)
{
    auto *cb = static_cast<QueryOneCallback *>(context);
    if (cb->processed)
        return 0;
    for (int i = 0; i < columns; ++i)
        cb->result.emplace_back(values[i] ? values[i] : "NULL");
    cb->processed = true;
    return 0;
}

// Appends every row that exec reports, in step order.
int queryManyCallback(void *context, int columns, char **values, char **)
{
    auto *rows = static_cast<std::vector<std::vector<std::string>> *>(context);
    std::vector<std::string> row;
    row.reserve(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i)
        row.emplace_back(values[i] ? values[i] : "NULL");
    rows->push_back(std::move(row));
    return 0;
}

MyDatabase::MyDatabase(const std::string &path) : mydbname(path)
{
    // A failed sqlite3_open can still leave a handle in mydb, so it is closed and mydb is set to
    // null, which is the state every method tests for.
    if (sqlite3_open(path.c_str(), &mydb) != SQLITE_OK) {
        VLOGE(std::string("Cannot open database: ") + (mydb ? sqlite3_errmsg(mydb) : "out of memory"));
        sqlite3_close(mydb);
        mydb = nullptr;
        return;
    }
    char *err = nullptr;
    // With busy_timeout, a locked database is retried for up to 5000 ms before a statement fails
    // with SQLITE_BUSY.
    if (sqlite3_exec(mydb, "PRAGMA busy_timeout = 5000", nullptr, nullptr, &err) != SQLITE_OK) {
        VLOGE(std::string("Sqlite error: ") + (err ? err : ""));
        sqlite3_free(err);
        sqlite3_close(mydb);
        mydb = nullptr;
        return;
    }
    VLOGI("Open database successfully......");
}

MyDatabase::~MyDatabase()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(g_closeDelayMs.load()));
    // sqlite3_close fails while statements are still open, which leaves mydb set for the close_v2
    // below.
    closeCon(mydb);
    if (mydb != nullptr)
        sqlite3_close_v2(mydb); // refused before: statements are all finalised, so this ends it
}

void MyDatabase::setCloseDelay(std::chrono::milliseconds delay) { g_closeDelayMs = delay.count(); }

void MyDatabase::closeCon(sqlite3 *con)
{
    if (con == nullptr)
        return;
    // mydb is cleared only when con is the member handle and the close succeeded.
    if (sqlite3_close(con) == SQLITE_OK) {
        if (con == mydb)
            mydb = nullptr;
        VLOGI("Close database: " + mydbname + " successfully......");
    } else {
        VLOGE("Failed to close database: " + mydbname);
    }
}

bool MyDatabase::execText(const std::string &sql, const char *okLine, bool withStatement)
{
    char *raw = nullptr;
    // With no connection, SQLite is not called: the SQLITE_MISUSE code routes the call to the
    // error log and false.
    int rc = mydb ? sqlite3_exec(mydb, sql.c_str(), nullptr, nullptr, &raw) : SQLITE_MISUSE;
    std::unique_ptr<char, SqliteFree> err(raw);
    if (rc != SQLITE_OK) {
        std::string line = std::string("Sqlite error: ") + (err ? err.get() : "");
        if (withStatement)
            line += " " + sql;
        VLOGE(line);
        return false;
    }
    if (okLine)
        VLOGI(okLine);
    return true;
}

void MyDatabase::wal() { execText("PRAGMA journal_mode=WAL;", "WAL Setting Success...", false); }

void MyDatabase::walCheck() { execText("PRAGMA wal_checkpoint(FULL);", "WAL Checking Success...", false); }

bool MyDatabase::createTable(const std::string &sql) { return execText(sql, "Table create successfully...", false); }

bool MyDatabase::dropTable(const std::string &sql) { return execText(sql, "Table drop successfully...", true); }

bool MyDatabase::deleteRecord(const std::string &sql) { return execText(sql, "Record delete successfully...", false); }

// Walks text that may hold several statements, using sqlite3_prepare_v2's tail, and takes values
// in order across all of them. For "update t set a=?; select b from t where c=?" with {"1","x"},
// the first statement binds "1" and the second binds "x". On the first failure it stops, and
// statements that already ran stay applied.
bool MyDatabase::runBound(const std::string &sql, const std::vector<std::string> &values,
                          std::vector<std::vector<std::string>> *out, bool firstOnly)
{
    const char *next = sql.c_str();
    size_t used = 0;
    while (!onlyBlanks(next)) {
        sqlite3_stmt *raw = nullptr;
        const char *tail = nullptr;
        if (sqlite3_prepare_v2(mydb, next, -1, &raw, &tail) != SQLITE_OK) {
            VLOGE(std::string("Sqlite error: ") + sqlite3_errmsg(mydb) + " " + sql);
            return false;
        }
        StmtPtr stmt(raw);
        next = tail;
        // Prepare gives a null statement for text that is only a comment or whitespace, so nothing
        // is bound or stepped for it.
        if (!stmt)
            continue;
        const int count = sqlite3_bind_parameter_count(stmt.get());
        // Too few values fails before binding. Extra values are left over without error.
        if (used + static_cast<size_t>(count) > values.size()) {
            VLOGE("Not enough values provide for SQL placeholders...");
            return false;
        }
        // SQLITE_TRANSIENT makes SQLite copy the bytes, and the explicit length keeps embedded
        // zero bytes.
        for (int i = 1; i <= count; ++i, ++used)
            sqlite3_bind_text(stmt.get(), i, values[used].data(), static_cast<int>(values[used].size()),
                              SQLITE_TRANSIENT);
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            // Every row is still stepped even when it is not collected, so the statement runs to
            // completion. With firstOnly, only the first row is stored.
            if (out == nullptr || (firstOnly && !out->empty()))
                continue;
            std::vector<std::string> row;
            const int columns = sqlite3_column_count(stmt.get());
            for (int i = 0; i < columns; ++i)
                row.push_back(columnText(stmt.get(), i));
            out->push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) {
            // The expanded text shows the bound values in place of the "?" marks.
            std::unique_ptr<char, SqliteFree> expanded(sqlite3_expanded_sql(stmt.get()));
            VLOGE(std::string("Sqlite error: ") + sqlite3_errmsg(mydb) + " " + (expanded ? expanded.get() : sql.c_str()));
            return false;
        }
    }
    return true;
}

bool MyDatabase::operateOne(const std::string &sql, const std::vector<std::string> &values)
{
    if (mydb == nullptr)
        return false;
    if (!runBound(sql, values, nullptr, false))
        return false;
    VLOGI("Operate one successfully....");
    return true;
}

// Always returns false without touching the database.
bool MyDatabase::operateMany(const std::string &, const std::vector<std::vector<std::string>> &) { return false; }

std::vector<std::string> MyDatabase::queryOne(const std::string &sql)
{
    QueryOneCallback cb;
    char *raw = nullptr;
    // The text runs exactly as given, with nothing bound. On an error, whatever the first row
    // collected is still returned.
    int rc = mydb ? sqlite3_exec(mydb, sql.c_str(), queryOneCallback, &cb, &raw) : SQLITE_MISUSE;
    std::unique_ptr<char, SqliteFree> err(raw);
    if (rc != SQLITE_OK) {
        VLOGE(std::string("Sqlite error: ") + (err ? err.get() : "") + " " + sql);
        return cb.result;
    }
    VLOGI("QueryOne Successfully....  " + sql);
    return cb.result;
}

std::vector<std::string> MyDatabase::queryOne(const std::string &sql, const std::vector<std::string> &values)
{
    std::vector<std::vector<std::string>> rows;
    if (mydb == nullptr) {
        VLOGE("Sqlite error:  " + sql);
        return {};
    }
    if (runBound(sql, values, &rows, true))
        VLOGI("QueryOne Successfully....  " + sql);
    // Empty when there is no row. A later statement's failure still returns the first row
    // collected before it.
    return rows.empty() ? std::vector<std::string>() : rows.front();
}

std::vector<std::vector<std::string>> MyDatabase::queryMany(const std::string &sql)
{
    std::vector<std::vector<std::string>> rows;
    char *raw = nullptr;
    // On an error, the rows gathered before it are returned.
    int rc = mydb ? sqlite3_exec(mydb, sql.c_str(), queryManyCallback, &rows, &raw) : SQLITE_MISUSE;
    std::unique_ptr<char, SqliteFree> err(raw);
    if (rc != SQLITE_OK) {
        VLOGE(std::string("Sqlite error: ") + (err ? err.get() : "") + " " + sql);
        return rows;
    }
    VLOGI("Querymany Successfully...." + sql);
    return rows;
}

std::vector<std::vector<std::string>> MyDatabase::queryMany(const std::string &sql,
                                                            const std::vector<std::string> &values)
{
    std::vector<std::vector<std::string>> rows;
    if (mydb == nullptr) {
        VLOGE("Sqlite error:  " + sql);
        return rows;
    }
    // As in queryOne, a failure returns the rows collected so far.
    if (runBound(sql, values, &rows, false))
        VLOGI("Querymany Successfully...." + sql);
    return rows;
}

// Doubles each single quote: "O'Neil" becomes "O''Neil".
std::string MyDatabase::escapeValue(const std::string &value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out;
}

sqlite3 *MyDatabase::getMydb()
{
    if (mydb == nullptr)
        VLOGE("No Db Connect...");
    return mydb;
}

std::string join(const std::vector<std::string> &parts, const std::string &separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += separator;
        out += parts[i];
    }
    return out;
}

namespace {

std::vector<std::string> keysOf(const std::map<std::string, std::string> &columns)
{
    std::vector<std::string> keys;
    for (const auto &kv : columns)
        keys.push_back(kv.first);
    return keys;
}

// For example, 3 gives "?, ?, ?".
std::string placeholders(size_t n) { return join(std::vector<std::string>(n, "?"), ", "); }

} // namespace

std::string makeOperateString(const std::map<std::string, std::string> &columns, const std::string &table)
{
    // Columns and placeholders follow std::map key order, which mapValues also uses, so values
    // line up with their columns. {"b":"2","a":"1"} gives "insert into t (a, b) values(?, ?);"
    // with values {"1","2"}. Column and table names are spliced in as text.
    return "insert into " + table + " (" + join(keysOf(columns), ", ") + ") values(" +
           placeholders(columns.size()) + ");";
}

std::string makeUpdateString(const std::map<std::string, std::string> &columns, const std::string &table)
{
    // Uses row-value syntax, "set (a, b) = (?, ?)". No WHERE clause is added here.
    return "update " + table + " set (" + join(keysOf(columns), ", ") + ") = (" + placeholders(columns.size()) + ")";
}

std::vector<std::string> mapValues(const std::map<std::string, std::string> &columns)
{
    std::vector<std::string> values;
    for (const auto &kv : columns)
        values.push_back(kv.second);
    return values;
}

void copySqlite(const std::string &source, const std::string &destination)
{
    zarn_copy_options opts;
    opts.atomic = true;
    // Makes up to three attempts and stops at the first success. After three failures it returns
    // quietly, leaving three error lines in the log.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (zarn_file_copy(source, destination, opts) == zarn_file_status::ok) {
            VLOGI("mySqlite: Copy Sqlite Successfully...");
            return;
        }
        VLOGE("mySqlite: Copy Sqlite Failed....");
    }
}

bool isRoomId(const std::string &roomId)
{
    // Accepts 1 to 32 ASCII letters or digits, so the id can never carry quotes, spaces or SQL.
    if (roomId.empty() || roomId.size() > 32)
        return false;
    for (char c : roomId)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

std::string roomTableName(const std::string &roomId)
{
    // A refused id yields an empty name: "ab12" gives "table_ab12", while "a-b" gives "".
    if (!isRoomId(roomId)) {
        VLOGE("dbManager: room id refused as a table name: " + roomId);
        return std::string();
    }
    return "table_" + roomId;
}
