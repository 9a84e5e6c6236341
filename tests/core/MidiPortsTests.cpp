#include "VirtualMidiTestSupport.h"
#include "midi/MidiStreamParser.h"

#include <gtest/gtest.h>

#if ! defined (_WIN32)
 #include <fcntl.h>
 #include <sys/socket.h>
 #include <sys/un.h>
 #include <unistd.h>
#endif

using namespace VirtualMidiTest;

namespace
{
    Bytes bytesOf (const juce::MidiMessage& m)
    {
        return Bytes (m.getRawData(), m.getRawData() + m.getRawDataSize());
    }

    /** A port that takes connections and never reads them: a TCP listener that never accepts
        (the system completes the connections), or a socket file. */
    struct DeafSocket
    {
        explicit DeafSocket (const juce::String& name)
        {
            if (defaultPortKind() == PortKind::tcp)
            {
                tcpListener.createListener (0, "127.0.0.1");
                writeTcpPortFile (folder().getChildFile (name), tcpListener.getBoundPort());
                return;
            }

           #if ! defined (_WIN32)
            const auto path = folder().getChildFile (name).getFullPathName();
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strncpy (address.sun_path, path.toRawUTF8(), sizeof (address.sun_path) - 1);
            fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
            ::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address));
            ::listen (fd, 4);
           #endif
        }

        ~DeafSocket()
        {
           #if ! defined (_WIN32)
            if (fd >= 0)
                ::close (fd);
           #endif
        }

        juce::StreamingSocket tcpListener;
        int fd = -1;
    };

    struct MidiPortsTest : testing::Test
    {
        void SetUp() override { clearFolder(); }
        void TearDown() override { clearFolder(); }
    };
}

//==================================================================================================
TEST (MidiStreamParser, CutsTheStreamIntoMessages)
{
    struct Case { const char* what; Bytes stream; std::vector<Bytes> expected; };

    const Case cases[] =
    {
        { "channel messages at their lengths", { 0x90, 0x3C, 0x64, 0xC1, 0x05, 0xB0, 0x07, 0x7F },
          { { 0x90, 0x3C, 0x64 }, { 0xC1, 0x05 }, { 0xB0, 0x07, 0x7F } } },
        { "running status", { 0x90, 0x3C, 0x64, 0x3E, 0x00 }, { { 0x90, 0x3C, 0x64 }, { 0x90, 0x3E, 0x00 } } },
        { "SysEx whole", { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 }, { { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 } } },
        { "real-time inside SysEx", { 0xF0, 0x01, 0xF8, 0x02, 0xF7 }, { { 0xF8 }, { 0xF0, 0x01, 0x02, 0xF7 } } },
        { "stray data bytes dropped", { 0x01, 0x02, 0xF7, 0x90, 0x3C, 0x64 }, { { 0x90, 0x3C, 0x64 } } },
        { "unfinished SysEx dropped at a status", { 0xF0, 0x01, 0x02, 0x80, 0x3C, 0x00 }, { { 0x80, 0x3C, 0x00 } } },
        { "unfinished message dropped", { 0x90, 0x3C, 0xF0, 0x05, 0xF7 }, { { 0xF0, 0x05, 0xF7 } } },
        { "system common", { 0xF2, 0x01, 0x02, 0xF6, 0xF3, 0x04 }, { { 0xF2, 0x01, 0x02 }, { 0xF6 }, { 0xF3, 0x04 } } },
        { "system common ends running status", { 0x90, 0x3C, 0x64, 0xF6, 0x3E, 0x00 }, { { 0x90, 0x3C, 0x64 }, { 0xF6 } } },
        { "undefined status bytes dropped", { 0xF4, 0x01, 0xF9, 0xFD, 0xF5, 0xFE }, { { 0xFE } } },
    };

    for (const auto& c : cases)
    {
        // Whole, and one byte at a time: the cut must not depend on how the bytes arrive.
        for (const bool byteByByte : { false, true })
        {
            std::vector<Bytes> got;
            MidiStreamParser parser ([&] (const juce::MidiMessage& m) { got.push_back (bytesOf (m)); });

            if (byteByByte)
                for (auto b : c.stream)
                    parser.feed (&b, 1);
            else
                parser.feed (c.stream.data(), c.stream.size());

            EXPECT_EQ (got, c.expected) << c.what << (byteByByte ? " (byte by byte)" : "");
        }
    }
}

