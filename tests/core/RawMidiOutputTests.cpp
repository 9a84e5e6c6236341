// The real back end's outputs hand every packet of a firmware to the platform's raw sink as
// exactly its bytes, in order, whatever the packet holds (a SysEx start, a middle, an end, or a
// tail of one to three bytes that is no whole MIDI message).
#include "midi/MidiPortBackends.h"
#include "midi/SysexSender.h"

#if defined (__linux__)
 #include "midi/AlsaRawMidiSink.h"
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace
{
    using Bytes = std::vector<std::uint8_t>;

    /** Keeps what the port hands over, one entry per send; from the send numbered refuseFrom on
        (counting from 0) the sink takes nothing, as when its time bound ran out. */
    struct Recording
    {
        std::mutex lock;
        std::vector<Bytes> packets;
        size_t offered = 0;
        size_t refuseFrom = SIZE_MAX;
    };

    class RecordingSink final : public RawMidiSink
    {
    public:
        explicit RecordingSink (Recording& r) : recording (r) {}

        bool send (const std::uint8_t* bytes, std::size_t size) override
        {
            const std::lock_guard<std::mutex> l (recording.lock);
            if (recording.offered++ >= recording.refuseFrom)
                return false;

            recording.packets.emplace_back (bytes, bytes + size);
            return true;
        }

    private:
        Recording& recording;
    };

    /** A firmware file: SysEx messages of length bytes each (F0, data, F7), count of them. */
    Bytes sysExFile (int count, int length)
    {
        Bytes file;
        for (int m = 0; m < count; ++m)
        {
            file.push_back (0xF0);
            for (int i = 0; i < length - 2; ++i)
                file.push_back ((std::uint8_t) ((m * 31 + i * 7) % 128));
            file.push_back (0xF7);
        }
        return file;
    }

    std::vector<Bytes> sendThroughAJucePort (const Bytes& file, int packetSize)
    {
        Recording recording;
        auto port = JuceMidiPorts::makeOutputPort ("Tessaril", std::make_unique<RecordingSink> (recording));
        EXPECT_EQ (port->getName(), "Tessaril");

        juce::MemoryBlock data (file.data(), file.size());
        {
            SysexSender sender (port.get(), &data, 0.0f, packetSize);
            const auto end = juce::Time::getMillisecondCounter() + 30000;
            while (! sender._finished && juce::Time::getMillisecondCounter() < end)
                juce::Thread::sleep (5);
            EXPECT_TRUE (sender._finished);
        }

        const std::lock_guard<std::mutex> l (recording.lock);
        return recording.packets;
    }

    std::vector<size_t> sizesOf (const std::vector<Bytes>& packets)
    {
        std::vector<size_t> sizes;
        for (auto& p : packets)
            sizes.push_back (p.size());
        return sizes;
    }
}

