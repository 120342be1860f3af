// The box once did most of this with shell pipelines (ls | grep | wc, md5sum, md5sum -c,
// mkdir, ifconfig | awk). Here the work is done in-process, and where callers or people read
// the old command text in the log, the log still shows the equivalent command. The JSON
// cutters count braces only outside JSON strings, so a "}" inside a value can no longer split
// an object and desynchronise a stream.
#include "zarn_utils.h"

#include "zarn_fileio.h"
#include "zarn_log.h"
#include "zarn_path.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <net/if.h>
#include <openssl/evp.h>
#include <regex.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Lets a unique_ptr close the FILE on every return path; a null pointer is never passed to fclose.
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// Frees the digest context on every early return of md5_bytes and zarn_md5_file_hex.
struct md_ctx_deleter {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_deleter>;

// Looks MD5 up by name on each call, so every hashing path here ends the process when the library
// lacks it.
const EVP_MD *md5_digest()
{
    const EVP_MD *md = EVP_get_digestbyname("MD5");
    if (md == nullptr) {
        zarn_log_raw("Unknown message digest MD5\n");
        // Detached threads may still run: no static destructors under them.
        _exit(1);
    }
    return md;
}

// Writes two digits per byte, high nibble first, then a NUL, so out needs 2*len+1 bytes; e.g. byte
// 0xA7 becomes "a7", or "A7" when upper is set.
void hex_encode(const unsigned char *digest, unsigned len, bool upper, char *out)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[2 * len] = '\0';
}

// MD5 of a byte range into 32 hex digits and a NUL; false when the digest fails.
bool md5_bytes(const void *data, size_t len, bool upper, char *out)
{
    // MD5 yields 16 bytes, so dlen comes back as 16 and out receives 32 digits; the array is sized
    // for any digest.
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned dlen = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md5_digest(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data, len) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &dlen) != 1)
        return false;
    hex_encode(digest, dlen, upper, out);
    return true;
}

// F_OK tests existence only and follows symlinks, so a dangling link counts as missing.
bool exists(const std::string &host_path) { return access(host_path.c_str(), F_OK) == 0; }

// Succeeds when anything already stands at the path or mkdir creates it; EEXIST covers another
// creator winning between stat and mkdir. The umask further reduces mode 0755.
int make_directory(const std::string &host_path)
{
    struct stat st;
    if (stat(host_path.c_str(), &st) == 0)
        return 0;
    if (mkdir(host_path.c_str(), 0755) == 0 || errno == EEXIST)
        return 0;
    zarn_log_raw("Error creating directory: %s\n", strerror(errno));
    return -1;
}

