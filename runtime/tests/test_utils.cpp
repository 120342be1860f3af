/*
 * Exercises the utility module against a temporary root, where box paths such as "/data/..." map
 * under a host folder. It covers reading files, making directories, counting and listing files,
 * MD5 digests and md5sum check lists, cutting whole JSON objects out of byte streams, and small
 * text, number, random and network helpers. LogCapture collects what the module logs in its scope,
 * so many tests check exact messages as well as results. Where a shell tool defines the answer (ls
 * with grep and wc, or md5sum), the test runs it through zarn_test::sh on the host path and
 * compares.
 */
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_testkit.h"
#include "zarn_utils.h"

#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>

using zarn_test::LevelGuard;
using zarn_test::LogCapture;
using zarn_test::TempRoot;
namespace fs = std::filesystem;

namespace {

// Holds a buffer the module allocated and frees it at scope end. free of null does nothing, so
// calls that fail and leave p null need no special case.
struct Freed {
    char *p = nullptr;
    ~Freed() { free(p); }
};

} // namespace

// ---- files and directories ----

TEST(UtilsFiles, FileReadResultsAndBuffers)
{
    LevelGuard g;
    TempRoot root;
    root.write("/data/f.txt", "hello");
    root.write("/data/empty", "");
    {
        Freed out;
        LogCapture cap;
        // A file holding "hello" yields 1, and the log line echoes the content read.
        EXPECT_EQ(zarn_file_read("/data/f.txt", &out.p), 1);
        ASSERT_NE(out.p, nullptr);
        EXPECT_STREQ(out.p, "hello");
        EXPECT_TRUE(cap.contains("read return 1 , context:hello")) << cap.text();
    }
    {
        Freed out;
        // An empty file returns 0, yet still hands back an allocated empty string.
        EXPECT_EQ(zarn_file_read("/data/empty", &out.p), 0);
        ASSERT_NE(out.p, nullptr); // allocated, empty, the caller frees it
        EXPECT_STREQ(out.p, "");
    }
    {
        Freed out;
        LogCapture cap;
        // A missing file returns -1 and leaves the pointer null.
        EXPECT_EQ(zarn_file_read("/data/missing", &out.p), -1);
        EXPECT_EQ(out.p, nullptr);
        EXPECT_TRUE(cap.contains("/data/missing open failed!"));
        EXPECT_EQ(zarn_file_read(nullptr, &out.p), -1);
        EXPECT_EQ(zarn_file_read("/data/f.txt", nullptr), -1);
        EXPECT_TRUE(cap.contains("path or target is NULL"));
    }
}

TEST(UtilsFiles, DirectoriesAreCreatedLevelByLevel)
{
    TempRoot root;
    EXPECT_EQ(create_directories("/data/taldero/a/b/c"), 0);
    EXPECT_TRUE(fs::is_directory(root.at("/data/taldero/a/b/c")));
    struct stat st;
    ASSERT_EQ(stat(root.at("/data/taldero/a").c_str(), &st), 0);
    // Masks out the bits 0755 allows, so any extra permission bit fails the check while a umask
    // narrowing the mode passes.
    EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u); // 0755, or narrower under the umask
    // A trailing slash on an existing path still returns 0, and create_directory accepts a folder
    // that already exists.
    EXPECT_EQ(create_directories("/data/taldero/a/b/c/"), 0); // existing: fine
    EXPECT_EQ(create_directory("/data/taldero/a"), 0);
    EXPECT_EQ(create_directory("/data/taldero/new"), 0);
    EXPECT_TRUE(fs::is_directory(root.at("/data/taldero/new")));

    root.write("/data/plain", "x");
    LogCapture cap;
    // A regular file in the middle of the path gives -1, and the log carries the errno text for
    // ENOTDIR.
    EXPECT_EQ(create_directories("/data/plain/below"), -1);
    EXPECT_TRUE(cap.contains("Error creating directory: Not a directory")) << cap.text();
    // create_directory makes one level only, so a missing parent gives -1.
    EXPECT_EQ(create_directory("/no/parent/here"), -1);
}

TEST(UtilsFiles, FileCreateMakesOneLevel)
{
    TempRoot root;
    LogCapture cap;
    EXPECT_EQ(file_create("/data"), 0);
    EXPECT_TRUE(fs::is_directory(root.at("/data")));
    EXPECT_EQ(file_create("/data"), 0);
    EXPECT_EQ(file_create("/x/y"), -1); // like mkdir without -p
    EXPECT_EQ(file_create(nullptr), -1);
    // Only the two failures log, each prefixed with the function name.
    EXPECT_EQ(cap.text(), "[file_create]/x/y create fail!\n[file_create]path is null\n");
}

