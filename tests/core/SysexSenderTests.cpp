#include "midi/SysexSender.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

namespace
{
    using Bytes = std::vector<juce::uint8>;

    /** An output that keeps every packet instead of sending it. */
    struct RecordingOutput final : MidiOutputPort
    {
        juce::String getName() const override { return "recorder"; }

        void sendMessageNow (const juce::MidiMessage& message) override
        {
            const std::lock_guard<std::mutex> l (lock);
            packets.emplace_back (message.getRawData(), message.getRawData() + message.getRawDataSize());
            changed.notify_all();
        }

        bool waitForPackets (size_t count, int timeoutMs)
        {
            std::unique_lock<std::mutex> l (lock);
            return changed.wait_for (l, std::chrono::milliseconds (timeoutMs), [&] { return packets.size() >= count; });
        }

        std::vector<Bytes> taken()
        {
            const std::lock_guard<std::mutex> l (lock);
            return packets;
        }

        std::mutex lock;
        std::condition_variable changed;
        std::vector<Bytes> packets;
    };

    juce::MemoryBlock fileOf (int size)
    {
        juce::MemoryBlock block ((size_t) size);
        auto* bytes = static_cast<juce::uint8*> (block.getData());
        for (int i = 0; i < size; ++i)
            bytes[i] = (juce::uint8) (i % 2 == 0 ? 0xF0 | (i % 8) : (i * 7) % 128);   // every kind of byte
        return block;
    }

    bool waitUntilFinished (SysexSender& sender, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! sender._finished && juce::Time::getMillisecondCounter() < end)
            juce::Thread::sleep (5);
        return sender._finished;
    }
}

TEST (SysexSender, PauseAfterAPacket)
{
    struct Case { int bytes; float waitTime; int expected; };
    const Case cases[] =
    {
        { 256, 0.5f, 98 }, { 488, 0.5f, 187 }, { 344, 0.5f, 132 }, { 511, 0.5f, 196 },
        { 100, 0.5f, 38 }, { 32, 0.5f, 12 }, { 63, 0.5f, 24 },
        { 256, 0.082f, 98 }, { 256, 2.0f, 100 }, { 255, 0.7f, 97 }, { 1, 0.5f, 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (SysexSender::pauseAfterPacket (c.bytes, c.waitTime), c.expected)
            << c.bytes << " bytes, waitTime " << c.waitTime;
}

TEST (SysexSender, SendsTheFileInPacketsWithTheRestInTheLastOne)
{
    struct Case { int size; int packetSize; std::vector<int> packets; };
    const Case cases[] =
    {
        { 1000, 256, { 256, 256, 488 } },
        { 600, 256, { 256, 344 } },
        { 511, 256, { 511 } },
        { 100, 256, { 100 } },
        { 95, 32, { 32, 63 } },
        { 768, 256, { 256, 256, 256 } },
        { 767, 256, { 256, 511 } },
        { 256, 256, { 256 } },
    };

    for (const auto& c : cases)
    {
        RecordingOutput output;
        auto file = fileOf (c.size);

        {
            SysexSender sender (&output, &file, 0.5f, c.packetSize);
            ASSERT_TRUE (waitUntilFinished (sender, 10000)) << c.size;
            EXPECT_EQ (sender._bytesSent.load(), c.size);
        }

        std::vector<int> lengths;
        Bytes joined;
        for (const auto& p : output.taken())
        {
            lengths.push_back ((int) p.size());
            joined.insert (joined.end(), p.begin(), p.end());
        }

        EXPECT_EQ (lengths, c.packets) << c.size << " bytes in packets of " << c.packetSize;
        EXPECT_EQ (joined, Bytes (static_cast<const juce::uint8*> (file.getData()),
                                  static_cast<const juce::uint8*> (file.getData()) + file.getSize()));
    }
}

TEST (SysexSender, AStopDuringTheFirstPauseEndsAfterTheFirstPacket)
{
    RecordingOutput output;
    auto file = fileOf (1000);

    // A pause of about 10 s after the first packet, which the stop must cut short.
    SysexSender sender (&output, &file, 10000.0f, 256);
    ASSERT_TRUE (output.waitForPackets (1, 5000));

    const auto before = juce::Time::getMillisecondCounterHiRes();
    EXPECT_TRUE (sender.stopThread (4000));
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 2000.0);

    EXPECT_TRUE (sender._finished);
    EXPECT_EQ (sender._bytesSent.load(), 256);
    EXPECT_EQ (output.taken().size(), 1u);
}

TEST (SysexSender, TheDestructorStopsALongTransferPromptly)
{
    RecordingOutput output;
    auto file = fileOf (4096);

    const auto before = juce::Time::getMillisecondCounterHiRes();
    {
        SysexSender sender (&output, &file, 10000.0f, 256);
        ASSERT_TRUE (output.waitForPackets (1, 5000));
    }
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 3000.0);
    EXPECT_EQ (output.taken().size(), 1u);
}

TEST (SysexSender, AnEmptyFileSendsNothing)
{
    RecordingOutput output;
    juce::MemoryBlock empty;

    SysexSender sender (&output, &empty, 0.5f, 256);
    ASSERT_TRUE (waitUntilFinished (sender, 5000));
    EXPECT_EQ (sender._bytesSent.load(), 0);
    EXPECT_TRUE (output.taken().empty());
}

TEST (SysexSender, AHugeWaitTimeLengthensThePauseInsteadOfWrappingIt)
{
    // Summed in float and cast to int, 1e10 came out as a negative pause: no pacing at all.
    struct Case { float waitTime; int expected; };
    const Case cases[] =
    {
        { 1.0e10f, SysexSender::maxPauseMs },
        { 3.40282347e+38f, SysexSender::maxPauseMs },
        { (float) SysexSender::maxPauseMs, SysexSender::maxPauseMs },
        { 2147483520.0f, SysexSender::maxPauseMs },
        { 1000.0f, 1098 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (SysexSender::pauseAfterPacket (256, c.waitTime), c.expected) << c.waitTime;
}

TEST (SysexSender, AHugeWaitTimeStillPausesAfterTheFirstPacket)
{
    RecordingOutput output;
    auto file = fileOf (1000);

    SysexSender sender (&output, &file, 1.0e10f, 256);
    ASSERT_TRUE (output.waitForPackets (1, 5000));

    // Without a pause the remaining packets would follow at once.
    EXPECT_FALSE (output.waitForPackets (2, 1000));
    EXPECT_TRUE (sender.stopThread (4000));
    EXPECT_EQ (output.taken().size(), 1u);
}

TEST (SysexSender, DefinitionsValuesWithinTheBounds)
{
    struct PacketCase { int value; int expected; };
    const PacketCase packetCases[] = { { 31, 256 }, { 32, 32 }, { 100, 100 }, { 256, 256 }, { 257, 256 }, { -5, 256 }, { 0, 256 } };

    for (const auto& c : packetCases)
        EXPECT_EQ (SysexSender::packetSizeFromDefinitions (c.value), c.expected) << c.value;

    struct WaitCase { float value; float expected; };
    const WaitCase waitCases[] = { { 0.0f, 0.5f }, { -1.0f, 0.5f }, { 0.082f, 0.082f }, { 1.0e10f, 1.0e10f } };

    for (const auto& c : waitCases)
        EXPECT_EQ (SysexSender::waitTimeFromDefinitions (c.value), c.expected) << c.value;

    EXPECT_EQ (SysexSender::waitTimeFromDefinitions (std::numeric_limits<float>::quiet_NaN()), 0.5f);
}
