// The shared utilities and the installation of the update package: package fixtures made with
// libarchive (good, refused members, broken), a box root for the package and its folder.
#include "ventora_utils.h"
#include "ventrel_testkit.h"
#include "zarn_json.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using ventrel_test::fileText;
using ventrel_test::LogLines;

namespace fs = std::filesystem;

namespace {

// One member of a test package.
struct Member {
    std::string name;
    std::string content;
    // Defaults to a regular file.
    mode_t type = AE_IFREG;
    // Read as a symlink target for AE_IFLNK, and as a hard-link source for a regular member with a
    // non-empty link.
    std::string link; // symlink target, or hard link source
};

// Writes a gzip-compressed pax tar. An ASSERT failing here returns from this function only; the
// test goes on.
void writePackage(const std::string &path, const std::vector<Member> &members)
{
    archive *a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const Member &m : members) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.type == AE_IFDIR ? 0755 : 0644);
        if (m.type == AE_IFLNK)
            archive_entry_set_symlink(e, m.link.c_str());
        if (m.type == AE_IFREG && !m.link.empty())
            archive_entry_set_hardlink(e, m.link.c_str());
        // Links and non-regular members get size 0, so no data follows their header.
        archive_entry_set_size(e, m.type == AE_IFREG && m.link.empty() ? static_cast<la_int64_t>(m.content.size()) : 0);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
        if (m.type == AE_IFREG && m.link.empty())
            archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Returns the permission bits only. A failed stat leaves st zeroed, which gives 0.
