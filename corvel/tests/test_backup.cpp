// Backup and restore in a test namespace against real peers: the box's broker (commands and
// outcomes travel on it), redis-server keeping its append-only files in the data directory as on
// the box, the simulated platform (it checks every signed request and keeps what it is sent),
// the SD card of the sim/bin stand-ins, and the openssl and tar command lines as the archive
// format's independent reader and writer.
#include "services/zarn_file.h"

#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds.h"
#include "core/zarn_host_cmd.h"
#include "corvel_testkit.h"
#include "services/zarn_app_clock.h"
#include "services/zarn_sd_service.h"
#include "services_testkit.h"

#include "zarn_http.h"
#include "zarn_json.h"
#include "zarn_params.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testfiles.h"
#include "zarn_testkit.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <thread>

using corvel_test::count_of;
using corvel_test::eventually;
using zarn_test::LogCapture;
using zarn_test::random_bytes;
using zarn_test::sh;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace services_test;

// The data directory: backups save parts of this tree and restores replace or merge it.
constexpr char kData[] = "/data/taldero";
constexpr char kCard[] = "/home/root/sdcard";
// An inserted card is modelled by this device file existing. insert_card writes it, and
// remove_card deletes it along with /var/mounts.
constexpr char kDev[] = "/dev/mmcblk1p1";
// The staging folder for new archives, expected to be empty after a backup. The restore folder
// below is expected to be empty after any restore, whether it succeeds or fails.
constexpr char kBackupDir[] = "/home/root/backup";
constexpr char kRestoreDir[] = "/home/root/restore";

// The schedule clock of the suite: it says what the test sets, and the daily loop that the
// "/host" listener starts sleeps for good, so no scheduled backup runs beside a test.
std::atomic<time_t> g_now{1700000000};
// Tests move g_now (SetUp resets it, and one test adds 60 per case), so each backup runs at a
// clock value the test knows.
time_t clock_now(void) { return g_now.load(); }
// 24 * 365 hours is 8760 hours, so the daily loop never wakes during a run.
void clock_sleep(unsigned) { std::this_thread::sleep_for(std::chrono::hours(24 * 365)); }

// Every regular file under a host folder, by relative path, with its content.
std::map<std::string, std::string> tree(const std::string &dir, const std::string &skip = "")
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    // The error_code form ends the walk quietly on errors, so a missing folder gives an empty map
    // instead of throwing.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), dir).string();
        // skip is a prefix of the relative path: "data/appendonlydir" drops
        // "data/appendonlydir/host.aof.1.incr.aof", which Redis keeps rewriting.
        if (!skip.empty() && rel.rfind(skip, 0) == 0)
            continue;
        // symlink_status does not follow links, so a link is never read or listed even when it
        // points at a regular file.
        if (fs::is_regular_file(fs::symlink_status(it->path())))
            files[rel] = slurp(it->path().string());
    }
    return files;
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    // Sorted so comparisons with expected name lists do not depend on directory order. A missing
    // folder gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

