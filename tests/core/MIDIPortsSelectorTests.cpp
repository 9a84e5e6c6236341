#include "HelperWaits.h"
#include "VirtualMidiTestSupport.h"
#include "TestSupport.h"
#include "SelectorTestAccess.h"
#include "midi/Flavour.h"
#include "midi/Log.h"
#include "midi/MessageThreadCall.h"
#include "midi/MIDIPortsSelector.h"
#include "updater/FirmwareUpdater.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace VirtualMidiTest;

using Access = MIDIPortsSelectorTestAccess;

namespace
{
    const Bytes identityRequest { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };

    /** The log lines written since construction. */
    struct LogWatch
    {
        LogWatch()
        {
            static const bool opened = [] { kpr_openLog(); return true; }();
            juce::ignoreUnused (opened);
            start = kpr_logFile().getSize();
        }

        juce::String text() const
        {
            juce::MemoryBlock all;
            kpr_logFile().loadFileAsData (all);
            if ((juce::int64) all.getSize() <= start)
                return {};
            return juce::String::fromUTF8 (static_cast<const char*> (all.getData()) + start,
                                           (int) (all.getSize() - (size_t) start));
        }

        bool contains (const juce::String& line) const { return text().contains (line); }

        juce::int64 start = 0;
    };

    /** Stands in for the engine thread "FirmwareUpdater". */
    struct PollThread final : juce::Thread
    {
        explicit PollThread (std::function<int()> f) : juce::Thread ("FirmwareUpdater"), fn (std::move (f)) {}
        void run() override { result = fn(); done = true; }

        std::function<int()> fn;
        std::atomic<int> result { -1 };
        std::atomic<bool> done { false };
    };

    struct Poll
    {
        int result = -1;
        double elapsedMs = 0;
    };

    /** Runs fn on a juce::Thread while this (message) thread dispatches; whilePolling is called
        between dispatches. */
    Poll runPoll (std::function<int()> fn, std::function<void (PollThread&)> whilePolling = {})
    {
        PollThread thread (std::move (fn));
        const auto before = juce::Time::getMillisecondCounterHiRes();
        thread.startThread();

        TestSupport::runMessageLoopUntil ([&]
        {
            if (whilePolling != nullptr)
                whilePolling (thread);
            return thread.done.load();
        }, 60000);

        Poll poll;
        poll.elapsedMs = juce::Time::getMillisecondCounterHiRes() - before;
        EXPECT_TRUE (thread.stopThread (20000));
        poll.result = thread.result;
        return poll;
    }

    Poll inquiry (unsigned short deviceId, bool panelCheck = false)
    {
        return runPoll ([=] { return (int) MIDIPortsSelector::processMIDIDeviceInquiry (deviceId, panelCheck); });
    }

    bool eventually (std::function<bool()> condition, int timeoutMs = HelperWaits::replyMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() >= end)
                return false;
            juce::Thread::sleep (5);
        }
        return true;
    }

    /** A source for replies handed straight to the parser. */
    struct NamedSource final : MidiInputPort
    {
        explicit NamedSource (juce::String n) : name (std::move (n)) {}
        juce::String getName() const override { return name; }
        void start() override {}
        void stop() override {}
        juce::String name;
    };

    juce::MidiMessage message (const Bytes& bytes)
    {
        return juce::MidiMessage (bytes.data(), (int) bytes.size());
    }

    struct MIDIPortsSelectorTest : testing::Test
    {
        void SetUp() override { clearFolder(); Access::reset(); }
        void TearDown() override { clearFolder(); Access::reset(); }
    };
}

//==================================================================================================
TEST_F (MIDIPortsSelectorTest, WithoutPortsThereIsNoDeviceAndNothingIsSent)
{
    LogWatch log;

    // No output tried, so no reply wait. One wait is a second, as much as a busy machine may
    // spend on a poll; ten polls in a row tell them apart, as ten waits take ten seconds.
    constexpr int polls = 10;
    double elapsedMs = 0;
    for (int i = 0; i < polls; ++i)
    {
        const auto poll = inquiry (0x0008);
        EXPECT_EQ (poll.result, MIDIPortsSelector::noDevice);
        elapsedMs += poll.elapsedMs;
    }

    EXPECT_LT (elapsedMs, polls * 500.0);
    EXPECT_FALSE (log.contains ("send Device Inquiry Request"));
}

TEST_F (MIDIPortsSelectorTest, FindsTheInstrumentOnTheThirdOutput)
{
    TestPort a ("A-silent"), b ("B-silent");
    TestPort c ("C-tessaril", answerIdentity (tessarilIdentityReply (1, 1, 0)));
    LogWatch log;

    const auto poll = inquiry (0x0008);

    EXPECT_EQ (poll.result, MIDIPortsSelector::deviceDetected);
    EXPECT_GE (poll.elapsedMs, 2950.0);   // a full reply wait on each of the three outputs
    EXPECT_LT (poll.elapsedMs, 20000.0);

    EXPECT_EQ (Access::outputIndex(), 2);
    EXPECT_EQ (Access::outputName(), "C-tessaril");
    EXPECT_EQ (Access::inputIndex(), 2);
    EXPECT_EQ (Access::inputName(), "C-tessaril");
    EXPECT_EQ (MIDIPortsSelector::getFirmwareVersion(), "1.1.0");

    for (auto* port : { &a, &b, &c })
        EXPECT_EQ (port->messages(), std::vector<Bytes> { identityRequest });

    // The reply is logged as it arrives, which may be before the line of the request that it
    // answers (sent first, then logged); its input is chosen once the wait for it has ended.
    const auto text = log.text();
    const int tryA = text.indexOf ("A-silent : send Device Inquiry Request...");
    const int tryB = text.indexOf ("B-silent : send Device Inquiry Request...");
    const int tryC = text.indexOf ("C-tessaril : send Device Inquiry Request...");
    EXPECT_GE (tryA, 0);
    EXPECT_GT (tryB, tryA);
    EXPECT_GT (tryC, tryB);
    EXPECT_GT (text.indexOf ("DeviceID 0008 detected (firmware version : 1.1.0)"), tryB);
    EXPECT_GT (text.indexOf ("Select MIDI input 2 : [C-tessaril]"), tryC);

    // Nothing stays open between polls.
    for (auto* port : { &a, &b, &c })
        EXPECT_TRUE (eventually ([port] { return port->openConnections() == 0; }));
}

