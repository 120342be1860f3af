/*
 * Reads SQLite results into cJSON through sqlite3_exec callbacks. read_one_line_from_db passes its
 * target array to read_data_cb, which appends one string-valued object per row;
 * get_count_lines_from_db passes a local int to get_lines_count_cb. A non-zero return from either
 * callback aborts the statement, so the caller reports it as a failure with -1.
 */
#include "zarn_sqlite_rows.h"

#include "zarn_log.h"

#include <cstdlib>

// __LINE__ and __func__ expand where ROWS_LOG is used, so each message names its caller;
// ##__VA_ARGS__ drops the trailing comma when no arguments follow.
#define ROWS_LOG(fmt, ...) zarn_log_raw("[%s %d] [%s]" fmt "\n", "zarn_sqlite_rows.cpp", __LINE__, __func__, ##__VA_ARGS__)

int insert_colume_val_to_json_array(cJSON *array, const char *text)
{
    if (array == nullptr) {
        ROWS_LOG("the target json array is null");
        return -1;
    }
    // A null text is stored as an empty string rather than refused.
    cJSON *item = cJSON_CreateString(text != nullptr ? text : "");
    if (item == nullptr || !cJSON_AddItemToArray(array, item)) {
        // The array did not take the item, so it is freed here.
        cJSON_Delete(item);
        return -1;
    }
    return 0;
}

int read_data_cb(void *target, int columns, char **values, char **names)
{
    cJSON *array = static_cast<cJSON *>(target);
    if (array == nullptr) {
        ROWS_LOG("the target json array is null");
        return 1;
    }
    if (!cJSON_IsArray(array)) {
        ROWS_LOG("the target json is not array type");
        return 1;
    }
    cJSON *row = cJSON_CreateObject();
    if (row == nullptr) {
        ROWS_LOG("create record object fail");
        return 1;
    }
    for (int i = 0; i < columns; ++i) {
        if (names == nullptr || names[i] == nullptr || names[i][0] == '\0' || values == nullptr || values[i] == nullptr)
            continue;
        if (cJSON_AddStringToObject(row, names[i], values[i]) == nullptr) {
            // The row is not in the array yet, so it would leak without this delete.
            cJSON_Delete(row);
            ROWS_LOG("create record object fail");
            return 1;
        }
    }
    if (!cJSON_AddItemToArray(array, row)) {
        cJSON_Delete(row);
        ROWS_LOG("create record object fail");
        return 1;
    }
    return 0;
}

int read_one_line_from_db(sqlite3 *db, const char *sql, cJSON *target)
{
    char *err = nullptr;
    // A callback's non-zero return makes sqlite3_exec fail, so callback errors also end here.
    if (db == nullptr || sql == nullptr || sqlite3_exec(db, sql, read_data_cb, target, &err) != SQLITE_OK) {
        ROWS_LOG("sqlite3_exec() executed fail!command is [%s]", sql != nullptr ? sql : "");
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

int get_lines_count_cb(void *target, int columns, char **values, char **)
{
    int *count = static_cast<int *>(target);
    if (count == nullptr) {
        ROWS_LOG("the target buffer most not be NULL");
        return 1;
    }
    if (columns < 1 || values == nullptr || values[0] == nullptr)
        return 1;
    *count = atoi(values[0]);
    return 0;
}

int get_count_lines_from_db(sqlite3 *db, const char *sql)
{
    int count = 0;
    char *err = nullptr;
    if (db == nullptr || sql == nullptr || sqlite3_exec(db, sql, get_lines_count_cb, &count, &err) != SQLITE_OK) {
        ROWS_LOG("sqlite3_exec() executed fail!command is [%s]", sql != nullptr ? sql : "");
        ROWS_LOG("the error is %s", err != nullptr ? err : (db != nullptr ? sqlite3_errmsg(db) : "no database"));
        sqlite3_free(err);
        return -1;
    }
    return count;
}
