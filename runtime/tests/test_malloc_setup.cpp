// The allocator's settings of the box's programs, in a test program of its own: the arena count
// it checks is the process's, so no other test may have started threads before it.
#include "zarn_process.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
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

} // namespace
