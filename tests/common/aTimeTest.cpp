// Millisecond ticks and sleeps. usleep is replaced at link time (see
// CMakeLists.txt) by a recorder, so the pieces of a sleep can be counted
// without sleeping.
#include "common/platform/aTime.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

// Recorder state: each usleep argument in order, the running total in microseconds, and a switch
// to stop keeping the list.
std::vector<useconds_t> gPieces;
uint64_t gTotalUs = 0;
bool gRecordPieces = true;

} // namespace

// Stands in for usleep: it always adds to the total, lists the piece only when asked, and reports
// success without sleeping.
extern "C" int __wrap_usleep(useconds_t us)
{
    if (gRecordPieces)
        gPieces.push_back(us);
    gTotalUs += us;
    return 0;
}

namespace {

TEST(aTimeTest, SleepIsCutIntoPiecesUsleepAccepts)
{
    struct SleepCase {
        uint32_t ms;
        std::vector<useconds_t> pieces;
    };
    // Each piece stays below 1,000,000 µs: 2500 ms is 2,500,000 µs, cut as 999999 + 999999 +
    // 500002.
    const SleepCase cases[] = {
        {0, {}},
        {1, {1000}},
        {999, {999000}},
        {1000, {999999, 1}},
        {2500, {999999, 999999, 500002}},
    };
    for (const SleepCase& c : cases) {
        gPieces.clear();
        EXPECT_EQ(aTime_MSSleep(c.ms), aErrNone);
        EXPECT_EQ(gPieces, c.pieces) << c.ms << " ms";
    }
}

TEST(aTimeTest, LongSleepAddsUpWithoutOverflow)
{
    // The destructor turns listing back on however this test ends.
    struct Restore {
        ~Restore() { gRecordPieces = true; }
    } restore;
    // UINT32_MAX ms comes to about 4.3 million pieces, so only the total is kept; that total needs
    // 64 bits, since UINT32_MAX × 1000 is far past 32.
    gRecordPieces = false;
    gTotalUs = 0;
    EXPECT_EQ(aTime_MSSleep(UINT32_MAX), aErrNone);
    EXPECT_EQ(gTotalUs, uint64_t{UINT32_MAX} * 1000);
}

TEST(aTimeTest, TicksAreWallClockMilliseconds)
{
    using namespace std::chrono;
    // The ticks are bracketed by system-clock milliseconds since the epoch, taken just before and
    // just after.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const uint64_t ticks = aTime_GetMSTicks();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(ticks, static_cast<uint64_t>(before));
    EXPECT_LE(ticks, static_cast<uint64_t>(after));
}

} // namespace

