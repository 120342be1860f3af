// Shared pieces of the simulated cloud's HTTPS server: its request log, the fault control file
// that tests write while it runs, and the digest and packet cipher it checks the host's wire
// format with (written here on OpenSSL, independent of the host's own code).
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <optional>
#include <string>

namespace sim_files {

// One line on standard output, flushed at once (tests read the log file while it runs).
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

struct json_deleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// The control file as it stands now (read anew on every call); an empty object when there is
// none or it does not parse.
json_ptr control(void);
// The member of a control section as a number or text, with a default.
long control_int(const cJSON *section, const char *key, long def);
std::string control_text(const cJSON *section, const char *key, const std::string &def);

// Lower-case hex MD5 of bytes.
std::string md5_hex(const std::string &bytes);
// AES-128-ECB with PKCS#7 padding and standard Base64, as the host's packet cipher: the text
// is sealed as given (the caller appends the host's "\n"); open gives nothing when the text
// does not decode or decrypt.
std::string seal(const std::string &key16, const std::string &plain);
std::optional<std::string> open(const std::string &key16, const std::string &b64);

} // namespace sim_files