// Trusts d_type when the filesystem fills it in; for DT_UNKNOWN it stats the entry relative to the
// open directory without following links, so a symlink to a file is never counted as regular.
bool is_regular(int dirfd, const struct dirent *de)
{
    if (de->d_type != DT_UNKNOWN)
        return de->d_type == DT_REG;
    struct stat st;
    return fstatat(dirfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The names "ls <path>" prints: a directory's entries without the hidden ones, the operand
// itself for anything else, nothing when the path does not exist.
std::vector<std::string> ls_names(const char *box_path)
{
    std::vector<std::string> names;
    std::string host = zarn_path(box_path);
    struct stat st;
    if (stat(host.c_str(), &st) != 0)
        return names;
    if (!S_ISDIR(st.st_mode)) {
        // The operand is returned as given, the box path, as ls echoes a file argument.
        names.emplace_back(box_path);
        return names;
    }
    dir_ptr d(opendir(host.c_str()));
    if (!d)
        return names;
    while (const struct dirent *de = readdir(d.get())) {
        // Skips ".", ".." and every dot-file, as ls without -a does; the order is readdir's, which
        // only matters for counting.
        if (de->d_name[0] != '.')
            names.emplace_back(de->d_name);
    }
    return names;
}

// Finds the brace that closes the object opened at `open`, skipping braces inside JSON
// strings (with their backslash escapes). Null when the text ends first.
const char *json_object_end(const char *open)
{
    // Counts open braces outside strings; e.g. for {"a":"}"} the brace inside the value is skipped
    // and the final brace takes depth from 1 to 0.
    size_t depth = 0;
    bool in_string = false;
    for (const char *p = open; *p != '\0'; ++p) {
        char c = *p;
        if (in_string) {
            // A backslash consumes the next character, so \" does not end the string; a backslash
            // as the last character means the text ended inside a string.
            if (c == '\\') {
                if (p[1] == '\0')
                    return nullptr;
                ++p;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0)
                return p;
        }
    }
    return nullptr;
}

// A shorter string fails at its NUL, which is not a hex digit, so no byte past its end is read.
bool is_hex32(const char *s)
{
    for (int i = 0; i < 32; ++i)
        if (!isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// One line of an md5sum check file: "<hex>  <name>", "<hex> *<name>" or the tagged
// "MD5 (<name>) = <hex>". False for anything else (md5sum skips such lines).
bool parse_check_line(const std::string &line, std::string &hex, std::string &name)
{
    // Untagged form: 32 hex digits, a space, then a second space (text mode) or '*' (binary mode),
    // and a name of at least one character, hence the size above 34.
    if (line.size() > 34 && is_hex32(line.c_str()) && line[32] == ' ' &&
        (line[33] == ' ' || line[33] == '*')) {
        hex = line.substr(0, 32);
        name = line.substr(34);
        return true;
    }
    static const char kTag[] = "MD5 (";
    // rfind takes the last ") = ", so a name that contains it stays whole. The digest must end the
    // line exactly; e.g. "MD5 (a) = " plus 32 digits gives eq 6, size 6+4+32 = 42 and name "a".
    size_t eq = line.rfind(") = ");
    if (line.compare(0, sizeof kTag - 1, kTag) == 0 && eq != std::string::npos && eq > sizeof kTag - 1 &&
        line.size() == eq + 4 + 32 && is_hex32(line.c_str() + eq + 4)) {
        hex = line.substr(eq + 4);
        name = line.substr(sizeof kTag - 1, eq - (sizeof kTag - 1));
        return true;
    }
    return false;
}

} // namespace

// Allocates size+1 zeroed bytes, so the buffer is always NUL-terminated and *out is set even for
// an empty file or a short read; the caller frees it. On the -1 paths *out is left untouched.
int zarn_file_read(const char *path, char **out)
{
    if (path == nullptr || out == nullptr) {
        ZARN_LOGW("path or target is NULL");
        return -1;
    }
    std::string host = zarn_path(path);
    file_ptr f(fopen(host.c_str(), "rb"));
    if (!f) {
        ZARN_LOGW("%s open failed!", path);
        return -1;
    }
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || st.st_size < 0)
        return -1;
    size_t size = static_cast<size_t>(st.st_size);
    char *buf = static_cast<char *>(calloc(size + 1, 1));
    if (buf == nullptr)
        ZARN_NOMEM_CALLOC(size + 1);
    // A count of whole reads: 1 when the file came in complete, 0 when empty or short.
    int ret = size > 0 ? static_cast<int>(fread(buf, size, 1, f.get())) : 0;
    // The content goes to the log through zarn_log_mask_json rather than verbatim.
    ZARN_LOGI("read return %d , context:%s", ret, zarn_log_mask_json(buf).c_str());
    *out = buf;
    return ret;
}

// Makes a directory at the last path component only; anything already at the path counts as
// success, and mkdir's own result is ignored because success is judged by whether the path exists
// afterward.
int file_create(const char *path)
{
    if (path == nullptr) {
        zarn_log_raw("[%s]path is null\n", __func__);
        return -1;
    }
    std::string host = zarn_path(path);
    if (exists(host))
        return 0;
    mkdir(host.c_str(), 0777); // as the mkdir tool does: the umask decides
    if (!exists(host)) {
        zarn_log_raw("[%s]%s create fail!\n", __func__, path);
        return -1;
    }
    return 0;
}

int create_directory(const char *path)
{
    if (path == nullptr)
        return -1;
    return make_directory(zarn_path(path));
}

// Like mkdir -p: it creates each prefix that ends just before a '/', then the whole path. E.g.
// /a/b/c creates /a, /a/b, then /a/b/c. Starting at 1 skips the root, and a '/' that follows
// another '/' adds no component.
int create_directories(const char *path)
{
    if (path == nullptr || *path == '\0')
        return -1;
    std::string host = zarn_path(path);
    for (size_t i = 1; i < host.size(); ++i) {
        if (host[i] == '/' && host[i - 1] != '/' && make_directory(host.substr(0, i)) != 0)
            return -1;
    }
    return make_directory(host);
}

// Counts the names ls would print that match filter anywhere in the name as a basic regular
// expression, as grep does; an invalid pattern yields 0, not -1. The shell command and its output
// are rebuilt only for the log line.
int file_counters(const char *direct, const char *filter)
{
    if (direct == nullptr || filter == nullptr) {
        ZARN_LOGW("direct or  filter is null");
        return -1;
    }
    int count = 0;
    regex_t re;
    // An invalid pattern makes grep fail, and wc then counts nothing.
    if (regcomp(&re, filter, REG_NOSUB) == 0) {
        for (const std::string &name : ls_names(direct)) {
            if (regexec(&re, name.c_str(), 0, nullptr, 0) == 0)
                ++count;
        }
        regfree(&re);
    }
    std::string cmd = std::string("ls ") + direct + "| grep \"" + filter + "\" | wc -l";
    std::string output = std::to_string(count) + "\n";
    ZARN_LOGI("cmd:%s,output:%s,count:%d", cmd.c_str(), output.c_str(), count);
    return count;
}

// Counts regular files, hidden ones included, whose name contains filter as a plain substring; an
// empty filter counts every regular file. It returns -1 when the directory cannot be opened, where
// file_counters returns 0.
int count_files_in_directory(const char *direct, const char *filter)
{
    if (direct == nullptr || filter == nullptr)
        return -1;
    dir_ptr d(opendir(zarn_path(direct).c_str()));
    if (!d) {
        ZARN_LOGI("Couldn't open directory\n\n");
        return -1;
    }
    int count = 0;
    while (const struct dirent *de = readdir(d.get())) {
        if (is_regular(dirfd(d.get()), de) && strstr(de->d_name, filter) != nullptr)
            ++count;
    }
    return count;
}

// Stores "direct/name", built from the box path as given, for each regular file whose name
// contains feature. A path too long for a slot is skipped without using one, and scanning stops at
// the next match once bufNum slots are full. Returns how many were stored; bad arguments and an
// unopenable directory both give -1.
int fileName_extract_in_direction(const char *direct, char (*fileBuffer)[ZARN_FILE_NAME_BUF], int bufNum,
                                  const char *feature)
{
    dir_ptr d;
    if (direct != nullptr && fileBuffer != nullptr && bufNum > 0 && feature != nullptr)
        d.reset(opendir(zarn_path(direct).c_str()));
    if (!d) {
        ZARN_LOGI("parameter illegal\n\n");
        return -1;
    }
    int stored = 0;
    while (const struct dirent *de = readdir(d.get())) {
        if (!is_regular(dirfd(d.get()), de))
            continue;
        if (strstr(de->d_name, feature) == nullptr) {
            zarn_log_raw("%s file suffix is not .tar.gz\n", de->d_name);
            continue;
        }
        if (stored >= bufNum) {
            ZARN_LOGW("fileBuffer space is too small !!! breaking out !!!");
            break;
        }
        std::string full = std::string(direct) + "/" + de->d_name;
        if (full.size() >= ZARN_FILE_NAME_BUF) {
            ZARN_LOGW("%s is longer than %d bytes, skipped\n", full.c_str(), ZARN_FILE_NAME_BUF - 1);
            continue;
        }
        memcpy(fileBuffer[stored], full.c_str(), full.size() + 1);
        ++stored;
    }
    return stored;
}

// Uppercase digits of the NUL-terminated text into out, which needs 33 bytes; out becomes empty
// when hashing fails. The _small variant below differs only in giving lowercase digits.
void md5_to_hex_string(const char *text, char *out)
{
    if (text == nullptr || out == nullptr)
        return;
    if (!md5_bytes(text, strlen(text), true, out))
        out[0] = '\0';
}

void md5_to_hex_string_small(const char *text, char *out)
{
    if (text == nullptr || out == nullptr)
        return;
    if (!md5_bytes(text, strlen(text), false, out))
        out[0] = '\0';
}

// Loads the file into a zeroed buffer one byte longer than its size, then hashes the loaded text
// into a 129-byte uppercase string the caller frees. A read shorter than the size fstat reported
// returns null.
char *md5_compute_file_string(const char *path)
{
    if (path == nullptr) {
        zarn_log_raw("parameters illegal\n");
        return nullptr;
    }
    file_ptr f(fopen(zarn_path(path).c_str(), "rb"));
    if (!f) {
        zarn_log_raw("Error: Failed to open file '%s' (%s)\n", path, strerror(errno));
        return nullptr;
    }
    struct stat st;
    long size = fstat(fileno(f.get()), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    if (size < 0) {
        zarn_log_raw("Error: Failed to open file '%s' (%s)\n", path, strerror(errno));
        return nullptr;
    }
    std::unique_ptr<char, void (*)(void *)> content(static_cast<char *>(calloc(static_cast<size_t>(size) + 1, 1)),
                                                    free);
    if (!content) {
        zarn_log_raw("calloc failed\n");
        return nullptr;
    }
    long got = static_cast<long>(fread(content.get(), 1, static_cast<size_t>(size), f.get()));
    if (got != size) {
        zarn_log_raw("read error,read bytes:%ld ,file sizee:%ld \n", got, size);
        return nullptr;
    }
    char *result = static_cast<char *>(calloc(129, 1));
    if (result == nullptr) {
        zarn_log_raw("calloc failed\n");
        return nullptr;
    }
    if (!md5_bytes(content.get(), strlen(content.get()), true, result)) {
        zarn_log_raw("md5_compute_string failed!\n");
        free(result);
        return nullptr;
    }
    return result;
}

// Streams the file in 64 KiB reads, so memory does not grow with file size, and retries reads a
// signal interrupted. Digits are lowercase; on any open, read or digest failure it returns false
// and leaves hex untouched.
bool zarn_md5_file_hex(const std::string &host_path, std::string &hex)
{
    zarn_fd fd(open(host_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md5_digest(), nullptr) != 1)
        return false;
    std::vector<unsigned char> buf(64 * 1024);
    for (;;) {
        ssize_t n = read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1)
            return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned dlen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &dlen) != 1)
        return false;
    char out[2 * EVP_MAX_MD_SIZE + 1];
    hex_encode(digest, dlen, false, out);
    hex = out;
    return true;
}

// Works like md5sum -c. Each line that parses names a file resolved against the check file's host
// folder. The result is 0 only when at least one line parsed and every listed file opened and
// matched; digests compare case-insensitively. Unparsable lines are skipped silently, unlike a
// missing or mismatched file.
int zarn_file_md5_verify(const char *md5_path)
{
    if (md5_path == nullptr) {
        ZARN_LOGW("md5_path is NULL");
        return -1;
    }
    std::string host = zarn_path(md5_path);
    std::ifstream in(host, std::ios::binary);
    // A check file whose host path has no '/' resolves against the working directory; one directly
    // under the root resolves against "/".
    std::string dir = ".";
    size_t slash = host.rfind('/');
    if (slash != std::string::npos)
        dir = slash == 0 ? std::string("/") : host.substr(0, slash);
    // The list's own folder as a box path ("/" ended), for names written in full.
    const std::string box = md5_path;
    // E.g. "/data/up/list.md5" gives "/data/up/"; a box path without '/' gives an empty string,
    // which turns off the cut below.
    const std::string box_dir = box.rfind('/') == std::string::npos ? std::string() : box.substr(0, box.rfind('/') + 1);

    int listed = 0;
    bool all_ok = true;
    std::string line;
    while (in && std::getline(in, line)) {
        std::string want, name;
        if (!parse_check_line(line, want, name))
            continue;
        ++listed;
        // The list checks files of its own folder only, named relative to it or in full.
        std::string rel = name;
        // A full name under the list's own box folder is cut to the part after it, e.g.
        // /data/up/a.bin becomes a.bin; any other name goes to zarn_path_stays_inside unchanged.
        if (!box_dir.empty() && box_dir[0] == '/' && rel.compare(0, box_dir.size(), box_dir) == 0)
            rel.erase(0, box_dir.size());
        if (!zarn_path_stays_inside(rel.c_str())) {
            ZARN_LOGW("%s names a file outside its folder: %s", md5_path, name.c_str());
            all_ok = false;
            continue;
        }
        // When dir is "/" the empty prefix avoids a leading doubled slash.
        std::string target = (dir == "/" ? "" : dir) + "/" + rel;
        std::string got;
        if (!zarn_md5_file_hex(target, got) || strcasecmp(got.c_str(), want.c_str()) != 0)
            all_ok = false;
    }
    if (listed == 0) {
        // md5sum -c prints nothing on standard output for an unreadable or empty check file.
        ZARN_LOGW("md5sum -c failed");
        return -1;
    }
    if (!all_ok) {
        ZARN_LOGW("%s modify failed", md5_path);
        return -1;
    }
    ZARN_LOGI("%s modify pass", md5_path);
    return 0;
}

// Writes exactly 32 lowercase digits and a NUL into out, which needs 33 bytes; the newline-ended
// text exists only for the log.
int file_md5sum_get(const char *path, char *out)
{
    if (path == nullptr || out == nullptr)
        return -1;
    std::string host = zarn_path(path);
    if (!exists(host)) {
        ZARN_LOGW("file is not exist!");
        return -1;
    }
    std::string hex;
    if (!zarn_md5_file_hex(host, hex) || hex.size() < 32)
        return -1;
    std::string result = hex + "\n"; // what "md5sum | awk" printed
    ZARN_LOGI("result:%s , len:%d", result.c_str(), static_cast<int>(result.size()));
    memcpy(out, hex.c_str(), 32);
    out[32] = '\0';
    return 0;
}

// Copies the first complete object of source into dest and returns a pointer to its closing brace,
// so the caller can resume there. dest is zeroed first, even on failure. E.g. x{"a":1}y copies 7
// bytes, needs dest_size of at least 8 and returns the '}'.
const char *zarn_json_package_get(const char *source, char *dest, size_t dest_size)
{
    if (source == nullptr || dest == nullptr) {
        zarn_log_raw("[%s]parameter illegal\n", __func__);
        return nullptr;
    }
    if (source[0] == '\0') {
        zarn_log_raw("[%s]source date length is deficincy\n", __func__);
        return nullptr;
    }
    memset(dest, 0, dest_size);
    const char *open = strchr(source, '{');
    const char *close = open ? json_object_end(open) : nullptr;
    if (close == nullptr) {
        zarn_log_raw("[%s]haven't total json package!\n", __func__);
        return nullptr;
    }
    size_t len = static_cast<size_t>(close - open) + 1;
    if (len >= dest_size) {
        zarn_log_raw("[%s]dest buffer is deficincy\n", __func__);
        return nullptr;
    }
    memcpy(dest, open, len);
    dest[len] = '\0';
    return close;
}

// Copies the next complete object at or after *cursor into memory the caller frees, and moves
// *cursor just past its closing brace. With no complete object left, *cursor moves to the
// terminating NUL, so every later call also returns -1.
int get_json_item_iter_str(const char **cursor, char **out)
{
    if (cursor == nullptr || *cursor == nullptr || out == nullptr) {
        zarn_log_raw("[%s]parameter illegal\n", __func__);
        return -1;
    }
    const char *open = strchr(*cursor, '{');
    const char *close = open ? json_object_end(open) : nullptr;
    if (close == nullptr) {
        *cursor += strlen(*cursor);
        return -1;
    }
    size_t len = static_cast<size_t>(close - open) + 1;
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy == nullptr)
        ZARN_NOMEM(len + 1);
    memcpy(copy, open, len);
    copy[len] = '\0';
    *out = copy;
    *cursor = close + 1;
    return 0;
}

