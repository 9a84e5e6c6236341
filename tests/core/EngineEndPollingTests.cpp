// What follows a firmware transfer: the end polling in the instruction's own mode and map (or the
// state's map for "midi device inquiry 2"), a lost connection with and without progress, no
// output at all, and a machine time-out of 0. The instrument stays in its bootloader after the
// last byte, so the end polling meets it before the reboot.
#include "EngineTestSupport.h"

using EngineTest::EngineFixture;
using EngineTest::machine;

namespace
{
    juce::String quietState (const juce::String& name)
    {
        return "<State name=\"" + name + "\" pollingMode=\"none\"/>";
    }

    /** PollingState elements: every "value=target" pair of rows, separated by ';'. */
    juce::String transitions (const juce::String& rows)
    {
        juce::String xml;

        for (auto& row : juce::StringArray::fromTokens (rows, ";", {}))
            if (row.isNotEmpty())
                xml << "<PollingState value=\"" << row.upToFirstOccurrenceOf ("=", false, false)
                    << "\" gotoState=\"" << row.fromFirstOccurrenceOf ("=", false, false) << "\"/>";

        return xml;
    }

    /** How the machine's Download state is written. */
    struct Download
    {
        juce::String endPollingMode;
        juce::String instructionMap;   // the SendSysEx's own transitions
        juce::String stateMap;         // the state's transitions, different targets throughout
        juce::String stateMode = "none";
        juce::String attributes {};    // more attributes of the state
        juce::String waitTime = "5";
        juce::String messageKind = "tessaril-fw-$(version)";
    };

    /** Erase (its button goes on to Download), Download, and a quiet state for every target. The
        machine starts at startState. */
    juce::String updateMachine (const Download& d, int timeoutSeconds = 45, const juce::String& startState = "Erase")
    {
        juce::String states;
        states << "<State name=\"Erase\" pollingMode=\"none\">"
                  "<Button name=\"InstallCancel\" text=\"Cancel\" state=\"enabled\" gotoState=\"Download\"/>"
                  "<SendSysEx messageKind=\"erase\"/></State>"
               << "<State name=\"Download\" pollingMode=\"" << d.stateMode << "\"" << d.attributes << ">"
                  "<SendSysEx messageKind=\"" << d.messageKind << "\" endPollingMode=\"" << d.endPollingMode
               << "\" packetSize=\"256\" waitTime=\"" << d.waitTime << "\">" << transitions (d.instructionMap)
               << "</SendSysEx>" << transitions (d.stateMap) << "</State>";

        for (auto* name : { "InstrBoot", "InstrDevice", "InstrNoDevice", "StateBoot", "StateDevice",
                            "StateNoDevice", "TimedOut", "MachineTimedOut" })
            states << quietState (name);

        return machine (states, startState, timeoutSeconds, "MachineTimedOut");
    }

    const juce::String everyInstructionTarget = "Bootloader detected=InstrBoot;Device detected=InstrDevice";
    const juce::String everyStateTarget = "Bootloader detected=StateBoot;Device detected=StateDevice";
}

class EngineEndPolling : public EngineFixture
{
protected:
    /** The instrument's port chosen by name, as a poll would have chosen it. */
    void choosePorts()
    {
        ASSERT_TRUE (MIDIPortsSelector::setInput ("Tessaril"));
        ASSERT_TRUE (MIDIPortsSelector::setOutput ("Tessaril"));
    }

    /** From Erase to Download: the erase taken, the bootloader back, then the button. */
    void eraseAndDownload()
    {
        ASSERT_TRUE (waitForEmulatorLine ("erased"));
        ASSERT_TRUE (waitForEmulatorLine ("attached bootloader Tessaril"));
        pressButton();
        ASSERT_TRUE (waitForState ("Download"));
    }

    /** The instrument in its bootloader, staying there after the last byte for stay. */
    void startStayingEmulator (const juce::String& stay, juce::StringArray more = {})
    {
        more.addArray ({ "--bootloader", "--stay-in-bootloader", stay });
        startEmulator (more, true);
    }

    /** The whole firmware arrived, and only then did the engine leave Download. */
    void expectCompleteTransferBefore (const juce::String& state)
    {
        EXPECT_EQ (received(), firmware);
        EXPECT_TRUE (log().contains ("Send 'tessaril-fw-2.2.1.syx' : 100 %%"));
        EXPECT_EQ (callback.stateNames(), juce::StringArray ("Erase", "Download", state));
    }
};