TEST_F (MIDIPortsSelectorTest, AChosenOutputThatIsGoneIsTriedWithoutSending)
{
    TestPort port ("Tessaril", answerIdentity (tessarilIdentityReply (1, 1, 0)));
    Access::setOutput (0, "Gone");
    LogWatch log;

    const auto poll = inquiry (0x0008);

    EXPECT_EQ (poll.result, MIDIPortsSelector::noDevice);
    EXPECT_GE (poll.elapsedMs, 950.0);
    EXPECT_TRUE (log.contains ("Gone : send Device Inquiry Request..."));
    EXPECT_EQ (port.outputsOpened(), 0);
    EXPECT_EQ (MIDIPortsSelector::getFirmwareVersion(), "Unknown");

    EXPECT_EQ (Access::outputName(), Flavour::missingOutputMeansAuto ? "Auto" : "Gone");
    EXPECT_EQ (Access::outputIndex(), 0);
}

TEST_F (MIDIPortsSelectorTest, ChosenPortsAreOpenedByNameOrByTheRememberedPosition)
{
    TestPort silent ("A-silent");
    auto tessaril = std::make_unique<TestPort> ("T-tessaril", answerIdentity (tessarilIdentityReply (2, 2, 0)));
    ASSERT_TRUE (MIDIPortsSelector::setInput ("T-tessaril"));
    ASSERT_TRUE (MIDIPortsSelector::setOutput ("T-tessaril"));

    // The port before it leaves: the remembered position 1 now lies outside the list, and the
    // name is found where it stands now, in both builds.
    silent.unplug();

    {
        LogWatch log;
        const auto poll = inquiry (0x0008);

        EXPECT_EQ (poll.result, MIDIPortsSelector::deviceDetected);
        EXPECT_TRUE (log.contains ("Scanning MIDI input [T-tessaril]"));
        EXPECT_EQ (MIDIPortsSelector::getFirmwareVersion(), "2.2.0");
        EXPECT_EQ (Access::inputIndex(), 0);   // the remembered position follows the name
        EXPECT_EQ (Access::inputName(), "T-tessaril");
        EXPECT_EQ (Access::outputIndex(), 0);
        EXPECT_FALSE (log.contains ("Select MIDI input"));   // a chosen input is not re-selected
        EXPECT_EQ (tessaril->messages(), std::vector<Bytes> { identityRequest });
    }

    // Another device that sorts first arrives: the instrument is still found by its name.
    {
        TestPort keys ("A-keys");
        LogWatch log;
        const auto poll = inquiry (0x0008);

        EXPECT_EQ (poll.result, MIDIPortsSelector::deviceDetected);
        EXPECT_TRUE (log.contains ("Scanning MIDI input [T-tessaril]"));
        EXPECT_EQ (Access::inputIndex(), 1);
        EXPECT_EQ (Access::outputIndex(), 1);
        EXPECT_EQ (keys.inputsOpened() + keys.outputsOpened(), 0);
        EXPECT_EQ (tessaril->messages().size(), 2u);
    }

    // The instrument itself leaves and another device takes its remembered position.
    tessaril.reset();
    TestPort other ("B-other"), keys ("A-keys");
    LogWatch log;
    const auto poll = inquiry (0x0008);
    EXPECT_EQ (poll.result, MIDIPortsSelector::noDevice);

    // Nothing is opened, in both builds: the device at the remembered position is not taken for
    // the instrument.
    EXPECT_TRUE (log.contains ("Scanning MIDI input [T-tessaril]"));
    EXPECT_EQ (other.inputsOpened(), 0);
    EXPECT_EQ (keys.inputsOpened(), 0);
    EXPECT_FALSE (log.contains ("Select MIDI input"));

    if constexpr (Flavour::missingInputMeansAuto)
    {
        // The instrument may come back under another name: from now on every input is listened to.
        EXPECT_EQ (Access::inputName(), "Auto");
        EXPECT_EQ (Access::inputIndex(), -1);
    }
    else
    {
        EXPECT_EQ (Access::inputName(), "T-tessaril");
    }
}

