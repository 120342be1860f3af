// SQLite access of the air scene code: one short-lived connection per piece of work (opened with
// a 5000 ms busy time-out, closed after a 1 s pause), statements given as text, values always
// bound as parameters, values read back as text ("NULL" for NULL). Plus the statement builders
// and the check that a room id may name a table.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// Row collector of the exec callbacks: the first row's values.
struct QueryOneCallback {
    std::vector<std::string> result;
    bool processed = false;
};
int queryOneCallback(void *context, int columns, char **values, char **names);
int queryManyCallback(void *context, int columns, char **values, char **names);

class MyDatabase {
public:
    // Opens (creating when missing) the file; without success the object holds no connection.
    explicit MyDatabase(const std::string &path);
    // Waits the close pause (1 s), then closes.
    ~MyDatabase();
    MyDatabase(const MyDatabase &) = delete;
    MyDatabase &operator=(const MyDatabase &) = delete;

    void closeCon(sqlite3 *con);
    void wal();
    void walCheck();
    // Each runs one whole statement text (several statements run in turn).
    bool createTable(const std::string &sql);
    bool dropTable(const std::string &sql);
    bool deleteRecord(const std::string &sql);
    // Runs the statement with the values bound to its "?" placeholders in order; false (and
    // nothing run) when there are fewer values than placeholders; extra values are ignored.
    // Values are texts; column affinity converts them as it would quoted literals.
    bool operateOne(const std::string &sql, const std::vector<std::string> &values);
    // Does nothing; false.
    bool operateMany(const std::string &sql, const std::vector<std::vector<std::string>> &values);
    // The first row of the result ("NULL" for NULL columns), or empty.
    std::vector<std::string> queryOne(const std::string &sql);
    std::vector<std::string> queryOne(const std::string &sql, const std::vector<std::string> &values);
    // Every row in SQLite's order.
    std::vector<std::vector<std::string>> queryMany(const std::string &sql);
    std::vector<std::vector<std::string>> queryMany(const std::string &sql, const std::vector<std::string> &values);
    // The value with every single quote doubled.
    std::string escapeValue(const std::string &value);
    // The connection, or null after "No Db Connect...".
    sqlite3 *getMydb();

    // Pause before a close (1 s; tests shorten it).
    static void setCloseDelay(std::chrono::milliseconds delay);

protected:
    std::string mydbname;
    sqlite3 *mydb = nullptr;

private:
    bool execText(const std::string &sql, const char *okLine, bool withStatement);
    // Prepared form: every statement of sql in turn, values bound in order across them; rows
    // go to out when given (only the first when firstOnly).
    bool runBound(const std::string &sql, const std::vector<std::string> &values,
                  std::vector<std::vector<std::string>> *out, bool firstOnly);
};

std::string join(const std::vector<std::string> &parts, const std::string &separator);
// "insert into T (a, b) values(?, ?);" over the map's keys in their order.
std::string makeOperateString(const std::map<std::string, std::string> &columns, const std::string &table);
// "update T set (a, b) = (?, ?)" (no semicolon: the caller adds its WHERE clause).
std::string makeUpdateString(const std::map<std::string, std::string> &columns, const std::string &table);
// The values of the map in its key order (what the two builders' placeholders take).
std::vector<std::string> mapValues(const std::map<std::string, std::string> &columns);
// Copies the database file in-process (three attempts), with its log lines.
void copySqlite(const std::string &source, const std::string &destination);

// A room id may name a table ("table_" + id) only when it is 1 to 32 letters or digits.
bool isRoomId(const std::string &roomId);
// "table_" + roomId, or "" after an ERROR line when the id may not name a table.
std::string roomTableName(const std::string &roomId);
