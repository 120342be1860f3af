// Firmware update in a test namespace: downloads from the simulated cloud's HTTPS file server
// (a test CA made by the openssl command line) that cuts connections, announces wrong digests
// or shows a certificate nobody trusts; the installer, flock's lock and the reboot are the
// recording stand-ins of sim/bin; the SD card is a device node and a folder under the box root
// that the mount, umount and df stand-ins serve, watched by the card monitor on a real broker.
#include "services/zarn_http_service.h"
#include "services/zarn_ota.h"
#include "services/zarn_sd_service.h"

#include "corvel_testkit.h"
#include "services_testkit.h"
#include "zarn_aes.h"
#include "zarn_archive.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testfiles.h"
#include "zarn_testkit.h"
#include "zarn_utils.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>

using namespace std::chrono_literals;
using corvel_test::count_of;
using corvel_test::eventually;
using corvel_test::wait_log;
using zarn_test::LogCapture;
using zarn_test::random_bytes;
namespace fs = std::filesystem;

namespace {

using namespace services_test;

constexpr char kPackage[] = "880000000002+KVR40D.tar.gz";
constexpr char kPackagePath[] = "/data/taldero/compress/880000000002+KVR40D.tar.gz";
constexpr char kInstaller[] = "/data/taldero/zarn_hc_ota";
constexpr int kPackageSize = 1 << 20;

class Ota : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SuiteOptions o;
        o.file_server = ZARN_SIM_FILES;
        o.settings = R"("ota_host_prod": "localhost:8443")";
        if (suite_open(o) == nullptr)
            return;
        files_ = suite().files.get();
        // The installer stand-in where the box keeps its installer.
        fs::create_directories(root().at("/data/taldero"));
        fs::create_symlink(std::string(ZARN_SIM_DIR) + "/bin/zarn_hc_ota", root().at(kInstaller));
    }
    static void TearDownTestSuite() { suite_close(); }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        root().write("/var/commands.log", "");
        root().write("/var/zarn_hc_ota.started", "");
        files_->control("{}");
    }

    static zarn_test::TempRoot &root() { return suite().root(); }
    static std::string commands() { return root().read("/var/commands.log"); }
    // How often the installer ran from the box's data folder (and from nowhere else).
    static size_t installer_runs()
    {
        const std::string started = root().read("/var/zarn_hc_ota.started");
        const size_t here = count_of(started, root().at(kInstaller) + "\n");
        return here == count_of(started, "\n") ? here : 1000;
    }
    // The check file as the box writes it: the digest, two blanks, the package's full path.
    static std::string check_line(const std::string &md5) { return md5 + "  " + kPackagePath + "\n"; }
    static std::string package_url(long size = kPackageSize)
    {
        return files_->url(std::string("/files/") + kPackage + "/" + std::to_string(size));
    }
    // Starts a download and waits until it has ended.
    static void update(const std::string &url)
    {
        zarn_ota_thread(url.c_str());
        ASSERT_TRUE(eventually([] { return !zarn_ota_busy(); }, 60s));
    }

    static zarn_test::FileServer *files_;
};

zarn_test::FileServer *Ota::files_ = nullptr;