#if BRENLO_WINDOWS_BUILD   // Flavour::missingInputMeansAuto, missingOutputMeansAuto
TEST_F (MIDIPortsSelectorTest, AnInstrumentBackUnderAnotherNameIsFoundOnTheNextPoll)
{
    auto tessaril = std::make_unique<TestPort> ("T-tessaril", answerIdentity (tessarilIdentityReply (1, 1, 0)));
    TestPort keys ("A-keys");
    ASSERT_TRUE (MIDIPortsSelector::setInput ("T-tessaril"));
    ASSERT_TRUE (MIDIPortsSelector::setOutput ("T-tessaril"));
    ASSERT_EQ (inquiry (0x0008).result, MIDIPortsSelector::deviceDetected);

    // Its bootloader comes back under a name of its own, as Windows shows a re-enumerated device.
    tessaril.reset();
    TestPort bootloader ("2- T-tessaril", answerIdentity ({ 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0F,
                                                            0, 0, 0, 0, 0, 0, 0xF7 }));
    {
        // The poll that finds both chosen ports gone asks nobody and falls back to "Auto".
        LogWatch log;
        EXPECT_EQ (inquiry (0x0008).result, MIDIPortsSelector::noDevice);
        EXPECT_TRUE (log.contains ("Scanning MIDI input [T-tessaril]"));
        EXPECT_TRUE (log.contains ("T-tessaril : send Device Inquiry Request..."));
        EXPECT_EQ (Access::inputName(), "Auto");
        EXPECT_EQ (Access::outputName(), "Auto");
        EXPECT_EQ (bootloader.inputsOpened() + bootloader.outputsOpened(), 0);
    }

    LogWatch log;
    EXPECT_EQ (inquiry (0x0008).result, MIDIPortsSelector::bootloaderDetected);
    EXPECT_TRUE (log.contains ("Select MIDI input 0 : [2- T-tessaril]"));
    EXPECT_EQ (Access::inputName(), "2- T-tessaril");
    EXPECT_EQ (Access::inputIndex(), 0);
    EXPECT_EQ (Access::outputName(), "2- T-tessaril");
    EXPECT_EQ (Access::outputIndex(), 0);
    EXPECT_TRUE (Access::bootloader());
}

TEST_F (MIDIPortsSelectorTest, TheFallbackRemembersTheChosenOutputUntilAnotherIsChosen)
{
    TestPort keys ("A-keys");   // an input to listen on while "Auto"
    TestPort port ("Tessaril");
    ASSERT_TRUE (MIDIPortsSelector::setOutput ("Tessaril"));
    port.unplug();

    EXPECT_EQ (inquiry (0x0008).result, MIDIPortsSelector::noDevice);
    EXPECT_EQ (Access::outputName(), "Auto");
    EXPECT_EQ (Access::lastKnownOutputName(), "Tessaril");

    // A port that vanishes while "Auto" asks every output does not replace it.
    Access::setOutput (-1, "Auto");
    runPoll ([] { return (int) MIDIPortsSelector::sendDeviceInquiryRequest ("Gone", 0); });
    EXPECT_EQ (Access::lastKnownOutputName(), "Tessaril");

    // An explicit choice, "Auto" included, ends it.
    EXPECT_TRUE (MIDIPortsSelector::setOutputAuto());
    EXPECT_EQ (Access::lastKnownOutputName(), "");
    Access::setLastKnownOutputName ("Tessaril");
    TestPort other ("Other");
    EXPECT_TRUE (MIDIPortsSelector::setOutput ("Other"));
    EXPECT_EQ (Access::lastKnownOutputName(), "");
}
#endif

TEST_F (MIDIPortsSelectorTest, AfterAFallbackTheLastKnownOutputIsAskedFirst)
{
    // Outputs that sort before the instrument, each a second of "Auto" in list order.
    std::vector<std::unique_ptr<TestPort>> silent;
    for (auto name : { "A-silent", "B-silent", "C-silent" })
        silent.push_back (std::make_unique<TestPort> (name));
    TestPort tessaril ("T-tessaril", answerIdentity (tessarilIdentityReply (1, 1, 0)));

    Access::setLastKnownOutputName ("T-tessaril");
    LogWatch log;
    const auto poll = inquiry (0x0008);

    EXPECT_EQ (poll.result, MIDIPortsSelector::deviceDetected);
    // One reply wait, the first output asked answered: asking the others first would take at
    // least four (and open them, which the loop below sees).
    EXPECT_LT (poll.elapsedMs, 3000.0);
    EXPECT_EQ (Access::outputName(), "T-tessaril");
    EXPECT_EQ (Access::outputIndex(), 3);   // its position in the list, not in the order asked
    for (auto& port : silent)
        EXPECT_EQ (port->outputsOpened(), 0);

    // Without an answer there, the others follow in list order.
    Access::setOutput (-1, "Auto");
    Access::setLastKnownOutputName ("C-silent");
    LogWatch slowLog;
    const auto slow = inquiry (0x0008);
    EXPECT_EQ (slow.result, MIDIPortsSelector::deviceDetected);
    EXPECT_GE (slow.elapsedMs, 2950.0);   // C, then A and B, then the instrument
    const auto text = slowLog.text();
    const int c = text.indexOf ("C-silent : send");
    const int a = text.indexOf ("A-silent : send");
    const int b = text.indexOf ("B-silent : send");
    const int t = text.indexOf ("T-tessaril : send");
    EXPECT_GE (c, 0);
    EXPECT_GT (a, c);
    EXPECT_GT (b, a);
    EXPECT_GT (t, b);
}

