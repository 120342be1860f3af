// One generic engine serves the four tables: each table is described once (its columns, the
// keys its selection, update and deletion accept, its lock and its log texts), and every
// statement is composed from those fixed names with the values bound as parameters, so a MAC,
// model id or status text from a peer is stored as it is, quotes included.
//
// Every operation holds its table's lock from before opening the database until after closing
// it: fa_table has its own lock, the three others share one. Writes that must not be seen or
// survive half done (the table rebuild, the replacement of a deleted device, the insert-or-
// update of a device) run in one transaction.
#include "mesh/fastcon_db.h"

#include "mesh/fastcon_log.h"

#include "zarn_log.h"
#include "zarn_path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <unistd.h>

namespace {

// Taken only by kInfo. zarn_rm_zarn_info_db takes it together with g_scene_info_lock, so no
// fa_table operation has its file open while the files are being removed.
std::mutex g_info_lock;
// Shared by kScene, kLimit and kDelete. An operation on any one of these three waits for the other
// two, even though each table lives in its own database file.
std::mutex g_scene_info_lock;

// How a key's or column's number is taken: as a 32-bit int, a 16-bit word, its low byte; or a text.
enum class kind { i32, u16, byte, text };

// One column of the CREATE TABLE statement. The name and the SQL type text are pasted into the
// statement as they stand.
struct column_def {
    const char *name;
    const char *type;
    bool text;
};

// A column that a selection, update or deletion may name. value_for narrows a number to this kind
// before it is bound, and a name missing from the table's list is refused.
struct key_def {
    const char *name;
    kind k;
};

// The log texts that differ between the tables.
struct table_texts {
    // Each text is a printf format. The first %s takes the calling function's name, and a second
    // %s, where there is one, takes SQLite's error message or run's own reason.
    const char *open = "[%s]open data base error!\n\r";
    const char *open_select = "[%s]open data base error!\n\r"; // selection and deletion
    const char *create = "[%s]create table error%s\n\r";
    const char *insert = "[%s]insert table error%s\n\r";
    const char *select_param = "[%s]update table param error\n\r";
    const char *select = "[%s]select table error%s\n\r";
    const char *delete_param = "delete table param error\n\r";
    const char *del = "[%s]delete table error%s\n\r";
};

// Every statement's text is built only from the names listed here, so a caller's key or column
// name reaches the SQL only after key_in has matched it to one of them.
struct table_def {
    const char *name;
    std::mutex *lock;
    std::vector<column_def> cols;
    std::vector<key_def> select_keys;
    std::vector<key_def> update_cols;
    std::vector<key_def> delete_keys;
    const char *update_where; // the column an update's key argument selects
    table_texts texts;
};

// fa_table has no primary key, so several rows can share an ADDR or a MAC. ROWID is SQLite's
// implicit row id; it is not a declared column, but it can be selected on and is narrowed to a
// byte. A selection by ADDR narrows to 32 bits, while an update or deletion narrows to 16.
const table_def kInfo{
    FASTCON_INFO_TABLE,
    &g_info_lock,
    {{"ADDR", "INT NOT NULL", false},
     {"MAC", "CHAR(20) NOT NULL", true},
     {"GID", "INT NOT NULL", false},
     {"MID", "CHAR(9) NOT NULL", true},
     {"ONLINE", "INT NOT NULL", false},
     {"STATUS", "CHAR(1024) NOT NULL", true}},
    {{"ADDR", kind::i32}, {"MAC", kind::text}, {"MID", kind::text}, {"STATUS", kind::text}, {"ONLINE", kind::byte},
     {"ROWID", kind::byte}},
    {{"ADDR", kind::u16}, {"MAC", kind::text}, {"MID", kind::text}, {"STATUS", kind::text}, {"GID", kind::byte},
     {"ONLINE", kind::byte}},
    {{"ADDR", kind::u16}, {"MAC", kind::text}},
    "ADDR",
    {},
};

// ADDRKEYNUM is the primary key, so a second insert with the same value fails with a constraint
// error. An update finds its row by ADDRKEYNUM, and a deletion removes every row of one SCENEADDR.
// Example: an update of SCENEADDR with 300 stores 44, because that column keeps only the low byte.
const table_def kScene{
    FASTCON_SCENE_TABLE,
    &g_scene_info_lock,
    {{"ADDRKEYNUM", "INT PRIMARY KEY NOT NULL", false},
     {"SCENEADDR", "INT NOT NULL", false},
     {"SCENEID", "INT NOT NULL", false},
     {"KEYNUM", "INT NOT NULL", false},
     {"SCENEMID", "CHAR(9) NOT NULL", true}},
    {{"ADDRKEYNUM", kind::u16}, {"SCENEADDR", kind::u16}, {"SCENEID", kind::byte}, {"KEYNUM", kind::byte},
     {"SCENEMID", kind::text}},
    {{"SCENEADDR", kind::byte}, {"SCENEID", kind::byte}, {"KEYNUM", kind::byte}, {"SCENEMID", kind::text}},
    {{"SCENEADDR", kind::u16}},
    "ADDRKEYNUM",
    {},
};

// One row per shutter address, since LIMITADDR is the primary key. An update of either limit, or
// of LIMITADDR itself, keeps only the value's low byte.
const table_def kLimit{
    FASTCON_LIMIT_TABLE,
    &g_scene_info_lock,
    {{"LIMITADDR", "INT PRIMARY KEY NOT NULL", false},
     {"UPLIMITSET", "INT NOT NULL", false},
     {"LOWLIMITSET", "INT NOT NULL", false}},
    {{"LIMITADDR", kind::u16}, {"UPLIMITSET", kind::byte}, {"LOWLIMITSET", kind::byte}},
    {{"LIMITADDR", kind::byte}, {"UPLIMITSET", kind::byte}, {"LOWLIMITSET", kind::byte}},
    {{"LIMITADDR", kind::u16}},
    "LIMITADDR",
    {},
};

// The table has no update columns and no update entry point. A changed row is written through
// fastcon_delete_sql_table_replace instead.
const table_def kDelete{
    FASTCON_DELETE_TABLE,
    &g_scene_info_lock,
    {{"DELETEADDR", "INT PRIMARY KEY NOT NULL", false},
     {"DELETEMAC", "CHAR(20) NOT NULL", true},
     {"DELETEMID", "CHAR(9) NOT NULL", true}},
    {{"DELETEADDR", kind::u16}, {"DELETEMAC", kind::text}, {"DELETEMID", kind::text}},
    {},
    {{"DELETEADDR", kind::u16}},
    "DELETEADDR",
    {"[%s]open delete data base error!\n\r", "[%s]open cube data base error!\n\r",
     "[%s]create delete table error%s\n\r", "[%s]insert delete table error%s\n\r",
     "[%s]update delete table param error\n\r", "[%s]select cube table error%s\n\r",
     "delete cube table param error\n\r", "[%s]delete cube table error%s\n\r"},
};

using row_cells = std::vector<fastcon_sql_value>;

// The unique_ptr closes the connection on every return path. This includes a failed
// sqlite3_open_v2, which can still hand back a handle that has to be closed.
struct db_closer {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using db_ptr = std::unique_ptr<sqlite3, db_closer>;

// Finalizes the statement however run leaves, whether it stepped to the end or returned early;
// finalizing null does nothing.
struct stmt_closer {
    void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_closer>;

// Looks up a table's description by exact name. A null or unknown name gives null, which served
// reports as an unknown table.
const table_def *table_of(const char *table)
{
    if (table == nullptr)
        return nullptr;
    for (const table_def *t : {&kInfo, &kScene, &kLimit, &kDelete})
        if (strcmp(t->name, table) == 0)
            return t;
    return nullptr;
}

// A linear, case-sensitive search: "addr" does not match "ADDR".
const key_def *key_in(const std::vector<key_def> &keys, const char *name)
{
    for (const key_def &k : keys)
        if (strcmp(k.name, name) == 0)
            return &k;
    return nullptr;
}

// The value as the key's kind reads it; false when a number is given for a text or back.
bool value_for(const key_def &k, const fastcon_sql_value &v, fastcon_sql_value &out)
{
    // A text key given a number, or a number key given a text, is refused here instead of letting
    // SQLite compare values of different types.
    if ((k.k == kind::text) != v.is_text)
        return false;
    out = v;
    // Example: 70000 binds as 4464 (70000 - 65536) for a u16 key and as 112 (70000 mod 256) for a
    // byte key.
    if (k.k == kind::i32)
        out.num = static_cast<int32_t>(v.num);
    else if (k.k == kind::u16)
        out.num = static_cast<uint16_t>(v.num);
    else if (k.k == kind::byte)
        out.num = static_cast<uint8_t>(v.num);
    return true;
}

// Opens the file at the path zarn_path gives, creating it when it is absent. A null path is
// treated as misuse: the failure line is logged and null returned without calling SQLite.
db_ptr open_db(const char *func, const char *path, const char *fail_text)
{
    sqlite3 *raw = nullptr;
    int rc = path != nullptr ? sqlite3_open_v2(zarn_path(path).c_str(), &raw,
                                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
                             : SQLITE_MISUSE;
    db_ptr db(raw);
    if (rc != SQLITE_OK) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, fail_text, func);
        return nullptr;
    }
    // When another connection holds the file locked, a statement keeps retrying for up to 2000 ms
    // before it fails as busy.
    sqlite3_busy_timeout(db.get(), 2000);
    return db;
}

bool bind_value(sqlite3_stmt *st, int index, const fastcon_sql_value &v)
{
    // SQLITE_TRANSIENT makes SQLite copy the text when it is bound. The explicit length binds the
    // whole std::string, embedded zero bytes included. Numbers are always bound as 64-bit
    // integers.
    if (v.is_text)
        return sqlite3_bind_text(st, index, v.text.c_str(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT) ==
               SQLITE_OK;
    return sqlite3_bind_int64(st, index, v.num) == SQLITE_OK;
}

// Runs one statement with its values; rows (when given) receive every result row. On failure
// the database's text is logged with fail_text and false returned.
bool run(sqlite3 *db, const char *func, const char *fail_text, const std::string &sql,
         const std::vector<fastcon_sql_value> &values, std::vector<row_cells> *rows = nullptr,
         size_t want_cols = 0)
{
    sqlite3_stmt *raw = nullptr;
    // A failed prepare leaves rc set, so binding and stepping are skipped and the final check logs
    // the connection's message. Parameters are numbered from 1, so values[i] fills the (i+1)-th
    // question mark.
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    stmt_ptr st(raw);
    for (size_t i = 0; rc == SQLITE_OK && i < values.size(); ++i)
        if (!bind_value(st.get(), static_cast<int>(i + 1), values[i]))
            rc = SQLITE_ERROR;
    // The row converters index cells by position, so a selection must return exactly the table's
    // declared column count. A mismatch is refused before any row is read.
    if (rc == SQLITE_OK && rows != nullptr && static_cast<size_t>(sqlite3_column_count(st.get())) != want_cols) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, fail_text, func, "unexpected column count");
        return false;
    }
    // Steps until SQLITE_DONE or an error. A statement without result rows (create, insert,
    // update, delete) finishes on its first step.
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(st.get());
        if (rc == SQLITE_ROW && rows != nullptr) {
            row_cells cells;
            for (size_t c = 0; c < want_cols; ++c) {
                const int ci = static_cast<int>(c);
                // Each cell carries both forms. A text also gets its leading decimal number
                // ("12ab" gives 12, "ab" gives 0), and a non-text cell gets its decimal text. A
                // NULL cell takes the integer branch and reads as 0.
                if (sqlite3_column_type(st.get(), ci) == SQLITE_TEXT) {
                    const unsigned char *t = sqlite3_column_text(st.get(), ci);
                    fastcon_sql_value v = fa_text(t != nullptr ? reinterpret_cast<const char *>(t) : "");
                    v.num = strtol(v.text.c_str(), nullptr, 10);
                    cells.push_back(std::move(v));
                } else {
                    fastcon_sql_value v = fa_num(static_cast<long>(sqlite3_column_int64(st.get(), ci)));
                    v.text = std::to_string(v.num);
                    cells.push_back(std::move(v));
                }
            }
            rows->push_back(std::move(cells));
        }
    }
    // Only a run that reached the end arrives here with SQLITE_DONE. A prepare, bind or step
    // failure arrives with its error code, and the connection's message is logged.
    if (rc != SQLITE_DONE) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, fail_text, func, sqlite3_errmsg(db));
        return false;
    }
    return true;
}

