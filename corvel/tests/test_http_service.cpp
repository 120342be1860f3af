// The platform requests against the simulated cloud's platform server in a test namespace: the
// server checks every signed header set and opens the data field with OpenSSL on its own, so
// a request it serves is one the real platform would take. A test CA made by the openssl command
// line; the endpoint host names are settings that point at the server.
#include "services/zarn_http_service.h"

#include "corvel_testkit.h"
#include "services_testkit.h"
#include "zarn_http.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testfiles.h"
#include "zarn_testkit.h"
#include "zarn_utils.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

using corvel_test::count_of;
using zarn_test::LogCapture;
namespace fs = std::filesystem;

namespace {

using namespace services_test;

constexpr char kArchive[] = "/home/root/backup/backup.tar.gz";
// Production and test are the server; development is a port where nothing listens.
constexpr char kSettings[] = R"("platform_host_prod": "localhost:8443", "platform_host_test": "localhost:8443",)"
                             R"( "platform_host_dev": "localhost:8449")";

class Platform : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SuiteOptions o;
        o.bus = false;
        o.file_server = ZARN_SIM_FILES;
        o.settings = kSettings;
        if (suite_open(o) == nullptr)
            return;
        files_ = suite().files.get();
        zarn_curl_post_pause_ms_set(0);
        zarn_http_service_retry_ms_set(10);
    }
    static void TearDownTestSuite()
    {
        suite_close();
        zarn_curl_post_pause_ms_set(1000);
    }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        files_->control("{}");
        set_restore_touch_flag(0);
    }
    static zarn_test::TempRoot &root() { return suite().root(); }

    static zarn_test::FileServer *files_;
};

zarn_test::FileServer *Platform::files_ = nullptr;

TEST_F(Platform, UploadIsSignedAndTakenWhenThePlatformSaysSo)
{
    LogCapture log;
    std::string archive(50000, '\0');
    for (size_t i = 0; i < archive.size(); ++i)
        archive[i] = static_cast<char>(i * 7);
    root().write(kArchive, archive);
    const std::string md5 = md5_hex(archive);

    ASSERT_EQ(https_upload_host_gzfile(kArchive), 0) << files_->log();
    EXPECT_NE(files_->log().find(std::string("platform upload mac=") + kHostId + " bytes=50000 md5=" + md5),
              std::string::npos)
        << files_->log();
    EXPECT_TRUE(log.contains("backup file upload successfully"));
    EXPECT_TRUE(log.contains("host data upload url: https://localhost:8443/kelvaroApi/api/host/file/hostUpload"));
    // The header lines go out in their order.
    const std::string text = log.text();
    size_t at = 0;
    for (const char *h : {"Content-Type: multipart/form-data", "thirdId: 418593", "action: installMaintainHostFileUpload",
                          "t: ", "r: ", "vc: "}) {
        const size_t next = text.find(std::string("[curl_headers_load]") + h, at);
        ASSERT_NE(next, std::string::npos) << h;
        at = next;
    }
    EXPECT_EQ(text.find("Merrowfen1987XQZ"), std::string::npos);

    // What the platform answers decides: a result code, an error code, an HTTP status.
    struct Case {
        const char *control;
        const char *warning;
    } cases[] = {
        {R"({"platform": {"upload_code": 1}})", "request of upload host data is failed"},
        {R"({"platform": {"error_code": 7}})", "request of upload host data is failed"},
        {R"({"platform": {"status": 500}})", "Failed to upload file. HTTP response code: 500"},
    };
    for (const Case &c : cases) {
        files_->control(c.control);
        EXPECT_EQ(https_upload_host_gzfile(kArchive), -1) << c.control;
        EXPECT_TRUE(log.contains(c.warning)) << c.warning;
    }
    EXPECT_EQ(https_upload_host_gzfile("/home/root/backup/none.tar.gz"), -1);
    EXPECT_TRUE(log.contains("backup.tar.gz file does not exist"));
}