//==================================================================================================
namespace
{
    struct EndPollingCase
    {
        const char* name;
        Download download;
        const char* stay;      // --stay-in-bootloader
        bool rebootCommand;    // the test reboots the instrument once the firmware has ended
        int timeoutSeconds;
        const char* expected;
    };

    void PrintTo (const EndPollingCase& c, std::ostream* os) { *os << c.name; }
}

class EngineEndPollingCase : public EngineEndPolling, public ::testing::WithParamInterface<EndPollingCase> {};

TEST_P (EngineEndPollingCase, TheEndPollingTakesItsModesMapAfterACompleteTransfer)
{
    const auto& c = GetParam();
    startStayingEmulator (c.stay);
    choosePorts();
    startEngine (updateMachine (c.download, c.timeoutSeconds));
    eraseAndDownload();

    if (c.rebootCommand)
    {
        ASSERT_TRUE (waitForEmulatorLine ("staying"));
        runMessageLoopFor (1000);   // the bootloader's answers meet no transition meanwhile
        EXPECT_EQ (callback.currentState(), "Download");
        emulatorCommand ("reboot");
    }

    ASSERT_TRUE (waitForState (c.expected));
    expectCompleteTransferBefore (c.expected);

    // Nothing but the end polling could have left Download: the state itself polls nothing.
    runMessageLoopFor (300);
    EXPECT_EQ (callback.currentState(), c.expected);
}

INSTANTIATE_TEST_SUITE_P (Modes, EngineEndPollingCase, ::testing::Values (
    EndPollingCase { "InquiryTakesTheInstructionsMap",
                     { "MIDI Device inquiry", everyInstructionTarget, everyStateTarget }, "forever", false, 45, "InstrBoot" },
    EndPollingCase { "Inquiry2TakesTheStatesMap",
                     { "MIDI Device inquiry 2", everyInstructionTarget, everyStateTarget }, "forever", false, 45, "StateBoot" },
    EndPollingCase { "PortsTakesTheInstructionsMap",
                     { "midi ports", everyInstructionTarget, everyStateTarget }, "forever", false, 45, "InstrDevice" },
    // The bootloader answers for a while and then reboots into the new firmware.
    EndPollingCase { "InquiryFollowsTheRebootIntoTheInstructionsMap",
                     { "midi device inquiry", "Device detected=InstrDevice", everyStateTarget }, "1500", false, 45, "InstrDevice" },
    EndPollingCase { "Inquiry2FollowsTheRebootIntoTheStatesMap",
                     { "MIDI DEVICE INQUIRY 2", everyInstructionTarget, "Device detected=StateDevice" }, "forever", true, 45, "StateDevice" },
    // A time-out of 0 ends every turn, also one that answered, before its transition.
    EndPollingCase { "TimeoutZeroGoesToTheStatesTimeoutState",
                     { "MIDI Device inquiry", everyInstructionTarget, everyStateTarget, "none", " timeoutState=\"TimedOut\"" },
                     "forever", false, 0, "TimedOut" },
    EndPollingCase { "TimeoutZeroGoesToTheMachinesTimeoutState",
                     { "MIDI Device inquiry 2", everyInstructionTarget, everyStateTarget }, "forever", false, 0, "MachineTimedOut" }),
    [] (const auto& test) { return std::string (test.param.name); });

//==================================================================================================
namespace
{
    struct LostConnectionCase
    {
        const char* name;
        const char* unplugAfter;   // firmware bytes the instrument takes before it drops off
        const char* waitTime;      // the pause after each packet, in ms: the first packet's pause
                                   // keeps the progress at 0 while the port vanishes
        bool progressed;
        const char* expected;
    };

    void PrintTo (const LostConnectionCase& c, std::ostream* os) { *os << c.name; }
}

class EngineLostConnection : public EngineEndPolling, public ::testing::WithParamInterface<LostConnectionCase> {};

TEST_P (EngineLostConnection, OnlyALossAfterProgressTakesTheInstructionsMap)
{
    const auto& c = GetParam();
    // The cut's reattachment comes late, and the unplug command below voids it.
    startEmulator ({ "--bootloader", "--unplug-after", c.unplugAfter, "--erase-reattach-ms", "2000" });
    choosePorts();

    // Both maps know "no device"; the end polling would find none as well.
    Download download { "MIDI Device inquiry", "No device=InstrNoDevice", "No device=StateNoDevice", "MIDI ports" };
    download.waitTime = c.waitTime;
    startEngine (updateMachine (download));
    eraseAndDownload();
    ASSERT_TRUE (waitUntil ([&] { return emulatorLinesStartingWith ("unplugged") >= 2; }));
    emulatorCommand ("unplug");

    ASSERT_TRUE (waitForState (c.expected));
    EXPECT_EQ (callback.stateNames(), juce::StringArray ("Erase", "Download", c.expected));
    EXPECT_EQ (log().contains ("Connection break !!!"), c.progressed);

    const auto percents = callback.progressValues;
    const bool anyProgress = std::any_of (percents.begin(), percents.end(), [] (double p) { return p > 0.0; });
    EXPECT_EQ (anyProgress, c.progressed);
}

