// The engine's state loop and instructions on small machines of their own: time-outs, polling
// modes, the pending state, buttons, restarts, missing states, and what the bridges hand over.
#include "EngineTestSupport.h"

using EngineTest::EngineFixture;
using EngineTest::machine;

namespace
{
    /** A state that does nothing until it is left through a button, a restart or a stop. */
    juce::String quietState (const juce::String& name, const juce::String& instructions = {})
    {
        // Builds a State element with pollingMode "none" whose children are the given
        // instructions, written in as they stand.
        return "<State name=\"" + name + "\" pollingMode=\"none\">" + instructions + "</State>";
    }
}

//==================================================================================================
namespace
{
    // One parameter set of the time-out test: the attributes that A gets, and the state that A
    // should time out into.
    struct TimeoutCase
    {
        const char* name;
        // Written into A's start tag after pollingMode. An empty value leaves A with only the
        // machine's time-out.
        const char* attributesOfA;
        const char* expected;
    };

    // gtest calls this to print a parameter, so a failing case is shown by its name instead of the
    // struct's bytes.
    void PrintTo (const TimeoutCase& c, std::ostream* os) { *os << c.name; }
}

class EngineTimeoutTest : public EngineFixture, public ::testing::WithParamInterface<TimeoutCase> {};

// The machine's time-out is one second and its timeoutState is T. A has no PollingState, so a
// time-out is the only way out of A.
TEST_P (EngineTimeoutTest, AStateWhosePollsNeverAnswerTimesOutAfterTheMachinesTimeout)
{
    // No port at all: every inquiry gives "no device", which does not restart the time-out.
    startEngine (machine ("<State name=\"A\" pollingMode=\"MIDI Device inquiry\" " + juce::String (GetParam().attributesOfA) + "/>"
                          + quietState ("T") + quietState ("S"), "A", 1, "T"));

    ASSERT_TRUE (waitForState (GetParam().expected));
    // There are exactly two entries, so A goes straight to the expected state. In the second case,
    // A's own timeoutState S takes the place of the machine's T.
    EXPECT_EQ (callback.stateNames(), juce::StringArray ({ "A", GetParam().expected }));
    // The bound of 950 ms sits 50 ms below the one-second time-out given to machine, so a time-out
    // taken early fails here.
    EXPECT_GE (callback.entryTime (GetParam().expected) - callback.entryTime ("A"), 950.0);
}

// The lambda names each instantiated test after its case, so each name must hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P (Timeouts, EngineTimeoutTest, ::testing::Values (
    TimeoutCase { "MachineTimeoutState", "", "T" },
    TimeoutCase { "StatesOwnTimeoutState", "timeoutState=\"S\"", "S" }),
    [] (const auto& test) { return std::string (test.param.name); });

TEST_F (EngineFixture, EveryAnswerStartsTheTimeoutAgain)
{
    startEmulator();
    // A polls but has no PollingState, so no answer can move it. Only its five-second time-out
    // into T can.
    startEngine (machine ("<State name=\"A\" pollingMode=\"MIDI Device inquiry\"/>" + quietState ("T"), "A", 5, "T"));

    // The instrument answers every poll, and the state has no transition for that: it stays far
    // beyond its five-second time-out (long enough that a busy machine's late reply is no
    // silence of five seconds).
    ASSERT_TRUE (waitForEmulatorLine ("identity-request"));
    // Twelve seconds is more than twice the time-out, so if answers did not restart it, the
    // time-out would have been taken by now.
    runMessageLoopFor (12000);
    EXPECT_EQ (callback.stateNames(), juce::StringArray ({ "A" }));
    // Two or more inquiries show that A kept polling the whole time rather than stopping after the
    // first answer.
    EXPECT_GE (emulatorLinesStartingWith ("identity-request"), 2);

    // Once unplugged, the instrument answers nothing, so the time-out is no longer restarted and
    // runs out into T.
    emulatorCommand ("unplug");
    ASSERT_TRUE (waitForState ("T"));
}

TEST_F (EngineFixture, ModeNoneNeitherPollsNorTimesOut)
{
    startEmulator();
    // The time-out is one second into B, so a time-out taken in mode none would enter B by itself
    // during the run below.
    startEngine (machine (quietState ("A", "<Button name=\"InstallCancel\" text=\"Go\" state=\"enabled\" gotoState=\"B\"/>")
                          + quietState ("B"), "A", 1, "B"));

    ASSERT_TRUE (waitForState ("A"));
    // This is two and a half times the one-second time-out.
    runMessageLoopFor (2500);
    EXPECT_EQ (callback.stateNames(), juce::StringArray ({ "A" }));
    // The emulator is running, so any inquiry from the engine would show up as an identity-request
    // line.
    EXPECT_EQ (emulatorLinesStartingWith ("identity-request"), 0);

    // Left only through a pending state.
    pressButton();
    // The pressed button is InstallCancel, pressButton's default, and its gotoState is B.
    ASSERT_TRUE (waitForState ("B"));
}