// Used only for BEGIN, COMMIT and ROLLBACK. These have no parameters and no result rows, so no
// callback or error text is requested.
bool exec(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Example for kLimit: INSERT INTO fa_limit_set_table (LIMITADDR,UPLIMITSET,LOWLIMITSET) VALUES
// (?,?,?); the cells must therefore come in column order, as each cells_of builds them.
std::string insert_sql(const table_def &t)
{
    std::string sql = std::string("INSERT INTO ") + t.name + " (";
    std::string marks;
    for (const column_def &c : t.cols) {
        if (!marks.empty()) {
            sql += ',';
            marks += ',';
        }
        sql += c.name;
        marks += '?';
    }
    return sql + ") VALUES (" + marks + ");";
}

bool table_create(const table_def &t, const char *func, const char *db_path)
{
    std::lock_guard<std::mutex> lk(*t.lock);
    db_ptr db = open_db(func, db_path, t.texts.open);
    if (!db)
        return false;
    // Plain CREATE TABLE with no IF NOT EXISTS. On a file that already has the table, run fails
    // and logs the create line.
    std::string sql = std::string("CREATE TABLE ") + t.name + "(";
    bool first = true;
    for (const column_def &c : t.cols) {
        sql += first ? "" : ",";
        sql += std::string(c.name) + " " + c.type;
        first = false;
    }
    sql += ");";
    return run(db.get(), func, t.texts.create, sql, {});
}

bool table_insert(const table_def &t, const char *func, const char *db_path, const row_cells &cells)
{
    std::lock_guard<std::mutex> lk(*t.lock);
    db_ptr db = open_db(func, db_path, t.texts.open);
    return db && run(db.get(), func, t.texts.insert, insert_sql(t), cells);
}

// Sets one listed column on every row whose update_where column equals where. Zero matching rows
// still count as success.
bool table_update(const table_def &t, const char *func, const char *db_path, uint16_t where, const char *column,
                  const fastcon_sql_value &value)
{
    std::lock_guard<std::mutex> lk(*t.lock);
    if (column == nullptr) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]open data base error!\n\r", func);
        return false;
    }
    // Example: fastcon_info_sql_table_update(db, table, 5, "ONLINE", fa_num(1)) runs UPDATE
    // fa_table SET ONLINE = ? WHERE ADDR = ?; with 1 and 5 bound.
    const key_def *k = key_in(t.update_cols, column);
    fastcon_sql_value v;
    if (k == nullptr || !value_for(*k, value, v)) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]update table param error\n\r", func);
        return false;
    }
    db_ptr db = open_db(func, db_path, t.texts.open);
    return db && run(db.get(), func, "[%s]update table error%s\n\r",
                     std::string("UPDATE ") + t.name + " SET " + k->name + " = ? WHERE " + t.update_where + " = ?;",
                     {v, fa_num(where)});
}

