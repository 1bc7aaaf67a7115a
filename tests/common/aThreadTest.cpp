// Threads: a started thread runs its procedure with its argument, and
// destroy waits for it.
#include "common/platform/aThread.h"
#include "common/platform/aTime.h"

#include <atomic>
#include <gtest/gtest.h>
#include <pthread.h>

namespace {

// Shared between the test and the procedure: the two atomics form a start/release handshake, while
// result and runner are plain fields read only after Destroy has joined the thread.
struct Work {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    int result = 0;
    pthread_t runner{};
};

// The wait is capped at 10000 yields, so the procedure still ends and sets result to 42 if release
// is never seen.
void sWork(void* ref)
{
    Work* work = static_cast<Work*>(ref);
    work->runner = pthread_self();
    work->started = true;
    for (int i = 0; i < 10000 && !work->release; ++i)
        aThread_Yield();
    work->result = 42;
}

TEST(aThreadTest, RunsOnItsOwnThreadAndDestroyJoins)
{
    Work work;
    aThread* thread = aThread_Create(sWork, &work);
    ASSERT_NE(thread, nullptr);
    // Bounded wait for the procedure to start; the assertion below stops the test if it never
    // does.
    for (int i = 0; i < 10000 && !work.started; ++i)
        aThread_Yield();
    ASSERT_TRUE(work.started);
    work.release = true;
    EXPECT_EQ(aThread_Destroy(&thread), 0);
    EXPECT_EQ(thread, nullptr);
    // Joined: the procedure's writes are complete and visible.
    EXPECT_EQ(work.result, 42);
    // runner was recorded inside the procedure, so it must differ from the test's own thread.
    EXPECT_FALSE(pthread_equal(work.runner, pthread_self()));
}

void sSlow(void* ref)
{
    aTime_MSSleep(50);
    static_cast<std::atomic<int>*>(ref)->store(1);
}

TEST(aThreadTest, DestroyWaitsForTheProcedure)
{
    // Every thread stores 1 after a 50 ms sleep; done can read 1 here only if a store finished
    // before the Destroy calls returned.
    std::atomic<int> done{0};
    aThread* threads[3];
    for (aThread*& t : threads)
        t = aThread_Create(sSlow, &done);
    for (aThread*& t : threads) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(aThread_Destroy(&t), 0);
    }
    EXPECT_EQ(done.load(), 1);
}

TEST(aThreadTest, Refusals)
{
    EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
    aThread* none = nullptr;
    // Destroy reports a nonzero status both for a null handle and for a null handle pointer.
    EXPECT_NE(aThread_Destroy(&none), 0);
    EXPECT_NE(aThread_Destroy(nullptr), 0);
}

} // namespace