TEST_F (EngineFixture, AListEndingInGotoStateRunsWholeAndLeavesWithoutPolling)
{
    startEmulator();
    startEngine (machine ("<State name=\"A\" pollingMode=\"MIDI Device inquiry\">"
                          "<TextField name=\"F1\" text=\"one\"/>"
                          "<Button name=\"InstallCancel\" text=\"Go\" state=\"enabled\"/>"
                          "<GotoState state=\"B\"/>"
                          "<TextField name=\"F2\" text=\"two\"/>"
                          "<PollingState value=\"Device detected\" gotoState=\"C\"/>"
                          "</State>"
                          + quietState ("B") + quietState ("C")));

    ASSERT_TRUE (waitForState ("B"));
    runMessageLoopFor (300);

    // F2 is reported after the GotoState but before "state B", so the list runs to its end and the
    // change comes afterwards. The PollingState toward C is never taken.
    EXPECT_EQ (callback.events, juce::StringArray ({ "state A", "text F1=one", "button InstallCancel=Go (enabled)",
                                                     "text F2=two", "state B" }));
    // There is no identity-request line, so A was left without a single poll even though its mode
    // is MIDI Device inquiry.
    EXPECT_EQ (emulatorLinesStartingWith ("identity-request"), 0);
    // The first entry into a machine reports its previous state as "none".
    EXPECT_EQ (callback.states.front().previous, "none");
    EXPECT_EQ (callback.states.back().previous, "A");
}

//==================================================================================================
namespace
{
    // One parameter set of the pending-state test: what follows the Wait, A's polling mode, and
    // the states expected to be entered.
    struct PendingCase
    {
        const char* name;
        const char* afterWait;          // instructions after the Wait
        const char* pollingMode;
        // This needs at least two entries, because the test reads the second one as the first
        // state after A.
        std::vector<const char*> path;  // the states entered
    };

    void PrintTo (const PendingCase& c, std::ostream* os) { *os << c.name; }
}

class EnginePendingStateTest : public EngineFixture, public ::testing::WithParamInterface<PendingCase> {};

TEST_P (EnginePendingStateTest, AButtonPressedDuringAWaitIsTakenAtTheFirstPollingTurnAfterTheList)
{
    const auto& c = GetParam();
    // Pressing InstallCancel requests B. The field F reads "before" until the Wait and "after"
    // once the rest of the list has run.
    startEngine (machine ("<State name=\"A\" pollingMode=\"" + juce::String (c.pollingMode) + "\">"
                          "<Button name=\"InstallCancel\" text=\"Cancel\" state=\"enabled\" gotoState=\"B\"/>"
                          "<TextField name=\"F\" text=\"before\"/>"
                          "<Wait time=\"1.0\"/>"
                          + juce::String (c.afterWait) +
                          "<TextField name=\"F\" text=\"after\"/>"
                          "</State>"
                          + quietState ("B") + quietState ("C")));

    // F reads "before" just ahead of the Wait, so the press below lands during the one-second
    // Wait.
    ASSERT_TRUE (waitUntil ([&] { return callback.textFields["F"] == "before"; }));
    // Taken just before the press, as the start for the lower bound on B's entry time.
    const auto pressed = juce::Time::getMillisecondCounterHiRes();
    pressButton();

    ASSERT_TRUE (waitForState ("B"));

    juce::StringArray expected;
    for (auto* state : c.path)
        expected.add (state);
    EXPECT_EQ (callback.stateNames(), expected);

    // The Wait and the rest of the list ran before the state changed.
    EXPECT_LT (callback.events.indexOf ("text F=after"), callback.events.indexOf ("state " + expected[1]));
    // The bound is below the full 1000 ms because part of the Wait passed before the press. A
    // request taken at once would enter B far sooner.
    EXPECT_GE (callback.entryTime ("B") - pressed, 800.0);
    // Taking the request clears it. The value is read under the engine's _stateLock.
    EXPECT_EQ (pendingState(), juce::String());
}

