// Destroying the engine whatever its thread is waiting for: the thread ends well within its stop
// limit (3000 ms, 5000 ms in the windows flavour; JUCE kills a thread that outlasts it), and no
// bridge the engine posted reaches the window afterwards.
#include "EngineTestSupport.h"
#include "ForcedStopWatch.h"

using EngineTest::machine;

namespace
{
    enum class WaitKind { poll, waitInstruction, eraseWait, transfer, endPollingInquiry, endPollingWithoutPoll, bridge };

    struct StopCase
    {
        const char* name;
        WaitKind kind;
    };

    void PrintTo (const StopCase& c, std::ostream* os) { *os << c.name; }

    const juce::String findThenB ("<State name=\"A\" pollingMode=\"MIDI Device inquiry\">"
                                  "<PollingState value=\"Device detected\" gotoState=\"B\"/></State>");
}

class EngineStopTest : public EngineTest::EngineFixture, public ::testing::WithParamInterface<StopCase>
{
protected:
    /** Starts the engine and returns once its thread is inside the wait of kind. */
    void bringIntoWait (WaitKind kind)
    {
        switch (kind)
        {
            case WaitKind::poll:
                // A mute instrument: the inquiry waits about a second for a reply.
                startEmulator ({ "--silent" });
                startEngine();
                ASSERT_TRUE (waitForEmulatorLine ("identity-request"));
                break;

            case WaitKind::waitInstruction:
                startEngine (machine ("<State name=\"A\" pollingMode=\"none\"><TextField name=\"F\" text=\"w\"/>"
                                      "<Wait time=\"30\"/></State>"));
                ASSERT_TRUE (waitUntil ([&] { return callback.textFields["F"] == "w"; }));
                runMessageLoopFor (100);
                break;

            case WaitKind::eraseWait:
                // No port: nothing is sent, the wait of up to ten seconds runs all the same.
                startEngine (machine ("<State name=\"A\" pollingMode=\"none\"><TextField name=\"F\" text=\"e\"/>"
                                      "<SendSysEx messageKind=\"erase\"/></State>"));
                ASSERT_TRUE (waitUntil ([&] { return callback.textFields["F"] == "e"; }));
                runMessageLoopFor (300);
                break;

            case WaitKind::transfer:
                // Seven packets a second apart.
                startEmulator();
                startEngine (machine (findThenB + "<State name=\"B\" pollingMode=\"none\">"
                                      "<SendSysEx messageKind=\"tessaril-fw-$(version)\" packetSize=\"256\" waitTime=\"1000\"/></State>"));
                ASSERT_TRUE (waitUntil ([&] { return ! callback.progressValues.empty() && callback.progressValues.back() > 0.0; }));
                break;

            case WaitKind::endPollingInquiry:
            case WaitKind::endPollingWithoutPoll:
            {
                // The instrument answers, and the transfer's own map has no entry for that.
                startEmulator();
                const juce::String mode (kind == WaitKind::endPollingInquiry ? "MIDI Device inquiry" : "panel state");
                startEngine (machine (findThenB + "<State name=\"B\" pollingMode=\"none\">"
                                      "<SendSysEx messageKind=\"tessaril-fw-$(version)\" endPollingMode=\"" + mode
                                      + "\" packetSize=\"256\" waitTime=\"0.5\">"
                                        "<PollingState value=\"Bootloader detected\" gotoState=\"A\"/></SendSysEx></State>"));
                ASSERT_TRUE (waitUntil ([&] { return ! callback.progressValues.empty() && callback.progressValues.back() >= 1.0; }));

                const auto inquiries = emulatorLinesStartingWith ("identity-request");
                if (kind == WaitKind::endPollingInquiry)
                    ASSERT_TRUE (waitUntil ([&] { return emulatorLinesStartingWith ("identity-request") > inquiries; }));
                else
                    runMessageLoopFor (300);
                break;
            }

            case WaitKind::bridge:
            {
                // Many text fields: the loop below stops dispatching after the first, and the
                // engine thread then waits inside the bridge of a later one. So many that a
                // dispatch slice of the wait (5 ms) cannot run them all, each bridge being a
                // round trip between two threads.
                juce::String fields;
                for (int i = 1; i <= 1000; ++i)
                    fields << "<TextField name=\"F\" text=\"" << i << "\"/>";
                startEngine (machine ("<State name=\"A\" pollingMode=\"none\">" + fields + "</State>"));
                ASSERT_TRUE (waitUntil ([&] { return callback.textFields.count ("F") > 0; }));
                juce::Thread::sleep (200);   // without dispatching: the engine is stuck in a bridge
                ASSERT_NE (callback.textFields["F"], "1000");
                break;
            }
        }
    }
};

TEST_P (EngineStopTest, DestroyingTheEngineEndsItsThreadPromptlyAndNoBridgeRunsAfterwards)
{
    bringIntoWait (GetParam().kind);
    ASSERT_FALSE (HasFatalFailure());
    ASSERT_TRUE (engine->isThreadRunning());

    // Nothing is dispatched between here and the end of the destruction, so a bridge that the
    // engine posted meanwhile can only run in the loop below, after the engine is gone.
    const int callsBefore = callback.calls.load();
    const auto fieldBefore = callback.textFields["F"];
    const TestSupport::ForcedStopWatch forcedStops;
    const auto destroyMs = destroyEngine();

    // A wait that ignored the stop would outlast the stop limit and have its thread killed (the
    // engine's, or the sender's in a transfer), however long that takes on this machine. The time
    // only has to stay below the limit; a busy machine may well take a second of it.
    EXPECT_EQ (forcedStops.killedThreads(), 0);
    EXPECT_FALSE (log().contains ("Sender thread timed out waiting for exit!"));
    EXPECT_LT (destroyMs, (double) FirmwareUpdater::engineStopLimitMs);

    runMessageLoopFor (500);
    EXPECT_EQ (callback.calls.load(), callsBefore);
    EXPECT_EQ (callback.textFields["F"], fieldBefore);

    // Only a transfer under way says how far it got.
    const auto sent = bytesSentInLog ("stopped", firmware.getSize());
    if (GetParam().kind == WaitKind::transfer)
        EXPECT_GT (sent, 0);
    else
        EXPECT_EQ (sent, -1);
}

INSTANTIATE_TEST_SUITE_P (Waits, EngineStopTest, ::testing::Values (
    StopCase { "InAPoll", WaitKind::poll },
    StopCase { "InAWaitInstruction", WaitKind::waitInstruction },
    StopCase { "InTheEraseWait", WaitKind::eraseWait },
    StopCase { "InATransfer", WaitKind::transfer },
    StopCase { "InTheEndPolling", WaitKind::endPollingInquiry },
    StopCase { "InAnEndPollingWithoutPoll", WaitKind::endPollingWithoutPoll },
    StopCase { "InABridgeWhileTheMessageThreadDestroysTheEngine", WaitKind::bridge }),
    [] (const auto& test) { return std::string (test.param.name); });
