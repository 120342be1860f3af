/*
 * Exercises the archive helpers by building fixtures under a TempRoot and making archives with the
 * system tar through sh. Each test then calls zarn_archive_extract, zarn_archive_create_tgz or
 * zarn_archive_write_tar and checks files, return codes and captured log text. Extraction is
 * tested for what it writes and for what it refuses: escaping names, links, special files, member
 * and byte limits, a caller's member check, and links planted below the target beforehand.
 * Archives the library writes are read back with tar, so tar is the reference format in both
 * directions.
 */
#include "zarn_archive.h"
#include "zarn_log.h"
#include "zarn_testkit.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using zarn_test::LogCapture;
using zarn_test::TempRoot;
using zarn_test::sh;

TEST(Archive, ExtractsRegularFilesAndDirectories)
{
    TempRoot root;
    root.write("/src/mid_config.json", "{\"60\":{}}");
    // The explicit length of 6 keeps the embedded NUL bytes, so a binary member must come back
    // byte for byte.
    root.write("/src/lib60.so", std::string("\x7f" "ELF\0\1", 6));
    root.write("/src/sub/x.json", "{}");
    int st = 0;
    // With -C the member names are relative to /src, and naming sub adds both a sub/ folder entry
    // and sub/x.json.
    sh("tar -czf " + root.at("/pkg.tar.gz") + " -C " + root.at("/src") + " mid_config.json lib60.so sub", &st);
    ASSERT_EQ(st, 0);
    std::vector<std::string> names;
    ASSERT_EQ(zarn_archive_extract(root.at("/pkg.tar.gz"), root.at("/out"), &names), 0);
    EXPECT_EQ(root.read("/out/mid_config.json"), "{\"60\":{}}");
    EXPECT_EQ(root.read("/out/lib60.so"), std::string("\x7f" "ELF\0\1", 6));
    EXPECT_EQ(root.read("/out/sub/x.json"), "{}");
    // Three names, although tar also stored the sub/ folder entry, so folders are not reported in
    // names.
    EXPECT_EQ(names.size(), 3u);
}

TEST(Archive, RefusesMembersThatEscapeOrAreSpecial)
{
    TempRoot root;
    root.write("/src/a/ok", "ok");
    // what names both the archive and its output folder. make is a shell line whose single PKG
    // placeholder becomes the archive path.
    struct Case {
        const char *what;
        std::string make;
    } cases[] = {
        {"dot-dot", "tar -cf PKG -C " + root.at("/src/a") + " --transform='s,^,../,' ok"},
        {"absolute", "tar -cf PKG -P " + root.at("/src/a/ok")},
        {"symlink", "ln -sf /etc/passwd " + root.at("/src/a/link") + " && tar -cf PKG -C " + root.at("/src/a") +
                        " link"},
        {"hardlink", "ln -f " + root.at("/src/a/ok") + " " + root.at("/src/a/hard") + " && tar -cf PKG -C " +
                         root.at("/src/a") + " ok hard"},
        {"fifo", "rm -f " + root.at("/src/a/fifo") + " && mkfifo " + root.at("/src/a/fifo") + " && tar -cf PKG -C " +
                     root.at("/src/a") + " fifo"},
    };
    for (const Case &c : cases) {
        std::string pkg = root.at(std::string("/") + c.what + ".tar");
        std::string cmd = c.make;
        // Replaces the first PKG only, and each command holds exactly one.
        cmd.replace(cmd.find("PKG"), 3, pkg);
        int st = 0;
        sh(cmd + " 2>&1", &st);
        ASSERT_EQ(st, 0) << cmd;
        // Every case must fail as a whole, not skip the bad member.
        EXPECT_EQ(zarn_archive_extract(pkg, root.at(std::string("/out-") + c.what)), -1) << c.what;
    }
    // The dot-dot member extracted into /out-dot-dot would resolve to /out-dot-dot/../ok, that is
    // /ok in the root.
    EXPECT_FALSE(fs::exists(root.at("/ok"))) << "nothing lands outside the target";
}