INSTANTIATE_TEST_SUITE_P (Losses, EngineLostConnection, ::testing::Values (
    LostConnectionCase { "AfterProgress", "600", "5", true, "InstrNoDevice" },
    // The state's own polling decides: no transition from the instruction, no end polling.
    // The first pause is far longer than a busy machine takes to see the port gone.
    LostConnectionCase { "BeforeAnyProgress", "1", "20000", false, "StateNoDevice" }),
    [] (const auto& test) { return std::string (test.param.name); });

//==================================================================================================
TEST_F (EngineEndPolling, WithoutAnOutputNothingIsSentAndTheEndPollingStillRuns)
{
    startEmulator ({ "--bootloader" });
    choosePorts();
    emulatorCommand ("unplug");
    ASSERT_TRUE (waitForEmulatorLine ("unplugged"));

    // The state's own polling would take the bootloader to StateBoot.
    startEngine (updateMachine ({ "MIDI Device inquiry", everyInstructionTarget, everyStateTarget, "MIDI Device inquiry" },
                                45, "Download"));
    ASSERT_TRUE (waitForState ("Download"));
    runMessageLoopFor (1500);
    EXPECT_EQ (callback.stateNames(), juce::StringArray ({ "Download" }));

    emulatorCommand ("plug");
    ASSERT_TRUE (waitForState ("InstrBoot"));
    EXPECT_EQ (callback.stateNames(), juce::StringArray ({ "Download", "InstrBoot" }));

    EXPECT_FALSE (log().contains ("Send '"));
    EXPECT_FALSE (log().contains ("Connection break"));
    EXPECT_EQ (emulatorLinesStartingWith ("firmware-start"), 0);
    for (auto p : callback.progressValues)
        EXPECT_EQ (p, 0.0);
}

//==================================================================================================
TEST_F (EngineEndPolling, APacketThePortDoesNotTakeEndsTheTransferAsALostConnection)
{
    // An instrument that re-enumerated under the same name during the transfer: its port is still
    // listed, so every port check passes, but the sender's connection is dead. Nothing after the
    // first refused packet may go out, and the log says how much did.
    const VirtualMidiTest::Bytes bootloaderReply { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0F, 0, 0, 0, 0, 0, 0, 0xF7 };
    VirtualMidiTest::TestPort port ("Tessaril", VirtualMidiTest::answerIdentity (bootloaderReply));
    choosePorts();

    Download download { "MIDI Device inquiry", "No device=InstrNoDevice;" + everyInstructionTarget, everyStateTarget };
    download.waitTime = "1000";   // a second between packets: the connection ends between two
    startEngine (updateMachine (download, 45, "Download"));
    ASSERT_TRUE (waitUntil ([&] { return port.received().size() >= 256; }));
    port.dropConnections();

    ASSERT_TRUE (waitForState ("InstrNoDevice"));
    EXPECT_EQ (callback.stateNames(), juce::StringArray ("Download", "InstrNoDevice"));
    EXPECT_TRUE (log().contains ("Connection break !!!"));
    EXPECT_FALSE (log().contains ("Send 'tessaril-fw-2.2.1.syx' : 100 %%"));

    const auto sent = bytesSentInLog ("broken (a packet was not taken by the port)", firmware.getSize());
    EXPECT_GE (sent, (juce::int64) port.received().size());
    EXPECT_GT (sent, 0);
    EXPECT_LT (sent, (juce::int64) firmware.getSize());
    EXPECT_LT (callback.progressValues.back(), 1.0);
}

//==================================================================================================
namespace
{
    struct UnsentCase
    {
        const char* name;
        Download download;
        const char* expected;
    };

    void PrintTo (const UnsentCase& c, std::ostream* os) { *os << c.name; }
}

class EngineUnsentImage : public EngineEndPolling, public ::testing::WithParamInterface<UnsentCase> {};

