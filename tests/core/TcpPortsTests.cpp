// Loopback TCP ports: which files of the folder are ports, and the wire through them, against the
// in-test port and against the emulator serving --tcp.
#include "HelperWaits.h"
#include "VirtualMidiTestSupport.h"

#include <gtest/gtest.h>

#if ! defined (_WIN32)
 #include <sys/stat.h>
#endif

using namespace VirtualMidiTest;

namespace
{
    const Bytes identityRequest { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };

    struct TcpPortsTest : testing::Test
    {
        void SetUp() override { clearFolder(); }
        void TearDown() override { clearFolder(); }

        juce::File file (const juce::String& name) const   { return folder().getChildFile (name); }

        void write (const juce::String& name, const std::string& content) const
        {
            file (name).replaceWithData (content.data(), content.size());
        }
    };

   #if defined (__linux__)
    /** The local addresses (as /proc/net/tcp writes them, e.g. "0100007F") of the sockets
        listening on port; empty where the system does not show them. */
    juce::StringArray listeningAddresses (int port)
    {
        juce::StringArray addresses;
        juce::StringArray lines;
        lines.addLines (juce::File ("/proc/net/tcp").loadFileAsString() + juce::File ("/proc/net/tcp6").loadFileAsString());

        for (auto& line : lines)
        {
            juce::StringArray fields;
            fields.addTokens (line.trim(), " ", "");
            fields.removeEmptyStrings();
            const auto local = fields[1];
            if (fields[3] == "0A" && local.fromLastOccurrenceOf (":", false, false).getHexValue32() == port)
                addresses.add (local.upToLastOccurrenceOf (":", false, false));
        }
        return addresses;
    }
   #endif

    /** Waits (without a message loop) until condition holds or timeoutMs passed. */
    bool eventually (std::function<bool()> condition, int timeoutMs = 10000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() >= end)
                return condition();
            juce::Thread::sleep (5);
        }
        return true;
    }
}

//==================================================================================================
TEST_F (TcpPortsTest, OnlyAFileOfExactlyOneLoopbackLineIsAPort)
{
    struct Case { const char* name; std::string content; bool isPort; };

    const Case cases[] =
    {
        { "valid",              "tcp 127.0.0.1 5000\n",       true },
        { "lowest port",        "tcp 127.0.0.1 1\n",          true },
        { "highest port",       "tcp 127.0.0.1 65535\n",      true },
        { "other address",      "tcp 10.0.0.1 5000\n",        false },
        { "any address",        "tcp 0.0.0.0 5000\n",         false },
        { "host name",          "tcp localhost 5000\n",       false },
        { "trailing junk",      "tcp 127.0.0.1 5000\nx",      false },
        { "second line",        "tcp 127.0.0.1 5000\n\n",     false },
        { "junk after port",    "tcp 127.0.0.1 5000x\n",      false },
        { "no line feed",       "tcp 127.0.0.1 5000",         false },
        { "carriage return",    "tcp 127.0.0.1 5000\r\n",     false },
        { "leading space",      " tcp 127.0.0.1 5000\n",      false },
        { "two spaces",         "tcp  127.0.0.1 5000\n",      false },
        { "upper case",         "TCP 127.0.0.1 5000\n",       false },
        { "no port",            "tcp 127.0.0.1 \n",           false },
        { "port zero",          "tcp 127.0.0.1 0\n",          false },
        { "port too high",      "tcp 127.0.0.1 65536\n",      false },
        { "signed port",        "tcp 127.0.0.1 +80\n",        false },
        { "huge port",          "tcp 127.0.0.1 99999999999999999999\n", false },
        { "empty",              "",                           false },
        { "NUL inside",         std::string ("tcp 127.0.0.1 50\0" "0\n", 19), false },
    };

    juce::StringArray expected;
    for (const auto& c : cases)
    {
        write (c.name, c.content);
        if (c.isPort)
            expected.add (c.name);
    }

    // A huge file that starts with a valid line; the listing must not read it whole.
    std::string huge ("tcp 127.0.0.1 5000\n");
    huge.resize (8 * 1024 * 1024, 'x');
    write ("huge", huge);

    // A sub-folder named like a port, holding a valid port file of its own.
    file ("sub").createDirectory();
    file ("sub").getChildFile ("inner").replaceWithText ("tcp 127.0.0.1 5000\n");

    expected.sort (false);   // plain byte order for these ASCII names
    EXPECT_EQ (MidiPorts::getInputNames(), expected);
    EXPECT_EQ (MidiPorts::getOutputNames(), expected);
}