TEST_F(Ota, HeaderLinesAsTheDownloadReadsThem)
{
    const std::string md5 = "0123456789abcdef0123456789ABCDEF";
    struct Case {
        const char *name;
        std::string headers;
        bool refused, package;
        std::string md5;
    } cases[] = {
        {"plain answer", "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Disposition: attachment; "
                         "filename=\"880000000002+KVR40D.tar.gz\"\r\nMd5: " + md5 + "\r\n\r\n",
         false, true, md5},
        {"none with a blank still resumes", "Accept-Ranges: none\r\n", false, false, ""},
        {"none without a blank refuses", "Accept-Ranges:none\r\n", true, false, ""},
        {"another file name", "Content-Disposition: attachment; filename=\"other.tar.gz\"\r\n", false, false, ""},
        {"blanks before the digest", "Md5:    " + md5 + "\n", false, false, md5},
        {"no digest", "Md5: not-a-digest\r\n", false, false, ""},
        {"short digest", "Md5: 0123\r\n", false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ota_header_t h;
        ota_header_parse(c.headers.data(), c.headers.size(), &h);
        EXPECT_EQ(h.resume_refused, c.refused);
        EXPECT_EQ(h.names_package, c.package);
        EXPECT_EQ(std::string(h.md5), c.md5);
    }
}

TEST_F(Ota, CutDownloadResumesByRangeAndTheInstallerRunsOnce)
{
    LogCapture log;
    const std::string body = random_bytes(kPackageSize, 1);
    files_->put(kPackage, body);
    files_->control(R"({"files": {"*": {"cut_after": 300000, "delay_ms": 20}}})");
    zarn_ota_thread(package_url().c_str());
    // A second order while the first runs is dropped.
    zarn_ota_thread(package_url().c_str());
    EXPECT_TRUE(log.contains("It is upgrade now!!!!!!"));
    EXPECT_TRUE(log.contains("will cancel this upgrade"));
    ASSERT_TRUE(eventually([] { return !zarn_ota_busy(); }, 60s));

    const std::string served = files_->log();
    EXPECT_NE(served.find("cut /files/880000000002+KVR40D.tar.gz at 300000"), std::string::npos) << served;
    EXPECT_NE(served.find("GET /files/880000000002+KVR40D.tar.gz range=300000-"), std::string::npos) << served;
    EXPECT_EQ(count_of(served, "HEAD /files/"), 2u);
    EXPECT_EQ(md5_hex(root().read(std::string("/data/taldero/compress/") + kPackage)), md5_hex(body));
    EXPECT_EQ(root().read("/data/taldero/compress/880000000002+KVR40D.tar.gz.md5"), check_line(md5_hex(body)));
    EXPECT_FALSE(root().exists("/data/taldero/compress/header"));
    EXPECT_TRUE(log.contains("Download ota pack successfully !!!"));
    EXPECT_EQ(count_of(commands(), "zarn_hc_ota ota\n"), 1u) << commands();
    EXPECT_EQ(installer_runs(), 1u) << root().read("/var/zarn_hc_ota.started");
    EXPECT_EQ(commands().find("reboot"), std::string::npos);
    EXPECT_TRUE(root().read("/data/taldero/compress/download_error").find("The res errcode is") != std::string::npos);

    // The package waits for the installer: the start-up check keeps it.
    EXPECT_EQ(ota_package_verify(), 0);
}

TEST_F(Ota, WrongDigestOrUntrustedCertificateInstallsNothing)
{
    LogCapture log;
    files_->put(kPackage, random_bytes(kPackageSize, 2));
    files_->control(R"({"files": {"*": {"md5": "00000000000000000000000000000000"}}})");
    const size_t gets = count_of(files_->log(), "GET /files/880000000002+KVR40D.tar.gz range=-");
    update(package_url());
    // Each failed check removes the package, so every attempt fetches it whole.
    EXPECT_EQ(count_of(files_->log(), "GET /files/880000000002+KVR40D.tar.gz range=-") - gets, 5u) << files_->log();
    EXPECT_EQ(commands().find("zarn_hc_ota"), std::string::npos);
    EXPECT_EQ(count_of(commands(), "reboot\n"), 1u) << commands();
    EXPECT_FALSE(root().exists(std::string("/data/taldero/compress/") + kPackage));
    const std::string records = root().read("/data/taldero/compress/download_error");
    EXPECT_EQ(count_of(records, "OTA pack downloaded error!"), 5u);
    EXPECT_EQ(count_of(root().read("/data/taldero/data/system_oper.log"), "OTA pack downloaded error!"), 5u);

    // A package longer than the URL's size is never written beyond that size, and never installed.
    root().write("/var/commands.log", "");
    files_->control("{}");
    update(package_url(kPackageSize - 1));
    EXPECT_EQ(commands().find("zarn_hc_ota"), std::string::npos);
    EXPECT_EQ(count_of(commands(), "reboot\n"), 1u);
    EXPECT_TRUE(log.contains("the package grows beyond its announced 1048575 bytes"));
    EXPECT_NE(root().read("/data/taldero/compress/download_error").find("ota failed retry more than 5 times in download"),
              std::string::npos);

    // A server whose certificate no trusted CA signed is never asked for anything.
    root().write("/var/commands.log", "");
    zarn_test::FileServerOptions fo;
    fo.program = ZARN_SIM_FILES;
    fo.port = 8444;
    fo.cert = "stranger";
    fo.name = "stranger";
    zarn_test::FileServer stranger(root(), *suite().pki, fo);
    stranger.start();
    update("https://localhost:8444/files/" + std::string(kPackage) + "/" + std::to_string(kPackageSize));
    EXPECT_EQ(stranger.log().find("/files/"), std::string::npos) << stranger.log();
    EXPECT_EQ(commands().find("zarn_hc_ota"), std::string::npos);
    EXPECT_EQ(count_of(commands(), "reboot\n"), 1u);
    EXPECT_NE(root().read("/data/taldero/compress/download_error").find("ota failed retry more than 5 times in head_curl"),
              std::string::npos);
}

TEST_F(Ota, OrdersThatCannotBeAFirmwareDownloadStartNothing)
{
    LogCapture log;
    const std::string long_url = files_->url("/files/" + std::string(240, 'a') + "/1048576");
    // A size past the bound (512 MiB unless "ota_package_max_bytes" says otherwise) is refused
    // before anything is asked of the server.
    const std::string huge = package_url((512L << 20) + 1);
    for (const std::string &url : {std::string("http://localhost:8443/files/x/1048576"),
                                   files_->url("/files/880000000002+KVR40D.tar.gz"), long_url, huge}) {
        zarn_ota_thread(url.c_str());
        EXPECT_FALSE(zarn_ota_busy()) << url;
    }
    EXPECT_EQ(count_of(log.text(), "url is error!"), 4u);
    EXPECT_TRUE(log.contains("the package of 536870913 bytes is larger than 536870912 bytes (ota_package_max_bytes)"));
    EXPECT_EQ(files_->log().find("/536870913"), std::string::npos);
}

TEST_F(Ota, StartupCheckKeepsOnlyAPackageThatMatchesItsDigest)
{
    const std::string pkg = kPackagePath;
    const std::string md5 = pkg + ".md5";
    const std::string bytes = random_bytes(4096, 3);
    const std::string good = md5_hex(bytes);
    const std::string wrong(32, '0');
    // The check file names the package in full (as the box writes it) or by its bare name (as
    // md5sum writes it in the package folder); a name outside the folder never passes.
    struct Case {
        const char *name;
        bool package;
        std::string check; // "" for none
        int want;
        bool package_stays, check_stays;
    } cases[] = {
        {"full path", true, good + "  " + pkg + "\n", 0, true, true},
        {"bare name", true, good + "  " + kPackage + "\n", 0, true, true},
        {"host path", true, good + "  " + root().at(pkg) + "\n", -1, false, false},
        {"another folder", true, good + "  /data/taldero/" + kPackage + "\n", -1, false, false},
        {"no check file", true, "", -1, false, false},
        {"mismatch, full path", true, wrong + "  " + pkg + "\n", -1, false, false},
        {"mismatch, bare name", true, wrong + "  " + kPackage + "\n", -1, false, false},
        {"nothing waits", false, "", -1, false, false},
    };
    root().write(std::string("/data/taldero/") + kPackage, bytes); // the same bytes elsewhere
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root().at("/data/taldero/compress"));
        if (c.package)
            root().write(pkg, bytes);
        if (!c.check.empty())
            root().write(md5, c.check);
        EXPECT_EQ(ota_package_verify(), c.want);
        EXPECT_EQ(root().exists(pkg), c.package_stays);
        EXPECT_EQ(root().exists(md5), c.check_stays);
    }
}