// The in-process listing must count what "ls <dir> | grep "<filter>" | wc -l" counts.
TEST(UtilsFiles, FileCountersMatchesTheShellPipeline)
{
    // Each filter is a grep basic regular expression applied to the ls listing. ls hides
    // ".hidden.tar.gz" but lists the folder "sub.tar.gz", so "tar.gz" counts a.tar.gz, b.tar.gz
    // and sub.tar.gz: 3. The empty filter matches every listed name.
    LevelGuard g;
    TempRoot root;
    for (const char *f : {"a.tar.gz", "b.tar.gz", "c.txt", ".hidden.tar.gz", "params_file_bk_0",
                          "params_file_bk_1", "configStatus_77"})
        root.write(std::string("/data/d/") + f, "x");
    fs::create_directories(root.at("/data/d/sub.tar.gz"));
    for (const char *filter : {"tar.gz", "^a", "tar\\.gz$", "params_file_bk", "configStatus_", "", "zzz",
                               "b.\\{0,1\\}\\.tar", "[ab]", "\\(a\\|c\\)\\."}) {
        // Builds the same pipeline on the host path of the folder as the reference count.
        std::string shell = zarn_test::sh("ls " + root.at("/data/d") + " | grep \"" + filter + "\" | wc -l");
        EXPECT_EQ(file_counters("/data/d", filter), std::stoi(shell)) << filter;
    }
    LogCapture cap;
    EXPECT_EQ(file_counters("/data/d", "tar.gz"), 3);
    // The logged command names the box path, followed by the pipeline's raw output and the parsed
    // count.
    EXPECT_TRUE(cap.contains("cmd:ls /data/d| grep \"tar.gz\" | wc -l,output:3\n,count:3")) << cap.text();
    // A missing folder gives 0, the same as the pipeline's empty output.
    EXPECT_EQ(file_counters("/data/missing", "x"), 0);
    EXPECT_EQ(file_counters("/data/d", "["), 0); // grep refuses the pattern; wc counts nothing
    cap.clear();
    // Only null arguments give -1, and both log the same line.
    EXPECT_EQ(file_counters(nullptr, "x"), -1);
    EXPECT_EQ(file_counters("/data/d", nullptr), -1);
    EXPECT_TRUE(cap.contains("direct or  filter is null"));
}

TEST(UtilsFiles, CountAndExtractRegularFiles)
{
    LevelGuard g;
    TempRoot root;
    for (const char *f : {"one.tar.gz", "two.tar.gz", "three.tar.gz", "notes.txt"})
        root.write(std::string("/data/pkg/") + f, "x");
    fs::create_directories(root.at("/data/pkg/dir.tar.gz"));
    // Only regular files whose names end in the suffix count. The folder dir.tar.gz and notes.txt
    // are left out, giving 3, and an empty suffix counts all four files.
    EXPECT_EQ(count_files_in_directory("/data/pkg", ".tar.gz"), 3);
    EXPECT_EQ(count_files_in_directory("/data/pkg", ""), 4);
    {
        LogCapture cap;
        // A folder that cannot be opened gives -1.
        EXPECT_EQ(count_files_in_directory("/data/none", "x"), -1);
        EXPECT_TRUE(cap.contains("Couldn't open directory\n\n"));
    }

    char bufs[4][ZARN_FILE_NAME_BUF];
    {
        LogCapture cap;
        // Writes the box path of each match into the buffers and returns how many it wrote. Folder
        // order is not fixed, so the result is compared as a set.
        ASSERT_EQ(fileName_extract_in_direction("/data/pkg", bufs, 4, ".tar.gz"), 3);
        std::set<std::string> got(bufs, bufs + 3);
        EXPECT_EQ(got, (std::set<std::string>{"/data/pkg/one.tar.gz", "/data/pkg/two.tar.gz",
                                              "/data/pkg/three.tar.gz"}));
        EXPECT_TRUE(cap.contains("notes.txt file suffix is not .tar.gz\n"));
        EXPECT_FALSE(cap.contains("dir.tar.gz")); // not a regular file: skipped silently
    }
    {
        LogCapture cap;
        // With room for 2 of the 3 matches, it stops at 2 and logs that it broke off.
        EXPECT_EQ(fileName_extract_in_direction("/data/pkg", bufs, 2, ".tar.gz"), 2);
        EXPECT_TRUE(cap.contains("fileBuffer space is too small !!! breaking out !!!"));
    }
    {
        LogCapture cap;
        // A missing folder, null buffers, a count of 0, a null suffix and a null folder each
        // return -1. The loop below expects exactly one message per call.
        EXPECT_EQ(fileName_extract_in_direction("/data/none", bufs, 2, ".tar.gz"), -1);
        EXPECT_EQ(fileName_extract_in_direction("/data/pkg", nullptr, 2, ".tar.gz"), -1);
        EXPECT_EQ(fileName_extract_in_direction("/data/pkg", bufs, 0, ".tar.gz"), -1);
        EXPECT_EQ(fileName_extract_in_direction("/data/pkg", bufs, 2, nullptr), -1);
        EXPECT_EQ(fileName_extract_in_direction(nullptr, bufs, 2, ".tar.gz"), -1);
        std::string t = cap.text();
        size_t n = 0;
        // Stepping p past each hit makes the next find start after it, so each message is counted
        // once.
        for (size_t p = 0; (p = t.find("parameter illegal\n\n", p)) != std::string::npos; ++p)
            ++n;
        EXPECT_EQ(n, 5u);
    }
    // A path that would not fit a 128-byte buffer is skipped, never cut.
    std::string longname(120, 'n');
    root.write("/data/long/" + longname + ".tar.gz", "x");
    root.write("/data/long/short.tar.gz", "x");
    // The long name's box path is 11 + 120 + 7 = 138 characters, so it is skipped and only
    // short.tar.gz is written: count 1.
    EXPECT_EQ(fileName_extract_in_direction("/data/long", bufs, 4, ".tar.gz"), 1);
    EXPECT_STREQ(bufs[0], "/data/long/short.tar.gz");
}