// The WHERE clause and value of a key, or false with the table's parameter line.
bool where_of(const std::vector<key_def> &keys, const char *key, const fastcon_sql_value *value,
              std::string &clause, std::vector<fastcon_sql_value> &values)
{
    // A null key means no WHERE clause, so the statement covers every row. A key outside the list,
    // or a key with a null value, is refused.
    if (key == nullptr)
        return true;
    const key_def *k = key_in(keys, key);
    fastcon_sql_value v;
    if (k == nullptr || value == nullptr || !value_for(*k, *value, v))
        return false;
    clause = std::string(" WHERE ") + k->name + "=?";
    values.push_back(v);
    return true;
}

// A selection that succeeds with no match also returns 0, so the count alone does not separate
// "none found" from failure.
int table_select(const table_def &t, const char *func, const char *db_path, const char *key,
                 const fastcon_sql_value *value, std::vector<row_cells> &rows)
{
    std::lock_guard<std::mutex> lk(*t.lock);
    std::string clause;
    std::vector<fastcon_sql_value> values;
    if (!where_of(t.select_keys, key, value, clause, values)) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, t.texts.select_param, func);
        return 0;
    }
    db_ptr db = open_db(func, db_path, t.texts.open_select);
    if (!db)
        return 0;
    std::vector<row_cells> found;
    if (!run(db.get(), func, t.texts.select, std::string("SELECT * FROM ") + t.name + clause + ";", values, &found,
             t.cols.size()))
        return 0;
    // The caller's vector is replaced only after run succeeded; any failure leaves it as it was.
    rows = std::move(found);
    return static_cast<int>(rows.size());
}