TEST_F(Platform, AFailedTransferIsRetriedWithFreshSignatures)
{
    LogCapture log;
    root().write(kArchive, "archive");
    files_->control(R"({"platform": {"fail_times": 1}})");
    const size_t before = count_of(files_->log(), "platform upload mac=");
    ASSERT_EQ(https_upload_host_gzfile(kArchive), 0) << files_->log();
    EXPECT_TRUE(log.contains("host data fail upload error at 1 times"));
    // Both attempts reached the platform with their own "t" and "r".
    const std::string served = files_->log();
    const std::string line = "platform upload [^\n]* (t=\\d+ r=\\w+)";
    std::vector<std::string> tr;
    for (const auto &m : zarn_test::re_all(served, line))
        tr.push_back(m[1]);
    ASSERT_EQ(tr.size(), before + 2);
    EXPECT_NE(tr[tr.size() - 1], tr[tr.size() - 2]);
}

TEST_F(Platform, DownloadFetchesTheOrderedArchiveFromTheOrderedEndpoint)
{
    LogCapture log;
    std::ofstream(files_->store() + "/77.tar", std::ios::binary) << std::string("ARCHIVE\0BYTES", 13);

    set_restore_file_id(77);
    set_restore_touch_flag(2);
    set_restore_file_download_flag("dev"); // a host order ignores the stored environment
    std::string saved;
    ASSERT_EQ(http_post_download_restore_file(&saved), 0) << files_->log();
    EXPECT_EQ(saved.rfind("/home/root/restore/", 0), 0u);
    EXPECT_NE(saved.find("_backup.tar"), std::string::npos);
    EXPECT_EQ(root().read(saved), std::string("ARCHIVE\0BYTES", 13));
    EXPECT_NE(files_->log().find(std::string("platform download mac=") + kHostId + " id=77 found=1"),
              std::string::npos);

    // A cloud order names its host and its environment: "test" is served, "dev" is not there.
    set_restore_touch_flag(1);
    set_restore_file_mac("a1b2c3d4e5f60000XYZ");
    set_restore_file_download_flag("test");
    ASSERT_EQ(http_post_download_restore_file(), 0);
    EXPECT_NE(files_->log().find("platform download mac=a1b2c3d4e5f60000 id=77 found=1"), std::string::npos);
    set_restore_file_download_flag("dev");
    EXPECT_EQ(http_post_download_restore_file(), -1);
    EXPECT_TRUE(log.contains("host data download url: https://localhost:8449/kelvaroApi/api/host/file/hostDownload"));
    EXPECT_TRUE(log.contains("host data fail download error at 1 times"));

    // An archive the platform does not hold.
    set_restore_touch_flag(2);
    set_restore_file_id(78);
    EXPECT_EQ(http_post_download_restore_file(), -1);
    EXPECT_TRUE(log.contains("Failed to download file. HTTP response code: 404"));

    // An archive larger than "restore_download_max_bytes" is refused before it lands; at its
    // exact size it is taken.
    set_restore_file_id(77);
    zarn_test::box_trust_ca(root(), *suite().pki, std::string(kSettings) + R"(, "restore_download_max_bytes": 12)");
    saved.clear();
    EXPECT_EQ(http_post_download_restore_file(&saved), -1);
    EXPECT_TRUE(log.contains("the answer is larger than 12 bytes, refused"));
    EXPECT_TRUE(log.contains("host data fail download error at 1 times"));
    EXPECT_EQ(root().read(saved), "");
    zarn_test::box_trust_ca(root(), *suite().pki, std::string(kSettings) + R"(, "restore_download_max_bytes": 13)");
    ASSERT_EQ(http_post_download_restore_file(&saved), 0);
    EXPECT_EQ(root().read(saved), std::string("ARCHIVE\0BYTES", 13));
    zarn_test::box_trust_ca(root(), *suite().pki, kSettings);
}

TEST_F(Platform, SignatureIsTheMd5OfItsParts)
{
    char line[48];
    ASSERT_EQ(create_vc_value("zarnhc", "act", "1700000000000", "aB3dE5", "data", line, sizeof line), 0);
    int status = -1;
    const std::string want =
        zarn_test::sh("printf '%s' zarnhcact1700000000000aB3dE5data | openssl md5 -r | cut -d' ' -f1", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(std::string(line), "vc: " + want.substr(0, 32));
    EXPECT_EQ(create_vc_value("zarnhc", "act", "1", "r", "data", line, 10), -1);
    EXPECT_EQ(create_vc_value(nullptr, "act", "1", "r", "data", line, sizeof line), -1);
    const long long a = get_current_time_milliseconds();
    EXPECT_GT(a, 1600000000000LL);
}

} // namespace