// ---- digests ----

TEST(UtilsMd5, TextDigestsInBothCases)
{
    // 32 hex digits and a terminator.
    char out[33];
    struct Case {
        const char *text, *upper;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"The quick brown fox jumps over the lazy dog", "9E107D9D372BB6826BD81D3542A419D6"},
    };
    for (const Case &c : cases) {
        // md5_to_hex_string gives upper-case hex, and md5_to_hex_string_small gives the same
        // digest in lower case; both are checked against the one table value.
        md5_to_hex_string(c.text, out);
        EXPECT_STREQ(out, c.upper);
        md5_to_hex_string_small(c.text, out);
        std::string lower = c.upper;
        for (char &ch : lower)
            ch = static_cast<char>(tolower(ch));
        EXPECT_EQ(out, lower);
    }
}

TEST(UtilsMd5, FileDigestAsText)
{
    TempRoot root;
    root.write("/data/a", "abc");
    root.write("/data/nul", std::string("abc\0def", 7)); // read as a C string: "abc"
    for (const char *p : {"/data/a", "/data/nul"}) {
        Freed r;
        // The result is an allocated string freed by Freed. Both files give the same digest
        // because the content ends at the first NUL.
        r.p = md5_compute_file_string(p);
        ASSERT_NE(r.p, nullptr);
        EXPECT_STREQ(r.p, "900150983CD24FB0D6963F7D28E17F72");
    }
    LogCapture cap;
    // A missing file gives null with the errno text in the log; a null path gives null with its
    // own line.
    EXPECT_EQ(md5_compute_file_string("/data/missing"), nullptr);
    EXPECT_EQ(md5_compute_file_string(nullptr), nullptr);
    EXPECT_EQ(cap.text(),
              "Error: Failed to open file '/data/missing' (No such file or directory)\nparameters illegal\n");
}

TEST(UtilsMd5, FileMd5sumAgreesWithTheTool)
{
    LevelGuard g;
    TempRoot root;
    std::string bin;
    // A 200000-byte binary blob, so the digest is checked on data well beyond a short text.
    for (int i = 0; i < 200000; ++i)
        bin += static_cast<char>(i * 7 + (i >> 8));
    root.write("/data/blob", bin);
    char out[33];
    LogCapture cap;
    ASSERT_EQ(file_md5sum_get("/data/blob", out), 0);
    std::string tool = zarn_test::sh("md5sum " + root.at("/data/blob") + " | awk '{print $1}'");
    // md5sum's output ends in a newline, so one is added to the module's 32 hex digits before
    // comparing.
    EXPECT_EQ(std::string(out) + "\n", tool);
    // The log shows the digest text followed by its buffer length, 33.
    EXPECT_TRUE(cap.contains("result:" + tool + " , len:33")) << cap.text();

    cap.clear();
    EXPECT_EQ(file_md5sum_get("/data/missing", out), -1);
    EXPECT_TRUE(cap.contains("file is not exist!"));
    EXPECT_EQ(file_md5sum_get(nullptr, out), -1);
    EXPECT_EQ(file_md5sum_get("/data/blob", nullptr), -1);
    fs::create_directories(root.at("/data/dir"));
    // Missing files, null arguments and a folder all give -1.
    EXPECT_EQ(file_md5sum_get("/data/dir", out), -1); // md5sum prints nothing for a directory
}