// In the first case, A polls and takes B at its own polling turn. In the second, the list ends by
// moving to C, whose mode is none, and C takes the pending B, giving A, C, B.
INSTANTIATE_TEST_SUITE_P (PendingState, EnginePendingStateTest, ::testing::Values (
    PendingCase { "TakenByTheSameState", "", "MIDI ports", { "A", "B" } },
    PendingCase { "TakenByTheStateTheListMovedTo", "<GotoState state=\"C\"/>", "none", { "A", "C", "B" } }),
    [] (const auto& test) { return std::string (test.param.name); });

TEST_F (EngineFixture, ThePressedButtonsLastInstructionWinsAndAnEmptyGotoStateRequestsNothing)
{
    // Pressing InstallCancel in A leads to C. So the last gotoState that names a state wins, and
    // the empty gotoState after it leaves that request in place. Other is never pressed.
    startEngine (machine (quietState ("A", "<Button name=\"InstallCancel\" text=\"1\" state=\"enabled\" gotoState=\"B\"/>"
                                           "<Button name=\"InstallCancel\" text=\"2\" state=\"enabled\" gotoState=\"C\"/>"
                                           "<Button name=\"InstallCancel\" text=\"3\" state=\"enabled\" gotoState=\"\"/>"
                                           "<Button name=\"Other\" text=\"4\" state=\"enabled\" gotoState=\"B\"/>")
                          + quietState ("B")
                          + quietState ("C", "<Button name=\"InstallCancel\" text=\"5\" state=\"enabled\"/>")));

    ASSERT_TRUE (waitForState ("A"));
    pressButton();
    ASSERT_TRUE (waitForState ("C"));

    // C's button has no gotoState, so pressing it requests nothing. A name that matches no button
    // requests nothing either.
    pressButton();
    EXPECT_EQ (pendingState(), juce::String());
    pressButton ("NoSuchButton");
    EXPECT_EQ (pendingState(), juce::String());

    runMessageLoopFor (500);
    // Half a second later, neither press has moved the engine out of C.
    EXPECT_EQ (callback.stateNames(), juce::StringArray ({ "A", "C" }));
}

TEST_F (EngineFixture, ARestartEntersTheInitialStateAgainAfterNone)
{
    // A sets F and moves straight on to B, so each run of the machine gives two entries.
    startEngine (machine (quietState ("A", "<TextField name=\"F\" text=\"a\"/><GotoState state=\"B\"/>") + quietState ("B")));

    ASSERT_TRUE (waitForState ("B"));
    engine->restartMachine();
    // Waits for four entries, then 200 ms more, so the exact count below also rules out a fifth
    // entry.
    ASSERT_TRUE (waitUntil ([&] { return callback.states.size() >= 4; }));
    runMessageLoopFor (200);

    ASSERT_EQ (callback.states.size(), 4u);
    // After a restart, A is entered with previous "none", as at the first start, and not with B.
    const std::vector<std::pair<const char*, const char*>> expected { { "none", "A" }, { "A", "B" }, { "none", "A" }, { "A", "B" } };
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ (callback.states[i].previous, expected[i].first) << i;
        EXPECT_EQ (callback.states[i].current, expected[i].second) << i;
    }
    // F was set a second time, which shows A's list ran anew after the restart.
    EXPECT_EQ (callback.textsOf ("F"), juce::StringArray ({ "a", "a" }));
}

//==================================================================================================
namespace
{
    // One parameter set of the missing-state test: how state A names Nowhere, and the log line
    // that refusal should write.
    struct MissingStateCase
    {
        const char* name;
        const char* stateA;         // state A, which names the missing state "Nowhere" somehow
        bool pressToRequest;        // the request comes from pressing InstallCancel
        // Matched as a substring of the whole log, line end included.
        const char* logLine;
    };

    void PrintTo (const MissingStateCase& c, std::ostream* os) { *os << c.name; }
}

class EngineMissingStateTest : public EngineFixture, public ::testing::WithParamInterface<MissingStateCase> {};

TEST_P (EngineMissingStateTest, AMissingStateIsNeverEnteredTheEngineStaysAndLogsIt)
{
    const auto& c = GetParam();
    // The machine's time-out of one second leads back into A. In the TimeoutState case, A's own
    // timeoutState names Nowhere instead, and with no emulator its polls never answer.
    startEngine (machine (juce::String (c.stateA) + quietState ("B"), "A", 1, "A"));

    ASSERT_TRUE (waitForState ("A"));
    if (c.pressToRequest)
        pressButton();

    // The log line shows the request was refused. Only after it appears is the state list checked
    // to still hold A alone.
    ASSERT_TRUE (waitForLog (c.logLine));
    EXPECT_EQ (callback.stateNames(), juce::StringArray ({ "A" }));

    // The engine goes on working in the state it stayed in.
    pressButton ("Other");
    ASSERT_TRUE (waitForState ("B"));
    EXPECT_EQ (callback.stateNames(), juce::StringArray ({ "A", "B" }));
}