//==================================================================================================
TEST_F (MidiPortsTest, ListsOnlySocketsInStrcmpOrderAndFollowsTheFolder)
{
    EXPECT_TRUE (MidiPorts::usesVirtualPorts());
    EXPECT_TRUE (MidiPorts::getInputNames().isEmpty());

    // Names that differ beyond case: on Windows "b" and "B" would be one file.
    TestPort c ("c"), a ("a"), upper ("B"), dash ("-x");
    folder().getChildFile ("plain file").replaceWithText ("not a port");
    folder().getChildFile ("sub").createDirectory();

    const juce::StringArray expected { "-x", "B", "a", "c" };
    EXPECT_EQ (MidiPorts::getInputNames(), expected);
    EXPECT_EQ (MidiPorts::getOutputNames(), expected);

    upper.unplug();
    EXPECT_EQ (MidiPorts::getOutputNames(), (juce::StringArray { "-x", "a", "c" }));
}

TEST_F (MidiPortsTest, OutputAnnouncesItselfAndWritesRawBytes)
{
    TestPort first ("first"), second ("second");

    EXPECT_EQ (MidiPorts::openOutput (2), nullptr);
    EXPECT_EQ (MidiPorts::openOutput (-1), nullptr);

    {
        auto output = MidiPorts::openOutput (1);
        ASSERT_NE (output, nullptr);
        EXPECT_EQ (output->getName(), "second");

        const Bytes sysex { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };
        output->sendMessageNow (juce::MidiMessage (sysex.data(), (int) sysex.size()));
        // A packet cut in the middle of a SysEx message goes out as it stands.
        const Bytes partial { 0x01, 0x02, 0x03, 0x04 };
        output->sendMessageNow (juce::MidiMessage (partial.data(), (int) partial.size()));
        output->sendMessageNow (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));

        Bytes expected (sysex);
        expected.insert (expected.end(), partial.begin(), partial.end());
        expected.insert (expected.end(), { 0x90, 0x3C, 0x64 });

        const auto end = juce::Time::getMillisecondCounter() + 5000;
        while (second.received() != expected && juce::Time::getMillisecondCounter() < end)
            juce::Thread::sleep (5);

        EXPECT_EQ (second.received(), expected);
        EXPECT_EQ (second.outputsOpened(), 1);
        EXPECT_EQ (first.outputsOpened() + first.inputsOpened(), 0);
    }

    // Closing the port closes its connection.
    const auto end = juce::Time::getMillisecondCounter() + 5000;
    while (second.openConnections() > 0 && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (5);
    EXPECT_EQ (second.openConnections(), 0);
}

TEST_F (MidiPortsTest, InputDeliversWholeMessagesOnlyWhileStarted)
{
    TestPort port ("Tessaril");
    MessageCollector collector;

    auto input = MidiPorts::openInput (0, &collector);
    ASSERT_NE (input, nullptr);
    EXPECT_EQ (input->getName(), "Tessaril");

    const auto end = juce::Time::getMillisecondCounter() + 5000;
    while (port.inputsOpened() < 1 && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (5);
    ASSERT_EQ (port.inputsOpened(), 1);

    port.send ({ 0xF0, 0x01, 0xF7 });   // before start: dropped
    juce::Thread::sleep (200);
    input->start();

    // A SysEx message split over writes arrives whole.
    port.send ({ 0xF0, 0x7E, 0x7F, 0x06, 0x02 });
    juce::Thread::sleep (50);
    port.send ({ 0x04, 0x00, 0x08, 0xF7, 0x90, 0x3C });
    port.send ({ 0x64 });

    ASSERT_TRUE (collector.waitFor (2, 30000));
    EXPECT_EQ (collector.messages(), (std::vector<Bytes> { { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x08, 0xF7 },
                                                       { 0x90, 0x3C, 0x64 } }));
    EXPECT_EQ (collector.sources(), (juce::StringArray { "Tessaril", "Tessaril" }));

    input->stop();
    port.send ({ 0xF0, 0x02, 0xF7 });   // after stop: dropped
    juce::Thread::sleep (200);
    EXPECT_EQ (collector.messages().size(), 2u);
}

TEST_F (MidiPortsTest, AnInstrumentThatLeavesLeavesTheOpenPortsSilent)
{
    auto port = std::make_unique<TestPort> ("Tessaril");
    MessageCollector collector;

    auto input = MidiPorts::openInput (0, &collector);
    auto output = MidiPorts::openOutput (0);
    ASSERT_NE (input, nullptr);
    ASSERT_NE (output, nullptr);
    input->start();

    port.reset();   // unplugged: socket gone, connections closed
    EXPECT_TRUE (MidiPorts::getOutputNames().isEmpty());
    EXPECT_EQ (MidiPorts::openOutput (0), nullptr);
    EXPECT_EQ (MidiPorts::openInput (0, &collector), nullptr);

    // Sends go into the void (no SIGPIPE), repeatedly.
    for (int i = 0; i < 3; ++i)
        output->sendMessageNow (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));

    input->stop();
    input.reset();   // the reader has already seen the end; destruction must not hang
    EXPECT_TRUE (collector.messages().empty());
}

