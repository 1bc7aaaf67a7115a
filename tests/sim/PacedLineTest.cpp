// Serial-line timing of the boot-ROM simulators: at N baud each byte takes
// ten bit times in each direction, the directions independent; at 0 baud
// bytes pass at once. Times are given, not measured.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "sim/line/PacedLine.h"

namespace {

using simline::PacedLine;
using Clock = PacedLine::Clock;
using std::chrono::microseconds;

const uint8_t kBytes[6] = {1, 2, 3, 4, 5, 6};

TEST(PacedLine, BytesTakeTenBitTimesEachWayIndependently)
{
    PacedLine line(10000); // 1 ms a byte
    const Clock::time_point t0 = Clock::now();
    line.fromHost(kBytes, 6, t0);
    line.toHost(kBytes, 2, t0);
    EXPECT_EQ(line.nextArrival(), t0 + microseconds(1000));
    EXPECT_TRUE(line.arrivedFromHost(t0 + microseconds(999)).empty());
    EXPECT_EQ(line.arrivedFromHost(t0 + microseconds(3500)), (std::vector<uint8_t>{1, 2, 3}));
    // The other direction carries its two bytes in the same 2 ms.
    EXPECT_EQ(line.arrivedAtHost(t0 + microseconds(2000)), (std::vector<uint8_t>{1, 2}));
    // Bytes sent while the line is busy queue behind the ones on it...
    line.fromHost(kBytes, 1, t0 + microseconds(3500));
    EXPECT_EQ(line.arrivedFromHost(t0 + microseconds(6999)), (std::vector<uint8_t>{4, 5, 6}));
    EXPECT_EQ(line.arrivedFromHost(t0 + microseconds(7000)), (std::vector<uint8_t>{1}));
    // ...and a byte sent on an idle line starts when it is sent.
    line.toHost(kBytes + 5, 1, t0 + microseconds(50000));
    EXPECT_TRUE(line.arrivedAtHost(t0 + microseconds(50999)).empty());
    EXPECT_EQ(line.arrivedAtHost(t0 + microseconds(51000)), (std::vector<uint8_t>{6}));
    EXPECT_EQ(line.nextArrival(), Clock::time_point::max());
}

TEST(PacedLine, HoldsABoundedBacklogFromTheHost)
{
    PacedLine paced(115200);
    const Clock::time_point t0 = Clock::now();
    const std::vector<uint8_t> many(8192, 0x55);
    const size_t room = paced.roomFromHost();
    EXPECT_GT(room, 0u);
    EXPECT_LT(room, many.size()) << "a paced line leaves the rest with the host";
    paced.fromHost(many.data(), room, t0);
    EXPECT_EQ(paced.roomFromHost(), 0u);
    // 115200 baud: 86.8 us a byte, back to back however late they are taken.
    EXPECT_EQ(paced.arrivedFromHost(t0 + microseconds(869)).size(), 10u);
    EXPECT_EQ(paced.roomFromHost(), 10u);
    EXPECT_EQ(paced.arrivedFromHost(t0 + microseconds(8681)).size(), 90u);
}

TEST(PacedLine, UnpacedLinePassesBytesAtOnce)
{
    PacedLine line(0);
    const Clock::time_point t0 = Clock::now();
    line.fromHost(kBytes, 6, t0);
    line.toHost(kBytes, 3, t0);
    EXPECT_EQ(line.arrivedFromHost(t0).size(), 6u);
    EXPECT_EQ(line.arrivedAtHost(t0).size(), 3u);
    EXPECT_GE(line.roomFromHost(), 4096u);
}

} // namespace