// The three ways A names Nowhere: a GotoState in its list, a pressed button's gotoState, and its
// own timeoutState. Each writes its own log line.
INSTANTIATE_TEST_SUITE_P (MissingStates, EngineMissingStateTest, ::testing::Values (
    MissingStateCase { "GotoState",
                       "<State name=\"A\" pollingMode=\"none\"><GotoState state=\"Nowhere\"/>"
                       "<Button name=\"Other\" text=\"\" state=\"enabled\" gotoState=\"B\"/></State>",
                       false, "GotoState 'Nowhere' does not exist : staying in the current state.\r\n" },
    MissingStateCase { "ButtonGotoState",
                       "<State name=\"A\" pollingMode=\"none\"><Button name=\"InstallCancel\" text=\"\" state=\"enabled\" gotoState=\"Nowhere\"/>"
                       "<Button name=\"Other\" text=\"\" state=\"enabled\" gotoState=\"B\"/></State>",
                       true, "pending state 'Nowhere' does not exist : staying in the current state.\r\n" },
    MissingStateCase { "TimeoutState",
                       "<State name=\"A\" pollingMode=\"MIDI Device inquiry\" timeoutState=\"Nowhere\">"
                       "<Button name=\"Other\" text=\"\" state=\"enabled\" gotoState=\"B\"/></State>",
                       false, "timeoutState 'Nowhere' does not exist : staying in the current state.\r\n" }),
    [] (const auto& test) { return std::string (test.param.name); });

//==================================================================================================
TEST_F (EngineFixture, PrintHandsItsTextAndFlagToTheWindow)
{
    startEngine (machine (quietState ("A", "<Print text=\"hello\"/><Print text=\"true\"/><Print text=\"True\"/><Print/>"
                                           "<TextField name=\"F\" text=\"done\"/>")));

    // F comes last in the list, so once it reads "done", every Print before it has been handed
    // over.
    ASSERT_TRUE (waitUntil ([&] { return callback.textFields["F"] == "done"; }));
    EXPECT_EQ (callback.printed, juce::StringArray ({ "hello", "true", "True", "" }));
    // The flag is true only for the exact text "true". "True" and a missing text give false, and
    // the text itself is passed on unchanged.
    EXPECT_EQ (callback.printFlags, std::vector<bool> ({ false, true, false, false }));
}

TEST_F (EngineFixture, VersionPlaceholdersShowTheInstrumentsLatestAnswerEachTime)
{
    // The placeholder appears twice to show that every occurrence in one text is replaced.
    const juce::String field ("<TextField name=\"V\" text=\"?(version) and ?(version)\"/>");
    startEngine (machine ("<State name=\"A\" pollingMode=\"MIDI Device inquiry\">" + field
                          + "<PollingState value=\"Device detected\" gotoState=\"B\"/>"
                            "<PollingState value=\"Bootloader detected\" gotoState=\"C\"/></State>"
                            "<State name=\"B\" pollingMode=\"MIDI Device inquiry\">" + field
                          + "<PollingState value=\"Bootloader detected\" gotoState=\"C\"/></State>"
                          + quietState ("C", field)));

    // Nothing has answered yet.
    ASSERT_TRUE (waitUntil ([&] { return callback.textsOf ("V").size() == 1; }));

    // Started only after A's first text, so until now A's polls had no instrument to answer them.
    startEmulator();
    ASSERT_TRUE (waitForState ("B"));
    // From here the emulator answers as a bootloader, which moves B on to C.
    emulatorCommand ("bootloader");
    ASSERT_TRUE (waitForState ("C"));
    ASSERT_TRUE (waitUntil ([&] { return callback.textsOf ("V").size() == 3; }));

    // The text shows "Unknown" before any answer, then the emulator's 1.1.0, then an empty version
    // after the bootloader's answer.
    EXPECT_EQ (callback.textsOf ("V"), juce::StringArray ({ "Unknown and Unknown", "1.1.0 and 1.1.0", " and " }));
}