mode_t modeOf(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class Package : public ::testing::Test {
protected:
    void SetUp() override
    {
        // What an earlier installation left.
        root_.write("/data/taldero/ventora/scene_scripts/old.sh", "old");
        // Modes 0644 and 0600, so the tests can see unZipFiles set 0755 and 0711.
        root_.write("/data/taldero/ventora/scripts_start.sh", "#!/bin/sh\n", 0644);
        root_.write("/data/taldero/ventora/zarn_ventora_update.sh", "#!/bin/sh\n", 0600);
    }
    std::string at(const std::string &p) const { return root_.at(p); }
    // Where a pending package waits to be installed.
    std::string package() const { return at(kVentoraPackage); }
    // A package of a folder, a config file, one scene script and a start script, all below
    // "ventora/".
    const std::vector<Member> good_ = {
        {"ventora/", "", AE_IFDIR, ""},
        {"ventora/app.conf", "[ver]\nscene = V2\n", AE_IFREG, ""},
        {"ventora/scene_scripts/s1.py", "print(1)\n", AE_IFREG, ""},
        {"ventora/scripts_start.sh", "#!/bin/sh\necho new\n", AE_IFREG, ""},
    };
    zarn_test::TempRoot root_;
    LogLines log_;
};

TEST_F(Package, NothingPendingOnlyMakesTheScriptsExecutable)
{
    // With no package pending, the call returns 1, only changes modes, and logs nothing.
    EXPECT_EQ(unZipFiles(), 1);
    EXPECT_EQ(modeOf(at("/data/taldero/ventora/scripts_start.sh")), 0755u);
    EXPECT_EQ(modeOf(at("/data/taldero/ventora/zarn_ventora_update.sh")), 0711u);
    EXPECT_TRUE(fs::exists(at("/data/taldero/ventora/scene_scripts/old.sh")));
    EXPECT_EQ(log_.text(), "");
}

TEST_F(Package, GoodPackageIsInstalledAndKept)
{
    writePackage(package(), good_);
    const std::string bytes = fileText(package());
    EXPECT_EQ(unZipFiles(), 1);
    EXPECT_TRUE(log_.contains("Unzip ventora was successful."));
    EXPECT_EQ(fileText(at("/data/taldero/ventora/app.conf")), "[ver]\nscene = V2\n");
    EXPECT_EQ(fileText(at("/data/taldero/ventora/scene_scripts/s1.py")), "print(1)\n");
    // The package's scene folder replaces the old one, so old.sh is gone.
    EXPECT_FALSE(fs::exists(at("/data/taldero/ventora/scene_scripts/old.sh"))) << "the scene folder is replaced";
    EXPECT_EQ(fileText(at("/data/taldero/ventora/scripts_start.sh")), "#!/bin/sh\necho new\n");
    EXPECT_EQ(modeOf(at("/data/taldero/ventora/scripts_start.sh")) & 0111, 0111u);
    // The package leaves its pending path and is kept byte for byte as zarn_ventora.tar.gz.
    EXPECT_FALSE(fs::exists(package()));
    EXPECT_EQ(fileText(at("/data/taldero/ventora/zarn_ventora.tar.gz")), bytes);
}

TEST_F(Package, SecondTargetWhenTheFirstFails)
{
    // A folder with content where the package puts a file: the first extraction cannot rename
    // its member into place, the second lands below /data/taldero/ventora.
    root_.write("/data/taldero/ventora/app.conf/keep", "in the way");
    writePackage(package(), good_);
    // The fallback extraction still returns 1. The package stays pending, so the install runs
    // again at the next start.
    EXPECT_EQ(unZipFiles(), 1);
    EXPECT_TRUE(log_.contains("Unzip ventora was failed,try again......"));
    EXPECT_FALSE(log_.contains("Unzip ventora was successful."));
    EXPECT_EQ(fileText(at("/data/taldero/ventora/ventora/app.conf")), "[ver]\nscene = V2\n");
    EXPECT_TRUE(fs::exists(package())) << "installed again at the next start";
}

TEST_F(Package, RefusedOrBrokenPackageTouchesNothing)
{
    struct Case {
        const char *what;
        std::vector<Member> members;
    } cases[] = {
        {"parent", {{"ventora/app.conf", "x", AE_IFREG, ""}, {"../escape.txt", "x", AE_IFREG, ""}}},
        {"absolute", {{"/tmp/zarn-absolute-member", "x", AE_IFREG, ""}}},
        {"symlink", {{"ventora/app.conf", "x", AE_IFREG, ""}, {"ventora/etc", "", AE_IFLNK, "/etc"}}},
        {"hard link", {{"ventora/app.conf", "x", AE_IFREG, ""}, {"ventora/h", "", AE_IFREG, "/etc/passwd"}}},
        {"fifo", {{"ventora/pipe", "", AE_IFIFO, ""}}},
        // Members outside the package's own folder, even harmless-looking ones.
        {"parameter file", {{"ventora/app.conf", "x", AE_IFREG, ""}, {"data/zarn_params.json", "{}", AE_IFREG, ""}}},
        {"kernel image", {{"ventora/app.conf", "x", AE_IFREG, ""}, {"./zImage", "k", AE_IFREG, ""}}},
        {"plug-in", {{"ventora/app.conf", "x", AE_IFREG, ""}, {"data/lib/lib60.so", "p", AE_IFREG, ""}}},
        {"a folder beside", {{"ventora2/", "", AE_IFDIR, ""}, {"ventora2/app.conf", "x", AE_IFREG, ""}}},
        {"the folder's name alone as a file prefix", {{"ventoraX", "x", AE_IFREG, ""}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        writePackage(package(), c.members);
        // Each refused or broken package returns 0 and logs both lines. Nothing is extracted, old
        // files stay, and the package is left in place.
        EXPECT_EQ(unZipFiles(), 0);
        EXPECT_TRUE(log_.contains("Unzip ventora was failed,try again......"));
        EXPECT_TRUE(log_.contains("]Unzip ventora was failed\n"));
        EXPECT_TRUE(fs::exists(at("/data/taldero/ventora/scene_scripts/old.sh")));
        EXPECT_FALSE(fs::exists(at("/data/taldero/ventora/app.conf")));
        EXPECT_FALSE(fs::exists(at("/data/taldero/escape.txt")));
        EXPECT_FALSE(fs::exists("/tmp/zarn-absolute-member"));
        for (const char *outside : {"/data/taldero/data", "/data/taldero/zImage", "/data/taldero/ventora2",
                                    "/data/taldero/ventoraX"})
            EXPECT_FALSE(fs::exists(at(outside))) << outside;
        EXPECT_TRUE(fs::exists(package()));
    }
    // A cut stream.
    writePackage(package(), good_);
    const std::string bytes = fileText(package());
    // Half of a good package: the gzip stream ends early and returns 0.
    root_.write(kVentoraPackage, bytes.substr(0, bytes.size() / 2));
    EXPECT_EQ(unZipFiles(), 0);
    EXPECT_FALSE(fs::exists(at("/data/taldero/ventora/app.conf")));
    EXPECT_TRUE(fs::exists(at("/data/taldero/ventora/scene_scripts/old.sh")));
}

TEST_F(Package, MembersOfItsOwnFolderInEveryForm)
{
    // A leading "./" is accepted. The folder name must end the name or be followed by a slash.
    for (const char *name : {"ventora", "ventora/", "./ventora/app.conf", "ventora/scene_scripts/s.sh"})
        EXPECT_TRUE(isVentoraMember(name)) << name;
    // A shared prefix ("ventor", "ventoraX/a"), a nested path or a parent step is not a member.
    for (const char *name : {"", ".", "ventor", "ventoraX/a", "data/ventora/a", "scene_scripts/s.sh", "../ventora/a"})
        EXPECT_FALSE(isVentoraMember(name)) << name;
}

// Two installations never interleave: while another process holds the package lock, an
// installation waits (and says so), and it runs once the lock is free.
TEST_F(Package, AnInstallationWaitsForTheOneUnderWay)
{
    writePackage(package(), good_);
    const std::string lockPath = at(kVentoraPackageLock);
    fs::create_directories(fs::path(lockPath).parent_path());
    // flock keeps the lock itself (-o: not the command it runs) in a group of its own.
    zarn_test::Child holder({"flock", "-x", "-o", lockPath, "sleep", "600"}, "", true);
    // Busy only when the file opens and a non-blocking exclusive lock fails. Closing the
    // descriptor releases any lock this check did take.
    auto lockedElsewhere = [&] {
        const int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
        const bool busy = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0)
            close(fd);
        return busy;
    };
    ASSERT_TRUE(ventrel_test::eventually(lockedElsewhere));

    // -1 marks that unZipFiles has not returned yet.
    std::atomic<int> result{-1};
    std::thread installer([&] { result = unZipFiles(); });
    EXPECT_TRUE(ventrel_test::eventually(
        [&] { return log_.contains("Unzip ventora: another process installs the package, waiting......"); }));
    EXPECT_EQ(result.load(), -1);
    EXPECT_FALSE(fs::exists(at("/data/taldero/ventora/app.conf"))) << "nothing written while the lock is held";
    EXPECT_TRUE(fs::exists(at("/data/taldero/ventora/scene_scripts/old.sh")));

    // Killing the group ends both flock and sleep, so the lock is released.
    holder.signal_group(SIGKILL);
    holder.kill_now();
    installer.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(fileText(at("/data/taldero/ventora/app.conf")), "[ver]\nscene = V2\n");
    EXPECT_FALSE(fs::exists(package()));

    // The lock is free again, and a second call finds nothing pending.
    EXPECT_FALSE(lockedElsewhere());
    // The package was installed, so nothing is pending and the call returns 1.
    EXPECT_EQ(unZipFiles(), 1);
}

TEST(Utilities, SplitString)
{
    struct {
        const char *text;
        std::vector<std::string> parts;
    } rows[] = {
        {"", {}},
        {"abc", {"abc"}},
        {"a.b.c", {"a", "b", "c"}},
        {"a..b", {"a", "", "b"}},
        {"a.", {"a", ""}},
        {".", {"", ""}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(splitString(r.text, '.'), r.parts) << r.text;
}

TEST(Utilities, JsonConversions)
{
    LogLines log;
    zarn_json_ptr array(cJSON_Parse(R"(["a", 1, 2.9, -3, true, null, {"x": 1}, "b"])"));
    // Strings and numbers are kept and numbers are cut toward zero (2.9 gives "2"). Booleans, null
    // and objects are dropped.
    EXPECT_EQ(cJsonArrayToVector(array.get()), (std::vector<std::string>{"a", "1", "2", "-3", "b"}));
    zarn_json_ptr object(cJSON_Parse(R"({"a": 1})"));
    EXPECT_TRUE(cJsonArrayToVector(object.get()).empty());
    EXPECT_TRUE(cJsonArrayToVector(nullptr).empty());
    // A non-array and a null pointer each log once, so two lines.
    EXPECT_EQ(log.count("The provide cJSON pointer is not a valid array......"), 2u);
    // Past 64 bits a number's text stops at the end of the range, and it is no id.
    zarn_json_ptr far(cJSON_Parse("[1e19, -1e999, 9007199254740993]"));
    // 1e19 and -1e999 stop at the int64 limits. 9007199254740993 has already been rounded to
    // 9007199254740992 as a double.
    EXPECT_EQ(cJsonArrayToVector(far.get()),
              (std::vector<std::string>{"9223372036854775807", "-9223372036854775808", "9007199254740992"}));
    // A value clamped to the range is not taken as an integer, though an exact double within it
    // is.
    EXPECT_FALSE(integerOf(cJSON_GetArrayItem(far.get(), 0)));
    EXPECT_FALSE(integerOf(cJSON_GetArrayItem(far.get(), 1)));
    EXPECT_EQ(integerOf(cJSON_GetArrayItem(far.get(), 2)), 9007199254740992LL);

    zarn_json_ptr strings(convertVectorToCJson({"1", "x"}, "string"));
    EXPECT_EQ(zarn_json_print(strings.get()), R"(["1","x"])");
    zarn_json_ptr ints(convertVectorToCJson({"12", "-3"}, "int"));
    EXPECT_EQ(zarn_json_print(ints.get()), "[12,-3]");
    // A type other than "string" or "int" gives an empty array. Under "int", a text that is no
    // number throws.
    zarn_json_ptr other(convertVectorToCJson({"1"}, "float"));
    EXPECT_EQ(zarn_json_print(other.get()), "[]");
    EXPECT_THROW(convertVectorToCJson({"1", "x"}, "int"), std::invalid_argument);

    const auto map = cJsonStringToMap(R"({"n": 1, "s": "t", "b": true, "f": 21.7, "o": {}, "s": "later"})");
    // Numbers (21.7 gives "21") and strings are kept, and booleans and objects dropped. A repeated
    // key keeps its later value.
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"n", "1"}, {"s", "later"}, {"f", "21"}}));
    log.clear();
    EXPECT_TRUE(cJsonStringToMap("not json").empty());
    EXPECT_TRUE(log.contains("Failed to create cJson array......"));
}