class Backup : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SuiteOptions o;
        o.file_server = ZARN_SIM_FILES;
        // The production and test platform hosts point at the suite's file server on 8443.
        o.settings = R"("platform_host_prod": "localhost:8443", "platform_host_test": "localhost:8443",)"
                     R"( "platform_host_dev": "localhost:8449")";
        if (suite_open(o) == nullptr)
            return;
        // The clock is static, so the pointer handed to the app clock stays valid for the whole
        // process.
        static const zarn_app_clock_t clock = {clock_now, clock_sleep};
        zarn_app_clock_set_for_test(&clock);
        // Shortens the card, file, post and retry pauses to a few milliseconds so backups and
        // restores finish quickly.
        zarn_sd_pause_ms_set(1);
        zarn_file_pause_unit_ms_set(1);
        zarn_curl_post_pause_ms_set(0);
        zarn_http_service_retry_ms_set(10);
        // Redis keeps its append-only files under the data directory with the name host.aof, as on
        // the box, so backups and restores carry its appendonlydir.
        zarn_test::RedisOptions ro;
        ro.dir = "/data/taldero/data";
        ro.appendfilename = "host.aof";
        redis_ = new zarn_test::Redis(root(), ro);
        redis_->start();
        product_subdev_info_list_init();
        // The bus client's subscriptions and the UDS channel are set up before the backup service
        // starts, so its commands and outcomes have somewhere to go.
        ASSERT_EQ(zarn_uds_init(), 0);
        zarn_local_mqtt_sub();
        backup_service_func();
        // Watches "/host" and "restore/cloud/result", where outcomes appear. release() hands
        // ownership to the static raw pointer, which TearDownTestSuite deletes.
        peer_ = corvel_test::mqtt_peer(*suite().broker, "observer", kMqttUser, kMqttPsw,
                                       {"/host", "restore/cloud/result"})
                    .release();
    }
    static void TearDownTestSuite()
    {
        // The peer and Redis are deleted before suite_close, which frees the box they depend on.
        delete peer_;
        peer_ = nullptr;
        delete redis_;
        redis_ = nullptr;
        suite_close();
    }

    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        files_ = suite().files.get();
        // An empty control clears any platform behaviour (delays, error codes) that an earlier
        // test set.
        files_->control("{}");
        // OneBackupOrRestoreAtATime raises the pause unit to 500 ms, so each test starts again
        // from 1 ms.
        zarn_file_pause_unit_ms_set(1);
        g_now = 1700000000;
        product_set_active_status(1);
        product_set_cloud_backup_sw(1);
        product_set_resotre_status(false);
        set_restore_touch_flag(0);
        // Removes everything tests add or restores put back, then writes a known baseline. The
        // restore tests expect host.lua "return 1", rooms "rooms-v1" and the blob back afterwards.
        for (const char *gone : {"/host.lua", "/sqlite2_rooms.db", "/sqlite2_new.db", "/init", "/configs/app.json",
                                 "/data/sub", "/data/extra.json", "/data/mosquitto.db", "/data/link", "/compress",
                                 "/crash.core", "/.restore"})
            fs::remove_all(root().at(std::string(kData) + gone));
        root().write("/data/taldero/host.lua", "return 1");
        root().write("/data/taldero/sqlite2_rooms.db", "rooms-v1");
        root().write("/data/taldero/init/start.sh", "start-v1");
        root().write("/data/taldero/configs/app.json", "{\"v\":1}");
        // 70000 bytes from random_bytes(70000, 7). The restore test calls it the same way and
        // compares the restored file with the result.
        root().write("/data/taldero/data/sub/blob.bin", random_bytes(70000, 7));
        root().write("/data/taldero/data/mosquitto.db", "db-v1");
        // compress/ must not be archived and must survive a restore. crash.core is deleted by
        // host_file_compress.
        root().write("/data/taldero/compress/pkg.tar.gz", "not saved");
        root().write("/data/taldero/crash.core", "core");
        // A link in data/ that the archive must leave out.
        fs::create_symlink("/etc/hostname", root().at("/data/taldero/data/link"));
        remove_card();
        for (const char *dir : {kBackupDir, kRestoreDir})
            fs::remove_all(root().at(dir));
        fs::create_directories(root().at(kCard));
        // Empties the card folder but keeps it, so a test sees only the archives it makes.
        for (const auto &name : names_in(root().at(kCard)))
            fs::remove_all(root().at(std::string(kCard) + "/" + name));
        // The commands log is removed so reboot and systemctl counts start from zero in each test.
        fs::remove(root().at("/var/commands.log"));
        // Drains messages left from earlier tests, so bus_until sees only this test's outcomes.
        while (peer_->wait(50ms)) {
        }
    }
    void TearDown() override
    {
        // Waits up to 60 s for the file worker, so a backup or restore a test started cannot run
        // into the next test's SetUp.
        if (zarn_test::in_test_namespace()) {
            EXPECT_TRUE(zarn_file_wait_idle(60000));
        }
    }

    static zarn_test::TempRoot &root() { return suite().root(); }
    static void insert_card() { root().write(kDev, ""); }
    static void remove_card()
    {
        fs::remove(root().at(kDev));
        fs::remove(root().at("/var/mounts"));
    }
    static std::string commands() { return root().read("/var/commands.log"); }
    static std::string card_file(const std::string &name) { return root().at(std::string(kCard) + "/" + name); }

    // The outcome and command messages seen on the bus ("name=value" of a "/host" list, or the
    // plaintext of "restore/cloud/result"), up to and with the first whose text is `last`.
    static std::vector<std::string> bus_until(const std::string &last, std::chrono::milliseconds limit = 60s)
    {
        std::vector<std::string> seen;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::optional<zarn_test::MqttMessage> m = peer_->wait(200ms);
            if (!m)
                continue;
            // Each message is opened with the host random key. A plaintext whose cols[0] and
            // dat[0] are strings gives "backup=success"; any other plaintext is printed whole,
            // e.g. {"r":200,"fileId":...,"t":"cloudReplaceRes"}.
            zarn_json_ptr inner(cJSON_Parse(zarn_test::open_pack(m->payload, kRandomKey).c_str()));
            const cJSON *plain = cJSON_GetObjectItem(inner.get(), "plaintext");
            const cJSON *cols = cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "cols"), 0);
            const cJSON *dat = cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "dat"), 0);
            std::string text;
            if (cJSON_IsString(cols) && cJSON_IsString(dat))
                text = std::string(cols->valuestring) + "=" + dat->valuestring;
            else if (plain != nullptr)
                text = zarn_json_print(plain);
            // Messages without a plaintext, and "matching=" and "sdCard=" lines, are skipped, so
            // the expected lists hold only outcome texts.
            if (text.empty() || text.rfind("matching=", 0) == 0 || text.rfind("sdCard=", 0) == 0)
                continue;
            seen.push_back(text);
            if (text == last)
                return seen;
        }
        // On timeout it still returns what was seen, so the caller's EXPECT_EQ prints it.
        ADD_FAILURE() << "no " << last << " within the time";
        return seen;
    }

    // Waits until every one of the texts has been seen (messages on different topics may pass
    // each other); what was seen, sorted.
    static std::vector<std::string> bus_all(std::vector<std::string> wanted)
    {
        std::vector<std::string> seen;
        // A text collected while waiting for an earlier one is not waited for again. For wanted
        // {A, B} where B arrives first, bus_until(A) gathers B and A, and B is skipped. Any extra
        // message seen makes the sorted comparison fail.
        for (size_t i = 0; i < wanted.size(); ++i) {
            if (std::find(seen.begin(), seen.end(), wanted[i]) != seen.end())
                continue;
            for (const std::string &t : bus_until(wanted[i]))
                seen.push_back(t);
        }
        std::sort(seen.begin(), seen.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(seen, wanted);
        return seen;
    }

    // How a command-line user makes an archive; the defaults give a sound one.
    struct CliArchive {
        std::string pass{};            // the pass phrase
        std::string md5_line{};        // "" for the right md5sum line
        // The words go straight onto the tar command line, which is how the bad cases add
        // --transform options, -z or an extra member.
        std::string outer_members = "home/root/backup/backup.tar home/root/backup/backup.tar.md5";
        std::string inner_args = "home/root/backup/taldero/"; // what tar packs before encryption
    };
    // The archive `out` made with tar and openssl from the tree under dir (a host path).
    static void cli_archive(const std::string &dir, const std::string &out, const CliArchive &a)
    {
        // The pass phrase goes to a file that openssl reads through file:pass after the cd, so it
        // never appears on a command line.
        std::ofstream(dir + "/pass") << a.pass;
        int st = -1;
        // The inner tar is streamed from dir through des3 with a salt and PBKDF2 into
        // home/root/backup/backup.tar. A non-zero status fails through ASSERT, which returns only
        // from this helper.
        sh("cd " + dir + " && tar -cf - " + a.inner_args +
               " | openssl des3 -salt -pbkdf2 -pass file:pass -out home/root/backup/backup.tar",
           &st);
        ASSERT_EQ(st, 0);
        std::string line = a.md5_line;
        if (line.empty())
            line = md5_hex(slurp(dir + "/home/root/backup/backup.tar")) + "  /home/root/backup/backup.tar\n";
        std::ofstream(dir + "/home/root/backup/backup.tar.md5") << line;
        // out is a host path, so the outer tar lands directly on the card or wherever the caller
        // points.
        sh("cd " + dir + " && tar -cf " + out + " " + a.outer_members, &st);
        ASSERT_EQ(st, 0);
    }

    // The pass phrase the host uses for archives and the one the command-line archives use in the
    // tests.
    static std::string default_key() { return product_get_copy(product_get_default_key); }

    static zarn_test::Redis *redis_;
    static zarn_test::TestMqtt *peer_;
    zarn_test::FileServer *files_ = nullptr;
};