// A refusal anywhere in the archive leaves the target as it was: the members before the
// refused one are not written either.
TEST(Archive, RefusalWritesNothing)
{
    TempRoot root;
    root.write("/src/a.so", "first");
    root.write("/src/b.json", "{}");
    root.write("/src/c.json", "{}");
    // 100 bytes, so big.tar holds 5 + 100 = 105 content bytes, which is what the byte limits below
    // are measured against.
    root.write("/src/big", std::string(100, 'x'));
    int st = 0;
    sh("tar -cf " + root.at("/three.tar") + " -C " + root.at("/src") + " a.so b.json c.json", &st);
    ASSERT_EQ(st, 0);
    sh("tar -cf " + root.at("/big.tar") + " -C " + root.at("/src") + " a.so big", &st);
    ASSERT_EQ(st, 0);
    // tar -rf appends the symlink after a.so, so the refused member comes last.
    sh("tar -cf " + root.at("/last-bad.tar") + " -C " + root.at("/src") + " a.so && ln -sf /etc/passwd " +
           root.at("/src/link") + " && tar -rf " + root.at("/last-bad.tar") + " -C " + root.at("/src") + " link",
       &st);
    ASSERT_EQ(st, 0);

    struct Case {
        const char *what;
        const char *archive;
        // The first field bounds the member count and the second the content bytes, as the
        // expected log texts show.
        zarn_archive_limits_t limits;
        // Returns false for a member name the caller refuses.
        zarn_archive_member_check_t check;
        const char *log;
    } cases[] = {
        {"too many members", "/three.tar", {2, 1 << 20}, nullptr, "more than 2 members, refused"},
        {"too many bytes", "/big.tar", {10, 104}, nullptr, "members hold more than 104 bytes, refused"},
        {"the caller's check", "/three.tar", {}, [](const std::string &n) { return n != "c.json"; },
         "member c.json refused"},
        {"a link after a good member", "/last-bad.tar", {}, nullptr, "member link refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = root.at(std::string("/out-") + c.what);
        LogCapture cap;
        std::vector<std::string> names;
        EXPECT_EQ(zarn_archive_extract(root.at(c.archive), out, &names, c.limits, c.check), -1);
        EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        // a.so is the first member of every archive here, so its absence shows that nothing was
        // written before the refusal.
        EXPECT_FALSE(fs::exists(out + "/a.so"));
        // names is filled only on success.
        EXPECT_TRUE(names.empty());
    }
    // Within the bounds the same archives unpack: the bounds are exact.
    EXPECT_EQ(zarn_archive_extract(root.at("/three.tar"), root.at("/ok3"), nullptr, {3, 1 << 20}), 0);
    // 5 + 100 = 105 bytes pass at a bound of 105 and fail at 104, so the bound is on the total and
    // inclusive.
    EXPECT_EQ(zarn_archive_extract(root.at("/big.tar"), root.at("/okbig"), nullptr, {2, 105}), 0);
    EXPECT_EQ(root.read("/okbig/big"), std::string(100, 'x'));
}

// Links already on disk below the target are never followed: not the temporary name of a
// file, not the file's own name, not a folder on a member's way.
TEST(Archive, LinksOnDiskAreNeverFollowed)
{
    TempRoot root;
    root.write("/src/lib60.so", "plug-in");
    root.write("/src/sub/x.json", "{}");
    int st = 0;
    sh("tar -czf " + root.at("/pkg.tar.gz") + " -C " + root.at("/src") + " lib60.so", &st);
    ASSERT_EQ(st, 0);
    sh("tar -czf " + root.at("/nested.tar.gz") + " -C " + root.at("/src") + " sub/x.json", &st);
    ASSERT_EQ(st, 0);
    root.write("/victim", "mine");
    root.write("/victim2", "mine too");
    fs::create_directories(root.at("/elsewhere"));

    struct Case {
        const char *what;
        const char *archive;
        // Each case plants this symlink in its own output folder before extracting.
        const char *link;   // planted below the target
        const char *points; // at this outside path
        int want;
        const char *log;
    } cases[] = {
        {"the temporary name", "/pkg.tar.gz", "lib60.so.part", "/victim", 0, ""},
        {"the file's name", "/pkg.tar.gz", "lib60.so", "/victim2", 0, ""},
        {"a folder on the way", "/nested.tar.gz", "sub", "/elsewhere", -1,
         "member sub/x.json refused, a folder on its way is a link or no folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh folder named after its link, so one planted link cannot affect
        // another case.
        const std::string out = root.at(std::string("/out-") + c.link);
        fs::create_directories(out);
        fs::create_symlink(root.at(c.points), out + "/" + c.link);
        LogCapture cap;
        // For the file cases the planted link is replaced; for the folder case the member is
        // refused with -1.
        EXPECT_EQ(zarn_archive_extract(root.at(c.archive), out), c.want);
        EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        if (c.want == 0) {
            EXPECT_EQ(root.read(std::string("/out-") + c.link + "/lib60.so"), "plug-in");
            // The file must be a regular file, meaning the link was replaced rather than written
            // through.
            EXPECT_FALSE(fs::is_symlink(out + "/lib60.so"));
            // symlink_status also catches a leftover dangling link, which exists would miss.
            EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/lib60.so.part")));
        }
    }
    // The link targets outside the output folders keep their contents and the outside folder stays
    // empty.
    EXPECT_EQ(root.read("/victim"), "mine");
    EXPECT_EQ(root.read("/victim2"), "mine too");
    EXPECT_TRUE(fs::is_empty(root.at("/elsewhere")));
}

TEST(Archive, BrokenArchiveFails)
{
    TempRoot root;
    root.write("/bad.tar.gz", "not an archive at all");
    // Content that is not an archive and a path that does not exist both give -1.
    EXPECT_EQ(zarn_archive_extract(root.at("/bad.tar.gz"), root.at("/out")), -1);
    EXPECT_EQ(zarn_archive_extract(root.at("/missing.tar.gz"), root.at("/out")), -1);
}

TEST(Archive, CreatedArchiveReadsBackWithTar)
{
    TempRoot root;
    root.write("/f1", "one");
    root.write("/f2", "two");
    // Each pair is a source path and its member name; the name may add folders that do not exist
    // on disk.
    ASSERT_EQ(zarn_archive_create_tgz(root.at("/o.tar.gz"), {{root.at("/f1"), "a/f1"}, {root.at("/f2"), "f2"}}), 0);
    // Members are listed in the order given, with no separate a/ folder entry.
    EXPECT_EQ(sh("tar -tzf " + root.at("/o.tar.gz")), "a/f1\nf2\n");
    EXPECT_EQ(sh("tar -xzOf " + root.at("/o.tar.gz") + " f2"), "two");
}

TEST(Archive, PlainTarGoesToASinkWithFoldersAndReadsBackWithTar)
{
    TempRoot root;
    root.write("/src/top", "top");
    root.write("/src/d/inner", std::string(20000, 'x'));
    fs::create_directories(root.at("/src/empty"));
    std::string tar;
    // A name with a trailing slash stores a folder entry. The sink receives the stream in chunks
    // and returns true to go on.
    ASSERT_EQ(zarn_archive_write_tar({{root.at("/src"), "base/"},
                                      {root.at("/src/top"), "base/top"},
                                      {root.at("/src/d"), "base/d/"},
                                      {root.at("/src/d/inner"), "base/d/inner"},
                                      {root.at("/src/empty"), "base/empty/"}},
                                     [&](const void *p, size_t n) {
                                         tar.append(static_cast<const char *>(p), n);
                                         return true;
                                     }),
              0);
    // tar data comes in 512-byte blocks; the 20000-byte member alone needs 40 of them, 39 full and
    // one partial.
    EXPECT_EQ(tar.size() % 512, 0u);
    root.write("/o.tar", tar);
    // The order of the entries given is the order in the archive.
    EXPECT_EQ(sh("tar -tf " + root.at("/o.tar")), "base/\nbase/top\nbase/d/\nbase/d/inner\nbase/empty/\n");
    int st = -1;
    sh("mkdir -p " + root.at("/x") + " && tar -xf " + root.at("/o.tar") + " -C " + root.at("/x"), &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(root.read("/x/base/d/inner"), std::string(20000, 'x'));
    // The empty folder entry recreates the folder on extraction.
    EXPECT_TRUE(fs::is_directory(root.at("/x/base/empty")));

    // A sink that refuses, or a member that cannot be read, fails the whole archive.
    EXPECT_EQ(zarn_archive_write_tar({{root.at("/src/top"), "top"}}, [](const void *, size_t) { return false; }), -1);
    // An unreadable source fails the archive just as a refusing sink does.
    EXPECT_EQ(zarn_archive_write_tar({{root.at("/src/missing"), "m"}}, [](const void *, size_t) { return true; }), -1);
}