TEST_F (MIDIPortsSelectorTest, TheLastKnownOutputIsAskedNextWhenItComesBackDuringTheScan)
{
    // The instrument is away when the scan begins (its reboot) and comes back under its name while
    // the first output is asked. It is asked next, not after every output that sorts before it,
    // and heard on its input, which was not listed when the scan opened the inputs.
    std::vector<std::unique_ptr<TestPort>> silent;
    for (auto name : { "A-silent", "B-silent", "C-silent" })
        silent.push_back (std::make_unique<TestPort> (name));
    std::unique_ptr<TestPort> tessaril;

    Access::setLastKnownOutputName ("T-tessaril");
    LogWatch log;

    const auto poll = runPoll ([] { return (int) MIDIPortsSelector::processMIDIDeviceInquiry (0x0008, false); },
                               [&] (PollThread&)
    {
        // The first output has its request: its reply wait of a second has begun.
        if (tessaril == nullptr && ! silent[0]->messages().empty())
            tessaril = std::make_unique<TestPort> ("T-tessaril", answerIdentity (tessarilIdentityReply (2, 2, 1)));
    });

    ASSERT_NE (tessaril, nullptr);
    EXPECT_EQ (poll.result, MIDIPortsSelector::deviceDetected) << log.text();
    EXPECT_EQ (tessaril->messages(), std::vector<Bytes> { identityRequest });
    EXPECT_EQ (silent[1]->outputsOpened() + silent[2]->outputsOpened(), 0);
    EXPECT_EQ (Access::outputName(), "T-tessaril");
    EXPECT_EQ (Access::outputIndex(), 3);
    EXPECT_EQ (Access::inputName(), "T-tessaril");
    EXPECT_EQ (Access::inputIndex(), 3);
    EXPECT_EQ (MIDIPortsSelector::getFirmwareVersion(), "2.2.1");

    const auto text = log.text();
    const int a = text.indexOf ("A-silent : send Device Inquiry Request...");
    EXPECT_GE (a, 0);
    EXPECT_GT (text.indexOf ("T-tessaril : send Device Inquiry Request..."), a);
    EXPECT_TRUE (text.contains ("Select MIDI input 3 : [T-tessaril]"));

    // Asked once per scan: silent where it is back, the others follow in list order.
    Access::setOutput (-1, "Auto");
    Access::setInput (-1, "Auto");
    Access::setLastKnownOutputName ("T-tessaril");
    tessaril->setResponder ({});
    LogWatch silentLog;
    EXPECT_EQ (inquiry (0x0008).result, MIDIPortsSelector::noDevice);
    EXPECT_EQ (tessaril->messages().size(), 2u);
    EXPECT_EQ (silentLog.text().indexOf ("T-tessaril : send"), silentLog.text().lastIndexOf ("T-tessaril : send"));
    for (auto& port : silent)
        EXPECT_EQ (port->outputsOpened(), port == silent[0] ? 2 : 1);
}

TEST_F (MIDIPortsSelectorTest, ADeviceArrivingWhileTheOpenWaitsForTheMessageThreadIsNotOpened)
{
    // The poll reads the list and then waits for the message thread to open the port; a busy
    // message thread can run the open long after. Another device that sorts first arrives in
    // between and takes the position that the poll read.
    TestPort tessaril ("T-tessaril", answerIdentity (tessarilIdentityReply (2, 2, 0)));
    ASSERT_TRUE (MIDIPortsSelector::setInput ("T-tessaril"));
    ASSERT_TRUE (MIDIPortsSelector::setOutput ("T-tessaril"));
    LogWatch log;

    PollThread thread ([] { return (int) MIDIPortsSelector::processMIDIDeviceInquiry (0x0008, false); });
    thread.startThread();
    // The line comes after the list was read and before the open is handed over; nothing is
    // dispatched here, so the open waits.
    ASSERT_TRUE (eventually ([&] { return log.contains ("Scanning MIDI input [T-tessaril]"); }, 30000));

    TestPort keys ("A-keys");
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return thread.done.load(); }, 60000));
    EXPECT_TRUE (thread.stopThread (5000));

    // The instrument is opened where it stands when the open runs, and heard.
    EXPECT_EQ (thread.result.load(), MIDIPortsSelector::deviceDetected) << log.text();
    EXPECT_EQ (keys.inputsOpened() + keys.outputsOpened(), 0);
    EXPECT_EQ (tessaril.inputsOpened(), 1);
    EXPECT_EQ (tessaril.messages(), std::vector<Bytes> { identityRequest });
}

TEST_F (MIDIPortsSelectorTest, TheKelvoChecksListenOnTheChosenInputWhereverItStandsNow)
{
    // Chosen while alone; then a device that sorts first arrives and takes position 0.
    EmulatorProcess emulator ({ "--name", "Kelvo", "--device", "000C", "--version", "1.1.0", "--panel-state", "2" });
    ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());
    ASSERT_TRUE (MIDIPortsSelector::setInput ("Kelvo"));
    ASSERT_TRUE (MIDIPortsSelector::setOutput ("Kelvo"));
    TestPort keys ("A-keys");
    LogWatch log;

    // The alternative reply and the panel state must be heard on the Kelvo's own input, not on
    // the remembered position's new occupant: otherwise the firmware looks like its bootloader.
    const auto poll = inquiry (0x000C, true);

    EXPECT_EQ (poll.result, MIDIPortsSelector::panelModeDetected) << log.text();
    EXPECT_TRUE (log.contains ("DeviceID 000C detected (bootloader = false)"));
    EXPECT_EQ (keys.inputsOpened(), 0);
    EXPECT_EQ (Access::inputIndex(), 1);

    // The panel state on its own, likewise.
    EXPECT_EQ (runPoll ([] { return MIDIPortsSelector::getPanelState(); }).result, MIDIPortsSelector::panelFirmwareSending);
    EXPECT_EQ (keys.inputsOpened(), 0);

    emulator.command ("quit");
    EXPECT_EQ (emulator.waitForExit (HelperWaits::lineMs), 0);
}

