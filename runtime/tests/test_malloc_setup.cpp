// The allocator's settings of the box's programs, in a test program of its own: the arena count
// it checks is the process's, so no other test may have started threads before it.
#include "zarn_process.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZARN_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZARN_OWN_ALLOCATOR 1
#endif

namespace {

// The number of arenas ("heaps") the C library reports.
int arenas()
{
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    if (f == nullptr)
        return -1;
    malloc_info(0, f);
    fclose(f);
    const std::string s(text, len);
    free(text);
    int n = 0;
    for (size_t at = s.find("<heap nr="); at != std::string::npos; at = s.find("<heap nr=", at + 1))
        n++;
    return n;
}

TEST(MallocSetup, ManyThreadsShareTwoArenasAndLargeBlocksStayMapped)
{
#ifdef ZARN_OWN_ALLOCATOR
    GTEST_SKIP() << "a sanitizer brings its own allocator";
#endif
    zarn_malloc_setup();

    // Eight threads allocating together would each get an arena of their own otherwise.
    constexpr int kThreads = 8;
    std::barrier all(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&] {
            void *p = malloc(1000);
            all.arrive_and_wait();
            free(p);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_GE(arenas(), 1);
    EXPECT_LE(arenas(), 2);

    // A freed large block would otherwise raise the mmap threshold, and the next one of its size
    // would stay in the heap for good.
    void *first = malloc(1 << 20);
    ASSERT_NE(first, nullptr);
    free(first);
    void *second = malloc(1 << 20);
    ASSERT_NE(second, nullptr);
    EXPECT_GE(mallinfo2().hblks, 1u) << "the second large block is mapped on its own";
    free(second);
}

// The resident anonymous memory of this process, in kB.
long rss_anon_kb()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "RssAnon: %ld kB", &kb) == 1)
            break;
    fclose(f);
    return kb;
}

bool has_thread(const std::string &name)
{
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        if (std::getline(comm, n) && n == name)
            return true;
    }
    return false;
}

// Blocks freed below a block still in use are handed back by the release pass (the trim
// threshold only ever gives back the top of the heap); the setup starts the thread that runs it.
TEST(MallocSetup, FreedPagesBelowTheTopOfTheHeapGoBack)
{
#ifdef ZARN_OWN_ALLOCATOR
    GTEST_SKIP() << "a sanitizer brings its own allocator";
#endif
    zarn_malloc_setup();
    EXPECT_TRUE(has_thread("malloc_trim"));

    constexpr int kBlocks = 4096;
    std::vector<char *> blocks;
    for (int i = 0; i < kBlocks; i++) {
        blocks.push_back(static_cast<char *>(malloc(2000)));
        ASSERT_NE(blocks.back(), nullptr);
        memset(blocks.back(), 0x5a, 2000);
    }
    char *top = static_cast<char *>(malloc(2000)); // keeps the freed blocks below the top
    ASSERT_NE(top, nullptr);
    memset(top, 0x5a, 2000);
    for (char *b : blocks)
        free(b);
    const long held = rss_anon_kb();
    EXPECT_TRUE(zarn_malloc_release());
    const long after = rss_anon_kb();
    EXPECT_GT(held - after, 4096L) << "held " << held << " kB, after the pass " << after << " kB";
    free(top);
}

// The per-thread caches are off: a thread's freed small blocks go back to the arena at once
// (before, the thread kept seven of each size for itself). The program started again in place
// with the setting the first time it called the setup.
TEST(MallocSetup, FreedSmallBlocksAreNotKeptByTheirThread)
{
#ifdef ZARN_OWN_ALLOCATOR
    GTEST_SKIP() << "a sanitizer brings its own allocator";
#endif
    zarn_malloc_setup();
    const char *tunables = getenv("GLIBC_TUNABLES");
    ASSERT_NE(tunables, nullptr);
    EXPECT_NE(std::string(tunables).find("glibc.malloc.tcache_count=0"), std::string::npos) << tunables;
    // Still the program it was, by name too.
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "test_malloc_set"); // the kernel keeps 15 characters

    size_t before = 0, after = 0;
    std::thread([&] {
        void *warm = malloc(100); // the thread's arena is set up
        free(warm);
        before = mallinfo2().uordblks;
        void *blocks[7];
        for (void *&b : blocks)
            b = malloc(100);
        for (void *b : blocks)
            free(b);
        after = mallinfo2().uordblks;
    }).join();
    EXPECT_LT(after, before + 7 * 112) << "freed blocks still counted in use";
}

} // namespace
