// Data and file utilities: whole-file reads, directories and listings, MD5 digests and check
// files, cutting JSON objects out of byte streams, and small text, version, path and MAC
// helpers. Paths are box paths: every function resolves them through zarn_path itself.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <string_view>

// Files and directories.

// Reads the whole file into *out (a zero-filled allocation of its size + 1, freed by the
// caller): 1 when read whole, 0 when empty or short (*out is allocated in both cases), -1 for
// null arguments or a file that cannot be opened or sized.
int zarn_file_read(const char *path, char **out);
// Makes sure a directory exists (created when missing); 0 or -1.
int file_create(const char *path);
// 0 when the path exists or was created with mode 0755, else -1 with the system error printed.
int create_directory(const char *path);
// Every missing level of the path, in order, like "mkdir -p"; 0 or -1 at the first failure.
int create_directories(const char *path);
// The count of directory entries (as "ls" lists them) whose name matches the filter, a POSIX
// basic regular expression matched anywhere in the name, as grep would; 0 for a directory that
// cannot be listed; -1 for null arguments.
int file_counters(const char *direct, const char *filter);
// The count of regular files whose name contains filter; -1 when the directory cannot be opened.
int count_files_in_directory(const char *direct, const char *filter);
// Stores "<direct>/<name>" for each regular file whose name contains feature into the next
// buffer, in directory order; returns the number stored, or -1 for bad arguments. A path that
// does not fit 128 bytes is skipped with a log line.
#define ZARN_FILE_NAME_BUF 128
int fileName_extract_in_direction(const char *direct, char (*fileBuffer)[ZARN_FILE_NAME_BUF], int bufNum,
                                  const char *feature);

// Digests.

// MD5 of a NUL-terminated text as 32 upper-case (small: lower-case) hex digits and a NUL;
// out must hold 33 bytes.
void md5_to_hex_string(const char *text, char *out);
void md5_to_hex_string_small(const char *text, char *out);
// A new 129-byte allocation (caller frees) with the upper-case MD5 of the file's content read
// as a C string (up to its first NUL byte), or null.
char *md5_compute_file_string(const char *path);
// Checks an md5sum check file (box path): 0 when every file it lists matches, -1 otherwise.
// The files must lie in the check file's own directory (or below it), which is where the box
// keeps them: a name is taken relative to that directory, or written in full as a box path
// beginning with it; any other absolute name, or one with a ".." part, fails the check.
int zarn_file_md5_verify(const char *md5_path);
// The file's lower-case MD5 (32 digits and a NUL, out at least 33 bytes); 0 or -1.
int file_md5sum_get(const char *path, char *out);
// The lower-case MD5 of a whole file (binary-safe, any size), as md5sum prints it; false when
// the file cannot be read. Unlike the rest of this module it takes a host path, already resolved.
bool zarn_md5_file_hex(const std::string &host_path, std::string &hex);

// JSON in byte streams. Both cutters count braces only outside JSON strings.

// Copies the first complete JSON object of source into dest (cleared over dest_size first)
// and returns the position of its closing brace in source; null when there is none, or when
// the object does not fit dest with its terminator.
const char *zarn_json_package_get(const char *source, char *dest, size_t dest_size);
inline char *zarn_json_package_get(char *source, char *dest, size_t dest_size)
{
    return const_cast<char *>(zarn_json_package_get(static_cast<const char *>(source), dest, dest_size));
}
// From *cursor, takes the next complete object: 0 with a malloc'd copy in *out (caller frees)
// and *cursor just past its closing brace; -1 with *cursor at the end of the text when none is
// left, or for null arguments.
int get_json_item_iter_str(const char **cursor, char **out);
inline int get_json_item_iter_str(char **cursor, char **out)
{
    return get_json_item_iter_str(const_cast<const char **>(cursor), out);
}
// Calls fn with each complete object of text in turn (as get_json_item_iter_str cuts them): the
// payload of a bus message may carry several envelopes back to back.
void zarn_json_each_object(const char *text, const std::function<void(const char *object)> &fn);
// The index of the first string element equal to text, or -1.
int array_contains_string(const cJSON *array, const char *text);

// Text and numbers.

// Copies source without every occurrence of c. No NUL is written: dest must be zeroed and hold
// strlen(source) + 1 bytes. 0, or -1 for null arguments.
int string_char_filter(const char *source, char *dest, char c);
std::string string_char_filter(std::string_view source, char c);
// -1, 0 or 1 as the leading decimal numbers of a and b compare; -2 for a null argument.
int compare_numeric_strings(const char *a, const char *b);
// Copies what lies between the first 'V' and the first occurrence of suffix into out (no NUL
// added: out must be zeroed); 0 or -1. The bounded form also refuses (-1) a version that does
// not fit out_size with a terminator.
int version_extract_in_string(const char *text, char *out, const char *suffix);
int version_extract_in_string(const char *text, char *out, const char *suffix, size_t out_size);
// The part of full up to and including its last '/', or "./"; NUL-terminated; 0 or -1. The
// bounded form refuses (-1) a directory part that does not fit out_size.
int path_extraction(const char *full, char *out);
int path_extraction(const char *full, char *out, size_t out_size);
// Parses "%d月%d日%d时%d分" (UTF-8); fields that do not parse keep their value. Returns the
// number of fields parsed.
int extract_time_info(const char *text, int *month, int *day, int *hour, int *minute);
// A second as the system's date prints it with that strftime format: local time in the
// system's time zone (read again each time, as a new date process would); "" when it cannot
// be formatted.
std::string zarn_local_time_format(time_t when, const char *format);
// rand() right after seeding with the current second: equal within one second.
uint32_t zarn_random_32(void);
// The interface's MAC as 12 lower-case hex digits and a NUL (out at least 13 bytes); 0 or -1.
int phy_mac_get(const char *ifname, char *out);
// An IPv4 address (network order) as dotted text, "192.0.2.7"; the one form every log line,
// record and answer of the programs uses.
std::string zarn_ipv4_text(in_addr_t addr);
inline std::string zarn_ipv4_text(const struct sockaddr_in &addr) { return zarn_ipv4_text(addr.sin_addr.s_addr); }