TEST (RawMidiOutput, EveryPacketOfAFirmwareReachesTheSinkAsExactlyItsBytes)
{
    struct Case { const char* what; Bytes file; int packetSize; std::vector<size_t> sizes; };

    const Case cases[] =
    {
        { "a 1-byte file: a lone F7", { 0xF7 }, 256, { 1 } },
        { "a 2-byte file: data and F7", { 0x05, 0xF7 }, 256, { 2 } },
        { "a 3-byte file that looks like no short message", { 0x7F, 0x05, 0xF7 }, 256, { 3 } },
        { "a 3-byte file that starts like a note-on", { 0x90, 0x3C, 0x64 }, 256, { 3 } },
        { "packets of 2 over 9 bytes: the last takes 3", { 0xF0, 1, 2, 3, 4, 0xF7, 0xF0, 5, 0xF7 }, 2, { 2, 2, 2, 3 } },
        { "packets of 3 over 10 bytes", { 0xF0, 1, 2, 0xF7, 0xF0, 3, 0xF7, 0xF0, 4, 0xF7 }, 3, { 3, 3, 4 } },
        { "packets of 1", { 0xF0, 0x7E, 0xF7 }, 1, { 1, 1, 1 } },
        { "SysEx of 300 in packets of 256: every packet starts or ends inside one",
          sysExFile (4, 300), 256, { 256, 256, 256, 432 } },
        { "SysEx of 100 in packets of 256", sysExFile (7, 100), 256, { 256, 444 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto packets = sendThroughAJucePort (c.file, c.packetSize);
        EXPECT_EQ (sizesOf (packets), c.sizes);

        // In order and exact: the packets put back together are the file.
        Bytes joined;
        for (auto& p : packets)
            joined.insert (joined.end(), p.begin(), p.end());
        EXPECT_EQ (joined, c.file);
    }
}

TEST (RawMidiOutput, APacketTheSinkDoesNotTakeEndsTheTransfer)
{
    // Four SysEx messages of 300 bytes go out as 256, 256, 256 and 432; the sink gives up on the
    // third. The sender learns it through the port, counts only what went out, and offers nothing
    // after it.
    const auto file = sysExFile (4, 300);
    Recording recording;
    recording.refuseFrom = 2;
    auto port = JuceMidiPorts::makeOutputPort ("Tessaril", std::make_unique<RecordingSink> (recording));

    juce::MemoryBlock data (file.data(), file.size());
    SysexSender sender (port.get(), &data, 0.0f, 256);
    const auto end = juce::Time::getMillisecondCounter() + 30000;
    while (! sender._finished && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (5);

    ASSERT_TRUE (sender._finished);
    EXPECT_TRUE (sender._packetRefused);
    EXPECT_EQ (sender._bytesSent.load(), 512);

    const std::lock_guard<std::mutex> l (recording.lock);
    EXPECT_EQ (recording.offered, 3u);
    EXPECT_EQ (sizesOf (recording.packets), (std::vector<size_t> { 256, 256 }));
}

TEST (RawMidiOutput, SingleMessagesGoToTheSinkUnchanged)
{
    Recording recording;
    auto port = JuceMidiPorts::makeOutputPort ("Tessaril", std::make_unique<RecordingSink> (recording));

    const Bytes identity { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };
    EXPECT_TRUE (port->sendMessageNow (juce::MidiMessage (identity.data(), (int) identity.size())));
    EXPECT_TRUE (port->sendMessageNow (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100)));

    EXPECT_EQ (recording.packets, (std::vector<Bytes> { identity, { 0x90, 0x3C, 0x64 } }));
}

#if defined (__linux__)
TEST (AlsaRawMidiSink, ReadsOnlyJucesClientPortIdentifiers)
{
    struct Case { const char* identifier; bool ok; int client; int port; };

    const Case cases[] =
    {
        { "20-0", true, 20, 0 },
        { "128-3", true, 128, 3 },
        { "0-255", true, 0, 255 },
        { "256-0", false, 0, 0 },
        { "20-256", false, 0, 0 },
        { "20", false, 0, 0 },
        { "-0", false, 0, 0 },
        { "20-", false, 0, 0 },
        { "20--1", false, 0, 0 },
        { " 20-0", false, 0, 0 },
        { "20-0x", false, 0, 0 },
        { "99999999999999999999-0", false, 0, 0 },
        { "", false, 0, 0 },
        { "Tessaril", false, 0, 0 },
    };

    for (const auto& c : cases)
    {
        int client = -1, port = -1;
        EXPECT_EQ (AlsaRawMidiSink::parseIdentifier (c.identifier, client, port), c.ok) << c.identifier;
        if (c.ok)
        {
            EXPECT_EQ (client, c.client) << c.identifier;
            EXPECT_EQ (port, c.port) << c.identifier;
        }
    }
}

TEST (AlsaRawMidiSink, APacketIsOneVariableLengthSysExEventOfExactlyItsBytes)
{
    // A packet that is no whole message: the middle of a SysEx message and its end.
    const Bytes packet { 0x12, 0x34, 0x56, 0xF7 };
    const auto event = AlsaRawMidiSink::packetEvent (3, packet.data(), packet.size());

    EXPECT_EQ (event.type, SND_SEQ_EVENT_SYSEX);
    EXPECT_EQ (event.flags & SND_SEQ_EVENT_LENGTH_MASK, SND_SEQ_EVENT_LENGTH_VARIABLE);
    // ALSA packs the SysEx part of the event; a reference may not bind to its fields, copies may.
    const unsigned int length = event.data.ext.len;
    const void* const bytes = event.data.ext.ptr;
    EXPECT_EQ (length, packet.size());
    EXPECT_EQ (bytes, (const void*) packet.data());   // the bytes, not a parse of them
    EXPECT_EQ (event.source.port, 3);
    EXPECT_EQ (event.dest.client, SND_SEQ_ADDRESS_SUBSCRIBERS);   // the connected destination
    EXPECT_EQ (event.queue, SND_SEQ_QUEUE_DIRECT);                // at once, not scheduled
}
#endif
