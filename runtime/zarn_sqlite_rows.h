// SQLite row reader: runs a statement through SQLite's exec-with-callback interface and reads
// its rows into cJSON (one object per row, NULL columns left out), or the value of a counting
// statement. Every message is printed whatever the log level, behind "[file line] [function]".
#pragma once

#include <cjson/cJSON.h>
#include <sqlite3.h>

// Appends one object per result row to target, an array: keys are the column names, values
// the column texts; columns without a name or with a NULL value are left out. 0, or -1 when
// the statement fails (a callback refusal included).
int read_one_line_from_db(sqlite3 *db, const char *sql, cJSON *target);
// Its row callback; non-zero (which aborts the statement) for a missing or non-array target or
// a row object that cannot be made.
int read_data_cb(void *target, int columns, char **values, char **names);
// The integer value of the first column of the last row of a counting statement (0 without a
// row), or -1 on failure.
int get_count_lines_from_db(sqlite3 *db, const char *sql);
// Its row callback (target: an int); a NULL first column aborts the statement.
int get_lines_count_cb(void *target, int columns, char **values, char **names);
// Appends text to the array as a string item; 0, or -1 for a missing array.
int insert_colume_val_to_json_array(cJSON *array, const char *text);