TEST(UtilsMd5, CheckFileVerification)
{
    LevelGuard g;
    TempRoot root;
    root.write("/data/taldero/compress/pkg.tar.gz", "package bytes");
    root.write("/data/taldero/compress/other", "other bytes");
    const std::string dir = root.at("/data/taldero/compress");
    // Check files as md5sum itself writes them, plain and tagged, and one naming a box path.
    zarn_test::sh("cd " + dir + " && md5sum pkg.tar.gz > pkg.tar.gz.md5 && md5sum --tag pkg.tar.gz > tag.md5"
                  " && md5sum pkg.tar.gz other > both.md5");
    // cut keeps the first 32 characters plus the line's newline, which pop_back then drops.
    std::string hex = zarn_test::sh("md5sum " + dir + "/pkg.tar.gz | cut -c1-32");
    hex.pop_back();
    // Names that leave the list's folder, though the files they name match: the host path
    // (the box root is no part of a box path), another folder, ".." written in full.
    root.write("/data/taldero/compress/abs.md5", hex + "  " + dir + "/pkg.tar.gz\n");
    root.write("/data/taldero/compress/sub/up.md5", hex + "  ../pkg.tar.gz\n");
    root.write("/data/taldero/pkg.tar.gz", "package bytes");
    root.write("/data/taldero/compress/elsewhere.md5", hex + "  /data/taldero/pkg.tar.gz\n");
    root.write("/data/taldero/compress/sub/boxup.md5", hex + "  /data/taldero/compress/sub/../pkg.tar.gz\n");
    root.write("/data/taldero/compress/prefix.md5", hex + "  /data/taldero/compressed/pkg.tar.gz\n");
    // The box path of a file in the list's own folder (or below it) is the file itself.
    root.write("/data/taldero/compress/boxabs.md5", hex + "  /data/taldero/compress/pkg.tar.gz\n");
    root.write("/data/taldero/compress/sub/boxinner.md5", hex + "  /data/taldero/compress/sub/pkg.tar.gz\n");
    root.write("/data/taldero/compress/sub/pkg.tar.gz", "package bytes");
    root.write("/data/taldero/compress/inner.md5", hex + "  sub/./pkg.tar.gz\n");
    root.write("/data/taldero/compress/bin.md5", hex + " *pkg.tar.gz\n");
    root.write("/data/taldero/compress/empty.md5", "");
    root.write("/data/taldero/compress/junk.md5", "not a check line\n");
    root.write("/data/taldero/compress/missing.md5", hex + "  gone.tar.gz\n");

    // Check lines may be in md5sum's plain, tagged (--tag) or binary ("*name") form, one or
    // several per file. A name passes only if it stays in the list's own folder, written relative
    // or as a box path under that folder. "sub/./" passes but ".." is refused. "compressed" shares
    // a prefix with "compress" yet is refused, so the folder is matched as a whole path part. An
    // empty, malformed or absent list gives "md5sum -c failed", and a listed file that does not
    // exist gives "modify failed".
    struct Case {
        const char *file;
        int result;
        const char *line;
    } pass[] = {
        {"/data/taldero/compress/pkg.tar.gz.md5", 0, "/data/taldero/compress/pkg.tar.gz.md5 modify pass"},
        {"/data/taldero/compress/tag.md5", 0, "tag.md5 modify pass"},
        {"/data/taldero/compress/abs.md5", -1, "abs.md5 names a file outside its folder: /"},
        {"/data/taldero/compress/sub/up.md5", -1, "up.md5 names a file outside its folder: ../pkg.tar.gz"},
        {"/data/taldero/compress/elsewhere.md5", -1, "elsewhere.md5 names a file outside its folder: /data/taldero/pkg"},
        {"/data/taldero/compress/sub/boxup.md5", -1, "boxup.md5 names a file outside its folder: /data/taldero/compress/sub/../"},
        {"/data/taldero/compress/prefix.md5", -1, "prefix.md5 names a file outside its folder: /data/taldero/compressed/"},
        {"/data/taldero/compress/boxabs.md5", 0, "boxabs.md5 modify pass"},
        {"/data/taldero/compress/sub/boxinner.md5", 0, "boxinner.md5 modify pass"},
        {"/data/taldero/compress/inner.md5", 0, "inner.md5 modify pass"},
        {"/data/taldero/compress/bin.md5", 0, "bin.md5 modify pass"},
        {"/data/taldero/compress/both.md5", 0, "both.md5 modify pass"},
        {"/data/taldero/compress/missing.md5", -1, "missing.md5 modify failed"},
        {"/data/taldero/compress/empty.md5", -1, "md5sum -c failed"},
        {"/data/taldero/compress/junk.md5", -1, "md5sum -c failed"},
        {"/data/taldero/compress/none.md5", -1, "md5sum -c failed"},
    };
    for (const Case &c : pass) {
        LogCapture cap;
        EXPECT_EQ(zarn_file_md5_verify(c.file), c.result) << c.file;
        // contains() matches substrings, so a row may give just the file name or part of the named
        // path.
        EXPECT_TRUE(cap.contains(c.line)) << c.file << ": " << cap.text();
    }

    // A changed file fails, and so does a list where only one of two files still matches.
    root.write("/data/taldero/compress/other", "changed");
    EXPECT_EQ(zarn_file_md5_verify("/data/taldero/compress/both.md5"), -1);
    root.write("/data/taldero/compress/pkg.tar.gz", "tampered");
    LogCapture cap;
    EXPECT_EQ(zarn_file_md5_verify("/data/taldero/compress/pkg.tar.gz.md5"), -1);
    EXPECT_TRUE(cap.contains("/data/taldero/compress/pkg.tar.gz.md5 modify failed"));
    EXPECT_EQ(zarn_file_md5_verify(nullptr), -1);
    EXPECT_TRUE(cap.contains("md5_path is NULL"));
}

