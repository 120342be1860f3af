// What the air scene code knows of its host: the host-info file that app.conf names
// (json_path.host_json), read afresh at every call, and the start-up checks built on it
// (activation, home binding of the database, the cloud API's base address), plus the
// internet reachability test.
#pragma once

#include <string>

// Host names of the air scene cloud API's three environments (settings "ventora_domain_sit",
// "ventora_domain_dev", "ventora_domain_prod").
std::string ventoraDomain(const char *environment);

// The whole file; "" after the ERROR line "HOST：Could not open the file......".
std::string readFile(const std::string &path);
// One key of the host-info file as text: a string's text, a number's integer in decimal, a
// boolean as "1" or "0", "" for other kinds and every failure (with its log line).
std::string getHostInfo(const std::string &key);
// The string "mqttUser" (the 16-character host id); "" when missing.
std::string getHostMac();
// "homeId" as a decimal integer of 64 bits (home ids outgrow 32); 0 when missing; raises
// std::invalid_argument (or std::out_of_range) for a value that is no decimal integer.
long long getHomeId();
// True when "active" reads as the integer 1.
bool authStatusCheck();
// True when the host-info home id equals the one in the database's host_info row.
bool hostMatchingCheck(const std::string &mySqlitePth);
// The base URL of the cloud API for the host's "domain", or "" (unknown or missing domain).
// Raises "Option not found: url_host.<env>" when app.conf lacks the chosen key.
std::string hostAddressCheck();
// Base address of the cloud API, written once by the controller's start-up (from
// hostAddressCheck) before any worker exists.
extern std::string hostAddress;
// A connected socket of the host's event bus (/data/taldero/select.sock), subscribed to topic
// when it is not empty; -1 on failure. The caller closes it.
int get_sock(const std::string &topic);

// Pings the configured public resolver (setting "ventora_ping_target") for 5 s: true when the
// packet loss is below 81 %. A ping that cannot run, or output without a loss figure, counts as
// unreachable with an ERROR line.
bool hostInternetStatusCheck();
// The loss figures of ping's summary lines ("loss" lines), one per line, as ping prints them
// ("0%"); busybox and iputils layouts alike.
std::string pingLossField(const std::string &pingOutput);
