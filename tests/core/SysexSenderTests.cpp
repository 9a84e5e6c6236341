#include "midi/MidiPortBackends.h"
#include "midi/SysexSender.h"
#include "ForcedStopWatch.h"
#include "VirtualMidiTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

namespace
{
    using Bytes = std::vector<juce::uint8>;

    /** An output that keeps every packet instead of sending it; from the packet numbered
        refuseFrom on (counting from 0) it takes none, as a port whose write bound ran out. */
    struct RecordingOutput final : MidiOutputPort
    {
        juce::String getName() const override { return "recorder"; }

        bool sendMessageNow (const juce::MidiMessage& message) override
        {
            const std::lock_guard<std::mutex> l (lock);
            if (offered++ >= refuseFrom)
                return false;

            packets.emplace_back (message.getRawData(), message.getRawData() + message.getRawDataSize());
            changed.notify_all();
            return true;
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
        size_t offered = 0;
        size_t refuseFrom = std::numeric_limits<size_t>::max();
    };

    Bytes bytesOf (const juce::MemoryBlock& block, size_t count)
    {
        const auto* start = static_cast<const juce::uint8*> (block.getData());
        return Bytes (start, start + count);
    }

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
            ASSERT_TRUE (waitUntilFinished (sender, 30000)) << c.size;
            EXPECT_EQ (sender._bytesSent.load(), c.size);
            EXPECT_FALSE (sender._packetRefused);
        }

        std::vector<int> lengths;
        Bytes joined;
        for (const auto& p : output.taken())
        {
            lengths.push_back ((int) p.size());
            joined.insert (joined.end(), p.begin(), p.end());
        }

        EXPECT_EQ (lengths, c.packets) << c.size << " bytes in packets of " << c.packetSize;
        EXPECT_EQ (joined, bytesOf (file, file.getSize()));
    }
}

TEST (SysexSender, APacketTheOutputDoesNotTakeEndsTheTransferWithNothingAfterIt)
{
    // 1,000 bytes go out as 256, 256 and 488; the refused packet is never counted, and nothing
    // after it is offered, so the instrument never gets an image with a hole in it.
    struct Case { size_t refuseFrom; int bytesSent; };
    const Case cases[] = { { 0, 0 }, { 1, 256 }, { 2, 512 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.refuseFrom);
        RecordingOutput output;
        output.refuseFrom = c.refuseFrom;
        auto file = fileOf (1000);

        SysexSender sender (&output, &file, 0.5f, 256);
        ASSERT_TRUE (waitUntilFinished (sender, 30000));

        EXPECT_TRUE (sender._packetRefused);
        EXPECT_EQ (sender._bytesSent.load(), c.bytesSent);
        EXPECT_EQ (output.offered, c.refuseFrom + 1);

        Bytes joined;
        for (const auto& p : output.taken())
            joined.insert (joined.end(), p.begin(), p.end());
        EXPECT_EQ (joined, bytesOf (file, (size_t) c.bytesSent));
    }
}

TEST (SysexSender, APeerThatStopsReadingEndsTheTransferAtTheVirtualPortsWriteBound)
{
    // One packet far larger than any socket buffer: once the peer's buffers are full the write
    // stalls. Left alone it gives up at the port's bound and the packet counts as refused; a stop
    // request ends it sooner and is no refusal.
    constexpr int size = 32 * 1024 * 1024;
    auto file = fileOf (size);

    for (const bool stop : { false, true })
    {
        SCOPED_TRACE (stop ? "stopped" : "left alone");
        VirtualMidiTest::clearFolder();
        VirtualMidiTest::TestPort port ("Tessaril");
        port.stopReading();
        auto output = MidiPorts::openOutput (0);
        ASSERT_NE (output, nullptr);

        const auto before = juce::Time::getMillisecondCounterHiRes();
        SysexSender sender (output.get(), &file, 0.5f, size);

        if (stop)
        {
            juce::Thread::sleep (200);
            EXPECT_TRUE (sender.stopThread (20000));
        }

        ASSERT_TRUE (waitUntilFinished (sender, 30000));
        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - before;

        EXPECT_EQ (sender._packetRefused.load(), ! stop);
        EXPECT_EQ (sender._bytesSent.load(), 0);
        EXPECT_LT (port.received().size(), (size_t) size);
        if (! stop)
            EXPECT_GE (elapsed, (double) VirtualMidiPorts::writeTimeoutMs);
    }
}

TEST (SysexSender, AStopDuringTheFirstPauseEndsAfterTheFirstPacket)
{
    RecordingOutput output;
    auto file = fileOf (1000);

    // A pause of about 60 s after the first packet, which the stop must cut short: the bound is
    // far below the pause and far above what a busy machine adds to a slice.
    SysexSender sender (&output, &file, 60000.0f, 256);
    ASSERT_TRUE (output.waitForPackets (1, 30000));

    const auto before = juce::Time::getMillisecondCounterHiRes();
    EXPECT_TRUE (sender.stopThread (30000));
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 15000.0);

    EXPECT_TRUE (sender._finished);
    EXPECT_EQ (sender._bytesSent.load(), 256);
    EXPECT_EQ (output.taken().size(), 1u);
}

TEST (SysexSender, TheDestructorStopsALongTransferPromptly)
{
    RecordingOutput output;
    auto file = fileOf (4096);

    // The destructor's stop limit is shorter than the pause: a pause that ignored the stop would
    // end with the thread killed at the limit, whatever the machine's speed.
    static_assert (SysexSender::stopLimitMs < 10000);
    const TestSupport::ForcedStopWatch forcedStops;
    {
        SysexSender sender (&output, &file, 10000.0f, 256);
        ASSERT_TRUE (output.waitForPackets (1, 30000));
    }
    EXPECT_EQ (forcedStops.killedThreads(), 0);
    EXPECT_EQ (output.taken().size(), 1u);
}

TEST (SysexSender, AnEmptyFileSendsNothing)
{
    RecordingOutput output;
    juce::MemoryBlock empty;

    SysexSender sender (&output, &empty, 0.5f, 256);
    ASSERT_TRUE (waitUntilFinished (sender, 30000));
    EXPECT_EQ (sender._bytesSent.load(), 0);
    EXPECT_TRUE (output.taken().empty());
}

TEST (SysexSender, AHugeWaitTimeStillPausesAfterTheFirstPacket)
{
    RecordingOutput output;
    auto file = fileOf (1000);

    SysexSender sender (&output, &file, 1.0e10f, 256);
    ASSERT_TRUE (output.waitForPackets (1, 30000));

    // Without a pause the remaining packets would follow at once.
    EXPECT_FALSE (output.waitForPackets (2, 1000));
    EXPECT_TRUE (sender.stopThread (20000));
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