// ---- JSON in byte streams ----

TEST(UtilsJson, PackageGetCutsTheFirstCompleteObject)
{
    // The cases show braces and quotes inside strings being skipped, an escaped quote staying
    // inside its string, and an escaped backslash letting the next quote close the string. Leading
    // text is skipped: in "xx {"a":1} tail" the object starts at offset 3, and its 7 characters
    // end with the brace at 9. The object and its terminator must fit, so 7 characters fit a size
    // of 8 but not 7.
    struct Case {
        const char *source;
        size_t dest_size;
        const char *copied;  // null: the call fails
        long end;            // offset of the returned brace
        const char *line;    // plain line printed, "" for none
    } cases[] = {
        {R"({"a":{"b":1}}{"c":2})", 64, R"({"a":{"b":1}})", 12, ""},
        {R"(xx {"a":1} tail)", 64, R"({"a":1})", 9, ""},
        {R"({"n":"a}"})", 64, R"({"n":"a}"})", 9, ""},
        {R"({"n":"{{"}{"m":1})", 64, R"({"n":"{{"})", 9, ""},
        {R"({"n":"x\"}"})", 64, R"({"n":"x\"}"})", 11, ""},
        {R"({"n":"\\"}{)", 64, R"({"n":"\\"})", 9, ""},
        {R"({"a":1})", 8, R"({"a":1})", 6, ""},
        {R"({"a":1})", 7, nullptr, 0, "[zarn_json_package_get]dest buffer is deficincy\n"},
        {R"({"a":{"b":1})", 64, nullptr, 0, "[zarn_json_package_get]haven't total json package!\n"},
        {R"({"n":"}")", 64, nullptr, 0, "[zarn_json_package_get]haven't total json package!\n"},
        {R"({"n":"\)", 64, nullptr, 0, "[zarn_json_package_get]haven't total json package!\n"},
        {"no object", 64, nullptr, 0, "[zarn_json_package_get]haven't total json package!\n"},
        {"", 64, nullptr, 0, "[zarn_json_package_get]source date length is deficincy\n"},
    };
    for (const Case &c : cases) {
        // Filled with 'x' so the check below can see which bytes the call cleared.
        std::vector<char> dest(c.dest_size, 'x');
        LogCapture cap;
        const char *end = zarn_json_package_get(c.source, dest.data(), dest.size());
        EXPECT_EQ(cap.text(), c.line) << c.source;
        if (c.copied == nullptr) {
            EXPECT_EQ(end, nullptr) << c.source;
        } else {
            ASSERT_NE(end, nullptr) << c.source;
            EXPECT_EQ(end - c.source, c.end) << c.source;
            EXPECT_EQ(*end, '}');
            EXPECT_STREQ(dest.data(), c.copied);
        }
        if (c.source[0] != '\0') { // the destination is cleared over its whole size first
            size_t used = c.copied ? strlen(c.copied) : 0;
            for (size_t i = used; i < dest.size(); ++i)
                ASSERT_EQ(dest[i], '\0') << c.source << " at " << i;
        }
    }
    char d[4];
    LogCapture cap;
    // The cast picks the const overload, since a bare null matches both the char and const char
    // forms.
    EXPECT_EQ(zarn_json_package_get(static_cast<const char *>(nullptr), d, sizeof d), nullptr);
    EXPECT_EQ(zarn_json_package_get("{}", nullptr, 4), nullptr);
    EXPECT_EQ(cap.text(), "[zarn_json_package_get]parameter illegal\n[zarn_json_package_get]parameter illegal\n");

    // The reader's loop: continue after the returned brace.
    char buf[] = R"({"t":1}
{"t":{"u":"}"}} {"t":3})";
    std::vector<std::string> got;
    char *cursor = buf;
    char dest[64];
    // Each call returns the closing brace inside buf, so the next search starts one past it. The
    // newline and space between objects are skipped as leading text, and the loop ends once no
    // complete object is left.
    while (char *e = zarn_json_package_get(cursor, dest, sizeof dest)) {
        got.emplace_back(dest);
        cursor = e + 1;
    }
    EXPECT_EQ(got, (std::vector<std::string>{R"({"t":1})", R"({"t":{"u":"}"}})", R"({"t":3})"}));
}