zarn_test::Redis *Backup::redis_ = nullptr;
zarn_test::TestMqtt *Backup::peer_ = nullptr;

TEST_F(Backup, ArchiveOpensWithTheOpensslCommandLine)
{
    LogCapture log;
    // Called directly with a name, so exactly one archive of that name must appear in the staging
    // folder.
    ASSERT_EQ(host_file_compress("1700000000_backup.tar"), 0) << log.text();
    EXPECT_EQ(names_in(root().at(kBackupDir)), std::vector<std::string>{"1700000000_backup.tar"});
    EXPECT_FALSE(fs::exists(root().at("/data/taldero/crash.core")));
    // The key must not appear in the captured log during compression.
    EXPECT_EQ(log.text().find(default_key()), std::string::npos) << "the pass phrase never reaches the log";

    // Two members under their box paths; the md5sum line names backup.tar on the box.
    const std::string archive = root().at(std::string(kBackupDir) + "/1700000000_backup.tar");
    EXPECT_EQ(sh("tar -tf " + archive), "home/root/backup/backup.tar\nhome/root/backup/backup.tar.md5\n");
    const std::string out = root().at("/var/cli");
    int st = -1;
    sh("mkdir -p " + out + " && tar -xf " + archive + " -C " + out, &st);
    ASSERT_EQ(st, 0);
    const std::string inner = out + "/home/root/backup/backup.tar";
    // The .md5 member must hash the inner tar exactly, naming it by its box path.
    EXPECT_EQ(slurp(out + "/home/root/backup/backup.tar.md5"),
              md5_hex(slurp(inner)) + "  /home/root/backup/backup.tar\n");
    std::ofstream(out + "/pass") << default_key();
    // Decrypting with the openssl command line and the default key shows that the archive is
    // standard des3 with salt and PBKDF2.
    sh("cd " + out + " && openssl des3 -d -salt -pbkdf2 -pass file:pass -in " + inner + " | tar -xf - -C " + out,
       &st);
    ASSERT_EQ(st, 0);

    // The copy holds the top-level files and init, data and configs, without links or
    // other folders.
    const std::string copy = out + "/home/root/backup/taldero";
    std::map<std::string, std::string> want;
    // The expected copy holds the top-level files plus everything under init/, data/ and configs/.
    // The appendonlydir is compared only by its manifest, because Redis rewrites those files.
    for (const auto &[rel, bytes] : tree(root().at(kData), "data/appendonlydir"))
        if (rel.find('/') == std::string::npos || rel.rfind("init/", 0) == 0 || rel.rfind("data/", 0) == 0 ||
            rel.rfind("configs/", 0) == 0)
            want[rel] = bytes;
    ASSERT_EQ(want.count("compress/pkg.tar.gz"), 0u);
    EXPECT_EQ(tree(copy, "data/appendonlydir"), want);
    EXPECT_TRUE(fs::exists(copy + "/data/appendonlydir/host.aof.manifest"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy + "/data/link")));
    EXPECT_FALSE(fs::exists(copy + "/compress"));

    // A null name returns -1 and logs it.
    EXPECT_EQ(host_file_compress(nullptr), -1);
    EXPECT_TRUE(log.contains("filename is NULL"));
}