// Calls fn once for each top-level object in turn; a nested object arrives inside its outer one,
// not separately. Each copy is freed as soon as fn returns, so fn must copy whatever it keeps.
// Text after the last complete object is ignored.
void zarn_json_each_object(const char *text, const std::function<void(const char *object)> &fn)
{
    if (text == nullptr)
        return;
    const char *cursor = text;
    char *object = nullptr;
    while (get_json_item_iter_str(&cursor, &object) == 0) {
        fn(object);
        free(object);
    }
}

// Returns the index of the first string element equal to text; elements of other types still count
// toward the index. -1 when text is absent or the value is not an array.
int array_contains_string(const cJSON *array, const char *text)
{
    if (array == nullptr || text == nullptr || !cJSON_IsArray(array))
        return -1;
    int index = 0;
    for (const cJSON *item = array->child; item != nullptr; item = item->next, ++index) {
        if (cJSON_IsString(item) && item->valuestring != nullptr && strcmp(item->valuestring, text) == 0)
            return index;
    }
    return -1;
}

// Copies the characters other than c in order, e.g. "a-b-c" with '-' gives "abc".
int string_char_filter(const char *source, char *dest, char c)
{
    if (source == nullptr || dest == nullptr)
        return -1;
    for (; *source != '\0'; ++source) {
        if (*source != c)
            *dest++ = *source;
    }
    return 0;
}