TEST(UtilsJson, IteratorWalksConcatenatedObjects)
{
    const char text[] = R"({"a":1}  {"b":{"c":"}{"}})";
    const char *cursor = text;
    std::vector<std::string> got;
    char *item = nullptr;
    // Each call allocates the object's text for the caller to free, and moves the cursor past the
    // object: after {"a":1} it points 7 characters in.
    EXPECT_EQ(get_json_item_iter_str(&cursor, &item), 0);
    got.emplace_back(item);
    free(item);
    EXPECT_EQ(cursor, text + 7);
    EXPECT_EQ(get_json_item_iter_str(&cursor, &item), 0);
    got.emplace_back(item);
    free(item);
    // Nothing whole is left, so the call gives -1 and moves the cursor to the end of the text.
    EXPECT_EQ(get_json_item_iter_str(&cursor, &item), -1);
    EXPECT_EQ(cursor, text + strlen(text));
    EXPECT_EQ(got, (std::vector<std::string>{R"({"a":1})", R"({"b":{"c":"}{"}})"}));

    // An incomplete object at the end leaves the cursor at the end of the text.
    char partial[] = R"({"a":1}{"b":)";
    char *c = partial;
    ASSERT_EQ(get_json_item_iter_str(&c, &item), 0);
    free(item);
    // The cut-off {"b": also gives -1, with the cursor on the terminator.
    EXPECT_EQ(get_json_item_iter_str(&c, &item), -1);
    EXPECT_EQ(*c, '\0');

    LogCapture cap;
    const char *null_text = nullptr;
    // A null text, a null cursor pointer and a null item pointer each fail with one logged line.
    EXPECT_EQ(get_json_item_iter_str(&null_text, &item), -1);
    EXPECT_EQ(get_json_item_iter_str(static_cast<const char **>(nullptr), &item), -1);
    EXPECT_EQ(get_json_item_iter_str(&cursor, nullptr), -1);
    EXPECT_EQ(cap.text(), "[get_json_item_iter_str]parameter illegal\n"
                          "[get_json_item_iter_str]parameter illegal\n"
                          "[get_json_item_iter_str]parameter illegal\n");
}

TEST(UtilsJson, EachObjectOfABusPayloadInTurn)
{
    std::vector<std::string> got;
    // The callback sees each complete object in order. The leading "x" is skipped, and the
    // unfinished {"c": at the end is dropped without a call.
    zarn_json_each_object(R"(x{"a":1} {"b":"}"}{"c":)", [&got](const char *o) { got.emplace_back(o); });
    EXPECT_EQ(got, (std::vector<std::string>{R"({"a":1})", R"({"b":"}"})"}));
    // A null payload calls nothing, so the vector keeps its two entries.
    zarn_json_each_object(nullptr, [&got](const char *o) { got.emplace_back(o); });
    EXPECT_EQ(got.size(), 2u);
}

TEST(UtilsJson, ArrayContainsString)
{
    zarn_json_ptr a(cJSON_Parse(R"(["x", 1, "y", "y"])"));
    zarn_json_ptr o(cJSON_Parse(R"({"x":"x"})"));
    // Returns the index of the first string element equal to the text: "y" is at 2, not 3. The
    // number 1 does not match "1", and an object, a null array or a null text give -1.
    EXPECT_EQ(array_contains_string(a.get(), "x"), 0);
    EXPECT_EQ(array_contains_string(a.get(), "y"), 2);
    EXPECT_EQ(array_contains_string(a.get(), "1"), -1);
    EXPECT_EQ(array_contains_string(a.get(), nullptr), -1);
    EXPECT_EQ(array_contains_string(o.get(), "x"), -1);
    EXPECT_EQ(array_contains_string(nullptr, "x"), -1);
}