TEST_F(Ota, VersionQueryAcceptsOnlyFourCharacterVersions)
{
    struct Case {
        const char *answer;
        const char *want;
    } cases[] = {
        {R"({"r":200,"ver":"2012"})", "2012"},
        {R"({"r":200,"ver":"20123"})", nullptr},
        {R"({"r":500,"ver":"2012"})", nullptr},
    };
    for (const Case &c : cases) {
        files_->control(std::string(R"({"version": )") + c.answer + "}");
        const char *got = zarn_ota_version_check();
        if (c.want == nullptr)
            EXPECT_EQ(got, nullptr) << c.answer;
        else
            EXPECT_STREQ(got, c.want) << c.answer;
    }
    EXPECT_NE(files_->log().find("GET /svr/wifiModule/Lastversion/880000000002"), std::string::npos);

    // The endpoint follows the dispatch host: "kf" development, "ts" test, else production.
    struct Env {
        const char *host;
        zarn_service_env_t want;
    } envs[] = {{"dis.kf.example", ZARN_SERVICE_ENV_DEV}, {"ts-kf.example", ZARN_SERVICE_ENV_DEV},
                {"dis.ts.example", ZARN_SERVICE_ENV_TEST}, {"dis.example", ZARN_SERVICE_ENV_PROD}, {nullptr, ZARN_SERVICE_ENV_PROD}};
    for (const Env &e : envs)
        EXPECT_EQ(zarn_service_env_by_dishost(e.host), e.want) << (e.host ? e.host : "(null)");
}

// ---- the SD card ----

