// The log cutter: each new 5120-byte block of a log lands once in a file of its own, a shrunk
// log is taken from its start again, and nothing is cut while the backup folder is full.
#include "zarn_log_cut.h"
#include "zarn_testkit.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace fs = std::filesystem;
using zarn_test::TempRoot;
using zarn_test::TimeZoneGuard;

namespace {

const time_t kWhen = 1700000000; // 2023-11-14 22:13:20 UTC

// Bytes that differ from block to block, so a wrong offset shows.
std::string log_text(size_t size, char seed)
{
    std::string s(size, ' ');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (seed + i / 97) % 26);
    return s;
}

std::set<std::string> backups(const TempRoot &root)
{
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(root.at(ZARN_LOG_CUT_BACKUP_DIR)))
        out.insert(e.path().filename().string());
    return out;
}

struct Box : TempRoot {
    Box()
    {
        fs::create_directories(at(ZARN_LOG_CUT_BACKUP_DIR));
        zarn_log_cut_reset_for_test();
    }
    ~Box() { zarn_log_cut_reset_for_test(); }
    TimeZoneGuard zone{"UTC"};
};

} // namespace

TEST(LogCut, EachNewBlockIsCopiedOnce)
{
    Box root;
    const std::string log = "/data/taldero/logs/zarn_hc_ota.log";
    const std::string text = log_text(12000, 0);

    root.write(log, text.substr(0, 5000));
    EXPECT_EQ(zarn_log_cut_file("zarn_hc_ota.log", kWhen), 0) << "no whole block yet";
    EXPECT_TRUE(backups(root).empty());

    root.write(log, text);
    EXPECT_EQ(zarn_log_cut_file("zarn_hc_ota.log", kWhen), 2);
    // Two blocks in one second: the second gets a name of its own.
    EXPECT_EQ(backups(root), (std::set<std::string>{"zarn_hc_ota-2023-11-14T22-13-20.log",
                                                    "zarn_hc_ota-2023-11-14T22-13-20-1.log"}));
    EXPECT_EQ(root.read(std::string(ZARN_LOG_CUT_BACKUP_DIR) + "/zarn_hc_ota-2023-11-14T22-13-20.log"),
              text.substr(0, 5120));
    EXPECT_EQ(root.read(std::string(ZARN_LOG_CUT_BACKUP_DIR) + "/zarn_hc_ota-2023-11-14T22-13-20-1.log"),
              text.substr(5120, 5120));
    EXPECT_EQ(zarn_log_cut_file("zarn_hc_ota.log", kWhen + 5), 0) << "the tail of 1760 bytes waits";

    // A shrunk log starts over from its beginning; the stamp is the system's local time.
    TimeZoneGuard shanghai("Asia/Shanghai");
    const std::string again = log_text(6000, 7);
    root.write(log, again.substr(0, 3000));
    EXPECT_EQ(zarn_log_cut_file("zarn_hc_ota.log", kWhen + 60), 0);
    root.write(log, again);
    EXPECT_EQ(zarn_log_cut_file("zarn_hc_ota.log", kWhen + 60), 1);
    EXPECT_EQ(root.read(std::string(ZARN_LOG_CUT_BACKUP_DIR) + "/zarn_hc_ota-2023-11-15T06-14-20.log"),
              again.substr(0, 5120));

    // Logs that do not exist give nothing; a name that leaves the logs folder is refused.
    EXPECT_EQ(zarn_log_cut_file("zarn_hc_test.log", kWhen), 0);
    EXPECT_EQ(zarn_log_cut_file("../data/zarn_params.json", kWhen), -1);
    EXPECT_EQ(zarn_log_cut_file(nullptr, kWhen), -1);
}

TEST(LogCut, NothingIsCutWhileTheBackupFolderIsFull)
{
    Box root;
    for (int i = 0; i < ZARN_LOG_CUT_BACKUP_MAX - 1; ++i)
        root.write(std::string(ZARN_LOG_CUT_BACKUP_DIR) + "/old-" + std::to_string(i) + ".log", "x");
    EXPECT_FALSE(zarn_log_cut_backup_full());
    const std::string text = log_text(3 * 5120, 3);
    root.write("/data/taldero/logs/zarn_hc_test.log", text);
    // One block fills the folder; the others wait.
    EXPECT_EQ(zarn_log_cut_file("zarn_hc_test.log", kWhen), 1);
    EXPECT_TRUE(zarn_log_cut_backup_full());
    EXPECT_EQ(zarn_log_cut_file("zarn_hc_test.log", kWhen + 5), 0);
    for (int i = 0; i < 10; ++i)
        fs::remove(root.at(std::string(ZARN_LOG_CUT_BACKUP_DIR) + "/old-" + std::to_string(i) + ".log"));
    EXPECT_EQ(zarn_log_cut_file("zarn_hc_test.log", kWhen + 10), 2);
    EXPECT_EQ(root.read(std::string(ZARN_LOG_CUT_BACKUP_DIR) + "/zarn_hc_test-2023-11-14T22-13-30.log"),
              text.substr(5120, 5120));
}