#if ! defined (_WIN32)   // FIFOs and links are POSIX things
TEST_F (TcpPortsTest, AFifoOrALinkNamedLikeAPortIsNoneAndTheListingDoesNotWaitOnIt)
{
    write ("target", "tcp 127.0.0.1 5000\n");
    ASSERT_EQ (::mkfifo (file ("fifo").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE (file ("target").createSymbolicLink (file ("link"), true));

    // Nobody ever writes into the FIFO: opening it for reading in the usual way would wait forever.
    const auto before = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (MidiPorts::getInputNames(), juce::StringArray ("target"));
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 20000.0);   // not for ever
}
#endif

TEST_F (TcpPortsTest, SocketsAndPortFilesShareOneListInByteOrder)
{
    // On Windows both are TCP ports; names differ beyond case, as its file names must.
    TestPort c ("c", {}, PortKind::localSocket), upper ("B", {}, PortKind::tcp);
    write ("a", "tcp 127.0.0.1 5000\n");
    write ("-x", "tcp 127.0.0.1 5001\n");

    EXPECT_EQ (MidiPorts::getOutputNames(), (juce::StringArray { "-x", "B", "a", "c" }));

    upper.unplug();   // removes its port file
    EXPECT_EQ (MidiPorts::getOutputNames(), (juce::StringArray { "-x", "a", "c" }));
}

//==================================================================================================
TEST_F (TcpPortsTest, APortWhereNothingListensCannotBeOpened)
{
    int unusedPort = 0;
    {
        // A port that was just free: the system hands it out, then it is closed again.
        TestPort probe ("probe", {}, PortKind::tcp);
        unusedPort = file ("probe").loadFileAsString().fromLastOccurrenceOf (" ", false, false).getIntValue();
    }
    ASSERT_GT (unusedPort, 0);
    write ("refused", "tcp 127.0.0.1 " + std::to_string (unusedPort) + "\n");

    MessageCollector collector;
    EXPECT_EQ (MidiPorts::openOutput (0), nullptr);
    EXPECT_EQ (MidiPorts::openInput (0, &collector), nullptr);
}

TEST_F (TcpPortsTest, TheWireOverTcpIsTheWireOverASocket)
{
    TestPort port ("Tessaril", answerIdentity (tessarilIdentityReply (1, 1, 0)), PortKind::tcp);
    MessageCollector collector;

    auto input = MidiPorts::openInput (0, &collector);
    auto output = MidiPorts::openOutput (0);
    ASSERT_NE (input, nullptr);
    ASSERT_NE (output, nullptr);
    EXPECT_EQ (output->getName(), "Tessaril");
    input->start();

    ASSERT_TRUE (eventually ([&] { return port.inputsOpened() == 1; }));
    output->sendMessageNow (juce::MidiMessage (identityRequest.data(), (int) identityRequest.size()));
    output->sendMessageNow (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));

    ASSERT_TRUE (collector.waitFor (1, 30000));
    EXPECT_EQ (collector.messages().front(), tessarilIdentityReply (1, 1, 0));

    Bytes expected (identityRequest);
    expected.insert (expected.end(), { 0x90, 0x3C, 0x64 });
    EXPECT_TRUE (eventually ([&] { return port.received() == expected; }));
    EXPECT_EQ (port.outputsOpened(), 1);

    // Closing the ports closes their connections.
    input.reset();
    output.reset();
    EXPECT_TRUE (eventually ([&] { return port.openConnections() == 0; }));
}

//==================================================================================================
TEST_F (TcpPortsTest, TheEmulatorServesATcpPortAndUnplugsAndReattachesIt)
{
    EmulatorProcess emulator ({ "--tcp", "--name", "Tessaril" });
    ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());

    // The port file is the only entry it leaves in the folder, and it names a loopback port.
    const auto entries = folder().findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false);
    ASSERT_EQ (entries.size(), 1);
    const auto portFile = file ("Tessaril").loadFileAsString();
    EXPECT_TRUE (portFile.startsWith ("tcp 127.0.0.1 ") && portFile.endsWith ("\n")) << portFile;
    ASSERT_EQ (MidiPorts::getOutputNames(), juce::StringArray ("Tessaril"));

   #if defined (__linux__)
    // It listens on the loopback address only: nobody else on the network reaches the instrument.
    const auto port = portFile.fromLastOccurrenceOf (" ", false, false).getIntValue();
    EXPECT_EQ (listeningAddresses (port), juce::StringArray ("0100007F")) << listeningAddresses (port).joinIntoString (" ");
   #endif

    MessageCollector collector;
    auto input = MidiPorts::openInput (0, &collector);
    auto output = MidiPorts::openOutput (0);
    ASSERT_NE (input, nullptr);
    ASSERT_NE (output, nullptr);
    input->start();

    output->sendMessageNow (juce::MidiMessage (identityRequest.data(), (int) identityRequest.size()));
    ASSERT_TRUE (emulator.waitForLine ("identity-request", HelperWaits::lineMs).isNotEmpty());
    ASSERT_TRUE (collector.waitFor (1, 30000));
    EXPECT_EQ (collector.messages().front(),
               (Bytes { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x08, 0x00, 0x00, 0x6E, 0x00, 0x00, 0x00, 0xF7 }));

    emulator.command ("unplug");
    ASSERT_TRUE (emulator.waitForLine ("unplugged", HelperWaits::lineMs).isNotEmpty());
    EXPECT_FALSE (file ("Tessaril").exists());
    EXPECT_TRUE (MidiPorts::getOutputNames().isEmpty());
    output->sendMessageNow (juce::MidiMessage (identityRequest.data(), (int) identityRequest.size()));   // into the void

    emulator.command ("plug");
    ASSERT_TRUE (emulator.waitForLine ("attached", HelperWaits::lineMs).isNotEmpty());
    ASSERT_EQ (MidiPorts::getOutputNames(), juce::StringArray ("Tessaril"));

    // The old connections were closed; new ones reach the reattached instrument.
    MessageCollector again;
    auto newInput = MidiPorts::openInput (0, &again);
    auto newOutput = MidiPorts::openOutput (0);
    ASSERT_NE (newInput, nullptr);
    ASSERT_NE (newOutput, nullptr);
    newInput->start();
    newOutput->sendMessageNow (juce::MidiMessage (identityRequest.data(), (int) identityRequest.size()));
    ASSERT_TRUE (again.waitFor (1, 30000));
    EXPECT_EQ (collector.messages().size(), 1u);

    emulator.command ("quit");
    EXPECT_EQ (emulator.waitForExit (HelperWaits::lineMs), 0);
    EXPECT_FALSE (file ("Tessaril").exists());
}