// The card's update file: a gzip tar whose first member is the package.
void card_update_file(const std::string &host_path, const std::string &package)
{
    const std::string src = host_path + ".member";
    std::ofstream(src, std::ios::binary) << package;
    ASSERT_EQ(zarn_archive_create_tgz(host_path, {{src, kPackage}}), 0);
    fs::remove(src);
}

TEST_F(Ota, CardInsertionIsAnnouncedAndANewerImageOnItIsInstalled)
{
    LogCapture log;
    auto peer = corvel_test::mqtt_peer(*suite().broker, "sd-peer", kMqttUser, kMqttPsw, {"/host"});
    const std::string card = "/home/root/sdcard/";
    fs::create_directories(root().at(card));
    const std::string newer = random_bytes(8192, 4);
    card_update_file(root().at(card + "880000000002+U_KVR40DV2.012.tar.gz"), random_bytes(8192, 5));
    card_update_file(root().at(card + "880000000002+U_KVR40DV2.100.tar.gz"), newer);

    zarn_sd_pause_ms_set(10);
    zarn_sd_monitor_timing_set(100, 2000);
    EXPECT_EQ(zarn_sd_service_init(), -1); // no card at start
    EXPECT_TRUE(log.contains("/dev/mmcblk1p1 isn't exist,maybe the sdcard isn't inserting,check 5 times!"));

    // The host event as the bus carries it: {"cols":["sdCard"],"dat":[state]} under the host key.
    auto next_state = [&](std::chrono::milliseconds limit) -> std::string {
        auto m = peer->wait_topic("/host", limit);
        if (!m)
            return "<none>";
        zarn_json_ptr env(cJSON_Parse(m->payload.c_str()));
        auto plain = zarn_aes_decrypt_str(kRandomKey, cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack")));
        zarn_json_ptr payload(plain ? cJSON_Parse(plain->c_str()) : nullptr);
        const cJSON *dat = cJSON_GetObjectItem(cJSON_GetObjectItem(payload.get(), "plaintext"), "dat");
        const char *cols = cJSON_GetStringValue(
            cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetObjectItem(payload.get(), "plaintext"), "cols"), 0));
        const char *state = cJSON_GetStringValue(cJSON_GetArrayItem(dat, 0));
        return std::string(cols ? cols : "") + "=" + (state ? state : "");
    };
    EXPECT_EQ(next_state(5s), "sdCard=umounted");

    root().write("/dev/mmcblk1p1", "");
    const auto inserted = std::chrono::steady_clock::now();
    EXPECT_EQ(next_state(8s), "sdCard=mounted");
    EXPECT_LT(std::chrono::steady_clock::now() - inserted, 6s); // within the 2 s period, with room
    ASSERT_TRUE(eventually([&] { return count_of(commands(), "zarn_hc_ota ota\n") == 1; }, 20s)) << commands();
    ASSERT_TRUE(eventually([] { return !zarn_ota_busy(); }, 10s));
    EXPECT_TRUE(log.contains("will ota to next version V2.100000"));
    EXPECT_EQ(md5_hex(root().read(std::string("/data/taldero/compress/") + kPackage)), md5_hex(newer));
    EXPECT_EQ(root().read("/data/taldero/compress/880000000002+KVR40D.tar.gz.md5"), check_line(md5_hex(newer)));
    EXPECT_EQ(installer_runs(), 1u);
    EXPECT_NE(commands().find("mount " + root().at("/dev/mmcblk1p1") + " " + root().at("/home/root/sdcard")),
              std::string::npos);
    // No state is announced twice.
    EXPECT_EQ(next_state(3s), "<none>");

    // Removed, then inserted again holding only the running version: announced, nothing installed.
    fs::remove(root().at("/dev/mmcblk1p1"));
    EXPECT_EQ(next_state(8s), "sdCard=umounted");
    fs::remove(root().at(card + "880000000002+U_KVR40DV2.012.tar.gz"));
    fs::remove(root().at(card + "880000000002+U_KVR40DV2.100.tar.gz"));
    card_update_file(root().at(card + "880000000002+U_KVR40DV2.011.tar.gz"), random_bytes(100, 6));
    root().write("/dev/mmcblk1p1", "");
    EXPECT_EQ(next_state(8s), "sdCard=mounted");
    ASSERT_TRUE(wait_log(log, "Have 1 file in SD card", 10s));
    ASSERT_TRUE(eventually([] { return !zarn_ota_busy(); }, 10s));
    EXPECT_EQ(count_of(commands(), "zarn_hc_ota ota\n"), 1u);
    zarn_sd_monitor_stop();
}

} // namespace
