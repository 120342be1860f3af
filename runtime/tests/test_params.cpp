/*
 * Tests the parameter store: the host-id file made at first start, and the JSON parameter file
 * with its eleven copies (ten numbered ones beside it, plus one under /usr/local/etc). It covers
 * start-up and save-time repair from the first sound copy, typed loads into fixed-width fields,
 * saves that keep member order while renewing ts and every copy, erase, factory clear and the file
 * helpers. Each test works inside a TempRoot whose box paths map to host paths through at().
 * LevelGuard restores the log level, and LogCapture collects the lines, which many tests search
 * for the two secret constants. A forked saver is killed at random moments to show that no read
 * sees a cut file and no acknowledged value is lost.
 */
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_params.h"
#include "zarn_process.h"
#include "zarn_testkit.h"
#include "zarn_utils.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using zarn_test::LevelGuard;
using zarn_test::LogCapture;
using zarn_test::TempRoot;
namespace fs = std::filesystem;

namespace {

constexpr const char kParams[] = "/data/taldero/data/zarn_params.json";
constexpr const char kEtcCopy[] = "/usr/local/etc/zarn_params_bk.json";
constexpr const char kMacFile[] = "/data/taldero/data/MACFile.config";
constexpr const char kDataDir[] = "/data/taldero/data";

// Secret values used throughout; no log line may ever show them.
constexpr const char kKey[] = "Q7fKp2Lx9mWv3NbR";
constexpr const char kPsw[] = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";

// The host-id code's random hook returns whatever value the test last stored here.
std::atomic<uint32_t> g_random{0};
uint32_t fixed_random(void) { return g_random.load(); }

// Host-id knobs for a unit test: loopback stands in for eth0, the random digits are chosen.
struct HostIdKnobs {
    // Pins the interface to "lo" and the random hook to fixed_random, and sets a 1 ms flash retry
    // with no reboot pause. The destructor restores 3000 and 8000 and clears both hooks with
    // nullptr.
    explicit HostIdKnobs(uint32_t r = 7)
    {
        g_random = r;
        zarn_mac_ifname_set("lo");
        zarn_mac_random_set(fixed_random);
        zarn_flash_retry_ms_set(1);
        zarn_reboot_pause_ms_set(0);
    }
    ~HostIdKnobs()
    {
        zarn_mac_ifname_set(nullptr);
        zarn_mac_random_set(nullptr);
        zarn_flash_retry_ms_set(3000);
        zarn_reboot_pause_ms_set(8000);
    }
};

// Box path of the n-th numbered copy; n runs from 0 to 9.
std::string bk(int n) { return "/data/taldero/data/params_file_bk_" + std::to_string(n); }

// The ten numbered copies followed by the /usr/local/etc copy: eleven paths in all.
std::vector<std::string> all_copies()
{
    std::vector<std::string> v;
    for (int n = 0; n < 10; ++n)
        v.push_back(bk(n));
    v.push_back(kEtcCopy);
    return v;
}

// Only the permission bits, for example 0600, or -1 when stat fails.
int mode_of(const std::string &host)
{
    struct stat st;
    if (stat(host.c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 0777);
}

// The pointer owns the parsed tree and is null when the text is not JSON.
zarn_json_ptr parse(const std::string &text) { return zarn_json_ptr(cJSON_Parse(text.c_str())); }

// Member names in file order, taken from cJSON's child chain; a null object gives an empty list.
std::vector<std::string> member_names(const cJSON *obj)
{
    std::vector<std::string> names;
    for (const cJSON *c = obj ? obj->child : nullptr; c; c = c->next)
        names.emplace_back(c->string);
    return names;
}

// cJSON_Print's text, or an empty string when printing fails.
std::string formatted(const cJSON *obj)
{
    zarn_cstr_ptr s(cJSON_Print(obj));
    return s ? s.get() : "";
}

// The file is the parameter file's text and all eleven copies hold exactly that text, 0600.
void expect_copies_match(const TempRoot &root)
{
    // The parameter file's own text is the reference, and the file itself must also be 0600.
    std::string text = root.read(kParams);
    EXPECT_EQ(mode_of(root.at(kParams)), 0600);
    for (const std::string &c : all_copies()) {
        ASSERT_TRUE(root.exists(c)) << c;
        EXPECT_EQ(root.read(c), text) << c;
        EXPECT_EQ(mode_of(root.at(c)), 0600) << c;
    }
}

// Hidden temporaries left in a directory (a write that did not finish).
std::vector<std::string> leftovers(const std::string &host_dir)
{
    // Only the first character of each name is tested. The error_code turns a missing folder into
    // an empty result instead of an exception.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(host_dir, ec))
        if (e.path().filename().string()[0] == '.')
            names.push_back(e.path().filename().string());
    return names;
}

void expect_no_secrets(const LogCapture &cap)
{
    std::string text = cap.text();
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    EXPECT_EQ(text.find(kPsw), std::string::npos) << text;
}

// A sound copy marked by its homeId.
std::string sound_copy(int mark)
{
    // Tab-formatted JSON holding both secrets, the given homeId and a fixed ts. The homeId tells a
    // test which copy was restored.
    return std::string("{\n\t\"randomkey\":\t\"") + kKey + "\",\n\t\"mqttPsw\":\t\"" + kPsw +
           "\",\n\t\"homeId\":\t" + std::to_string(mark) + ",\n\t\"ts\":\t1700000000\n}";
}

} // namespace

// ---- first start ----

TEST(ParamsFirstStart, HostIdFileAndFirstSaveOnEmptyRoot)
{
    LevelGuard g;
    TempRoot root;
    HostIdKnobs knobs(7);
    LogCapture cap;

    // On an empty root, init must make the data folder, the host-id file and an empty parameter
    // file, logging the warning from zarn_mac_file_verify.
    ASSERT_EQ(zarn_flash_init(), 0);
    EXPECT_TRUE(cap.contains("[W][zarn_mac_file_verify]")) << cap.text();
    EXPECT_TRUE(cap.contains("haven't /data/taldero/data/ file,create now!"));
    // The random number 7 supplies the id's last four digits, zero-padded.
    EXPECT_TRUE(cap.contains("random_key 7"));
    EXPECT_TRUE(cap.contains("create mac file successfully,the  host mac is 0000000000000007"));
    EXPECT_EQ(root.read(kMacFile), "0000000000000007"); // lo's MAC is all zeros; no newline
    // The parameter file waits empty for the first save; nothing to restore it from.
    ASSERT_TRUE(root.exists(kParams));
    EXPECT_EQ(root.read(kParams), "");
    EXPECT_EQ(mode_of(root.at(kParams)), 0600);

    // before and after bracket the save, so the written ts must lie between them. The length 17 is
    // the 16-character key plus its terminator.
    time_t before = time(nullptr);
    ASSERT_EQ(zarn_info_save("randomkey", kKey, 17, TYPE_STRING), 0);
    time_t after = time(nullptr);
    // The empty file counts as non-legitimate and no copy exists, so the save starts a new object.
    EXPECT_TRUE(cap.contains("Non-legitimate file, possibly corrupted or first-time use"));
    EXPECT_TRUE(cap.contains("first-time use the parameter file"));

    std::string text = root.read(kParams);
    zarn_json_ptr obj = parse(text);
    ASSERT_TRUE(obj) << text;
    // The new object holds its "t" marker first, then the saved key, then the stamp.
    EXPECT_EQ(member_names(obj.get()), (std::vector<std::string>{"t", "randomkey", "ts"}));
    EXPECT_STREQ(cJSON_GetObjectItem(obj.get(), "t")->valuestring, "params");
    EXPECT_STREQ(cJSON_GetObjectItem(obj.get(), "randomkey")->valuestring, kKey);
    double ts = cJSON_GetObjectItem(obj.get(), "ts")->valuedouble;
    EXPECT_GE(ts, static_cast<double>(before));
    EXPECT_LE(ts, static_cast<double>(after));
    EXPECT_EQ(text, formatted(obj.get())); // the library's tab-formatted print, as it stands
    expect_copies_match(root);
    expect_no_secrets(cap);
}

// The id is the 12-digit MAC of "lo" followed by the random number's last four decimal digits,
// zero-padded: 7 gives "0007" and 123456789 gives "6789", for 16 characters in all.
TEST(ParamsHostId, LastFourDigitsComeFromTheRandomNumber)
{
    LevelGuard g;
    // 12 hex digits plus the terminator.
    char lo[13] = {0};
    ASSERT_EQ(phy_mac_get("lo", lo), 0);
    struct Case {
        uint32_t random;
        const char *digits;
    } cases[] = {{7, "0007"}, {1234, "1234"}, {0, "0000"}, {9999, "9999"}, {123456789, "6789"}};
    for (const Case &c : cases) {
        // A fresh root per case, so each verify starts without a host-id file.
        TempRoot root;
        HostIdKnobs knobs(c.random);
        ASSERT_EQ(zarn_mac_file_verify(), 0) << c.random;
        std::string id = root.read(kMacFile);
        EXPECT_EQ(id, std::string(lo) + c.digits) << c.random;
        EXPECT_EQ(id.size(), 16u);
    }
}

TEST(ParamsHostId, ExistingFileKeptFailedMacLeavesNoFile)
{
    LevelGuard g;
    TempRoot root;
    HostIdKnobs knobs;
    root.write(kMacFile, "abc");
    EXPECT_EQ(zarn_mac_file_verify(), 0); // its content is not checked here
    EXPECT_EQ(root.read(kMacFile), "abc");

    fs::remove(root.at(kMacFile));
    // An interface that does not exist makes the MAC read fail.
    zarn_mac_ifname_set("nosuch0");
    LogCapture cap;
    EXPECT_EQ(zarn_mac_file_verify(), -1);
    EXPECT_TRUE(cap.contains("get mac  failed!!!!!!!!!!!!!!!!!!")) << cap.text();
    // No empty file left to pass the existence check at the next start.
    EXPECT_FALSE(root.exists(kMacFile));
    // The failed attempt leaves no hidden temporary behind either.
    EXPECT_TRUE(leftovers(root.at(kDataDir)).empty());
}

TEST(ParamsHostId, FlashInitRebootsOnceAfterFiveFailuresAndKeepsTrying)
{
    LevelGuard g;
    TempRoot root;
    zarn_test::use_stub_bin();
    HostIdKnobs knobs;
    zarn_mac_ifname_set("nosuch0");
    LogCapture cap;
    std::atomic<int> result{-2};
    // zarn_flash_init keeps retrying while the host-id check fails, so it runs on its own thread.
    // result starts at -2, so an init that never returned would show.
    std::thread t([&] { result = zarn_flash_init(); });
    // The checks go on after the reboot was asked for; let one succeed once it has been.
    for (int i = 0; i < 2000 && root.read("/var/commands.log").find("reboot") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // With "lo" back, the next check succeeds and the init returns.
    zarn_mac_ifname_set("lo");
    t.join();
    EXPECT_EQ(result, 0);
    // Exactly one sync and one reboot are recorded, however many times the check failed.
    EXPECT_EQ(root.read("/var/commands.log"), "sync\nreboot\n");
    std::string text = cap.text();
    size_t failures = 0;
    // Counts occurrences by restarting the search one past each hit.
    for (size_t p = 0; (p = text.find("zarn_mac_file_verify() failed,reboot", p)) != std::string::npos; ++p)
        ++failures;
    EXPECT_GE(failures, 5u);
    // After recovery the host-id file holds a full 16-character id.
    EXPECT_EQ(root.read(kMacFile).size(), 16u);
    EXPECT_TRUE(root.exists(kParams));
}

// ---- repair from the copies ----

struct RepairCase {
    const char *name;
    std::optional<std::string> params;              // nullopt: missing
    std::array<std::optional<std::string>, 10> bks; // nullopt: missing
    std::optional<std::string> etc;
    int source;                 // homeId of the copy that must win; -1: none is sound
    const char *winner;         // its box path
    const char *startup_reason; // the start-up warning (null: file missing)
    // Substrings that must all appear in the log, in any order.
    std::vector<std::string> logs;
};

// The same content in all ten numbered slots, or all missing when c is nullopt.
std::array<std::optional<std::string>, 10> all_bks(const std::optional<std::string> &c)
{
    std::array<std::optional<std::string>, 10> a;
    a.fill(c);
    return a;
}

// Copy n carries homeId 100 + n, so a restored homeId names its slot: 102 means params_file_bk_2.
std::array<std::optional<std::string>, 10> marked_bks()
{
    std::array<std::optional<std::string>, 10> a;
    for (int n = 0; n < 10; ++n)
        a[static_cast<size_t>(n)] = sound_copy(100 + n);
    return a;
}

// The copies are tried as bk_0 through bk_9 and then the /usr/local/etc copy, and the first sound
// JSON object wins. In MissingFileFirstCopiesBroken, bk_0 is empty and bk_1 is cut off, so bk_2
// (homeId 102) wins even though bk_3 is sound too. In AllTenBrokenEtcCopyWins, every numbered copy
// fails, so the etc copy (200) wins.
const RepairCase kRepairCases[] = {
    {"EmptiedFile", std::string(""), marked_bks(), sound_copy(200), 100,
     "/data/taldero/data/params_file_bk_0", "fStat.st_size == 0",
     {"/data/taldero/data/ have 10 files,pre params_file_bk",
      "the file /data/taldero/data/params_file_bk_0 is right!",
      "cp  /data/taldero/data/params_file_bk_0 /data/taldero/data/zarn_params.json"}},
    {"UnparsableFile", std::string("{\n\t\"randomkey\":\t\"") + kKey + "\",\n\t\"homeId\":\t1",
     marked_bks(), sound_copy(200), 100, "/data/taldero/data/params_file_bk_0", "It's not json type",
     {"cp  /data/taldero/data/params_file_bk_0 /data/taldero/data/zarn_params.json"}},
    {"MissingFileFirstCopiesBroken", std::nullopt,
     {std::string(""), std::string("{\"randomkey\":\"") + kKey + "\",", sound_copy(102), sound_copy(103),
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
     sound_copy(200), 102, "/data/taldero/data/params_file_bk_2", nullptr,
     {"the file /data/taldero/data/params_file_bk_0 size is zero",
      "the file /data/taldero/data/params_file_bk_1 context is illegal:",
      "cp  /data/taldero/data/params_file_bk_2 /data/taldero/data/zarn_params.json"}},
    {"AllTenBrokenEtcCopyWins", std::string(""), all_bks(std::string("not json")), sound_copy(200), 200,
     "/usr/local/etc/zarn_params_bk.json", "fStat.st_size == 0",
     {"comfirm failed", "get /usr/local/etc/zarn_params_bk.json",
      "the file /usr/local/etc/zarn_params_bk.json is right!",
      "cp  /usr/local/etc/zarn_params_bk.json /data/taldero/data/zarn_params.json"}},
    {"NoCopyAtAll", std::string("{broken"), all_bks(std::nullopt), std::nullopt, -1, nullptr,
     "It's not json type", {"bk_file_cnt is 0", "/usr/local/etc/zarn_params_bk.json isn't exist"}},
    {"NoSoundCopy", std::string(""), all_bks(std::nullopt), std::string("[1,"), -1, nullptr,
     "fStat.st_size == 0", {"/usr/local/etc/zarn_params_bk.json isn't json type"}},
};

class ParamsRepair : public testing::TestWithParam<RepairCase> {
protected:
    // The data folder is made first, so a case with no files still has it. The parameter file is
    // written 0600 and the copies with the default mode.
    void SetUp() override
    {
        const RepairCase &c = GetParam();
        fs::create_directories(root_.at(kDataDir));
        if (c.params)
            root_.write(kParams, *c.params, 0600);
        for (int n = 0; n < 10; ++n)
            if (c.bks[static_cast<size_t>(n)])
                root_.write(bk(n), *c.bks[static_cast<size_t>(n)]);
        if (c.etc)
            root_.write(kEtcCopy, *c.etc);
    }
    // Every listed line must appear, and no secret may appear.
    void expect_logs(const LogCapture &cap)
    {
        for (const std::string &l : GetParam().logs)
            EXPECT_TRUE(cap.contains(l)) << l << "\n" << cap.text();
        expect_no_secrets(cap);
    }
    LevelGuard level_;
    TempRoot root_;
};

TEST_P(ParamsRepair, SaveRestoresFirstSoundCopyThenApplies)
{
    const RepairCase &c = GetParam();
    LogCapture cap;
    int active = 1;
    // Saves 1 as a 4-byte number, which forces the file check first.
    ASSERT_EQ(zarn_info_save("active", &active, 4, TYPE_NUMBER), 0);
    EXPECT_TRUE(cap.contains("Non-legitimate file, possibly corrupted or first-time use"));
    expect_logs(cap);

    zarn_json_ptr obj = parse(root_.read(kParams));
    ASSERT_TRUE(obj);
    EXPECT_EQ(cJSON_GetObjectItem(obj.get(), "active")->valueint, 1);
    // After a restore, the winner's members keep their order and "active" follows them. With
    // nothing sound, a new object starts with "t".
    if (c.source >= 0) {
        EXPECT_EQ(cJSON_GetObjectItem(obj.get(), "homeId")->valueint, c.source);
        EXPECT_STREQ(cJSON_GetObjectItem(obj.get(), "randomkey")->valuestring, kKey);
        EXPECT_EQ(member_names(obj.get()),
                  (std::vector<std::string>{"randomkey", "mqttPsw", "homeId", "ts", "active"}));
    } else {
        EXPECT_TRUE(cap.contains("first-time use the parameter file"));
        EXPECT_EQ(member_names(obj.get()), (std::vector<std::string>{"t", "active", "ts"}));
    }
    // The save rewrites all eleven copies, including those that were broken or missing.
    expect_copies_match(root_);
}

TEST_P(ParamsRepair, StartupRestoresFirstSoundCopy)
{
    const RepairCase &c = GetParam();
    LogCapture cap;
    // Start-up repair returns 0 even when no copy could be restored.
    EXPECT_EQ(zarn_params_config_file_comfirm(), 0);
    // The missing-file case has no startup_reason because no warning about the file is expected
    // for it.
    if (c.startup_reason) {
        EXPECT_TRUE(cap.contains("'/data/taldero/data/zarn_params.json' file is error ,cover it by backup file!"))
            << cap.text();
        EXPECT_TRUE(cap.contains(std::string("[W][zarn_params_config_file_comfirm]")));
        EXPECT_TRUE(cap.contains(c.startup_reason));
    }
    expect_logs(cap);
    if (c.winner) {
        // The restored file is byte-identical to the winner and has mode 0600.
        EXPECT_EQ(root_.read(kParams), root_.read(c.winner));
        EXPECT_EQ(mode_of(root_.at(kParams)), 0600);
    } else {
        // Nothing sound to take: the file stays as it was (the next save starts anew).
        EXPECT_EQ(root_.read(kParams), c.params.value_or(""));
    }
}

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, ParamsRepair, testing::ValuesIn(kRepairCases),
                         [](const testing::TestParamInfo<RepairCase> &i) { return std::string(i.param.name); });

TEST(ParamsRepairStartup, SoundFileLeftAloneAndStaleTemporariesRemoved)
{
    LevelGuard g;
    TempRoot root;
    root.write(kParams, sound_copy(1), 0600);
    root.write(bk(0), sound_copy(2));
    // What a cut-off write leaves: hidden temporaries beside the file and its copies.
    root.write("/data/taldero/data/.zarn_params.json.tmp77.0", "{\"half");
    root.write("/data/taldero/data/.params_file_bk_3.tmp77.1", "");
    root.write("/usr/local/etc/.zarn_params_bk.json.tmp77.2", "");
    root.write("/data/taldero/data/.other", "kept");
    LogCapture cap;
    // A sound file draws no warning and is not rewritten. The hidden temporaries of the file and
    // copies are removed in both folders, while ".other" stays.
    EXPECT_EQ(zarn_params_config_file_comfirm(), 0);
    EXPECT_EQ(cap.text().find("[W]"), std::string::npos) << cap.text();
    EXPECT_EQ(root.read(kParams), sound_copy(1));
    EXPECT_EQ(leftovers(root.at(kDataDir)), std::vector<std::string>{".other"});
    EXPECT_TRUE(leftovers(root.at("/usr/local/etc")).empty());
}

// ---- loads ----

TEST(ParamsLoad, FieldWidthsBoundsAndAbsentKeys)
{
    LevelGuard g;
    TempRoot root;
    root.write(kParams, "{\"randomkey\":\"abcdefgh\",\"homeId\":70000,\"neg\":-2,\"flag\":true,\"wide\":4294967297,"
                        "\"big\":1e19,\"inf\":-1e999,\"ts\":1}");
    // Copies n bytes starting at p, for comparing field contents.
    auto bytes = [](const void *p, size_t n) {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        return std::vector<unsigned char>(b, b + n);
    };
    // 70000 in a 2-byte field keeps its low 16 bits: 70000 - 65536 = 4464.
    const int16_t h16 = static_cast<int16_t>(70000 - 65536);
    const int16_t neg16 = -2;
    const int32_t h32 = 70000;
    const int32_t wide32 = 1; // 2^32 + 1: the low 32 bits
    const int64_t wide64 = 4294967297LL;
    const int64_t neg64 = -2;
    // The length picks the width for numbers (2, 4 or 8; 3 gives -1) and is the buffer size for
    // text. Text is cut to length - 1 plus a terminator: "abcdefgh" with 4 gives "abc\0", and with
    // 1 only "\0". Every row passes TYPE_NUMBER, yet text members copy as text. A boolean, 1e19 in
    // 8 bytes, and -1e999 each return 0 and write nothing.
    struct Case {
        const char *key;
        int length;
        int ret;
        std::vector<unsigned char> head; // the bytes written; the rest of the field stays 0xAA
    } cases[] = {
        {"homeId", 2, 0, bytes(&h16, 2)},
        {"homeId", 4, 0, bytes(&h32, 4)},
        {"neg", 2, 0, bytes(&neg16, 2)},
        {"randomkey", 4, 0, bytes("abc", 4)},
        {"randomkey", 8, 0, bytes("abcdefg", 8)},
        {"randomkey", 1, 0, bytes("", 1)},
        {"flag", 4, 0, {}},      // neither text nor number: nothing written
        {"absent", 4, -1, {}},   // field unchanged
        {"RandomKey", 8, -1, {}}, // keys match case-sensitively
        {"homeId", 3, -1, {}},   // no such field width
        {"wide", 4, 0, bytes(&wide32, 4)},
        {"wide", 8, 0, bytes(&wide64, 8)},
        {"neg", 8, 0, bytes(&neg64, 8)},
        {"big", 8, 0, {}},       // no 64-bit integer: nothing written
        {"inf", 4, 0, {}},
        {"big", 3, -1, {}},
    };
    // The field is prefilled with 0xAA, so bytes left untouched are visible; want is head padded
    // to 8 bytes of 0xAA.
    for (const Case &c : cases) {
        unsigned char field[8];
        memset(field, 0xAA, sizeof field);
        EXPECT_EQ(zarn_info_load(c.key, field, c.length, TYPE_NUMBER), c.ret) << c.key << " " << c.length;
        std::vector<unsigned char> want = c.head;
        want.resize(8, 0xAA);
        EXPECT_EQ(bytes(field, 8), want) << c.key << " " << c.length;
    }
    LogCapture cap;
    int v = 5;
    // A missing key returns -1 and logs its name.
    EXPECT_EQ(zarn_info_load("absent", &v, 4, TYPE_NUMBER), -1);
    EXPECT_TRUE(cap.contains("absent key is not exist in zarn_params.json")) << cap.text();
    EXPECT_EQ(zarn_info_load(nullptr, &v, 4, TYPE_NUMBER), -1);
    EXPECT_EQ(zarn_info_load("homeId", nullptr, 4, TYPE_NUMBER), -1);
    EXPECT_TRUE(cap.contains("key or value is NULL!"));
    // None of the failing calls touched v.
    EXPECT_EQ(v, 5);
    // The file's text (here the key and a location member) never reaches the log.
    EXPECT_TRUE(cap.contains("read return 1 , context:")) << cap.text();
    // "abcdefgh" and "70000" exist only in the file, so their absence shows its text was not
    // logged.
    EXPECT_FALSE(cap.contains("abcdefgh")) << cap.text();
    EXPECT_FALSE(cap.contains("70000")) << cap.text();
}

TEST(ParamsLoad, UnreadableEmptyOrBrokenFile)
{
    LevelGuard g;
    TempRoot root;
    struct Case {
        std::optional<std::string> content;
        const char *log;
    } cases[] = {
        {std::nullopt, "homeId key read is fail from zarn_params.json"},
        {std::string(""), "homeId key read is fail from zarn_params.json"},
        {std::string("{\"randomkey\":\"") + kKey + "\",\"homeId\":", "the zarn_config file haven't json data:"},
    };
    for (const Case &c : cases) {
        // Removed before every case, so the first case has no file at all.
        fs::remove(root.at(kParams));
        if (c.content)
            root.write(kParams, *c.content);
        LogCapture cap;
        int v = 5;
        EXPECT_EQ(zarn_info_load("homeId", &v, 4, TYPE_NUMBER), -1);
        // In each case v keeps its 5.
        EXPECT_EQ(v, 5);
        EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        expect_no_secrets(cap);
    }
}

// ---- saves ----

TEST(ParamsSave, MembersKeepTheirPlaceAndEachSaveRenewsTsAndCopies)
{
    LevelGuard g;
    TempRoot root;
    fs::create_directories(root.at(kDataDir));
    // The first save on a missing file makes a new object. The keys saved later are appended after
    // "t", "randomkey" and "ts".
    ASSERT_EQ(zarn_info_save("randomkey", kKey, 17, TYPE_STRING), 0);
    int home = 5;
    ASSERT_EQ(zarn_info_save("homeId", &home, 4, TYPE_NUMBER), 0);
    ASSERT_EQ(zarn_info_save("mqttPsw", kPsw, 33, TYPE_STRING), 0);

    for (int round = 0; round < 2; ++round) {
        // Age the stamp and spoil two copies (still sound JSON) to see both renewed.
        zarn_json_ptr obj = parse(root.read(kParams));
        ASSERT_TRUE(obj);
        // ts is set to 1, so any renewal shows as a later stamp.
        cJSON_ReplaceItemInObject(obj.get(), "ts", cJSON_CreateNumber(1));
        root.write(kParams, formatted(obj.get()), 0600);
        // "{}" is sound JSON but stale, so only a save that rewrites every copy makes them match
        // again.
        root.write(bk(4), "{}");
        root.write(kEtcCopy, "{}");

        LogCapture cap;
        time_t before = time(nullptr);
        ASSERT_EQ(zarn_info_save("homeId", &home, 4, TYPE_NUMBER), 0);
        obj = parse(root.read(kParams));
        ASSERT_TRUE(obj);
        // Saving an existing key with an unchanged value keeps the member order, yet still renews
        // ts and all copies.
        EXPECT_EQ(member_names(obj.get()), (std::vector<std::string>{"t", "randomkey", "ts", "homeId", "mqttPsw"}));
        EXPECT_GE(cJSON_GetObjectItem(obj.get(), "ts")->valuedouble, static_cast<double>(before));
        EXPECT_EQ(cJSON_GetObjectItem(obj.get(), "homeId")->valueint, 5);
        expect_copies_match(root);
        EXPECT_TRUE(cap.contains("read file text:"));
        EXPECT_TRUE(cap.contains("/data/taldero/data/zarn_params.json file write content:"));
        EXPECT_TRUE(cap.contains("(parameter file, not shown)"));
        // The log names the file and marks its content as not shown, so even the key name homeId
        // is absent.
        EXPECT_FALSE(cap.contains("homeId")) << "no text of the file in the log";
        expect_no_secrets(cap);
    }
    // A new value replaces the member in its place; a text may turn into a number.
    ASSERT_EQ(zarn_info_save("randomkey", "1234567890abcdef", 17, TYPE_STRING), 0);
    // mqttPsw turns from text into the number 5 and keeps its place.
    ASSERT_EQ(zarn_info_save("mqttPsw", &home, 4, TYPE_NUMBER), 0);
    zarn_json_ptr obj = parse(root.read(kParams));
    EXPECT_EQ(member_names(obj.get()), (std::vector<std::string>{"t", "randomkey", "ts", "homeId", "mqttPsw"}));
    EXPECT_STREQ(cJSON_GetObjectItem(obj.get(), "randomkey")->valuestring, "1234567890abcdef");
    EXPECT_EQ(cJSON_GetObjectItem(obj.get(), "mqttPsw")->valueint, 5);
    // get_timesStamp_from_file reads ts back as a long equal to the stored number.
    EXPECT_EQ(get_timesStamp_from_file(kParams), static_cast<long>(cJSON_GetObjectItem(obj.get(), "ts")->valuedouble));
}

TEST(ParamsSave, TextReachingTheLimitIsRefusedAndFileUnchanged)
{
    LevelGuard g;
    TempRoot root;
    fs::create_directories(root.at(kDataDir));
    ASSERT_EQ(zarn_info_save("randomkey", kKey, 17, TYPE_STRING), 0);
    ASSERT_EQ(zarn_info_save("pad", "", 1, TYPE_STRING), 0);
    // Length of the file with pad empty.
    const size_t base = root.read(kParams).size(); // with an empty "pad"
    // For example, a base of 100 gives fits = 1947: that pad brings the file to 2047 bytes, and
    // one more character would reach 2048 and be refused. The pad saves below pass length 0 with
    // TYPE_STRING.
    const size_t fits = 2047 - base;               // the longest pad that keeps the text below 2048

    ASSERT_EQ(zarn_info_save("pad", std::string(fits, 'x').c_str(), 0, TYPE_STRING), 0);
    EXPECT_EQ(root.read(kParams).size(), 2047u);
    std::string before = root.read(kParams);

    LogCapture cap;
    // The refused save returns -1 with a commit_locked warning, and leaves the file and every copy
    // as they were.
    EXPECT_EQ(zarn_info_save("pad", std::string(fits + 1, 'x').c_str(), 0, TYPE_STRING), -1);
    EXPECT_TRUE(cap.contains("[W][commit_locked]")) << cap.text();
    EXPECT_TRUE(cap.contains("pad key save is fail!"));
    EXPECT_EQ(root.read(kParams), before);
    expect_copies_match(root);
    // A new key that is far too long is refused the same way, and no temporary remains.
    EXPECT_EQ(zarn_info_save("other", std::string(3000, 'y').c_str(), 0, TYPE_STRING), -1);
    EXPECT_EQ(root.read(kParams), before);
    EXPECT_TRUE(leftovers(root.at(kDataDir)).empty());
}

TEST(ParamsSave, NullArgumentsEraseAndConcurrentSaves)
{
    LevelGuard g(ZARN_LOG_WARN);
    TempRoot root;
    fs::create_directories(root.at(kDataDir));
    LogCapture cap;
    int one = 1;
    EXPECT_EQ(zarn_info_save(nullptr, &one, 4, TYPE_NUMBER), -1);
    EXPECT_EQ(zarn_info_save("homeId", nullptr, 4, TYPE_NUMBER), -1);
    EXPECT_TRUE(cap.contains("key or value is NULL!"));
    // Refused saves never create the file.
    EXPECT_FALSE(root.exists(kParams));

    // Four threads, ten keys each: every save lands, none undoes another.
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &failed] {
            for (int i = 0; i < 10; ++i) {
                int v = t * 100 + i;
                std::string key = "c" + std::to_string(t) + "_" + std::to_string(i);
                if (zarn_info_save(key.c_str(), &v, 4, TYPE_NUMBER) != 0)
                    ++failed;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failed, 0);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i) {
            int v = -1;
            std::string key = "c" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_EQ(zarn_info_load(key.c_str(), &v, 4, TYPE_NUMBER), 0) << key;
            EXPECT_EQ(v, t * 100 + i);
        }
    expect_copies_match(root);

    // Erase removes only that key and rewrites the copies. A second erase of the same key returns
    // -1, as does a null key.
    EXPECT_EQ(zarn_info_erase("c2_5"), 0);
    int v = -1;
    EXPECT_EQ(zarn_info_load("c2_5", &v, 4, TYPE_NUMBER), -1);
    EXPECT_EQ(zarn_info_load("c2_6", &v, 4, TYPE_NUMBER), 0);
    expect_copies_match(root);
    EXPECT_EQ(zarn_info_erase("c2_5"), -1);
    EXPECT_EQ(zarn_info_erase(nullptr), -1);
}

// ---- crash safety ----

// A child saves settings in a loop ("k<n % 40>" = n) and reports each save that returned
// through a pipe; it is killed at a random moment. Afterwards the start-up repair must find a
// sound file holding every reported value (or the one save that was under way), the settings
// saved before the child started, and no temporaries. While the child runs, the parent reads
// the file as the other programs do and must never find it empty or cut.
TEST(ParamsCrash, KilledSaverNeverLosesSettings)
{
    LevelGuard g(ZARN_LOG_WARN);
    TempRoot root;
    LogCapture cap; // swallows the lines of this process; the child logs nothing
    fs::create_directories(root.at(kDataDir));
    ASSERT_EQ(zarn_info_save("randomkey", kKey, 17, TYPE_STRING), 0);
    ASSERT_EQ(zarn_info_save("mqttPsw", kPsw, 33, TYPE_STRING), 0);

    // Keys cycle through k0 to k39, so save n overwrites the member written by save n - 40.
    constexpr int kKeys = 40;
    constexpr int kReady = -2; // the child's first word: it runs
    auto key_of = [](int n) { return "k" + std::to_string(n % kKeys); };
    std::map<std::string, int> acked;
    // The child starts from next, so values keep rising across rounds.
    int next = 0; // the value the next save will write
    // A report counts only when it equals next, so reports must come in order and with no failed
    // save (-1) among them. acked keeps the latest value for each key.
    auto take = [&](int report) {
        if (report != next)
            return false; // a failed save, or one out of order
        acked[key_of(report)] = report;
        ++next;
        return true;
    };
    // The seed goes into each round's trace, so a failure shows it.
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::mt19937 rng(seed);
    int torn_reads = 0;

    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child turns logging off, writes kReady, then saves forever and reports each result.
        // When the pipe write fails it leaves through _exit, which skips the inherited process's
        // exit handlers.
        if (pid == 0) {
            close(fds[0]);
            zarn_set_log = ZARN_LOG_NONE;
            int ready = kReady;
            if (write(fds[1], &ready, sizeof ready) != sizeof ready)
                _exit(2);
            for (int n = next;; ++n) {
                std::string key = key_of(n);
                int report = zarn_info_save(key.c_str(), &n, 4, TYPE_NUMBER) == 0 ? n : -1;
                if (write(fds[1], &report, sizeof report) != sizeof report)
                    _exit(2);
            }
        }
        // With its write end closed here, the parent's reads return 0 once the child dies, which
        // ends the drain loop below.
        close(fds[1]);
        int report;
        ASSERT_EQ(read(fds[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
        ASSERT_EQ(report, kReady);
        // Every other round lets one save through first, so that kills fall among completed
        // saves however slow the machine's disk is; the others may kill before any.
        if (round % 2 == 1) {
            ASSERT_EQ(read(fds[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
            ASSERT_TRUE(take(report)) << report;
        }
        // Until the kill, read the files as the other programs do: every read must find a
        // whole parameter object, the old one or the new, and never an empty or cut text.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 20001);
        do {
            std::string text = root.read(kParams);
            zarn_json_ptr obj = parse(text);
            // A text that does not parse, or lacks randomkey as a string, counts as a torn read.
            if (!cJSON_IsString(cJSON_GetObjectItem(obj.get(), "randomkey")))
                ++torn_reads;
        } while (std::chrono::steady_clock::now() < deadline);
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        // Drains the reports still in the pipe; each must continue the sequence.
        while (read(fds[0], &report, sizeof report) == sizeof report)
            ASSERT_TRUE(take(report)) << report;
        close(fds[0]);

        // The file and every copy are whole even before the start-up repair has run.
        for (const std::string &c : all_copies())
            EXPECT_EQ(configure_file_json_type_verify(c.c_str()), 0) << c;
        EXPECT_EQ(configure_file_json_type_verify(kParams), 0);

        // After repair, both secrets and every acknowledged value must be present.
        ASSERT_EQ(zarn_params_config_file_comfirm(), 0);
        std::string text = root.read(kParams);
        zarn_json_ptr obj = parse(text);
        ASSERT_TRUE(obj && cJSON_IsObject(obj.get())) << text;
        const cJSON *rk = cJSON_GetObjectItem(obj.get(), "randomkey");
        ASSERT_TRUE(cJSON_IsString(rk));
        EXPECT_STREQ(rk->valuestring, kKey);
        const cJSON *psw = cJSON_GetObjectItem(obj.get(), "mqttPsw");
        ASSERT_TRUE(cJSON_IsString(psw));
        EXPECT_STREQ(psw->valuestring, kPsw);
        for (const auto &[key, value] : acked) {
            const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj.get(), key.c_str());
            ASSERT_TRUE(cJSON_IsNumber(item)) << key << "\n" << text;
            // The save cut off by the kill may have reached the file or not.
            bool in_flight = key_of(next) == key && item->valueint == next;
            EXPECT_TRUE(item->valueint == value || in_flight) << key << " " << item->valueint << " " << value;
        }
        ASSERT_TRUE(leftovers(root.at(kDataDir)).empty());
        ASSERT_TRUE(leftovers(root.at("/usr/local/etc")).empty());
    }
    EXPECT_EQ(torn_reads, 0);
    // Each odd round acknowledges at least one save, and there are 100 odd rounds.
    EXPECT_GE(next, 100);
    // Records the total number of acknowledged saves in the test report.
    RecordProperty("saves", next);
    expect_no_secrets(cap);
}

// ---- file helpers ----

TEST(ParamsFiles, SaveFileReadFileVerifyAndTimestamp)
{
    LevelGuard g;
    TempRoot root;
    fs::create_directories(root.at("/data/x"));
    LogCapture cap;
    EXPECT_EQ(save_file(nullptr, "a"), -1);
    EXPECT_EQ(save_file("/data/x/f", nullptr), -1);
    // The parent folder does not exist, so the open fails.
    EXPECT_EQ(save_file("/data/none/f", "a"), -1);
    EXPECT_TRUE(cap.contains("path is null"));
    EXPECT_TRUE(cap.contains("data is null"));
    EXPECT_TRUE(cap.contains("/data/none/f file open fail"));

    ASSERT_EQ(save_file("/data/x/f", "hello"), 0);
    EXPECT_TRUE(cap.contains("/data/x/f write 5 bytes"));
    EXPECT_EQ(root.read("/data/x/f"), "hello");
    chmod(root.at("/data/x/f").c_str(), 0640);
    ASSERT_EQ(save_file("/data/x/f", "hi"), 0);
    EXPECT_EQ(root.read("/data/x/f"), "hi");
    // A later test finds no hidden temporary beside the rewritten file.
    EXPECT_EQ(mode_of(root.at("/data/x/f")), 0640); // a rewrite keeps the file's mode
    EXPECT_TRUE(leftovers(root.at("/data/x")).empty());

    zarn_cstr_ptr text(read_file("/data/x/f"));
    EXPECT_STREQ(text.get(), "hi");
    // A missing file gives an empty string, not null; zarn_cstr_ptr frees it.
    text.reset(read_file("/data/x/missing"));
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), "");

    root.write("/data/x/empty", "");
    root.write("/data/x/bad", std::string("{\"randomkey\":\"") + kKey + "\"");
    root.write("/data/x/good", "{\"ts\":1700000001}");
    root.write("/data/x/number", "5");
    cap.clear();
    // A null or missing path is refused without any log line.
    EXPECT_EQ(configure_file_json_type_verify(nullptr), -1);
    EXPECT_EQ(configure_file_json_type_verify("/data/x/missing"), -1);
    EXPECT_EQ(cap.text(), ""); // silently
    EXPECT_EQ(configure_file_json_type_verify("/data/x/empty"), -1);
    EXPECT_TRUE(cap.contains("the file /data/x/empty size is zero"));
    EXPECT_EQ(configure_file_json_type_verify("/data/x/bad"), -1);
    EXPECT_TRUE(cap.contains("the file /data/x/bad context is illegal:(parameter file, not shown)"))
        << cap.text();
    // A bare number is valid JSON but is still refused.
    EXPECT_EQ(configure_file_json_type_verify("/data/x/number"), -1); // a parameter file is an object
    EXPECT_EQ(configure_file_json_type_verify("/data/x/good"), 0);
    // ts comes back as a long.
    EXPECT_EQ(get_timesStamp_from_file("/data/x/good"), 1700000001L);
    EXPECT_EQ(get_timesStamp_from_file("/data/x/bad"), -1L);
    EXPECT_EQ(get_timesStamp_from_file("/data/x/missing"), -1L);
    root.write("/data/x/far", "{\"ts\":1e19}");
    EXPECT_EQ(get_timesStamp_from_file("/data/x/far"), -1L); // no time a long holds
    expect_no_secrets(cap);
}

// ---- factory clear ----

TEST(ParamsClear, RemovesStoredDataKeepsHostIdAndRenewsCredentials)
{
    LevelGuard g;
    TempRoot root;
    zarn_test::use_stub_bin();
    HostIdKnobs knobs;
    LogCapture cap;
    // Init runs first, so the host-id file exists and can be checked as unchanged after the clear.
    ASSERT_EQ(zarn_flash_init(), 0);
    std::string host_id = root.read(kMacFile);
    ASSERT_EQ(zarn_info_save("randomkey", kKey, 17, TYPE_STRING), 0);
    ASSERT_EQ(zarn_info_save("mqttPsw", kPsw, 33, TYPE_STRING), 0);
    // Files the clear must remove, including partial downloads matched by a wildcard. The keep.me
    // files below sit in the same folders, one of them hidden, and must survive.
    const char *gone[] = {
        "/data/taldero/data/configStatus_42",   "/home/root/restore/a",    "/home/root/restore/sub/b",
        "/home/root/backup/c",                  "/data/taldero/data/temp/d", "/data/taldero/data/host.rdb",
        "/data/taldero/data/appendonlydir/e.aof", "/data/taldero/data/mosquitto.db", "/data/taldero/configs/old.conf",
        "/data/taldero/data/miniapp_addr",      "/data/taldero/data/config_buffer",
        "/data/taldero/data/so_file/70501.tar.gz", "/data/taldero/data/so_file/.70501.tar.gz.part9",
        "/data/taldero/data/so_file/.70501.tar.gz.part12",
    };
    for (const char *p : gone)
        root.write(p, "x");
    root.write("/data/taldero/data/keep.me", "x");
    root.write("/data/taldero/data/so_file/keep.me", "x");
    root.write("/data/taldero/data/so_file/.keep.me", "x");

    cap.clear();
    EXPECT_EQ(zarn_info_clear(), 0);
    // The clear logs each command as a system(...) line, and these must appear in this order.
    const char *steps[] = {
        "system(rm -r /data/taldero/data/zarn_params.json)",  "system(rm -r /data/taldero/data/params_file_bk*)",
        "system(rm -r /usr/local/etc/zarn_params_bk.json)",   "system(rm -r /data/taldero/data/miniapp_addr)",
        "system(rm -r /data/taldero/data/configStatus_*)",    "system(rm -r /data/taldero/data/config_buffer)",
        "system(rm -r /data/taldero/data/so_file/70501.tar.gz)",
        "system(rm -r /data/taldero/data/so_file/.70501.tar.gz.part*)",
        "system(rm -r /home/root/restore/*)",                 "system(rm -r /home/root/backup/*)",
        "system(rm -r /data/taldero/data/temp/*)",            "system(systemctl stop mosquitto)",
        "system(systemctl stop redis)",                       "system(rm -r /data/taldero/data/host.rdb)",
        "system(rm -r /data/taldero/data/appendonlydir/*)",   "system(rm -r /data/taldero/data/mosquitto.db)",
        "system(rm -r /data/taldero/configs/*)",
    };
    std::string text = cap.text();
    size_t at = 0;
    // Each search starts at the previous match, so a step logged out of order is not found.
    for (const char *s : steps) {
        size_t p = text.find(s, at);
        EXPECT_NE(p, std::string::npos) << s << "\n" << text;
        if (p != std::string::npos)
            at = p;
    }
    for (const char *p : gone)
        EXPECT_FALSE(root.exists(p)) << p;
    EXPECT_TRUE(root.exists("/home/root/restore")); // the folders stay, their contents go
    EXPECT_TRUE(root.exists("/data/taldero/data/temp"));
    EXPECT_TRUE(root.exists("/data/taldero/data/keep.me"));
    EXPECT_TRUE(root.exists("/data/taldero/data/so_file/keep.me"));
    EXPECT_TRUE(root.exists("/data/taldero/data/so_file/.keep.me"));
    EXPECT_EQ(root.read(kMacFile), host_id);
    std::string commands = root.read("/var/commands.log");
    EXPECT_NE(commands.find("systemctl stop mosquitto\nsystemctl stop redis\n"), std::string::npos) << commands;

    // The credentials are made anew into a fresh parameter file and its copies.
    char key[17] = {0};
    // The clear writes a new 16-character key that differs from the old one.
    EXPECT_EQ(zarn_info_load("randomkey", key, sizeof key, TYPE_STRING), 0);
    EXPECT_EQ(strlen(key), 16u);
    EXPECT_STRNE(key, kKey);
    char psw[33] = {0};
    // The result goes unchecked because the member may be absent; psw then stays zeroed.
    zarn_info_load("mqttPsw", psw, sizeof psw, TYPE_STRING); // absent unless the broker user is known
    EXPECT_STRNE(psw, kPsw);
    expect_copies_match(root);
    expect_no_secrets(cap);
    // Neither newly made secret may appear in the log.
    EXPECT_EQ(cap.text().find(key), std::string::npos) << "the new key was logged";
    if (psw[0] != '\0') {
        EXPECT_EQ(cap.text().find(psw), std::string::npos) << "the new password was logged";
    }

    // Until the restart nothing else is saved: the box reboots with what the clear left.
    EXPECT_TRUE(zarn_info_cleared());
    const int home = 4242;
    EXPECT_EQ(zarn_info_save("homeId", &home, 4, TYPE_NUMBER), -1);
    EXPECT_EQ(root.read(kParams).find("homeId"), std::string::npos);
    EXPECT_TRUE(cap.contains("homeId key is not saved: the host's data is cleared until the restart")) << cap.text();
    zarn_info_cleared_end();
    EXPECT_EQ(zarn_info_save("homeId", &home, 4, TYPE_NUMBER), 0);
}