// With a null key, every row of the table is deleted.
bool table_delete(const table_def &t, const char *func, const char *db_path, const char *key,
                  const fastcon_sql_value *value)
{
    std::lock_guard<std::mutex> lk(*t.lock);
    std::string clause;
    std::vector<fastcon_sql_value> values;
    if (!where_of(t.delete_keys, key, value, clause, values)) {
        // This line goes to zarn_log_raw instead of FA_LOG_BIT and carries no function name.
        zarn_log_raw("%s", t.texts.delete_param);
        return false;
    }
    db_ptr db = open_db(func, db_path, t.texts.open_select);
    return db && run(db.get(), func, t.texts.del, std::string("DELETE FROM ") + t.name + clause + ";", values);
}

// Runs body between BEGIN and COMMIT under the table's lock; a failed step rolls back.
template <class Body> bool table_transaction(const table_def &t, const char *func, const char *db_path,
                                             const char *open_text, Body body)
{
    std::lock_guard<std::mutex> lk(*t.lock);
    db_ptr db = open_db(func, db_path, open_text);
    if (!db)
        return false;
    // BEGIN IMMEDIATE takes the write lock at once, so no other connection can write between the
    // body's reads and its writes. A locked file waits the 2000 ms set in open_db.
    if (!exec(db.get(), "BEGIN IMMEDIATE;")) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]begin error%s\n\r", func, sqlite3_errmsg(db.get()));
        return false;
    }
    // The body returns false after its failing run has logged. A failed COMMIT is rolled back as
    // well, so the file keeps its state from before BEGIN.
    if (!body(db.get()) || !exec(db.get(), "COMMIT;")) {
        exec(db.get(), "ROLLBACK;");
        return false;
    }
    return true;
}

