// The local-bus side of the mesh component: the topic table in which every row whose topic
// begins the message topic runs, the splitting of a message into packages, the opening of a
// package (always with the host random key) and the JSON getters the handlers share.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <string>
#include <vector>

// A topic handler: the message topic and one package text; its result is not used.
typedef int (*fastcon_event_handle_t)(const char *topic, const char *package);

typedef struct event_handle_map_s {
    char topic[32];
    fastcon_event_handle_t handler;
} event_handle_map_s;

#define FASTCON_EVENT_MAP_ROWS 14
extern const event_handle_map_s fastcon_event_handle_map[FASTCON_EVENT_MAP_ROWS];

// Limits of one message: the split scratch, a package, the packages of one message.
#define FASTCON_TEM_DATA_SIZE 102400
#define FASTCON_PACKAGE_SIZE 16384
#define FASTCON_PACKAGE_MAX 256

// Runs every row whose topic begins the message topic, in table order: 0 when one ran, else -1.
int fastcon_event_dispatch_handle(const char *topic, const char *package);
// The packages of a handler's text, each a brace-balanced object of at most 16,383 characters,
// at most 256 of them; a text longer than 102,399 characters gives none. Refusals are logged.
std::vector<std::string> fastcon_event_packages(const char *text);
// The decrypted inner JSON of one package (the caller owns it), or null: not JSON, a number
// "r" (silently), no usable "pack", a failed decryption, no JSON inside.
cJSON *fastcon_event_pack_get(const char *package);
// Copies the first brace-balanced object from start into out (at most out_size - 1 characters);
// its length, or -1 when there is none or it does not fit.
int get_adhesion_json(const char *start, char *out, size_t out_size);

// A text member into buf (cleared first): 1, or 0 when absent, not a text or not shorter than
// size (with a log line for the last two).
int zarn_cJSON_Get_String(const cJSON *obj, const char *key, char *buf, size_t size);
// A number member as a 32-bit int: 1, or 0 when absent or not a number.
int zarn_cJSON_Get_Int(const cJSON *obj, const char *key, int *value);