TEST_F (MidiPortsTest, AWriteThatTheInstrumentDoesNotTakeIsDroppedAfterASecond)
{
    DeafSocket deaf ("deaf");
    auto output = MidiPorts::openOutput (0);
    ASSERT_NE (output, nullptr);

    // Far more than the socket buffers hold; the peer never reads.
    juce::MemoryBlock big (8 * 1024 * 1024);
    static_cast<juce::uint8*> (big.getData())[0] = 0xF0;

    const auto before = juce::Time::getMillisecondCounterHiRes();
    output->sendMessageNow (juce::MidiMessage (big.getData(), (int) big.getSize()));
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - before;

    // Gives up after about a second, not never; a busy machine may add seconds to that.
    EXPECT_GE (elapsed, 900.0);
    EXPECT_LT (elapsed, 15000.0);
}

TEST_F (MidiPortsTest, ClosingAnInputEndsItsReaderPromptly)
{
    TestPort port ("Tessaril");
    MessageCollector collector;

    for (int i = 0; i < 5; ++i)
    {
        auto input = MidiPorts::openInput (0, &collector);
        ASSERT_NE (input, nullptr);
        input->start();

        const auto before = juce::Time::getMillisecondCounterHiRes();
        input.reset();
        // A reader that the close did not end would keep it waiting for ever; a busy machine
        // may take a few seconds.
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 15000.0);
    }
}

#if ! defined (_WIN32)   // a full listen queue of a UNIX-domain socket
TEST_F (MidiPortsTest, AnOpenWaitsForAnInstrumentWhoseListenQueueIsFull)
{
    if (usesTcpPorts())
        GTEST_SKIP() << "UNIX-domain sockets only";

    // A listener with the shortest queue, filled by raw connections until the next one is refused
    // for now (EAGAIN): the state of an instrument busy with a burst of opens.
    const auto path = folder().getChildFile ("busy").getFullPathName();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy (address.sun_path, path.toRawUTF8(), sizeof (address.sun_path) - 1);
    const int listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_EQ (::bind (listener, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);
    ASSERT_EQ (::listen (listener, 0), 0);

    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i)
    {
        const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
        {
            const bool full = errno == EAGAIN;
            ::close (fd);
            ASSERT_TRUE (full);
            break;
        }
        waiting.push_back (fd);
    }

    // The instrument gets to its queue after a while and takes everything from then on.
    std::atomic<bool> done { false };
    std::vector<int> accepted;
    std::thread instrument ([&]
    {
        juce::Thread::sleep (300);
        while (! done)
        {
            for (int fd; (fd = ::accept (listener, nullptr, nullptr)) >= 0;)
                accepted.push_back (fd);
            juce::Thread::sleep (5);
        }
    });

    const auto before = juce::Time::getMillisecondCounterHiRes();
    auto output = MidiPorts::openOutput (0);
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - before;

    done = true;
    instrument.join();
    for (const int fd : waiting)
        ::close (fd);
    for (const int fd : accepted)
        ::close (fd);
    ::close (listener);

    EXPECT_NE (output, nullptr);
    EXPECT_GE (elapsed, 200.0);   // it did wait for the queue
}

TEST_F (MidiPortsTest, AnOpenWaitsForAFullBacklogAndGivesUpAfterASecond)
{
    if (usesTcpPorts())
        GTEST_SKIP() << "UNIX-domain sockets only";

    // An instrument that is slow to accept: its backlog holds one waiting connection, so a
    // further connect is refused with EAGAIN until the instrument accepts.
    const auto path = folder().getChildFile ("Busy").getFullPathName();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy (address.sun_path, path.toRawUTF8(), sizeof (address.sun_path) - 1);

    const int listener = ::socket (AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ (::bind (listener, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);
    ASSERT_EQ (::listen (listener, 0), 0);

    const int waiting = ::socket (AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ (::connect (waiting, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);

    // Nobody accepts: the open gives up within its bound.
    {
        const auto before = juce::Time::getMillisecondCounterHiRes();
        EXPECT_EQ (MidiPorts::openOutput (0), nullptr);
        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - before;
        EXPECT_GE (elapsed, 900.0);
        EXPECT_LT (elapsed, 15000.0);   // about a second, not never
    }

    // The instrument accepts the waiting connection a little later: the open gets through.
    std::thread accepter ([listener]
    {
        juce::Thread::sleep (300);
        const int accepted = ::accept (listener, nullptr, nullptr);
        if (accepted >= 0)
            ::close (accepted);
    });

    auto output = MidiPorts::openOutput (0);
    accepter.join();
    EXPECT_NE (output, nullptr);

    output.reset();
    ::close (waiting);
    ::close (listener);
}
#endif