// Zero-fills dst first, so the copy is always terminated; size must be at least 1.
void copy_text(char *dst, size_t size, const std::string &src)
{
    memset(dst, 0, size);
    // At most size-1 bytes are copied, so a longer text is cut. Example: a 15-character MAC read
    // into mac[13] keeps its first 12 characters.
    memcpy(dst, src.data(), std::min(src.size(), size - 1));
}

// ---- row records and their cells ----

row_cells cells_of(const host_fastcon_devcie_info_t &r)
{
    // strnlen bounds each read by its array, so an unterminated field gives at most the array's
    // length. The order follows kInfo.cols: ADDR, MAC, GID, MID, ONLINE, STATUS.
    return {fa_num(r.addr), fa_text(std::string(r.mac, strnlen(r.mac, sizeof r.mac))), fa_num(r.gid),
            fa_text(std::string(r.mid, strnlen(r.mid, sizeof r.mid))), fa_num(r.online),
            fa_text(std::string(r.status, strnlen(r.status, sizeof r.status)))};
}

host_fastcon_devcie_info_t info_of(const row_cells &c)
{
    // run guarantees six cells in kInfo's column order. Numbers are narrowed to the struct's
    // widths, so a stored ADDR of 70000 reads back as 4464.
    host_fastcon_devcie_info_t r{};
    r.addr = static_cast<uint16_t>(c[0].num);
    copy_text(r.mac, sizeof r.mac, c[1].text);
    r.gid = static_cast<uint8_t>(c[2].num);
    copy_text(r.mid, sizeof r.mid, c[3].text);
    r.online = static_cast<uint8_t>(c[4].num);
    copy_text(r.status, sizeof r.status, c[5].text);
    return r;
}

// Order follows kScene.cols: ADDRKEYNUM, SCENEADDR, SCENEID, KEYNUM, SCENEMID.
row_cells cells_of(const host_fastcon_scene_devcie_info_t &r)
{
    return {fa_num(r.addrkeynum), fa_num(r.addr), fa_num(r.sceneid), fa_num(r.keynum),
            fa_text(std::string(r.mid, strnlen(r.mid, sizeof r.mid)))};
}