TEST(Utilities, FilesAndTexts)
{
    zarn_test::TempRoot root;
    root.write("/d/a.txt", "A");
    root.write("/d/b.txt", "B");
    fs::create_directories(root.at("/d/sub"));
    auto names = listdir(root.at("/d"));
    std::sort(names.begin(), names.end());
    // The subfolder "sub" is not listed, only the files.
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
    {
        LogLines log;
        EXPECT_TRUE(listdir(root.at("/none")).empty());
        EXPECT_TRUE(log.contains("Unable to open directory: " + root.at("/none")));
    }

    char text[] = "a-b--c-";
    // removeChar edits the buffer in place and returns it, so it needs a writable array.
    EXPECT_STREQ(removeChar(text, '-'), "abc");

    const std::string sock = root.at("/s.sock");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // A socket and a regular file count as existing; a directory and a missing path do not.
    EXPECT_TRUE(pathExists(sock));
    EXPECT_TRUE(pathExists(root.at("/d/a.txt")));
    EXPECT_FALSE(pathExists(root.at("/d")));
    EXPECT_FALSE(pathExists(root.at("/none")));
    close(fd);

    const std::string r = generateRandomString(40UL);
    EXPECT_EQ(r.size(), 40u);
    EXPECT_EQ(r.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
    EXPECT_EQ(generateRandomString(0UL), "");

    zarn_test::LogCapture out;
    // A file that cannot be opened gives an empty string and a line on the output.
    EXPECT_EQ(readFileContext(root.at("/none")), "");
    EXPECT_TRUE(out.contains(root.at("/none") + " file can't open\n"));
    EXPECT_EQ(readFileContext(root.at("/d/a.txt")), "A");
}

TEST(Utilities, ParameterFileStrings)
{
    zarn_test::TempRoot root;
    zarn_test::LogCapture out;
    // Polls every 50ms for the parameters file; the line at the end of the test restores 5000ms.
    setHostParamsPollPause(50ms);
    std::thread late([&root] {
        std::this_thread::sleep_for(300ms);
        // Written under another name and then renamed, so the reader never sees a half-written
        // file.
        root.write("/data/taldero/data/new.json", R"({"mqttUser":"a1b2c3d4e5f61234","mqttPsw":907381,"e":""})");
        fs::rename(root.at("/data/taldero/data/new.json"), root.at("/data/taldero/data/zarn_params.json"));
    });
    // Blocks until the renamed file appears about 300ms later.
    EXPECT_EQ(getStringFromLocalHostPath("mqttUser"), "a1b2c3d4e5f61234") << "waits for the file";
    late.join();
    // A non-string value gives "" with a message. An empty string value gives "" without one.
    EXPECT_EQ(getStringFromLocalHostPath("mqttPsw"), "");
    EXPECT_TRUE(out.contains("mqttPsw get failed from params file\n"));
    EXPECT_EQ(getStringFromLocalHostPath("e"), "");
    EXPECT_FALSE(out.contains("e get failed"));
    EXPECT_EQ(paramsStringNow("mqttUser"), "a1b2c3d4e5f61234");
    root.write("/data/taldero/data/zarn_params.json", "{broken");
    // A file that does not parse gives "" and "hostParams parse fail".
    EXPECT_EQ(getStringFromLocalHostPath("mqttUser"), "");
    EXPECT_TRUE(out.contains("hostParams parse fail\n"));
    fs::remove(root.at("/data/taldero/data/zarn_params.json"));
    // paramsStringNow returns at once when the file is missing.
    EXPECT_EQ(paramsStringNow("mqttUser"), "") << "never waits";
    setHostParamsPollPause(5000ms);
}

} // namespace