//==================================================================================================
namespace
{
    struct CheckCase
    {
        const char* name;
        // Appended after the arguments that startEmulator always passes.
        std::vector<const char*> emulator;
        const char* expected;
    };

    void PrintTo (const CheckCase& c, std::ostream* os) { *os << c.name; }
}

class EngineCheckTest : public EngineFixture, public ::testing::WithParamInterface<CheckCase> {};

TEST_P (EngineCheckTest, ThePairOfVersionChecksRunsExactlyOneList)
{
    // The capitalised VersionNumber pair never runs, so the check name is matched with its case.
    // End shows that a list ran to its end.
    const juce::String checks ("<Check name=\"versionNumber\" value=\"false\"><TextField name=\"R\" text=\"differs\"/></Check>"
                               "<Check name=\"versionNumber\" value=\"true\"><TextField name=\"R\" text=\"equal\"/></Check>"
                               "<Check name=\"VersionNumber\" value=\"true\"><TextField name=\"Z\" text=\"never\"/></Check>"
                               "<Check name=\"VersionNumber\" value=\"false\"><TextField name=\"Z\" text=\"never\"/></Check>"
                               "<TextField name=\"End\" text=\"end\"/>");

    juce::StringArray arguments;
    for (auto* argument : GetParam().emulator)
        arguments.add (argument);
    startEmulator (arguments);

    // A's checks run before any poll (nothing has answered: "Unknown"); B's after the answer.
    startEngine (machine ("<State name=\"A\" pollingMode=\"MIDI Device inquiry\">" + checks
                          + "<PollingState value=\"Device detected\" gotoState=\"B\"/>"
                            "<PollingState value=\"Bootloader detected\" gotoState=\"B\"/></State>"
                          + quietState ("B", checks)));

    ASSERT_TRUE (waitForState ("B"));
    // End is set once per state, so two texts mean both lists have run in full before R is read.
    ASSERT_TRUE (waitUntil ([&] { return callback.textsOf ("End").size() == 2; }));

    // A's checks compare the selected 2.2.1 with "Unknown", so they give "differs". B's checks
    // give the case's own result.
    EXPECT_EQ (callback.textsOf ("R"), juce::StringArray ({ "differs", GetParam().expected }));
    EXPECT_TRUE (callback.textsOf ("Z").isEmpty());
}

// An answer of 1.1.0 differs from the selected 2.2.1, an answer of 2.2.1 is equal, and a
// bootloader's answer counts as differing.
INSTANTIATE_TEST_SUITE_P (VersionChecks, EngineCheckTest, ::testing::Values (
    CheckCase { "AnotherVersionInstalled", { "--version", "1.1.0" }, "differs" },
    CheckCase { "TheSelectedVersionInstalled", { "--version", "2.2.1" }, "equal" },
    CheckCase { "BootloaderAnswered", { "--bootloader" }, "differs" }),
    [] (const auto& test) { return std::string (test.param.name); });

TEST_F (EngineFixture, AMessageKindOtherThanExactlyEraseNamesAFirmwareEntry)
{
    writePackage (firmwareSize, { { "Erase.syx", PackageFixtures::sysEx (300, 3), 0 },
                                  { "fw-2.2.1-2.2.1.syx", PackageFixtures::sysEx (300, 4), 0 } });
    startEmulator();
    // B's first SendSysEx names "Erase" with a capital E. The second expands both $(version)
    // placeholders to 2.2.1, so each one names an entry written above.
    startEngine (machine ("<State name=\"A\" pollingMode=\"MIDI Device inquiry\">"
                          "<PollingState value=\"Device detected\" gotoState=\"B\"/></State>"
                          + quietState ("B", "<SendSysEx messageKind=\"Erase\" packetSize=\"256\" waitTime=\"0.5\"/>"
                                             "<SendSysEx messageKind=\"fw-$(version)-$(version)\" packetSize=\"256\" waitTime=\"0.5\"/>"
                                             "<TextField name=\"F\" text=\"done\"/>")));

    ASSERT_TRUE (waitUntil ([&] { return callback.textFields["F"] == "done"; }));

    const auto text = log();
    // Each entry's complete transfer is logged under its own file name.
    EXPECT_TRUE (text.contains ("Send 'Erase.syx' : 100 %%\r\n"));
    EXPECT_TRUE (text.contains ("Send 'fw-2.2.1-2.2.1.syx' : 100 %%\r\n"));
    // Gives a late emulator line time to arrive before the count below.
    runMessageLoopFor (200);
    EXPECT_EQ (emulatorLinesStartingWith ("erase-ignored"), 0);
}