TEST_F (MIDIPortsSelectorTest, AStopWhileTheInputsOpenClosesThemAndAborts)
{
    TestPort a ("A"), b ("B"), c ("C");

    // The poll thread is already waiting for its first open when the stop is queued behind it.
    const int postedBefore = MessageThreadCall::postedCalls();
    PollThread thread ([] { return (int) MIDIPortsSelector::processMIDIDeviceInquiry (0x0008, false); });
    thread.startThread();
    ASSERT_TRUE (eventually ([&] { return MessageThreadCall::postedCalls() > postedBefore; }, 30000));
    juce::MessageManager::callAsync ([&thread] { thread.signalThreadShouldExit(); });
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return thread.done.load(); }, 30000));
    EXPECT_TRUE (thread.stopThread (20000));

    EXPECT_EQ (thread.result, MIDIPortsSelector::aborted);
    // The ports count a connection once their own thread has read it, which a busy machine may
    // do only after the poll has ended.
    const auto inputsOpened = [&] { return a.inputsOpened() + b.inputsOpened() + c.inputsOpened(); };
    EXPECT_TRUE (eventually ([&] { return inputsOpened() >= 1; }));
    EXPECT_LT (inputsOpened(), 3);
    for (auto* port : { &a, &b, &c })
    {
        EXPECT_EQ (port->outputsOpened(), 0);
        EXPECT_TRUE (eventually ([port] { return port->openConnections() == 0; }));
    }

    // A chosen input: the stop is seen after the "Scanning" line, before anything opens.
    ASSERT_TRUE (MIDIPortsSelector::setInput ("B"));
    const int openedBefore = b.inputsOpened();   // the first poll may have opened B already
    LogWatch log;
    PollThread chosen ([]
    {
        juce::Thread::getCurrentThread()->signalThreadShouldExit();
        return (int) MIDIPortsSelector::processMIDIDeviceInquiry (0x0008, false);
    });
    chosen.startThread();
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return chosen.done.load(); }, 30000));
    chosen.stopThread (20000);

    EXPECT_EQ (chosen.result, MIDIPortsSelector::aborted);
    EXPECT_TRUE (log.contains ("Scanning MIDI input [B]"));
    EXPECT_EQ (b.inputsOpened(), openedBefore);
}

TEST_F (MIDIPortsSelectorTest, AStopDuringTheOutputStepGivesNoDevice)
{
    TestPort a ("A"), b ("B"), c ("C");
    double signalledAt = 0;

    const auto poll = runPoll ([] { return (int) MIDIPortsSelector::processMIDIDeviceInquiry (0x0008, false); },
                               [&] (PollThread& thread)
    {
        if (signalledAt == 0 && ! a.messages().empty())
        {
            signalledAt = juce::Time::getMillisecondCounterHiRes();
            thread.signalThreadShouldExit();
        }
    });

    EXPECT_EQ (poll.result, MIDIPortsSelector::noDevice);
    ASSERT_GT (signalledAt, 0.0);
    EXPECT_EQ (b.outputsOpened() + c.outputsOpened(), 0);   // the other outputs were not tried
    EXPECT_EQ (MIDIPortsSelector::getFirmwareVersion(), "Unknown");
    for (auto* port : { &a, &b, &c })
        EXPECT_TRUE (eventually ([port] { return port->openConnections() == 0; }));
}

TEST_F (MIDIPortsSelectorTest, AReplyAfterItsWaitCountsForTheNextOutput)
{
    // The instrument on A answers late, while B is being tried.
    EmulatorProcess emulator ({ "--name", "A", "--reply-delay-ms", "1400" });
    ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());
    TestPort b ("B");

    const auto poll = inquiry (0x0008);

    EXPECT_EQ (poll.result, MIDIPortsSelector::deviceDetected);
    EXPECT_EQ (Access::outputName(), "B");
    EXPECT_EQ (Access::outputIndex(), 1);
    EXPECT_EQ (Access::inputName(), "A");
}

TEST_F (MIDIPortsSelectorTest, BootloaderRepliesAndTheKelvoChecks)
{
    struct Case
    {
        const char* what;
        juce::StringArray emulatorArguments;
        unsigned short deviceId;
        bool panelCheck;
        MIDIPortsSelector::Result expected;
        const char* logLine;
        int alternativeRequests;
        int panelRequests;
    };

    const Case cases[] =
    {
        { "Tessaril bootloader", { "--bootloader" }, 0x0008, false,
          MIDIPortsSelector::bootloaderDetected, nullptr, 0, 0 },
        { "Kelvo without alternative reply", { "--device", "000C", "--bootloader", "--bootloader-style", "device" }, 0x000C, true,
          MIDIPortsSelector::bootloaderDetected, "DeviceID 000C detected (bootloader = true)", 5, 0 },
        { "Kelvo 1.1.0 with panel sending", { "--device", "000C", "--version", "1.1.0", "--panel-state", "2" }, 0x000C, true,
          MIDIPortsSelector::panelModeDetected, "DeviceID 000C detected (panel mode detected)", 1, 1 },
        { "Kelvo 1.1.0 with panel idle", { "--device", "000C", "--version", "1.1.0", "--panel-state", "0" }, 0x000C, true,
          MIDIPortsSelector::deviceDetected, "DeviceID 000C detected (bootloader = false)", 1, 1 },
        { "Kelvo 1.0.9 is not asked", { "--device", "000C", "--version", "1.0.9", "--panel-state", "2" }, 0x000C, true,
          MIDIPortsSelector::deviceDetected, "DeviceID 000C detected (bootloader = false)", 1, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        clearFolder();
        Access::reset();

        EmulatorProcess emulator (c.emulatorArguments);
        ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());
        LogWatch log;

        const auto poll = inquiry (c.deviceId, c.panelCheck);
        EXPECT_EQ (poll.result, c.expected);

        if (c.logLine != nullptr)
        {
            EXPECT_TRUE (log.contains (c.logLine)) << log.text();
        }

        if (c.deviceId == 0x0008)
        {
            EXPECT_EQ (MIDIPortsSelector::getFirmwareVersion(), "");
            EXPECT_TRUE (Access::bootloader());
        }

        emulator.command ("quit");
        EXPECT_EQ (emulator.waitForExit (HelperWaits::lineMs), 0);

        int alternative = 0, panel = 0;
        for (const auto& line : emulator.lines())
        {
            alternative += line == "alternative-request" ? 1 : 0;
            panel += line == "panel-state-request" ? 1 : 0;
        }
        EXPECT_EQ (alternative, c.alternativeRequests);
        EXPECT_EQ (panel, c.panelRequests);
    }
}