// ---- text and numbers ----

TEST(UtilsText, CharFilterWritesNoTerminator)
{
    char out[16];
    memset(out, 0, sizeof out);
    // Every '-' is dropped. out was zeroed beforehand, and that zeroing supplies the terminator.
    EXPECT_EQ(string_char_filter("a-b--c-", out, '-'), 0);
    EXPECT_STREQ(out, "abc");
    memset(out, '#', sizeof out);
    // Only the kept characters are written, so the third byte keeps its '#'.
    EXPECT_EQ(string_char_filter("ab", out, 'x'), 0);
    EXPECT_EQ(std::string(out, 3), "ab#");
    EXPECT_EQ(string_char_filter(nullptr, out, 'x'), -1);
    EXPECT_EQ(string_char_filter("a", nullptr, 'x'), -1);
    // The string_view form returns a new std::string instead of writing to a buffer.
    EXPECT_EQ(string_char_filter(std::string_view("1:2:3"), ':'), "123");
}

TEST(UtilsText, CompareNumericStrings)
{
    struct Case {
        const char *a, *b;
        int r;
    } cases[] = {{"10", "9", 1},       {"9", "10", -1}, {"7", "7", 0},          {"12abc", "12", 0},
                 {"abc", "0", 0},      {"-3", "2", -1}, {"2.011", "2.010", 0}, {"100", "99x", 1},
                 {nullptr, "1", -2},   {"1", nullptr, -2}};
    // Only the leading integer part counts: "12abc" equals "12", text without digits counts as 0,
    // and "2.011" equals "2.010". A null on either side gives -2.
    for (const Case &c : cases)
        EXPECT_EQ(compare_numeric_strings(c.a, c.b), c.r) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
}

TEST(UtilsText, VersionExtraction)
{
    LevelGuard g;
    struct Case {
        const char *text, *suffix;
        size_t out_size;
        int r;
        const char *out;
        const char *line;
    } cases[] = {
        {"fw_V2.011.tar.gz", ".tar.gz", 0, 0, "2.011", "version extract is 2.011"},
        {"880000000002+KXR40DV2.011.img", ".img", 8, 0, "2.011", "version extract is 2.011"},
        {"fw_V2.011.tar.gz", ".tar.gz", 6, 0, "2.011", ""},
        {"fw_V2.011.tar.gz", ".tar.gz", 5, -1, "", "version extract fail ,source:fw_V2.011.tar.gz"},
        {"fwV.tar.gz", ".tar.gz", 0, -1, "", "version extract fail ,source:fwV.tar.gz"},
        {".tar.gzV1", ".tar.gz", 0, -1, "", "version extract fail ,source:.tar.gzV1"},
        {"fw2.011.tar.gz", ".tar.gz", 0, -1, "", "Have not V or suffix,source:fw2.011.tar.gz"},
        {"fw_V2.zip", ".tar.gz", 0, -1, "", "Have not V or suffix,source:fw_V2.zip"},
    };
    // Takes the text between 'V' and the suffix. Without a size the call succeeds; size 6 fits
    // "2.011" and its terminator, but 5 does not. A 'V' right before the suffix, or a suffix
    // before the 'V', fails with one message; text lacking either fails with another. An empty
    // expected line checks nothing.
    for (const Case &c : cases) {
        char out[32] = {0};
        LogCapture cap;
        int r = c.out_size ? version_extract_in_string(c.text, out, c.suffix, c.out_size)
                           : version_extract_in_string(c.text, out, c.suffix);
        EXPECT_EQ(r, c.r) << c.text;
        EXPECT_STREQ(out, c.out) << c.text;
        EXPECT_TRUE(cap.contains(c.line)) << c.text << ": " << cap.text();
    }
    char out[8];
    LogCapture cap;
    EXPECT_EQ(version_extract_in_string(nullptr, out, ".img"), -1);
    EXPECT_EQ(version_extract_in_string("V1.img", out, nullptr), -1);
    EXPECT_TRUE(cap.contains("parameter illegal!!"));
}

