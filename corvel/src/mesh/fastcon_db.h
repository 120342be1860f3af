// The mesh stores: four small SQLite databases of one table each (mesh devices, panel-key scene
// bindings, roller-shutter limits, deleted devices). Every operation opens its database, runs
// its statement with bound values, closes it again, all under its table's lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#define FASTCON_INFO_DB "/data/taldero/data/fastcon_info.db"
#define FASTCON_INFO_TABLE "fa_table"
#define FASTCON_SCENE_DB "/data/taldero/data/fastcon_scene_info.db"
#define FASTCON_SCENE_TABLE "fa_scene_table"
#define FASTCON_LIMIT_DB "/data/taldero/data/fastcon_limit_set_info.db"
#define FASTCON_LIMIT_TABLE "fa_limit_set_table"
#define FASTCON_DELETE_DB "/data/taldero/data/fastcon_delete_info.db"
#define FASTCON_DELETE_TABLE "fa_delete_table"

// A mesh device (fa_table).
typedef struct {
    uint16_t addr;
    char mac[13];
    uint8_t gid;
    char mid[9];
    uint8_t online;
    char status[100];
} host_fastcon_devcie_info_t;

// A panel key bound to a scene (fa_scene_table).
typedef struct {
    uint16_t addrkeynum;
    uint16_t addr;
    uint8_t sceneid;
    uint8_t keynum;
    char mid[9];
} host_fastcon_scene_devcie_info_t;

// The limits of a roller shutter (fa_limit_set_table); 1 means that limit is set.
typedef struct {
    uint16_t addr;
    uint8_t uplimitsetting;
    uint8_t lowlimitsetting;
} host_limit_set_info_t;

// A deleted device (fa_delete_table).
typedef struct {
    uint16_t addr;
    char mac[13];
    char mid[9];
} host_delete_info_t;

// Whether the model id is one of mids.
inline bool fastcon_mid_is(const char *mid, std::initializer_list<const char *> mids)
{
    for (const char *m : mids)
        if (mid != nullptr && strcmp(mid, m) == 0)
            return true;
    return false;
}

// The value of a key or an updated column: a number or a text. A number is taken at the width
// the column's key has (32-bit, 16-bit or its low byte), as the stores have always read it.
struct fastcon_sql_value {
    bool is_text = false;
    long num = 0;
    std::string text;
};
inline fastcon_sql_value fa_num(long v) { return fastcon_sql_value{false, v, {}}; }
inline fastcon_sql_value fa_text(std::string v) { return fastcon_sql_value{true, 0, std::move(v)}; }

// Results: booleans are true when the statement ran; selections return the number of rows
// and fill *rows only when there is at least one (0 on any failure). A key of null means none
// (every row). Keys and columns outside a table's lists are refused with the table's line. The
// database and table names are the pairs above; any other table name is refused.

bool fastcon_info_sql_table_create(const char *db, const char *table);
bool fastcon_info_sql_table_insert(const char *db, const char *table, const host_fastcon_devcie_info_t *row);
// Inserts the row when no row has its MAC; otherwise sets only the stored rows' ADDR.
bool fastcon_info_sql_table_single_update(const char *db, const char *table, const host_fastcon_devcie_info_t *row);
bool fastcon_info_sql_table_update(const char *db, const char *table, uint16_t addr, const char *column,
                                   const fastcon_sql_value &value);
int fastcon_info_sql_table_select(const char *db, const char *table, const char *key, const fastcon_sql_value *value,
                                  std::vector<host_fastcon_devcie_info_t> *rows);
bool fastcon_info_sql_table_delete(const char *db, const char *table, const char *key, const fastcon_sql_value *value);
// Every row replaced by rows in one transaction: after a crash the table holds the old rows or
// the new ones, and a reader never sees it half rebuilt.
bool fastcon_info_sql_table_replace_all(const char *db, const char *table,
                                        const std::vector<host_fastcon_devcie_info_t> &rows);

bool fastcon_scene_info_sql_table_create(const char *db, const char *table);
bool fastcon_scene_info_sql_table_insert(const char *db, const char *table, const host_fastcon_scene_devcie_info_t *row);
bool fastcon_scene_info_sql_table_update(const char *db, const char *table, uint16_t addrkeynum, const char *column,
                                         const fastcon_sql_value &value);
int fastcon_scene_info_sql_table_select(const char *db, const char *table, const char *key,
                                        const fastcon_sql_value *value,
                                        std::vector<host_fastcon_scene_devcie_info_t> *rows);
bool fastcon_scene_info_sql_table_delete(const char *db, const char *table, const char *key,
                                         const fastcon_sql_value *value);

bool fastcon_limit_set_sql_table_create(const char *db, const char *table);
bool fastcon_limit_set_sql_table_insert(const char *db, const char *table, const host_limit_set_info_t *row);
bool fastcon_limit_set_sql_table_update(const char *db, const char *table, uint16_t addr, const char *column,
                                        const fastcon_sql_value &value);
int fastcon_limit_set_sql_table_select(const char *db, const char *table, const char *key,
                                       const fastcon_sql_value *value, std::vector<host_limit_set_info_t> *rows);
bool fastcon_limit_set_sql_table_delete(const char *db, const char *table, const char *key,
                                        const fastcon_sql_value *value);

bool fastcon_delete_sql_table_create(const char *db, const char *table);
bool fastcon_delete_sql_table_insert(const char *db, const char *table, const host_delete_info_t *row);
int fastcon_delete_sql_table_select(const char *db, const char *table, const char *key,
                                    const fastcon_sql_value *value, std::vector<host_delete_info_t> *rows);
bool fastcon_delete_sql_table_delete(const char *db, const char *table, const char *key,
                                     const fastcon_sql_value *value);
// The row of the same address replaced by row, in one transaction.
bool fastcon_delete_sql_table_replace(const char *db, const char *table, const host_delete_info_t *row);

// Removes the four database files ("[FASTCON]clear all database\n\r").
void zarn_rm_zarn_info_db(void);

// The four tables at their usual files (what the component's start creates).
void fastcon_sql_tables_create(void);