TEST_F(Backup, ArchiveMadeWithTheOpensslCommandLineRestores)
{
    const std::string dir = root().at("/var/craft");
    fs::remove_all(dir);
    const std::string copy = dir + "/home/root/backup/taldero";
    fs::create_directories(copy + "/configs");
    fs::create_directories(copy + "/data");
    std::ofstream(copy + "/host.lua") << "from the command line";
    std::ofstream(copy + "/configs/app.json") << "{\"v\":\"cli\"}";
    // The archive carries the live parameter file, together with host.lua and app.json.
    fs::copy_file(root().at("/data/taldero/data/zarn_params.json"), copy + "/data/zarn_params.json");
    insert_card();
    cli_archive(dir, card_file("1800000000_backup.tar"), {default_key()});

    ASSERT_EQ(zarn_sd_restore_nblocking(1, 0), 0);
    EXPECT_EQ(bus_until("restore=success"), std::vector<std::string>{"restore=success"});
    ASSERT_TRUE(zarn_file_wait_idle(30000));
    EXPECT_EQ(root().read("/data/taldero/host.lua"), "from the command line");
    EXPECT_EQ(root().read("/data/taldero/configs/app.json"), "{\"v\":\"cli\"}");
    // The archive's data/ holds only the parameter file, so the 70000-byte blob's folder is gone
    // after the restore.
    EXPECT_FALSE(fs::exists(root().at("/data/taldero/data/sub"))) << "data is replaced whole";
    EXPECT_EQ(count_of(commands(), "\nreboot\n"), 1u);
    // Redis comes back on the restored data directory, as after the reboot.
    redis_->stop();
    redis_->start();
}

TEST_F(Backup, OnCommandTheCardKeepsFourAndThePlatformGetsTheSameArchive)
{
    insert_card();
    // Five older archives plus a text file whose name does not end in _backup.tar.
    for (const char *old : {"100_backup.tar", "200_backup.tar", "300_backup.tar", "400_backup.tar",
                            "500_backup.tar"})
        std::ofstream(card_file(old)) << old;
    std::ofstream(card_file("notes_backup.tar.txt")) << "not an archive: left alone";
    // Uploads are counted before the backup so only the new one is checked.
    const size_t uploads = count_of(files_->log(), "platform upload mac=");

    // The key event "backup" on the bus: the whole backup, card then platform.
    event_type_1_publish("/key", "key", "backup", 0, nullptr);
    EXPECT_EQ(bus_until("backup=success"),
              (std::vector<std::string>{"sdBackup=success", "webBackup=success", "needBackup=ok", "backup=success"}));
    ASSERT_TRUE(zarn_file_wait_idle(30000));

    // After the backup the card holds four archives: the new one, 300, 400 and 500. 100 and 200
    // are gone, and the text file stays.
    EXPECT_EQ(names_in(root().at(kCard)), (std::vector<std::string>{"1700000000_backup.tar", "300_backup.tar",
                                                                    "400_backup.tar", "500_backup.tar",
                                                                    "notes_backup.tar.txt"}));
    const std::string made = slurp(card_file("1700000000_backup.tar"));
    const std::string served = files_->log();
    EXPECT_EQ(count_of(served, "platform upload mac="), uploads + 1);
    // The platform logged an upload with this host's id and the same byte count and MD5 as the
    // card copy, so both received one archive.
    EXPECT_NE(served.find(std::string("platform upload mac=") + kHostId + " bytes=" + std::to_string(made.size()) +
                          " md5=" + md5_hex(made)),
              std::string::npos)
        << served;
    EXPECT_TRUE(names_in(root().at(kBackupDir)).empty()) << "the staging folder is emptied";
    EXPECT_EQ(get_backup_status(), BACKUP_FREE);
    EXPECT_FALSE(zarn_backup_busy());
}