std::string string_char_filter(std::string_view source, char c)
{
    std::string out;
    out.reserve(source.size());
    for (char ch : source) {
        if (ch != c)
            out += ch;
    }
    return out;
}

// strtoll reads the leading decimal integer, so "10" sorts above "9", unlike strcmp; text without
// leading digits reads as 0 and values past the long long range clamp. -2 marks a null argument.
int compare_numeric_strings(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return -2;
    long long x = strtoll(a, nullptr, 10);
    long long y = strtoll(b, nullptr, 10);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Takes the text between the first 'V' and the first occurrence of suffix; e.g.
// "pkg_V1.2.3.tar.gz" with ".tar.gz" gives "1.2.3". A suffix found before the V, or right after
// it, is refused, as is a version of out_size bytes or more.
int version_extract_in_string(const char *text, char *out, const char *suffix, size_t out_size)
{
    if (text == nullptr || out == nullptr || suffix == nullptr) {
        ZARN_LOGW("parameter illegal!!");
        return -1;
    }
    const char *v = strchr(text, 'V');
    const char *end = strstr(text, suffix);
    if (v == nullptr || end == nullptr) {
        ZARN_LOGW("Have not V or suffix,source:%s", text);
        return -1;
    }
    if (end - v < 2) {
        ZARN_LOGW("version extract fail ,source:%s", text);
        return -1;
    }
    size_t len = static_cast<size_t>(end - v) - 1;
    if (len >= out_size) {
        ZARN_LOGW("version extract fail ,source:%s", text);
        return -1;
    }
    memcpy(out, v + 1, len);
    std::string version(v + 1, len);
    ZARN_LOGI("version extract is %s", version.c_str());
    return 0;
}

int version_extract_in_string(const char *text, char *out, const char *suffix)
{
    // Without a size the bound is SIZE_MAX, so the caller answers for out being long enough.
    return version_extract_in_string(text, out, suffix, SIZE_MAX);
}

// Keeps everything up to and including the last '/', e.g. "/a/b.txt" gives "/a/"; a bare name
// gives "./". A result of out_size bytes or more is refused, so the NUL always fits.
int path_extraction(const char *full, char *out, size_t out_size)
{
    if (full == nullptr || out == nullptr)
        return -1;
    const char *slash = strrchr(full, '/');
    const char *part = slash ? full : "./";
    size_t len = slash ? static_cast<size_t>(slash - full) + 1 : 2;
    if (len >= out_size) {
        ZARN_LOGW("path of %s does not fit %zu bytes\n", full, out_size);
        return -1;
    }
    memcpy(out, part, len);
    out[len] = '\0';
    return 0;
}

int path_extraction(const char *full, char *out) { return path_extraction(full, out, SIZE_MAX); }

int extract_time_info(const char *text, int *month, int *day, int *hour, int *minute)
{
    if (text == nullptr || month == nullptr || day == nullptr || hour == nullptr || minute == nullptr)
        return 0;
    // The numbers are separated by the Chinese month, day, hour and minute markers. Returns how
    // many numbers were read in order, 0 to 4, with EOF mapped to 0, so only 4 means a complete
    // time.
    int n = sscanf(text, "%d月%d日%d时%d分", month, day, hour, minute);
    return n < 0 ? 0 : n;
}

std::string zarn_local_time_format(time_t when, const char *format)
{
    if (format == nullptr)
        return std::string();
    // tzset re-reads TZ on every call, so a changed zone applies at once. An empty result means a
    // null format, a failed conversion, or output that is empty or longer than 127 characters.
    tzset();
    struct tm t {};
    char text[128] = {0};
    if (localtime_r(&when, &t) == nullptr || strftime(text, sizeof text, format, &t) == 0)
        return std::string();
    return text;
}

uint32_t zarn_random_32(void)
{
    srand(static_cast<unsigned>(time(nullptr)));
    return static_cast<uint32_t>(rand());
}

std::string zarn_ipv4_text(in_addr_t addr)
{
    struct in_addr a {};
    // addr is taken in network byte order, as struct in_addr holds it.
    a.s_addr = addr;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a, text, sizeof text); // cannot fail: the buffer fits every IPv4 address
    return text;
}