// SCENEID and KEYNUM keep only the low byte of what is stored.
host_fastcon_scene_devcie_info_t scene_of(const row_cells &c)
{
    host_fastcon_scene_devcie_info_t r{};
    r.addrkeynum = static_cast<uint16_t>(c[0].num);
    r.addr = static_cast<uint16_t>(c[1].num);
    r.sceneid = static_cast<uint8_t>(c[2].num);
    r.keynum = static_cast<uint8_t>(c[3].num);
    copy_text(r.mid, sizeof r.mid, c[4].text);
    return r;
}

// Order follows kLimit.cols: address, then the upper and lower limit flags.
row_cells cells_of(const host_limit_set_info_t &r)
{
    return {fa_num(r.addr), fa_num(r.uplimitsetting), fa_num(r.lowlimitsetting)};
}

// Both limit flags are narrowed to a byte; a stored 257 reads back as 1.
host_limit_set_info_t limit_of(const row_cells &c)
{
    host_limit_set_info_t r{};
    r.addr = static_cast<uint16_t>(c[0].num);
    r.uplimitsetting = static_cast<uint8_t>(c[1].num);
    r.lowlimitsetting = static_cast<uint8_t>(c[2].num);
    return r;
}

// Order follows kDelete.cols: DELETEADDR, DELETEMAC, DELETEMID.
row_cells cells_of(const host_delete_info_t &r)
{
    return {fa_num(r.addr), fa_text(std::string(r.mac, strnlen(r.mac, sizeof r.mac))),
            fa_text(std::string(r.mid, strnlen(r.mid, sizeof r.mid)))};
}

// Texts longer than their arrays are cut by copy_text: 12 characters for the MAC and 8 for the
// model id.
host_delete_info_t deleted_of(const row_cells &c)
{
    host_delete_info_t r{};
    r.addr = static_cast<uint16_t>(c[0].num);
    copy_text(r.mac, sizeof r.mac, c[1].text);
    copy_text(r.mid, sizeof r.mid, c[2].text);
    return r;
}

// The table named, when it is the one the operation serves; the operation's line otherwise.
const table_def *served(const table_def &want, const char *table, const char *func)
{
    // Each public function serves one table. Another table's known name is refused just like an
    // unknown one, so for example the info functions cannot run on fa_scene_table.
    const table_def *t = table_of(table);
    if (t != &want) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]unknown table %s\n\r", func, table != nullptr ? table : "(null)");
        return nullptr;
    }
    return t;
}

// Turns positional cells into records with the converter of the row type. rows may be null, in
// which case only the count is returned.
template <class Row, class Conv>
int select_rows(const table_def &t, const char *func, const char *db, const char *table, const char *key,
                const fastcon_sql_value *value, std::vector<Row> *rows, Conv conv)
{
    if (served(t, table, func) == nullptr)
        return 0;
    std::vector<row_cells> found;
    int n = table_select(t, func, db, key, value, found);
    // rows is cleared and refilled only when at least one row matched. With no match or on
    // failure, the caller's vector keeps its old contents.
    if (n > 0 && rows != nullptr) {
        rows->clear();
        for (const row_cells &c : found)
            rows->push_back(conv(c));
    }
    return n;
}

} // namespace

// ---- fa_table ----

bool fastcon_info_sql_table_create(const char *db, const char *table)
{
    // Fails with the create line when fa_table already exists in the file.
    return served(kInfo, table, __func__) && table_create(kInfo, __func__, db);
}

bool fastcon_info_sql_table_insert(const char *db, const char *table, const host_fastcon_devcie_info_t *row)
{
    // A null row is refused before the table check, with no log line.
    return row != nullptr && served(kInfo, table, __func__) && table_insert(kInfo, __func__, db, cells_of(*row));
}

bool fastcon_info_sql_table_single_update(const char *db, const char *table, const host_fastcon_devcie_info_t *row)
{
    if (row == nullptr || !served(kInfo, table, __func__))
        return false;
    const char *func = __func__;
    const row_cells cells = cells_of(*row);
    // The open-failure text here ends with one line break more than the table's default.
    return table_transaction(kInfo, func, db, "[%s]open data base error!\n\r\n\r", [&](sqlite3 *h) {
        std::vector<row_cells> found;
        const char *fail = "[%s]insert table error%s\n\r";
        // The lookup by MAC and the write share one immediate transaction, so no other connection
        // can insert the same MAC between them.
        if (!run(h, func, fail, std::string("SELECT * FROM ") + kInfo.name + " WHERE MAC=?;", {cells[1]}, &found,
                 kInfo.cols.size()))
            return false;
        // No row has this MAC, so the whole row is inserted.
        if (found.empty())
            return run(h, func, fail, insert_sql(kInfo), cells);
        // Otherwise only ADDR changes, on every row with this MAC; the row's GID, MID, ONLINE and
        // STATUS are not written. Example: a row with MAC "A1" and addr 9 turns a stored ADDR 3
        // into 9.
        return run(h, func, fail, std::string("UPDATE ") + kInfo.name + " SET ADDR = ? WHERE MAC = ?;",
                   {cells[0], cells[1]});
    });
}