TEST_P (EngineUnsentImage, ATransferThatCannotSendItsImageLeavesAsItsEndPollingWould)
{
    // The package holds no entry of the name this transfer sends: nothing goes out, and the
    // instrument in its bootloader answers the end polling, or else the state's own polling.
    const auto& c = GetParam();
    startStayingEmulator ("forever");
    choosePorts();
    startEngine (updateMachine (c.download, 45, "Download"));

    ASSERT_TRUE (waitForState (c.expected));
    EXPECT_EQ (callback.stateNames(), juce::StringArray ("Download", c.expected));
    EXPECT_TRUE (log().contains ("Firmware 'tessaril-fw-2.2.1-missing.syx' not sent: "));
    EXPECT_EQ (emulatorLinesStartingWith ("firmware-start"), 0);
}

INSTANTIATE_TEST_SUITE_P (Modes, EngineUnsentImage, ::testing::Values (
    UnsentCase { "InquiryTakesTheInstructionsMap",
                 { "MIDI Device inquiry", everyInstructionTarget, everyStateTarget, "MIDI Device inquiry", {}, "5",
                   "tessaril-fw-$(version)-missing" }, "InstrBoot" },
    UnsentCase { "Inquiry2TakesTheStatesMap",
                 { "MIDI Device inquiry 2", everyInstructionTarget, everyStateTarget, "none", {}, "5",
                   "tessaril-fw-$(version)-missing" }, "StateBoot" },
    UnsentCase { "PortsTakesTheInstructionsMap",
                 { "MIDI ports", everyInstructionTarget, everyStateTarget, "none", {}, "5",
                   "tessaril-fw-$(version)-missing" }, "InstrDevice" },
    // Nothing for the end polling to go to: the state's own polling follows.
    UnsentCase { "WithoutTransitionsTheStatesPollingFollows",
                 { "MIDI Device inquiry", "", everyStateTarget, "MIDI Device inquiry", {}, "5",
                   "tessaril-fw-$(version)-missing" }, "StateBoot" },
    UnsentCase { "WithoutEndPollingTheStatesPollingFollows",
                 { "", everyInstructionTarget, everyStateTarget, "MIDI Device inquiry", {}, "5",
                   "tessaril-fw-$(version)-missing" }, "StateBoot" }),
    [] (const auto& test) { return std::string (test.param.name); });

//==================================================================================================
namespace
{
    struct PortGoneCase
    {
        const char* name;
        size_t firmwareSize;      // in packets of 256 bytes
        const char* expectedLine;
    };

    void PrintTo (const PortGoneCase& c, std::ostream* os) { *os << c.name; }
}

class EnginePortGoneInTheTransfer : public EngineEndPolling, public ::testing::WithParamInterface<PortGoneCase> {};

TEST_P (EnginePortGoneInTheTransfer, TheLogSaysWhetherEveryByteWentOutBeforeThePortWent)
{
    // The instrument restarts on the last byte of a good transfer, during the sender's last pause:
    // its port goes away then too. Here the port goes once two packets have arrived, with eight
    // seconds of pause after each packet, so the transfer sees it go long before the second pause
    // ends (a loss in the first one would be a loss before any progress).
    const auto& c = GetParam();
    writePackage (c.firmwareSize);
    const VirtualMidiTest::Bytes bootloaderReply { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0F, 0, 0, 0, 0, 0, 0, 0xF7 };
    VirtualMidiTest::TestPort port ("Tessaril", VirtualMidiTest::answerIdentity (bootloaderReply));
    choosePorts();

    Download download { "MIDI Device inquiry", "No device=InstrNoDevice;" + everyInstructionTarget, everyStateTarget };
    download.waitTime = "8000";
    startEngine (updateMachine (download, 45, "Download"));
    ASSERT_TRUE (waitUntil ([&] { return port.received().size() >= 512; }));
    port.unplug();

    ASSERT_TRUE (waitForState ("InstrNoDevice"));
    const auto text = log();
    EXPECT_TRUE (text.contains ("Connection break !!!\r\n"));
    EXPECT_TRUE (text.contains (" - " + juce::String (c.expectedLine) + "\r\n")) << c.expectedLine;
    EXPECT_EQ (text.contains ("broken ("), c.firmwareSize > 512);
}

INSTANTIATE_TEST_SUITE_P (Endings, EnginePortGoneInTheTransfer, ::testing::Values (
    PortGoneCase { "AfterTheLastByte", 512,
                   "Transfer of 'tessaril-fw-2.2.1.syx': all 512 bytes sent, then the port went away" },
    PortGoneCase { "WithBytesMissing", 2000,
                   "Transfer of 'tessaril-fw-2.2.1.syx' broken (the port is gone): 512 of 2000 bytes sent" }),
    [] (const auto& test) { return std::string (test.param.name); });
