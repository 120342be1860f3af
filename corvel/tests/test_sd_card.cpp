// The SD card object: mount state, verified writes, reads and the check, in a box root whose
// card is a device node the test creates or removes, with mount, umount and df answered by the
// stand-ins of sim/bin (they keep the mount table in var/mounts and record every call).
#include "services/zarn_sd_service.h"

#include "corvel_testkit.h"
#include "zarn_testkit.h"
#include "zarn_utils.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>

using corvel_test::count_of;
using zarn_test::LogCapture;
namespace fs = std::filesystem;

namespace {

constexpr char kDev[] = "/dev/mmcblk1p1";
constexpr char kCard[] = "/home/root/sdcard";
constexpr char kBackup[] = "/home/root/backup";
constexpr char kRestore[] = "/home/root/restore";

// An archive-like file: binary, with zero bytes early on.
std::string archive_bytes(unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(20000, '\0');
    for (size_t i = 600; i < s.size(); ++i)
        s[i] = static_cast<char>(gen() & 0xff);
    return s;
}

class SdCard : public ::testing::Test {
protected:
    SdCard() : box_("02005e1020301234") {}
    void SetUp() override
    {
        zarn_sd_pause_ms_set(1);
        sd_ = zarn_sd_object();
        fs::create_directories(root().at(kCard));
    }
    zarn_test::TempRoot &root() { return box_.root; }
    void insert() { root().write(kDev, ""); }
    bool mounted() { return sd_mount_status(sd_) == SD_MOUNTED; }
    std::string commands() { return root().read("/var/commands.log"); }

    zarn_test::ProductBox box_;
    sd_class_t *sd_ = nullptr;
};

TEST_F(SdCard, WriteCopiesVerifiesAndLeavesTheCardUnmounted)
{
    LogCapture log;
    insert();
    ASSERT_EQ(sd_->init(sd_), 0);
    EXPECT_TRUE(mounted());
    EXPECT_TRUE(fs::is_directory(root().at(kBackup)));
    EXPECT_TRUE(fs::is_directory(root().at(kRestore)));

    const std::string bytes = archive_bytes(1);
    root().write(std::string(kBackup) + "/1700000000_backup.tar", bytes);
    root().write(std::string(kCard) + "/1700000000_backup.tar", "an older copy");
    char name[] = "1700000000_backup.tar";
    char dir[] = "/home/root/backup";
    ASSERT_EQ(sd_->write(name, sizeof name - 1, dir), 0) << log.text();
    EXPECT_TRUE(root().read(std::string(kCard) + "/1700000000_backup.tar") == bytes);
    EXPECT_TRUE(log.contains("md5 verify success !!"));
    EXPECT_FALSE(mounted());
    EXPECT_EQ(sd_->status.load(), SD_UMOUNT);
    const std::string cmds = commands();
    EXPECT_NE(cmds.find("mount " + root().at(kDev) + " " + root().at(kCard) + " -o sync\n"), std::string::npos) << cmds;
    EXPECT_NE(cmds.find("sync\n"), std::string::npos);
    EXPECT_EQ(count_of(cmds, "umount " + root().at(kCard) + "\n"), 2u);

    // A source that is not there fails and leaves the card mounted; names never leave their folder.
    char missing[] = "1700000001_backup.tar";
    EXPECT_EQ(sd_->write(missing, sizeof missing - 1, dir), -1);
    EXPECT_TRUE(log.contains("/home/root/backup/1700000001_backup.tar source file isn't exist!"));
    EXPECT_TRUE(mounted());
    for (const char *bad : {"../1700000000_backup.tar", "a/b", "..", ""}) {
        char copy[64];
        snprintf(copy, sizeof copy, "%s", bad);
        EXPECT_EQ(sd_->write(copy, strlen(copy), dir), -1) << bad;
        EXPECT_EQ(sd_->read(copy, strlen(copy), dir), -1) << bad;
    }
    EXPECT_EQ(sd_->write(nullptr, 0, dir), -1);
    EXPECT_TRUE(log.contains("parameter illegal!"));
}

TEST_F(SdCard, ReadCopiesFromTheCardAndKeepsItMounted)
{
    LogCapture log;
    insert();
    const std::string bytes = archive_bytes(2);
    root().write(std::string(kCard) + "/1700000002_backup.tar", bytes);
    root().write(std::string(kRestore) + "/1700000002_backup.tar", "stale");
    char name[] = "1700000002_backup.tar";
    char dir[] = "/home/root/restore";
    ASSERT_EQ(sd_->read(name, sizeof name - 1, dir), 0);
    EXPECT_TRUE(root().read(std::string(kRestore) + "/1700000002_backup.tar") == bytes);
    EXPECT_TRUE(mounted());

    char missing[] = "1700000003_backup.tar";
    EXPECT_EQ(sd_->read(missing, sizeof missing - 1, dir), -1);
    EXPECT_TRUE(log.contains("/home/root/sdcard/1700000003_backup.tar source file isn't exist!"));
}

TEST_F(SdCard, CheckMountsAPresentCardAndRefusesAnAbsentOne)
{
    LogCapture log;
    EXPECT_EQ(zarn_sd_hal_status_get(), -1);
    EXPECT_EQ(zarn_sd_check(), -1);
    EXPECT_TRUE(log.contains("/dev/mmcblk1p1 isn't exist"));
    EXPECT_EQ(sd_mount(sd_), -1);
    EXPECT_TRUE(log.contains("/dev/mmcblk1p1 isn't exist,maybe the sdcard isn't inserting,check 5 times!"));
    char name[] = "x.tar";
    char dir[] = "/home/root/backup";
    root().write("/home/root/backup/x.tar", "x");
    EXPECT_EQ(sd_->write(name, sizeof name - 1, dir), -1);

    insert();
    EXPECT_EQ(zarn_sd_hal_status_get(), 0);
    EXPECT_FALSE(mounted());
    EXPECT_EQ(zarn_sd_check(), 0);
    EXPECT_TRUE(mounted());
    // The check mounts without the sync option.
    EXPECT_NE(commands().find("mount " + root().at(kDev) + " " + root().at(kCard) + "\n"), std::string::npos);
    EXPECT_EQ(zarn_sd_check(), 0);
    EXPECT_EQ(sd_umount(sd_), 0);
    EXPECT_TRUE(log.contains("umount success!"));
    // Unmounting a card that is not mounted succeeds: the state is what counts.
    EXPECT_EQ(sd_umount(sd_), 0);
}

} // namespace