TEST_F (MIDIPortsSelectorTest, PanelStateIsTheLastOneReported)
{
    std::atomic<int> code { -1 };
    TestPort port ("Kelvo", [&code] (const Bytes& m) -> std::vector<Bytes>
    {
        if (m.size() == 17 && m[1] == 0x04 && m[3] == 0x31 && code >= 0)
            return { { 0xF0, 0x04, 0x0C, 0x31, 0x01, (std::uint8_t) code.load(), 0xF7 } };
        return {};
    });

    ASSERT_TRUE (MIDIPortsSelector::setInput ("Kelvo"));
    ASSERT_TRUE (MIDIPortsSelector::setOutput ("Kelvo"));
    Access::setDeviceId (0x000C);

    const auto panelState = [] { return runPoll ([] { return MIDIPortsSelector::getPanelState(); }).result; };

    EXPECT_EQ (panelState(), 0);   // never reported
    code = 2;
    EXPECT_EQ (panelState(), MIDIPortsSelector::panelFirmwareSending);
    code = -1;
    EXPECT_EQ (panelState(), MIDIPortsSelector::panelFirmwareSending);   // no reply: the last state stands
    code = 6;
    EXPECT_EQ (panelState(), MIDIPortsSelector::panelFirmwareSending);   // unknown code: unchanged

    const Bytes request { 0xF0, 0x04, 0x0C, 0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF7 };
    EXPECT_EQ (port.messages(), std::vector<Bytes> (4, request));
    EXPECT_TRUE (eventually ([&] { return port.openConnections() == 0; }));

    // Asked to stop while it waits for the reply. A wait that ran its second despite the stop
    // could pass for a busy machine once; over ten polls the waits would add up to ten seconds.
    constexpr int stops = 10;
    double stoppedMs = 0;
    for (int i = 0; i < stops; ++i)
    {
        const size_t before = port.messages().size();
        const auto stopped = runPoll ([] { return MIDIPortsSelector::getPanelState(); }, [&] (PollThread& thread)
        {
            if (port.messages().size() > before)
                thread.signalThreadShouldExit();
        });
        EXPECT_EQ (stopped.result, MIDIPortsSelector::aborted);
        stoppedMs += stopped.elapsedMs;
    }
    EXPECT_LT (stoppedMs, stops * 500.0);
    EXPECT_TRUE (eventually ([&] { return port.openConnections() == 0; }));
}

TEST_F (MIDIPortsSelectorTest, CheckMIDIPortsFollowsTheRememberedPositions)
{
    TestPort a ("A"), b ("B"), c ("C");

    struct Case { const char* what; int inIndex; const char* inName; int outIndex; const char* outName;
                  MIDIPortsSelector::Result expected; int inIndexAfter; int outIndexAfter; };
    const Case cases[] =
    {
        { "both chosen and there", 1, "B", 2, "C", MIDIPortsSelector::deviceDetected, 1, 2 },
        { "input Auto", -1, "Auto", 2, "C", MIDIPortsSelector::noDevice, -1, 2 },
        { "output Auto", 1, "B", -1, "Auto", MIDIPortsSelector::noDevice, 1, -1 },
        { "input position past the list, name listed", 3, "B", 2, "C", MIDIPortsSelector::deviceDetected, 1, 2 },
        { "another name at the output position", 1, "B", 0, "C", MIDIPortsSelector::deviceDetected, 1, 2 },
        { "input name not listed", 1, "Gone", 2, "C", MIDIPortsSelector::noDevice, 1, 2 },
        { "output name not listed", 1, "B", 2, "Gone", MIDIPortsSelector::noDevice, 1, 2 },
        { "output name differs in case", 1, "B", 2, "c", MIDIPortsSelector::noDevice, 1, 2 },
        { "no position and an empty name", -1, "", 0, "A", MIDIPortsSelector::deviceDetected, -1, 0 },
        { "a position and an empty name", 0, "", 0, "A", MIDIPortsSelector::noDevice, 0, 0 },
    };

    for (const auto& row : cases)
    {
        Access::setInput (row.inIndex, row.inName);
        Access::setOutput (row.outIndex, row.outName);
        EXPECT_EQ (MIDIPortsSelector::checkMIDIPorts(), row.expected) << row.what;
        EXPECT_EQ (Access::inputIndex(), row.inIndexAfter) << row.what;
        EXPECT_EQ (Access::outputIndex(), row.outIndexAfter) << row.what;
    }

    // Unplugging a port in front of the chosen ones moves them; they are still there.
    Access::setInput (1, "B");
    Access::setOutput (2, "C");
    a.unplug();
    EXPECT_EQ (MIDIPortsSelector::checkMIDIPorts(), MIDIPortsSelector::deviceDetected);
    EXPECT_EQ (Access::inputIndex(), 0);
    EXPECT_EQ (Access::outputIndex(), 1);

    // So does plugging in a device that sorts first.
    TestPort keys ("0-keys");
    EXPECT_EQ (MIDIPortsSelector::checkMIDIPorts(), MIDIPortsSelector::deviceDetected);
    EXPECT_EQ (Access::inputIndex(), 1);
    EXPECT_EQ (Access::outputIndex(), 2);

    // Unplugging a chosen port itself is noticed, on either side.
    c.unplug();
    EXPECT_EQ (MIDIPortsSelector::checkMIDIPorts(), MIDIPortsSelector::noDevice);
    ASSERT_TRUE (MIDIPortsSelector::setOutput ("B"));
    EXPECT_EQ (MIDIPortsSelector::checkMIDIPorts(), MIDIPortsSelector::deviceDetected);
    ASSERT_TRUE (MIDIPortsSelector::setInput ("0-keys"));
    keys.unplug();
    EXPECT_EQ (MIDIPortsSelector::checkMIDIPorts(), MIDIPortsSelector::noDevice);
}