TEST_F(Backup, OutcomesWhenOneSideFailsOrIsOff)
{
    // Judging by the case names, type 0 asks for both sides, 1 for the card only and 2 for the
    // platform only. active and sw set activation and the cloud switch, and platform is the file
    // server's control text.
    struct Case {
        const char *what;
        int type;
        bool card;
        int active, sw;
        const char *platform;
        std::vector<std::string> events;
        bool uploads;
    } cases[] = {
        {"card failing, upload working", 0, false, 1, 1, "{}",
         {"sdBackup=fail", "webBackup=success", "backup=success"}, true},
        {"cloud switch off", 2, true, 1, 0, "{}", {"backup=fail"}, false},
        {"not activated", 2, true, 0, 1, "{}", {"backup=fail"}, false},
        {"both on, platform refuses", 0, true, 1, 1, R"({"platform": {"upload_code": 1}})",
         {"sdBackup=success", "webBackup=fail", "backup=success"}, true},
        {"platform only, platform refuses", 2, true, 1, 1, R"({"platform": {"error_code": 9}})",
         {"webBackup=fail", "backup=fail"}, true},
        {"card only, no card", 1, false, 1, 1, "{}", {"sdBackup=fail", "backup=fail"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // Card, activation, switch and platform behaviour are set fresh for each case, so no case
        // inherits the last one's state.
        c.card ? insert_card() : remove_card();
        product_set_active_status(c.active);
        product_set_cloud_backup_sw(c.sw);
        files_->control(c.platform);
        const size_t uploads = count_of(files_->log(), "platform upload mac=");
        ASSERT_EQ(zarn_backup_nblocking(c.type), 0);
        // The expected list is the whole sequence of outcome texts up to and including its last
        // entry, in order.
        EXPECT_EQ(bus_until(c.events.back()), c.events);
        ASSERT_TRUE(zarn_file_wait_idle(30000));
        EXPECT_EQ(count_of(files_->log(), "platform upload mac="), uploads + (c.uploads ? 1 : 0));
        if (c.sw == 0) {
            EXPECT_TRUE(log.contains("host cloudBckupSw is 0"));
        }
        if (c.active == 0) {
            EXPECT_TRUE(log.contains("host isn't actived AND is_actived is 0"));
        }
        // Each case runs at a clock value 60 higher than the one before.
        g_now += 60;
    }
}

TEST_F(Backup, RestoreFromTheCardBringsBackSettingsBrokerDatabaseAndRedis)
{
    insert_card();
    product_set_activation(1, 1);
    EXPECT_EQ(redis_->cli("SET backed v1"), "OK\n");
    const std::string aof = root().at("/data/taldero/data/appendonlydir");
    // Waits until v1 has reached the incremental AOF file, so the backup taken next contains it.
    ASSERT_TRUE(eventually([&] { return tree(aof)["host.aof.1.incr.aof"].find("v1") != std::string::npos; }));
    ASSERT_EQ(zarn_backup_nblocking(1), 0);
    EXPECT_EQ(bus_until("backup=success"), (std::vector<std::string>{"sdBackup=success", "backup=success"}));
    ASSERT_TRUE(zarn_file_wait_idle(30000));
    // A snapshot of the parameter file as backed up, to show later that activation was 1 in the
    // archive.
    const std::string params_saved = root().read("/data/taldero/data/zarn_params.json");

    // Everything changes after the backup.
    EXPECT_EQ(redis_->cli("SET backed v2"), "OK\n");
    root().write("/data/taldero/host.lua", "return 2");
    root().write("/data/taldero/configs/app.json", "{\"v\":2}");
    root().write("/data/taldero/data/extra.json", "{}");
    root().write("/data/taldero/data/mosquitto.db", "db-v2");
    root().write("/data/taldero/sqlite2_new.db", "new");
    root().write("/data/taldero/init/late.txt", "late");
    fs::create_symlink("start.sh", root().at("/data/taldero/init/current"));
    ASSERT_EQ(zarn_info_save("note", "after the backup", 0, TYPE_STRING), 0);
    // Cleared so the order of service stops and the reboot seen below belongs to the restore only.
    fs::remove(root().at("/var/commands.log"));

    // The key event "sdRestore" on the bus.
    event_type_1_publish("/key", "key", "sdRestore", 0, nullptr);
    EXPECT_EQ(bus_until("restore=success"), std::vector<std::string>{"restore=success"});
    ASSERT_TRUE(zarn_file_wait_idle(30000));

    EXPECT_EQ(root().read("/data/taldero/host.lua"), "return 1");
    EXPECT_EQ(root().read("/data/taldero/configs/app.json"), "{\"v\":1}");
    EXPECT_EQ(root().read("/data/taldero/sqlite2_rooms.db"), "rooms-v1");
    EXPECT_FALSE(fs::exists(root().at("/data/taldero/sqlite2_new.db")));
    EXPECT_FALSE(fs::exists(root().at("/data/taldero/data/extra.json")));
    // init/ is merged: late.txt and the current link, added after the backup, stay beside the
    // restored start.sh.
    EXPECT_EQ(root().read("/data/taldero/init/late.txt"), "late") << "folders other than data are merged";
    EXPECT_EQ(fs::read_symlink(root().at("/data/taldero/init/current")), "start.sh");
    EXPECT_EQ(root().read("/data/taldero/data/mosquitto.db"), "db-v1");
    EXPECT_TRUE(slurp(root().at("/data/taldero/data/sub/blob.bin")) == random_bytes(70000, 7));
    // compress/ is not in the archive and keeps its content through the restore.
    EXPECT_EQ(root().read("/data/taldero/compress/pkg.tar.gz"), "not saved") << "what is not saved stays";
    EXPECT_FALSE(fs::exists(root().at("/data/taldero/.restore")));
    EXPECT_TRUE(names_in(root().at(kRestoreDir)).empty());
    // The settings of the archive, with the activation state cleared.
    EXPECT_EQ(suite().box->param_text("note"), "<absent>");
    EXPECT_EQ(suite().box->param_number("activation"), 0);
    zarn_json_ptr saved(cJSON_Parse(params_saved.c_str()));
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(saved.get(), "activation")), 1) << "as it was saved";
    EXPECT_FALSE(product_get_resotre_status());

    // Redis stopped before the swap, the broker before its database is put back, one reboot.
    const std::string cmds = commands();
    const size_t redis_stop = cmds.find("systemctl stop redis\n");
    const size_t broker_stop = cmds.find("systemctl stop mosquitto\n");
    const size_t reboot = cmds.find("\nreboot\n");
    ASSERT_NE(redis_stop, std::string::npos) << cmds;
    ASSERT_NE(broker_stop, std::string::npos) << cmds;
    ASSERT_NE(reboot, std::string::npos) << cmds;
    // Redis stops before the broker, and the broker before the reboot, which happens once.
    EXPECT_LT(redis_stop, broker_stop);
    EXPECT_LT(broker_stop, reboot);
    EXPECT_EQ(count_of(cmds, "\nreboot\n"), 1u);

    // Redis comes back from the restored append-only files, as after the reboot.
    redis_->stop();
    redis_->start();
    EXPECT_EQ(redis_->cli("GET backed"), "v1\n");
}