int phy_mac_get(const char *ifname, char *out)
{
    // The checks refuse names that could leave /sys/class/net or overflow ifr_name.
    if (ifname == nullptr || out == nullptr || ifname[0] == '\0' || strlen(ifname) >= IFNAMSIZ ||
        strchr(ifname, '/') != nullptr || strcmp(ifname, ".") == 0 || strcmp(ifname, "..") == 0) {
        ZARN_LOGW("parameter invalid!");
        return -1;
    }
    // What "ifconfig | grep HWaddr | awk" printed: the colon form, at most 17 characters.
    char hw[18] = {0};
    // Reads sysfs first and falls back to the SIOCGIFHWADDR ioctl when that file is missing or
    // empty.
    std::ifstream in(std::string("/sys/class/net/") + ifname + "/address");
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) {
        snprintf(hw, sizeof hw, "%s", line.c_str());
    } else {
        zarn_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        // The length check above leaves at least one zeroed byte after the name, so ifr_name stays
        // NUL-terminated.
        memcpy(ifr.ifr_name, ifname, strlen(ifname));
        if (s.get() < 0 || ioctl(s.get(), SIOCGIFHWADDR, &ifr) != 0) {
            ZARN_LOGW("f_ifconfig file popen is fail!");
            return -1;
        }
        const unsigned char *a = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
        snprintf(hw, sizeof hw, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    ZARN_LOGI("HWaddr ->%s", hw);
    unsigned b[6];
    // Parsing again brings both sources to six bytes; a hardware address with fewer parts fails
    // here. E.g. "AA:bb:0c:dd:ee:ff" yields "aabb0cddeeff": 12 lowercase digits and a NUL, so out
    // needs 13 bytes.
    if (sscanf(hw, "%02x:%02x:%02x:%02x:%02x:%02x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
        ZARN_LOGW("f_ifconfig file popen is fail!");
        return -1;
    }
    snprintf(out, 13, "%02x%02x%02x%02x%02x%02x", b[0] & 0xff, b[1] & 0xff, b[2] & 0xff, b[3] & 0xff,
             b[4] & 0xff, b[5] & 0xff);
    ZARN_LOGI("getting mac : %s  from %s", out, ifname);
    return 0;
}