TEST_F (MIDIPortsSelectorTest, SettersStoreOnlyNamesInTheList)
{
    TestPort a ("A"), b ("B");

    EXPECT_TRUE (MIDIPortsSelector::setInput ("B"));
    EXPECT_EQ (Access::inputIndex(), 1);
    EXPECT_EQ (MIDIPortsSelector::getInputName(), "B");

    EXPECT_FALSE (MIDIPortsSelector::setInput ("b"));   // case matters
    EXPECT_FALSE (MIDIPortsSelector::setInput ("Missing"));
    EXPECT_EQ (Access::inputIndex(), 1);
    EXPECT_EQ (MIDIPortsSelector::getInputName(), "B");

    EXPECT_TRUE (MIDIPortsSelector::setOutput ("A"));
    EXPECT_FALSE (MIDIPortsSelector::setOutput ("Missing"));
    EXPECT_EQ (Access::outputIndex(), 0);
    EXPECT_EQ (MIDIPortsSelector::getOutputName(), "A");

    EXPECT_TRUE (MIDIPortsSelector::setInput ("Auto"));
    EXPECT_EQ (Access::inputIndex(), -1);
    EXPECT_EQ (MIDIPortsSelector::getInputName(), "Auto");
    EXPECT_TRUE (MIDIPortsSelector::setOutputAuto());
    EXPECT_EQ (Access::outputIndex(), -1);
    EXPECT_EQ (MIDIPortsSelector::getOutputName(), "Auto");
}