TEST_F(Backup, ABadArchiveRestoresNothing)
{
    const std::string dir = root().at("/var/craft");
    // Thirty-two '0' characters: an MD5 line that cannot match the inner tar.
    const std::string zeros(32, '0');
    struct Case {
        const char *what;
        CliArchive archive;
        std::function<void(const std::string &dir)> tree_change;
    } cases[] = {
        {"digest does not match", {default_key(), zeros + "  /home/root/backup/backup.tar\n"}, nullptr},
        {"md5 line carries a command", {default_key(), "'; touch " + root().at("/var/pwned") + "; echo '  /x\n"},
         nullptr},
        {"md5 line without a path", {default_key(), zeros + "\n"}, nullptr},
        {"wrong pass phrase", {"0123456789abcdef"}, nullptr},
        {"a ../ member in the archive",
         {default_key(), "", "home/root/backup/backup.tar home/root/backup/backup.tar.md5 "
                             "--transform='s,^,../../../,' escape.txt"},
         [](const std::string &d) { std::ofstream(d + "/escape.txt") << "escaped"; }},
        {"a member beside the two",
         {default_key(), "", "home/root/backup/backup.tar home/root/backup/backup.tar.md5 "
                             "home/root/backup/taldero/host.lua"},
         nullptr},
        {"a ../ member in the encrypted tar",
         {default_key(), "", CliArchive{}.outer_members, "--transform='s,^,../,' home/root/backup/taldero/"}, nullptr},
        {"a link in the encrypted tar", {default_key()},
         [](const std::string &d) { fs::create_symlink("/etc", d + "/home/root/backup/taldero/init"); }},
        {"a compressed encrypted tar that unpacks to more than the archive holds",
         {default_key(), "", CliArchive{}.outer_members, "-z home/root/backup/taldero/"},
         [](const std::string &d) {
             // 4 << 20 is 4194304 zero bytes. With -z the inner tar shrinks far below that, so
             // unpacking yields more than the archive holds.
             std::ofstream(d + "/home/root/backup/taldero/data/zeros.bin") << std::string(4 << 20, '\0');
         }},
        {"no copy folder in the encrypted tar",
         {default_key(), "", CliArchive{}.outer_members, "home/root/backup/elsewhere"},
         [](const std::string &d) { fs::create_directories(d + "/home/root/backup/elsewhere"); }},
    };
    insert_card();
    // The data tree without appendonlydir before any case. Every case must leave it unchanged.
    const auto before = tree(root().at(kData), "data/appendonlydir");
    long stamp = 1900000000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case's archive gets a name one higher than the last, starting at 1900000000.
        const std::string name = std::to_string(stamp++) + "_backup.tar";
        fs::remove_all(dir);
        fs::create_directories(dir + "/home/root/backup/taldero/data");
        // Every crafted archive carries host.lua "evil", which must never reach the data
        // directory.
        std::ofstream(dir + "/home/root/backup/taldero/host.lua") << "evil";
        if (c.tree_change)
            c.tree_change(dir);
        cli_archive(dir, card_file(name), c.archive);
        fs::remove(root().at("/var/commands.log"));
        ASSERT_EQ(zarn_sd_restore_nblocking(1, 0), 0);
        EXPECT_EQ(bus_until("restore=fail"), std::vector<std::string>{"restore=fail"});
        ASSERT_TRUE(zarn_file_wait_idle(30000));
        EXPECT_EQ(tree(root().at(kData), "data/appendonlydir"), before);
        const std::string cmds = commands();
        // A refused archive causes neither a reboot nor any service stop.
        EXPECT_EQ(cmds.find("reboot"), std::string::npos) << cmds;
        EXPECT_EQ(cmds.find("systemctl stop"), std::string::npos) << cmds;
        EXPECT_TRUE(names_in(root().at(kRestoreDir)).empty());
        // Neither the file a transformed member would write above the root nor the file the
        // command in the MD5 line would create may exist.
        EXPECT_FALSE(fs::exists(root().at("/escape.txt")));
        EXPECT_FALSE(fs::exists(root().at("/var/pwned")));
        EXPECT_FALSE(product_get_resotre_status());
    }
    // Finally, a card file that is not a tar at all must also fail without changing the data tree.
    std::ofstream(card_file(std::to_string(stamp) + "_backup.tar")) << "not a tar at all";
    ASSERT_EQ(zarn_sd_restore_nblocking(1, 0), 0);
    EXPECT_EQ(bus_until("restore=fail"), std::vector<std::string>{"restore=fail"});
    ASSERT_TRUE(zarn_file_wait_idle(30000));
    EXPECT_EQ(tree(root().at(kData), "data/appendonlydir"), before);
}

