/*
 * Checks TransferPacing's pause arithmetic against fixed tables. pauseAfterPacket gives the
 * milliseconds to wait after one packet, and plan sums those pauses over a whole transfer cut into
 * packets.
 */
#include "midi/TransferPacing.h"

#include <gtest/gtest.h>

TEST (TransferPacing, PauseAfterAPacket)
{
    // 256 bytes gives 98 ms at both 0.5 and 0.082 but 100 at 2.0; a single byte gives 0.
    struct Case { int bytes; float waitTime; int expected; };
    const Case cases[] =
    {
        { 256, 0.5f, 98 }, { 488, 0.5f, 187 }, { 344, 0.5f, 132 }, { 511, 0.5f, 196 },
        { 100, 0.5f, 38 }, { 32, 0.5f, 12 }, { 63, 0.5f, 24 },
        { 256, 0.082f, 98 }, { 256, 2.0f, 100 }, { 255, 0.7f, 97 }, { 1, 0.5f, 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (TransferPacing::pauseAfterPacket (c.bytes, c.waitTime), c.expected)
            << c.bytes << " bytes, waitTime " << c.waitTime;
}

TEST (TransferPacing, AHugeWaitTimeLengthensThePauseInsteadOfWrappingIt)
{
    // Summed in float and cast to int, 1e10 came out as a negative pause: no pacing at all.
    struct Case { float waitTime; int expected; };
    // The largest finite float must land exactly on maxPauseMs; 1000.0 stays below it and gives
    // 1098.
    const Case cases[] =
    {
        { 1.0e10f, TransferPacing::maxPauseMs },
        { 3.40282347e+38f, TransferPacing::maxPauseMs },
        { (float) TransferPacing::maxPauseMs, TransferPacing::maxPauseMs },
        { 2147483520.0f, TransferPacing::maxPauseMs },
        { 1000.0f, 1098 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (TransferPacing::pauseAfterPacket (256, c.waitTime), c.expected) << c.waitTime;
}

TEST (TransferPacing, PlanCountsThePacketsAndPausesAsTheSenderCutsThem)
{
    struct Case { int size; int packetSize; int packets; juce::int64 pauses; juce::int64 beforeLast; };
    // The last packet takes the remainder: 767 is 256 + 511, paused 98 then 196. 100 bytes still
    // makes one packet. beforeLast leaves out the last pause.
    const Case cases[] =
    {
        { 1000, 256, 3, 98 + 98 + 187, 98 + 98 },   // the last packet takes the rest
        { 768, 256, 3, 3 * 98, 2 * 98 },
        { 767, 256, 2, 98 + 196, 98 },
        { 100, 256, 1, 38, 0 },
        { 95, 32, 2, 12 + 24, 12 },
        { 0, 256, 0, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.size) + " bytes in packets of " + juce::String (c.packetSize));
        const auto plan = TransferPacing::plan (c.size, c.packetSize, 0.5f);
        EXPECT_EQ (plan.packets, c.packets);
        EXPECT_EQ (plan.pausesMs, c.pauses);
        EXPECT_EQ (plan.pausesBeforeLastMs, c.beforeLast);
    }
}
