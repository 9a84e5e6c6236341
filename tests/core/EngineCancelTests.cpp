// Cancelling an update with the compiled-in definitions: during the erase wait and during the
// firmware transfer.
#include "EngineTestSupport.h"

using EngineTest::EngineFixture;

namespace
{
    /** The index of the first entry of state at or after entry from, or -1. */
    int entryIndex (const EngineTest::RecordingCallback& callback, const juce::String& state, size_t from = 0)
    {
        for (auto i = from; i < callback.states.size(); ++i)
            if (callback.states[i].current == state)
                return (int) i;
        return -1;
    }
}

TEST_F (EngineFixture, CancelDuringTheEraseWaitGoesStraightBackToIdle)
{
    startEmulator();
    startEngine();

    ASSERT_TRUE (waitForState ("Idle, device detected"));
    emulatorCommand ("bootloader");
    ASSERT_TRUE (waitForState ("Firmware erase"));
    ASSERT_TRUE (waitForEmulatorLine ("erased"));   // the request is out: the engine is in its wait
    ASSERT_EQ (callback.buttons["InstallCancel"], "Cancel (enabled)");

    const auto entries = callback.states.size();
    const auto pressed = juce::Time::getMillisecondCounterHiRes();
    pressButton();

    ASSERT_TRUE (waitForStateAfter (entries, "Idle, no device"));
    const auto idle = entryIndex (callback, "Idle, no device", entries);

    // Straight back: no other state in between, and long before the ten seconds of the wait
    // (which began before the press), with seconds to spare for a busy machine.
    EXPECT_EQ (idle, (int) entries);
    EXPECT_EQ (callback.states[(size_t) idle].previous, "Firmware erase");
    EXPECT_LT (callback.stateTimes[(size_t) idle] - pressed, 5000.0);
}

TEST_F (EngineFixture, CancelDuringTheTransferShowsUpdateCancelledForFiveSecondsThenIdle)
{
    writePackage (64 * 1024);   // about 25 s of transfer: the press comes long before its end
    startEmulator ({}, true);
    startEngine();

    ASSERT_TRUE (waitForState ("Idle, device detected"));
    emulatorCommand ("bootloader");
    ASSERT_TRUE (waitForState ("Firmware download", 60000));
    ASSERT_TRUE (waitUntil ([&] { return ! callback.progressValues.empty() && callback.progressValues.back() > 0.0; }));

    pressButton();

    ASSERT_TRUE (waitForState ("Update cancelled"));
    EXPECT_TRUE (log().contains ("Exit to _pendingState = 'Update cancelled' !!!\r\n"));
    ASSERT_TRUE (waitUntil ([&] { return callback.textFields["InstructionsField"] == "Update has been cancelled."
                                         && callback.buttons["InstallCancel"] == "Cancel (disabled)"; }));

    const auto cancelled = (size_t) entryIndex (callback, "Update cancelled");
    ASSERT_TRUE (waitForStateAfter (cancelled, "Idle, no device", 30000));
    const auto idle = (size_t) entryIndex (callback, "Idle, no device", cancelled);

    // The transfer gave way at once: no end polling, no other state in between.
    EXPECT_EQ (callback.states[cancelled].previous, "Firmware download");
    EXPECT_EQ (idle, cancelled + 1);
    const auto shown = callback.stateTimes[idle] - callback.stateTimes[cancelled];
    EXPECT_GE (shown, 4900.0);
    EXPECT_LT (shown, 20000.0);

    EXPECT_LT (received().getSize(), firmware.getSize());
    EXPECT_FALSE (callback.hasEntered ("Download complete"));

    // The log tells how far the cancelled transfer got: exactly what the instrument received.
    const auto sent = bytesSentInLog ("stopped", firmware.getSize());
    EXPECT_GT (sent, 0);
    EXPECT_EQ (sent, (juce::int64) received().getSize());
}