TEST(UtilsText, PathExtraction)
{
    struct Case {
        const char *full;
        size_t size;
        int r;
        const char *out;
    } cases[] = {
        {"file.so", 0, 0, "./"},     {"/a/b/c.so", 0, 0, "/a/b/"}, {"/", 0, 0, "/"},
        {"a/b/", 0, 0, "a/b/"},      {"/a/b/c.so", 6, 0, "/a/b/"}, {"/a/b/c.so", 5, -1, ""},
        {"file.so", 2, -1, ""},
    };
    for (const Case &c : cases) {
        char out[32] = {0};
        // Keeps the folder part with its slash, and a name without a slash gives "./". The size
        // must hold the result and terminator: 6 fits "/a/b/", 5 does not, and 2 cannot hold "./".
        int r = c.size ? path_extraction(c.full, out, c.size) : path_extraction(c.full, out);
        EXPECT_EQ(r, c.r) << c.full;
        EXPECT_STREQ(out, c.out) << c.full;
    }
    char out[4];
    EXPECT_EQ(path_extraction(nullptr, out), -1);
    EXPECT_EQ(path_extraction("a", nullptr), -1);
}

TEST(UtilsText, RestartTimeText)
{
    int mo = -1, d = -1, h = -1, mi = -1;
    // Month, day, hour and minute are read in that order, and the number of fields read is
    // returned.
    EXPECT_EQ(extract_time_info("3月15日4时30分", &mo, &d, &h, &mi), 4);
    EXPECT_EQ(mo, 3);
    EXPECT_EQ(d, 15);
    EXPECT_EQ(h, 4);
    EXPECT_EQ(mi, 30);
    mo = d = h = mi = -1;
    // Reading stops at the first field that fails, here the day, so 1 is returned.
    EXPECT_EQ(extract_time_info("12月x", &mo, &d, &h, &mi), 1);
    EXPECT_EQ(mo, 12);
    EXPECT_EQ(d, -1); // fields that do not parse keep their value
    EXPECT_EQ(h, -1);
    // A null text reads nothing and returns 0.
    EXPECT_EQ(extract_time_info(nullptr, &mo, &d, &h, &mi), 0);
}

TEST(UtilsText, RandomIsReseededEachSecond)
{
    // Two calls within one second must give the same value. If the second changed between them,
    // the attempt is repeated, up to 5 times, before skipping.
    for (int attempt = 0; attempt < 5; ++attempt) {
        time_t t0 = time(nullptr);
        uint32_t a = zarn_random_32();
        uint32_t b = zarn_random_32();
        if (time(nullptr) == t0) {
            EXPECT_EQ(a, b);
            return;
        }
    }
    GTEST_SKIP() << "the second kept changing under the calls";
}

TEST(UtilsText, MacOfAnInterface)
{
    LevelGuard g;
    // Every interface of this machine with a link-layer address: the colon form without colons.
    int checked = 0;
    DIR *d = opendir("/sys/class/net");
    ASSERT_NE(d, nullptr);
    while (struct dirent *de = readdir(d)) {
        if (de->d_name[0] == '.')
            continue;
        // Each interface's address file holds the colon form, 17 characters for six bytes; any
        // other length is skipped.
        std::ifstream in(std::string("/sys/class/net/") + de->d_name + "/address");
        std::string addr;
        if (!std::getline(in, addr) || addr.size() != 17)
            continue;
        std::string expect;
        for (char ch : addr)
            if (ch != ':')
                expect += ch;
        char out[13];
        LogCapture cap;
        // Writes the 12 hex digits without colons into out, and logs both the colon form found and
        // the result.
        ASSERT_EQ(phy_mac_get(de->d_name, out), 0) << de->d_name;
        EXPECT_EQ(out, expect);
        EXPECT_TRUE(cap.contains("HWaddr ->" + addr));
        EXPECT_TRUE(cap.contains("getting mac : " + expect + "  from " + de->d_name)) << cap.text();
        ++checked;
    }
    closedir(d);
    // At least one interface must have been checked, or the loop proved nothing.
    EXPECT_GT(checked, 0);

    char out[13];
    LogCapture cap;
    // An unknown interface fails at the popen step, as its log line shows.
    EXPECT_EQ(phy_mac_get("nosuchif0", out), -1);
    EXPECT_TRUE(cap.contains("f_ifconfig file popen is fail!"));
    cap.clear();
    // Empty names, names with a slash or "..", an over-long name and null arguments are refused
    // with the same log line.
    for (const char *bad : {"", "../lo", "averyveryverylongname0", ".."})
        EXPECT_EQ(phy_mac_get(bad, out), -1) << bad;
    EXPECT_EQ(phy_mac_get(nullptr, out), -1);
    EXPECT_EQ(phy_mac_get("lo", nullptr), -1);
    EXPECT_TRUE(cap.contains("parameter invalid!"));
}