bool fastcon_info_sql_table_update(const char *db, const char *table, uint16_t addr, const char *column,
                                   const fastcon_sql_value &value)
{
    return served(kInfo, table, __func__) && table_update(kInfo, __func__, db, addr, column, value);
}

int fastcon_info_sql_table_select(const char *db, const char *table, const char *key, const fastcon_sql_value *value,
                                  std::vector<host_fastcon_devcie_info_t> *rows)
{
    return select_rows(kInfo, __func__, db, table, key, value, rows, info_of);
}

bool fastcon_info_sql_table_delete(const char *db, const char *table, const char *key, const fastcon_sql_value *value)
{
    return served(kInfo, table, __func__) && table_delete(kInfo, __func__, db, key, value);
}

// An empty rows vector leaves fa_table empty.
bool fastcon_info_sql_table_replace_all(const char *db, const char *table,
                                        const std::vector<host_fastcon_devcie_info_t> &rows)
{
    if (!served(kInfo, table, __func__))
        return false;
    const char *func = __func__;
    return table_transaction(kInfo, func, db, kInfo.texts.open, [&](sqlite3 *h) {
        // The old rows go first inside the transaction. A failed insert rolls the deletion back
        // too, so the table keeps its previous rows.
        if (!run(h, func, kInfo.texts.del, std::string("DELETE FROM ") + kInfo.name + ";", {}))
            return false;
        for (const host_fastcon_devcie_info_t &r : rows)
            if (!run(h, func, kInfo.texts.insert, insert_sql(kInfo), cells_of(r)))
                return false;
        return true;
    });
}

// ---- fa_scene_table ----

bool fastcon_scene_info_sql_table_create(const char *db, const char *table)
{
    // Fails with the create line when the table already exists.
    return served(kScene, table, __func__) && table_create(kScene, __func__, db);
}

bool fastcon_scene_info_sql_table_insert(const char *db, const char *table, const host_fastcon_scene_devcie_info_t *row)
{
    // A duplicate ADDRKEYNUM makes this insert fail on the primary key.
    return row != nullptr && served(kScene, table, __func__) && table_insert(kScene, __func__, db, cells_of(*row));
}

bool fastcon_scene_info_sql_table_update(const char *db, const char *table, uint16_t addrkeynum, const char *column,
                                         const fastcon_sql_value &value)
{
    // The row is found by ADDRKEYNUM; the column's value is narrowed by its kind in
    // kScene.update_cols.
    return served(kScene, table, __func__) && table_update(kScene, __func__, db, addrkeynum, column, value);
}

int fastcon_scene_info_sql_table_select(const char *db, const char *table, const char *key,
                                        const fastcon_sql_value *value,
                                        std::vector<host_fastcon_scene_devcie_info_t> *rows)
{
    return select_rows(kScene, __func__, db, table, key, value, rows, scene_of);
}

bool fastcon_scene_info_sql_table_delete(const char *db, const char *table, const char *key,
                                         const fastcon_sql_value *value)
{
    // Deletion accepts only SCENEADDR, or a null key for every row.
    return served(kScene, table, __func__) && table_delete(kScene, __func__, db, key, value);
}

// ---- fa_limit_set_table ----

bool fastcon_limit_set_sql_table_create(const char *db, const char *table)
{
    // Fails with the create line when the table already exists.
    return served(kLimit, table, __func__) && table_create(kLimit, __func__, db);
}

bool fastcon_limit_set_sql_table_insert(const char *db, const char *table, const host_limit_set_info_t *row)
{
    return row != nullptr && served(kLimit, table, __func__) && table_insert(kLimit, __func__, db, cells_of(*row));
}

