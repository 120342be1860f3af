// HTTPS calls to the air scene cloud API: a POST (or GET) of a text, the token request and a
// file download as plain C functions, and the controller's two calls on top of them,
// `httpsPost` (the JSON text sealed into the cloud body {"pkcs": ...} with the application key)
// and `getToken`. TLS always verifies the peer and its host name (CA file: the "ca_file"
// setting). Tokens never reach a log line.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

extern "C" {
// Reply of the last upload (whole up to 1023 bytes, else its first 1022) and the last access
// token received.
extern char response[1024];
extern char response_token[1024];
// Time limit of every transfer in seconds (20).
extern long timeout;
// False while a httpsPost (getToken) call is in progress.
extern bool httpsStatus;
extern bool tokenStatus;

// POST of data (GET without it) with the caller's header line and, with a token, the line
// "Authorization: <token>". `response`, or null when the transfer failed, url or header is
// missing, or the token cannot go into a header line (CR/LF, over 1008 characters).
char *https_service_upload(const char *url, const char *data, const char *header, const char *token);
// POST of the token request {"appId","appSecret","username"}. `response_token` when this
// reply carried a token, else null (the earlier token stays in `response_token`).
char *get_air_token(const char *url);
// GET into file_path (written beside it and renamed in place only when complete); 0 or -1. A
// download over the setting "ventora_download_max" bytes (16 MiB) is cut off and fails.
int https_service_download(const char *url, const char *file_path, const char *token);
// Progress of the download: flushes standard output and lets the transfer go on.
int progress_cbb(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
}

// The token request's body: {"appId","appSecret","username"} in that order, unformatted
// (settings "ventora_app_id", "ventora_app_secret", "ventora_username").
std::string tokenRequestBody();
// The access token of a token reply ({"status":200,"message":"success","data":{"accessToken"}}),
// with the reply's printed report lines; nullopt when there is none or it could not go into a
// header line.
std::optional<std::string> tokenOfReply(const std::string &reply);

// One POST at a time: waits (5 s steps, "HOST: WAIT FOR HTTPS......") for another to end. With
// data, posts {"pkcs": airAesEncrypt(keySeven, data)}; without, a GET. The reply (at most 1023
// characters), or nullopt.
std::optional<std::string> httpsPost(const std::string &url, const char *data, const std::string &header,
                                     const std::string &token);
// One token request at a time, the same way ("HOST: WAIT FOR TOKEN......"). The token or nullopt.
std::optional<std::string> getToken(const std::string &url);
// https_service_download into the file app.conf names (download_path.script_path).
int downloadHttps(const std::string &url, const std::string &token);
// Pause between two looks at a call in progress (5 s; tests shorten it).
void setHttpsWaitPause(std::chrono::milliseconds pause);
