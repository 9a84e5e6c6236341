// The instrument lost at every packet boundary of a four-packet firmware, in the spirit of
// power-cut testing: each run must end in a state that tells the truth, never hang, and leave an
// instrument that the next Install from its bootloader updates completely.
//
// Slow (two erase waits of ten seconds per run): the test names start with "Slow" so that a quick
// local run can leave them out (ctest -E Slow); CI runs them. Every boundary is a test process of
// its own, so ctest runs them in parallel.
#include "EngineTestSupport.h"

class SlowEngineFaultSweep : public EngineTest::EngineFixture, public ::testing::WithParamInterface<int> {};

TEST_P (SlowEngineFaultSweep, LostAfterThisManyBytesTheUpdateReportsAnErrorAndAReinstallSucceeds)
{
    const int lostAfter = GetParam();
    writePackage (4 * 256);
    startEmulator ({ "--unplug-after", juce::String (lostAfter), "--unplug-once", "--erase-reattach-ms", "1000" }, true);
    startEngine();

    ASSERT_TRUE (waitForState ("Idle, device detected"));
    emulatorCommand ("bootloader");
    ASSERT_TRUE (waitForState ("Firmware download", 60000));
    ASSERT_TRUE (waitForState ("Error, bootloader detected", 90000));
    ASSERT_TRUE (waitUntil ([&] { return callback.textFields["InstructionsField"]
                                             == "Something went wrong while performing the update. Please try again."; }));

    // The truth: no success, however many bytes went out before the instrument dropped off.
    EXPECT_FALSE (callback.hasEntered ("Download complete"));
    EXPECT_FALSE (callback.textsOf ("InstructionsField").contains ("Update completed successfully."));
    EXPECT_EQ (received().getSize(), (size_t) lostAfter);

    installFromTheBootloaderSucceeds();
}

INSTANTIATE_TEST_SUITE_P (PacketBoundaries, SlowEngineFaultSweep, ::testing::Values (0, 256, 512, 768, 1024),
                          [] (const auto& test) { return "After" + std::to_string (test.param) + "Bytes"; });