bool fastcon_limit_set_sql_table_update(const char *db, const char *table, uint16_t addr, const char *column,
                                        const fastcon_sql_value &value)
{
    // The row is found by LIMITADDR, and each column keeps only the value's low byte.
    return served(kLimit, table, __func__) && table_update(kLimit, __func__, db, addr, column, value);
}

int fastcon_limit_set_sql_table_select(const char *db, const char *table, const char *key,
                                       const fastcon_sql_value *value, std::vector<host_limit_set_info_t> *rows)
{
    return select_rows(kLimit, __func__, db, table, key, value, rows, limit_of);
}

bool fastcon_limit_set_sql_table_delete(const char *db, const char *table, const char *key,
                                        const fastcon_sql_value *value)
{
    return served(kLimit, table, __func__) && table_delete(kLimit, __func__, db, key, value);
}

// ---- fa_delete_table ----

bool fastcon_delete_sql_table_create(const char *db, const char *table)
{
    // The log lines come from kDelete's own texts.
    return served(kDelete, table, __func__) && table_create(kDelete, __func__, db);
}

bool fastcon_delete_sql_table_insert(const char *db, const char *table, const host_delete_info_t *row)
{
    return row != nullptr && served(kDelete, table, __func__) && table_insert(kDelete, __func__, db, cells_of(*row));
}

int fastcon_delete_sql_table_select(const char *db, const char *table, const char *key,
                                    const fastcon_sql_value *value, std::vector<host_delete_info_t> *rows)
{
    return select_rows(kDelete, __func__, db, table, key, value, rows, deleted_of);
}

bool fastcon_delete_sql_table_delete(const char *db, const char *table, const char *key,
                                     const fastcon_sql_value *value)
{
    return served(kDelete, table, __func__) && table_delete(kDelete, __func__, db, key, value);
}

// A null row is refused without a log line.
bool fastcon_delete_sql_table_replace(const char *db, const char *table, const host_delete_info_t *row)
{
    if (row == nullptr || !served(kDelete, table, __func__))
        return false;
    const char *func = __func__;
    const row_cells cells = cells_of(*row);
    return table_transaction(kDelete, func, db, kDelete.texts.open, [&](sqlite3 *h) {
        // Deleting by DELETEADDR before inserting avoids the primary-key conflict an insert alone
        // would hit for an address already recorded. A failed insert rolls the deletion back.
        return run(h, func, kDelete.texts.del, std::string("DELETE FROM ") + kDelete.name + " WHERE DELETEADDR=?;",
                   {cells[0]}) &&
               run(h, func, kDelete.texts.insert, insert_sql(kDelete), cells);
    });
}

// ---- files ----

void zarn_rm_zarn_info_db(void)
{
    // Only the files are removed; the tables are not created again here.
    FA_LOG("clear all database\n\r");
    // scoped_lock takes both locks without risk of deadlock, so no table operation has a database
    // open while its files are removed.
    std::scoped_lock lk(g_info_lock, g_scene_info_lock);
    for (const char *db : {FASTCON_INFO_DB, FASTCON_SCENE_DB, FASTCON_LIMIT_DB, FASTCON_DELETE_DB}) {
        const std::string path = zarn_path(db);
        // SQLite's side files (journal, WAL and shared memory) are removed along with the
        // database. A missing file (ENOENT) is not an error; any other failure is logged and the
        // loop goes on.
        for (const std::string &file : {path, path + "-journal", path + "-wal", path + "-shm"})
            if (unlink(file.c_str()) != 0 && errno != ENOENT)
                ZARN_LOGW("%s remove failed: %s", file.c_str(), strerror(errno));
    }
}

// Each create logs and fails when its table already exists. The results are ignored, so this can
// run at every start.
void fastcon_sql_tables_create(void)
{
    fastcon_info_sql_table_create(FASTCON_INFO_DB, FASTCON_INFO_TABLE);
    fastcon_scene_info_sql_table_create(FASTCON_SCENE_DB, FASTCON_SCENE_TABLE);
    fastcon_limit_set_sql_table_create(FASTCON_LIMIT_DB, FASTCON_LIMIT_TABLE);
    fastcon_delete_sql_table_create(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE);
}