TEST_F(Backup, OneBackupOrRestoreAtATime)
{
    LogCapture log;
    insert_card();
    // A platform restore waits for its download (the archive is not there: 404 after the pause).
    files_->control(R"({"platform": {"download_delay_ms": 1500}})");
    set_restore_file_id(987654);
    set_restore_touch_flag(2);
    ASSERT_EQ(zarn_sd_restore_nblocking(2, 2), 0);
    // A card restore is refused with -1 while the platform restore runs.
    EXPECT_EQ(zarn_sd_restore_nblocking(1, 0), -1);
    EXPECT_TRUE(log.contains("restore busy"));
    EXPECT_EQ(get_backup_status(), BACKUP_BUSY) << "the restart schedule waits";
    EXPECT_TRUE(zarn_backup_busy());
    // A backup call still returns 0 but is refused in the worker, as the logged line shows.
    ASSERT_EQ(zarn_backup_nblocking(1), 0);
    EXPECT_TRUE(corvel_test::wait_log(log, "host is restoring,not handling"));
    EXPECT_EQ(bus_until("restore=fail"), std::vector<std::string>{"restore=fail"});
    ASSERT_TRUE(zarn_file_wait_idle(30000));
    EXPECT_TRUE(log.contains("Failed to download file. HTTP response code: 404"));
    // After the failed download the download state ends at 3 and the restore folder is left empty.
    EXPECT_EQ(product_get_restore_download(), 3);
    EXPECT_FALSE(zarn_backup_busy());
    EXPECT_TRUE(names_in(root().at(kRestoreDir)).empty()) << "the failed download is not kept";

    // A flagged restore refuses another.
    product_set_resotre_status(true);
    EXPECT_EQ(zarn_sd_restore_nblocking(1, 0), -1);
    EXPECT_TRUE(log.contains("it's restoring now!!"));
    product_set_resotre_status(false);

    // A second backup while one runs is ignored; the running one still reports.
    files_->control("{}");
    // A 500 ms pause unit makes the backup last long enough for the second call to find it busy.
    zarn_file_pause_unit_ms_set(500);
    ASSERT_EQ(zarn_backup_nblocking(1), 0);
    ASSERT_TRUE(eventually([] { return zarn_backup_busy(); }));
    EXPECT_EQ(zarn_sd_restore_nblocking(1, 0), -1) << "no restore beside a backup";
    ASSERT_EQ(zarn_backup_nblocking(1), 0);
    EXPECT_TRUE(corvel_test::wait_log(log, "host is backuping,not handling"));
    EXPECT_EQ(bus_until("backup=success"), (std::vector<std::string>{"sdBackup=success", "backup=success"}));
    ASSERT_TRUE(zarn_file_wait_idle(30000));
    // Only one archive on the card and one successful card write, so the second backup did no
    // work.
    EXPECT_EQ(names_in(root().at(kCard)).size(), 1u);
    EXPECT_EQ(count_of(log.text(), "sd_bk_write success"), 1u);
}

