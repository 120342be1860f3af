// The host-info readers and the start-up checks, over a box root with app.conf and a host-info
// file; the home check against a real SQLite file; the event-bus socket against a UNIX peer;
// the internet test through the ping stub.
#include "host_info.h"
#include "init_modules.h"
#include "my_database.h"
#include "ventrel_testkit.h"
#include "zarn_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using ventrel_test::ConfBox;
using ventrel_test::LogLines;

namespace fs = std::filesystem;

namespace {

// The table pins how getHostInfo turns each JSON type into text. The number 21.9 comes back
// truncated as "21", and true and false come back as "1" and "0". Null, arrays, objects and a
// missing key all give an empty string.
TEST(HostInfo, KeysAsText)
{
    ConfBox box(R"({"s":"text","n":12,"f":21.9,"t":true,"fa":false,"nul":null,"arr":[1],"obj":{}})");
    LogLines log;
    struct {
        const char *key, *value;
    } rows[] = {{"s", "text"}, {"n", "12"}, {"f", "21"}, {"t", "1"}, {"fa", "0"},
                {"nul", ""},   {"arr", ""}, {"obj", ""}, {"missing", ""}};
    for (const auto &r : rows)
        EXPECT_EQ(getHostInfo(r.key), r.value) << r.key;
    // There is exactly one "NO Key" line and one error line, so the null, array and object values
    // yield empty text without logging; only the missing key is reported.
    EXPECT_EQ(log.count("HOST: NO Key INFO:missing......"), 1u);
    EXPECT_EQ(log.count("[ERROR]"), 1u);
}

// This test covers three failure layers in turn: an empty host object, a file that is not JSON,
// and no file at all. Each returns empty text but logs a different line. The log.clear() between
// them keeps each assertion tied to its own step.
TEST(HostInfo, FileFailures)
{
    ConfBox box("{}");
    LogLines log;
    EXPECT_EQ(getHostInfo("active"), "");
    EXPECT_EQ(getHostMac(), "");
    EXPECT_TRUE(log.contains("HOST: NO Key INFO:active......"));
    EXPECT_TRUE(log.contains("[ERROR]")); // "mqttUser" absent
    EXPECT_TRUE(log.contains("HOST: NO Mac INFO......"));

    log.clear();
    box.hostJson("not json");
    EXPECT_EQ(getHostInfo("active"), "");
    EXPECT_TRUE(log.contains("HOST: CHECK HOST ADDRESS FAILED....."));

    log.clear();
    // Deleting the host-info file under the box root changes the next result, so getHostInfo reads
    // the file on each call.
    std::remove(box.root.at("/data/taldero/data/zarn_params.json").c_str());
    EXPECT_EQ(getHostInfo("active"), "");
    // The colon after "HOST" here is a full-width character and belongs to the expected text. An
    // ASCII colon would not match.
    EXPECT_TRUE(log.contains("HOST：Could not open the file......"));
    EXPECT_TRUE(log.contains("HOST: NO CONFIG JSON......"));
}

TEST(HostInfo, MacHomeIdAndActivation)
{
    ConfBox box(R"({"mqttUser":"a1b2c3d4e5f61234","homeId":4711,"active":1})");
    EXPECT_EQ(getHostMac(), "a1b2c3d4e5f61234");
    EXPECT_EQ(getHomeId(), 4711);
    EXPECT_TRUE(authStatusCheck());

    LogLines log;
    // An empty mqttUser counts as no MAC, and getHostMac logs it at info level. With no homeId,
    // getHomeId falls back to 0 with its own line. With no active key, authStatusCheck logs a stoi
    // error and returns false.
    box.hostJson(R"({"mqttUser":""})");
    EXPECT_EQ(getHostMac(), "");
    EXPECT_TRUE(log.contains("[INFO]") && log.contains("HOST: NO Mac INFO......"));
    EXPECT_EQ(getHomeId(), 0);
    EXPECT_TRUE(log.contains("No HomeID Info..."));
    EXPECT_FALSE(authStatusCheck());
    EXPECT_TRUE(log.contains("Error:stoi ..."));

    // Activation holds only for values read as 1: the number 1, the text "1" and true. The values
    // 0 and 2 and the non-numeric text "x" all fail.
    struct {
        const char *json;
        bool active;
    } rows[] = {{R"({"active":0})", false}, {R"({"active":"1"})", true}, {R"({"active":true})", true},
                {R"({"active":2})", false}, {R"({"active":"x"})", false}};
    for (const auto &r : rows) {
        box.hostJson(r.json);
        EXPECT_EQ(authStatusCheck(), r.active) << r.json;
    }
    // A text with leading digits such as "12abc" is read up to the first non-digit, giving 12. By
    // contrast, the all-letter "abc" below throws invalid_argument out of getHomeId instead of
    // falling back to 0.
    box.hostJson(R"({"homeId":"12abc"})");
    EXPECT_EQ(getHomeId(), 12);
    // Home ids beyond 32 bits, as a number or a text.
    box.hostJson(R"({"homeId":3000000000})");
    EXPECT_EQ(getHomeId(), 3000000000LL);
    // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly. Getting it back unchanged
    // shows the text is parsed as a 64-bit integer.
    box.hostJson(R"({"homeId":"9007199254740993"})");
    EXPECT_EQ(getHomeId(), 9007199254740993LL);
    box.hostJson(R"({"homeId":"abc"})");
    EXPECT_THROW(getHomeId(), std::invalid_argument);
}

// hostAddressCheck maps the file's domain to a URL from the app configuration. The row with a
// trailing space shows the domain match is exact. An empty, non-text or missing domain returns an
// empty URL, and the logged level tells those cases apart.
TEST(HostInfo, CloudAddressByDomain)
{
    ConfBox box("{}");
    LogLines log;
    struct {
        std::string json, url, line;
    } rows[] = {
        {"{\"domain\":\"" + ventoraDomain("sit") + "\"}", "https://127.0.0.1:8443", "HOST: TEST SERVICE......"},
        {"{\"domain\":\"" + ventoraDomain("dev") + "\"}", "https://dev.example", "HOST: DEV SERVICE......"},
        {"{\"domain\":\"" + ventoraDomain("prod") + "\"}", "https://prod.example", "HOST: PROD SERVICE......"},
        {"{\"domain\":\"" + ventoraDomain("prod") + " \"}", "", "HOST: UNKNOWN SERVICE......"},
        {R"({"domain":""})", "", "[INFO]"},
        {R"({"domain":7})", "", "[ERROR]"},
        {R"({})", "", "[ERROR]"},
    };
    for (const auto &r : rows) {
        log.clear();
        box.hostJson(r.json);
        EXPECT_EQ(hostAddressCheck(), r.url) << r.json;
        EXPECT_TRUE(log.contains(r.line)) << r.json << "\n" << log.text();
    }
    // The log is cleared at the top of each row, so this count sees only the last row, the empty
    // object. It must log the no-address line exactly once.
    EXPECT_EQ(log.count("HOST: NO ADDRESS INFO......"), 1u);

    // The host names are settings.
    box.root.write("/etc/zarn/settings.json", R"({"ventora_domain_dev": "cloud.test"})");
    // Settings are reloaded after the write, so "cloud.test" now selects the same URL as the dev
    // row above.
    zarn_settings_reload();
    box.hostJson(R"({"domain":"cloud.test"})");
    EXPECT_EQ(hostAddressCheck(), "https://dev.example");
}

// With url_host.prod erased from the configuration, a prod domain makes hostAddressCheck throw a
// runtime_error naming the option path rather than return an empty URL. ADD_FAILURE catches the
// case where nothing is thrown.
TEST(HostInfo, MissingUrlKeyIsRaised)
{
    auto conf = ventrel_test::defaultAppConf();
    conf["url_host"].erase("prod");
    ConfBox box("{\"domain\":\"" + ventoraDomain("prod") + "\"}", conf);
    try {
        hostAddressCheck();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Option not found: url_host.prod");
    }
}

// hostMatchingCheck compares the file's home id with the homeid stored in host_info. It must not
// create the database and must not raise SQL errors on an empty file. It returns false until the
// tables and a row exist.
TEST(HostInfo, HomeOfTheDatabase)
{
    ConfBox box(R"({"homeId":4711})");
    LogLines log;
    const std::string db = box.database();
    EXPECT_FALSE(hostMatchingCheck(db)) << "no database yet";
    EXPECT_FALSE(fs::exists(db)) << "the check makes no database file";
    // An empty file (a start that never laid out its tables): no stored home, no SQL error.
    box.root.write("/data/taldero/ventora/ventora.db", "");
    EXPECT_FALSE(hostMatchingCheck(db));
    EXPECT_FALSE(log.contains("Sqlite error")) << log.text();
    { InitModules tables(db); }
    EXPECT_FALSE(hostMatchingCheck(db)) << "no host row";
    // setStored empties host_info and inserts one row, so each case starts from a single row. For
    // nullptr the row sets only host_mac, leaving homeid to its column default.
    auto setStored = [&](const char *value) {
        MyDatabase d(db);
        d.deleteRecord("delete from host_info");
        if (value)
            d.operateOne("insert into host_info (homeid) values (?)", {value});
        else
            d.operateOne("insert into host_info (host_mac) values (?)", {"x"});
    };
    // The rows cover equal ids, ids off by one, zero on both sides, and a file without homeId
    // against a stored 4711. They also cover a row with no homeid, and ids past 32 bits where
    // 3000000000 against 3000000001 must differ.
    struct {
        const char *file;
        const char *stored;
        bool same;
    } rows[] = {
        {R"({"homeId":4711})", "4711", true}, {R"({"homeId":4711})", "4712", false}, {R"({"homeId":0})", "0", true},
        {R"({})", "4711", false},             {R"({"homeId":4711})", nullptr, false},
        {R"({"homeId":3000000000})", "3000000000", true}, {R"({"homeId":3000000000})", "3000000001", false},
    };
    for (const auto &r : rows) {
        box.hostJson(r.file);
        setStored(r.stored);
        EXPECT_EQ(hostMatchingCheck(db), r.same) << r.file << " / " << (r.stored ? r.stored : "NULL");
    }
    // At least one row drives stoll into an error. The error is logged and answered with false,
    // not thrown out of hostMatchingCheck.
    EXPECT_TRUE(log.contains("Error: stoll ..."));
}

TEST(HostInfo, EventBusSocket)
{
    ConfBox box("{}");
    LogLines log;
    // No listener exists yet at the select.sock path under the box root, so get_sock fails with -1
    // and logs the connect failure.
    EXPECT_EQ(get_sock("status/x"), -1);
    EXPECT_TRUE(log.contains("Cannot connect sock......"));

    const std::string path = box.root.at("/data/taldero/select.sock");
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy leaves the last byte of sun_path for the terminator, which the zero-initialised
    // addr already holds. A longer path would be cut short.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(server, 2), 0);

    int fd = get_sock("status/x");
    ASSERT_GE(fd, 0);
    // The peer is accepted only after get_sock returns. The connect completes on the listen
    // backlog, and the subscription message waits in the socket buffer.
    int peer = accept(server, nullptr, nullptr);
    char buf[256] = {};
    ASSERT_GT(read(peer, buf, sizeof buf - 1), 0);
    // The first bytes read are the subscription JSON: the topic filter is the argument, and the
    // command and type are fixed.
    EXPECT_STREQ(buf, R"({"cmd":"sub","topicFilter":"status/x","type":"status"})");
    EXPECT_TRUE(log.contains("Connect: status/x successfully......"));
    EXPECT_TRUE(log.contains("Return sock_status/x ......"));
    close(fd);
    close(peer);

    log.clear();
    // An empty topic still connects, but it skips the "Return sock_" line.
    fd = get_sock("");
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(log.contains("Return sock_"));
    close(fd);
    close(server);
}

// For each line containing "loss", pingLossField outputs the word holding a percent sign, or
// nothing when there is none, followed by a newline. "a loss line" therefore gives an empty first
// line. Output with no loss line at all gives "". The second row puts "+5 errors" first, which
// shows the field is found by its percent sign, not by position.
TEST(InternetCheck, LossFigureOfBothPingLayouts)
{
    struct {
        const char *output, *field;
    } rows[] = {
        {"PING x\n--- x ping statistics ---\n3 packets transmitted, 3 packets received, 0% packet loss\n", "0%\n"},
        {"5 packets transmitted, 0 received, +5 errors, 100% packet loss, time 4005ms\n", "100%\n"},
        {"a loss line\n20% loss\n40% loss\n", "\n20%\n40%\n"},
        {"no summary\n", ""},
    };
    for (const auto &r : rows)
        EXPECT_EQ(pingLossField(r.output), r.field) << r.output;
}

// The stub ping reports the loss written to /var/ping_loss. 80% still counts as reachable while
// 81% does not. An empty figure makes stoi fail and counts as unreachable.
TEST(InternetCheck, ReachableBelow81Percent)
{
    ConfBox box("{}");
    zarn_test::use_stub_bin();
    LogLines log;
    struct {
        const char *loss;
        bool reachable;
    } rows[] = {{"0%", true}, {"80%", true}, {"81%", false}, {"100%", false}, {"", false}};
    for (const auto &r : rows) {
        box.root.write("/var/ping_loss", r.loss);
        EXPECT_EQ(hostInternetStatusCheck(), r.reachable) << r.loss;
    }
    EXPECT_TRUE(log.contains("Error: stoi ..."));
    // The stub recorded the five pings of the configured target.
    std::string fivePings;
    // Each of the five rows ran the check once, so each adds one ping line with a five-second
    // deadline.
    for (int i = 0; i < 5; ++i)
        fivePings += "ping -w 5 223.5.5.5\n";
    EXPECT_EQ(ventrel_test::fileText(box.root.at("/var/commands.log")), fivePings);

    const char *path = getenv("PATH");
    const std::string saved = path ? path : "";
    // Pointing PATH at the box root makes running the ping command fail. That failure is logged
    // and reported as unreachable. PATH is restored afterwards for the tests that follow.
    setenv("PATH", box.root.path().c_str(), 1);
    log.clear();
    EXPECT_FALSE(hostInternetStatusCheck());
    EXPECT_TRUE(log.contains("Failed to run command............."));
    setenv("PATH", saved.c_str(), 1);
}

} // namespace