TEST_F (MIDIPortsSelectorTest, RepliesSelectTheInputThatAnswered)
{
    TestPort a ("A"), b ("B");
    auto& selector = Access::s();
    Access::setDeviceId (0x0008);

    LogWatch log;
    NamedSource ghost ("Ghost"), portB ("B");

    // Not SysEx: ignored.
    selector.handleIncomingMidiMessage (&portB, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
    EXPECT_FALSE (Access::identityReplied());
    EXPECT_EQ (Access::inputName(), "Auto");

    // From an input that is not in the list. The handler only records it; the poll's step after
    // its reply wait chooses it.
    selector.handleIncomingMidiMessage (&ghost, message (tessarilIdentityReply (1, 2, 9)));
    EXPECT_TRUE (Access::identityReplied());
    EXPECT_EQ (MIDIPortsSelector::getFirmwareVersion(), "1.2.9");
    EXPECT_EQ (Access::inputName(), "Auto");
    Access::selectReplyingInput();
    EXPECT_EQ (Access::inputIndex(), -1);
    EXPECT_EQ (Access::inputName(), "");
    EXPECT_TRUE (log.contains ("Select MIDI input -1 : []"));

    // Chosen once: the next wait without a reply chooses nothing.
    Access::selectReplyingInput();
    EXPECT_EQ (log.text().indexOf ("Select MIDI input"), log.text().lastIndexOf ("Select MIDI input"));

    // Still -1, so the next reply selects again; a bootloader reply empties the version.
    selector.handleIncomingMidiMessage (&portB, message ({ 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0F,
                                                           0, 0, 0, 0, 0, 0, 0xF7 }));
    Access::selectReplyingInput();
    EXPECT_EQ (Access::inputIndex(), 1);
    EXPECT_EQ (Access::inputName(), "B");
    EXPECT_EQ (MIDIPortsSelector::getFirmwareVersion(), "");
    EXPECT_TRUE (Access::bootloader());
    EXPECT_TRUE (log.contains ("Select MIDI input 1 : [B]"));

    // A chosen input stays chosen.
    selector.handleIncomingMidiMessage (&ghost, message (tessarilIdentityReply (1, 1, 0)));
    Access::selectReplyingInput();
    EXPECT_EQ (Access::inputIndex(), 1);
    EXPECT_EQ (Access::inputName(), "B");
    EXPECT_EQ (MIDIPortsSelector::getFirmwareVersion(), "1.1.0");
    EXPECT_FALSE (Access::bootloader());

    // So does one that a setter chose after the reply came in.
    Access::setInput (-1, "Auto");
    selector.handleIncomingMidiMessage (&portB, message (tessarilIdentityReply (1, 1, 0)));
    ASSERT_TRUE (MIDIPortsSelector::setInput ("A"));
    Access::selectReplyingInput();
    EXPECT_EQ (Access::inputIndex(), 0);
    EXPECT_EQ (Access::inputName(), "A");
}

TEST_F (MIDIPortsSelectorTest, TheRepliesHandlerNeverFetchesTheInputList)
{
    // The handler runs on the thread that delivered the reply (on Windows the driver's own
    // callback, where calling into the MIDI system can deadlock), with an input chosen or not.
    TestPort a ("A"), b ("B");
    Access::setDeviceId (0x0008);
    NamedSource source ("B");
    const Bytes bootloaderReply { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0F, 0, 0, 0, 0, 0, 0, 0xF7 };

    for (const int chosen : { 1, -1 })
    {
        Access::setInput (chosen, chosen >= 0 ? "B" : "Auto");
        const int before = MidiPorts::inputListFetches();
        Access::s().handleIncomingMidiMessage (&source, message (tessarilIdentityReply (1, 1, 0)));
        Access::s().handleIncomingMidiMessage (&source, message (bootloaderReply));
        EXPECT_EQ (MidiPorts::inputListFetches(), before) << chosen;
        EXPECT_TRUE (Access::identityReplied());
    }

    // The list is fetched after the wait, on the polling thread, and only to choose an input.
    const int before = MidiPorts::inputListFetches();
    Access::selectReplyingInput();
    EXPECT_EQ (MidiPorts::inputListFetches(), before + 1);
    EXPECT_EQ (Access::inputName(), "B");
    EXPECT_EQ (Access::inputIndex(), 1);

    Access::s().handleIncomingMidiMessage (&source, message (tessarilIdentityReply (1, 1, 0)));
    Access::selectReplyingInput();
    EXPECT_EQ (MidiPorts::inputListFetches(), before + 1);
}

TEST_F (MIDIPortsSelectorTest, InAutoModeTheThreadThatDeliversAReplyCallsNothingInTheMIDISystem)
{
    // On Windows the reply arrives in the driver's own callback, where a call into the MIDI
    // system can deadlock. The replying input is still chosen, with its position and its line.
    TestPort a ("A-silent"), b ("B-silent");
    TestPort c ("C-tessaril", answerIdentity (tessarilIdentityReply (1, 1, 0)));
    LogWatch log;
    const int before = MidiPorts::callsFromInputCallbacks();

    EXPECT_EQ (inquiry (0x0008).result, MIDIPortsSelector::deviceDetected);

    EXPECT_EQ (MidiPorts::callsFromInputCallbacks(), before);
    EXPECT_EQ (Access::inputIndex(), 2);
    EXPECT_EQ (Access::inputName(), "C-tessaril");
    EXPECT_TRUE (log.contains ("Select MIDI input 2 : [C-tessaril]"));

    // The counter does see a call made from a callback: a reply's source listed from there.
    struct Lister final : MidiPortCallback
    {
        void handleIncomingMidiMessage (MidiInputPort*, const juce::MidiMessage&) override { MidiPorts::getInputNames(); ++calls; }
        std::atomic<int> calls { 0 };
    } lister;

    const int opened = c.inputsOpened();
    auto input = MidiPorts::openInput (2, &lister);
    ASSERT_NE (input, nullptr);
    input->start();
    ASSERT_TRUE (eventually ([&] { return c.inputsOpened() > opened; }));
    c.send (tessarilIdentityReply (1, 1, 0));
    ASSERT_TRUE (eventually ([&] { return lister.calls > 0; }));
    input->stop();
    EXPECT_EQ (MidiPorts::callsFromInputCallbacks(), before + 1);
}

TEST_F (MIDIPortsSelectorTest, AReplysFlagNeverShowsWithThePreviousReplysContents)
{
    // The rebooted instrument's first normal reply, after its bootloader's, while no input is
    // chosen. Every log line the handler writes on the way is stamped by a clock that looks at
    // what a poll would read at that moment: the flag must never show without this reply's own
    // version and bootloader flag.
    static std::atomic<int> mixed, looks;
    mixed = 0;
    looks = 0;

    kpr_setLogClock ([]
    {
        const auto r = Access::reply();
        ++looks;
        if (r.replied && (r.bootloader || r.version != "2.2.1"))
            ++mixed;
        return juce::Time::getCurrentTime();
    });

    TestPort a ("A"), b ("B");
    Access::setDeviceId (0x0008);
    Access::setReply ({ false, true, "" });   // as after the bootloader's reply
    LogWatch log;
    NamedSource source ("B");

    Access::s().handleIncomingMidiMessage (&source, message (tessarilIdentityReply (2, 2, 1)));
    Access::selectReplyingInput();   // as the poll does after its wait
    kpr_setLogClock (nullptr);

    EXPECT_EQ (mixed.load(), 0);
    EXPECT_GE (looks.load(), 2);   // the decoded reply's line and "Select MIDI input"
    EXPECT_TRUE (log.contains ("Select MIDI input 1 : [B]"));
    EXPECT_TRUE (log.contains ("DeviceID 0008 detected (firmware version : 2.2.1)"));

    const auto r = Access::reply();
    EXPECT_TRUE (r.replied);
    EXPECT_FALSE (r.bootloader);
    EXPECT_EQ (r.version, "2.2.1");
    EXPECT_EQ (Access::inputIndex(), 1);
}