TEST_F(Backup, PlatformRestoreOfAnUploadedArchive)
{
    ASSERT_EQ(zarn_backup_nblocking(2), 0);
    EXPECT_EQ(bus_until("backup=success"), (std::vector<std::string>{"webBackup=success", "backup=success"}));
    ASSERT_TRUE(zarn_file_wait_idle(30000));
    const std::string served = files_->log();
    // Takes the id of the last upload the platform logged.
    const std::string upload = "platform upload mac=[0-9a-f]+ [^\\n]* id=(\\d+)";
    int id = -1;
    for (const auto &m : zarn_test::re_all(served, upload))
        id = std::stoi(m[1]);
    ASSERT_GT(id, 0) << served;
    root().write("/data/taldero/host.lua", "changed");

    // The app service brings the cloud's order: this host's archive, the test environment. It
    // becomes the key event "webRestore" on the bus, which starts the restore.
    set_restore_touch_flag(0);
    const std::string key = product_get_copy(product_get_default_key);
    auto app_order = [&](const std::string &plaintext) {
        const std::string inner = std::string(R"({"mac":")") + kHostId + R"(","sub":"","plaintext":)" + plaintext + "}";
        return corvel_test::envelope(kHostId, "", 1, corvel_test::seal(key, inner));
    };
    // The first order has a text fileId and another host's mac and must be refused. Only the
    // second, numeric one sets the restore.
    ASSERT_TRUE(peer_->publish("restore/cloud/touch", app_order(R"({"fileId":"7","hostMac":"x","env":"test"})")));
    ASSERT_TRUE(peer_->publish("restore/cloud/touch", app_order(std::string(R"({"fileId":)") + std::to_string(id) +
                                                                R"(,"hostMac":")" + kHostId + R"(","env":"test"})")));
    // The outcome on "/host" and the result on "restore/cloud/result" may arrive in either order,
    // hence bus_all.
    bus_all({"restore=success", "{\"r\":200,\"fileId\":" + std::to_string(id) + ",\"t\":\"cloudReplaceRes\"}"});
    ASSERT_TRUE(zarn_file_wait_idle(30000));
    EXPECT_EQ(get_restore_touch_flag(), 1);
    EXPECT_EQ(get_restore_file_id(), id) << "the order with a text id was refused";
    EXPECT_EQ(root().read("/data/taldero/host.lua"), "return 1");
    EXPECT_EQ(count_of(commands(), "\nreboot\n"), 1u);
    redis_->stop();
    redis_->start();

    // The host command with "restore_id": the dispatch setting's endpoint, the host's own id.
    root().write("/data/taldero/host.lua", "changed again");
    product_set_resotre_status(false);
    product_set_restore_download(0);
    // The sub names another host, so the command returns -1. So does one with an empty p.
    const std::string other = R"({"t":"cmd","sub":"0000000000000000","opt":["restore_id"],"p":[)" + std::to_string(id) + "]}";
    EXPECT_EQ(host_cloud_cmd_handle(other.c_str()), -1) << "another target";
    EXPECT_EQ(host_cloud_cmd_handle(R"({"t":"cmd","sub":"x","opt":["restore_id"],"p":[]})"), -1);
    const std::string cmd = std::string(R"({"t":"cmd","sub":")") + kHostId + R"(","opt":["restore_id"],"p":[)" +
                            std::to_string(id) + "]}";
    // The host's own id with an archive id returns 0 and sets the download state to 1.
    EXPECT_EQ(host_cloud_cmd_handle(cmd.c_str()), 0);
    EXPECT_EQ(product_get_restore_download(), 1);
    EXPECT_EQ(bus_until("restore=success"), std::vector<std::string>{"restore=success"});
    ASSERT_TRUE(zarn_file_wait_idle(30000));
    EXPECT_EQ(get_restore_touch_flag(), 2);
    EXPECT_EQ(root().read("/data/taldero/host.lua"), "return 1");
    // The commands log was not cleared after the first restore, so the count is two reboots.
    EXPECT_EQ(count_of(commands(), "\nreboot\n"), 2u);
    redis_->stop();
    redis_->start();

    // An order for another host's archive: the platform keeps it to its owner.
    set_restore_file_mac("a1b2c3d4e5f60000");
    set_restore_touch_flag(1);
    ASSERT_EQ(zarn_sd_restore_nblocking(2, 1), 0);
    bus_all({"restore=fail", "{\"r\":500,\"fileId\":" + std::to_string(id) + ",\"t\":\"cloudReplaceRes\"}"});
    ASSERT_TRUE(zarn_file_wait_idle(30000));
    EXPECT_NE(files_->log().find("platform download mac=a1b2c3d4e5f60000 id=" + std::to_string(id) + " found=0"),
              std::string::npos);
}

TEST_F(Backup, AFailedCardBackupIsRepeatedWhenACardComesIn)
{
    // No card is in, so the card backup fails, and the last card status becomes 2.
    ASSERT_EQ(zarn_backup_nblocking(1), 0);
    EXPECT_EQ(bus_until("backup=fail"), (std::vector<std::string>{"sdBackup=fail", "backup=fail"}));
    ASSERT_TRUE(zarn_file_wait_idle(30000));
    ASSERT_TRUE(eventually([] { return backup_last_sd_status_get() == 2; }));

    // The card monitor's announcement on "/host".
    insert_card();
    // bus_until skips the sdCard= announcement itself. The backup it triggers must succeed and
    // write one archive, and the card status returns to 0.
    event_host_publish("sdCard", "mounted", 0);
    EXPECT_EQ(bus_until("backup=success"), (std::vector<std::string>{"sdBackup=success", "backup=success"}));
    ASSERT_TRUE(zarn_file_wait_idle(30000));
    EXPECT_EQ(names_in(root().at(kCard)), std::vector<std::string>{"1700000000_backup.tar"});
    EXPECT_TRUE(eventually([] { return backup_last_sd_status_get() == 0; }));
}

} // namespace
