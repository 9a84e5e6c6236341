// An instrument lost in the middle of the firmware transfer, with the compiled-in definitions.
#include "EngineTestSupport.h"

using EngineTest::EngineFixture;

TEST_F (EngineFixture, AnInstrumentLostInTheTransferIsReportedAndAnInstallFromItsBootloaderSucceeds)
{
    // Drops off after four of the seven packets, comes back in its bootloader a second later, and
    // takes the next attempt whole.
    startEmulator ({ "--unplug-after", "1024", "--unplug-once", "--erase-reattach-ms", "1000" }, true);
    startEngine();

    ASSERT_TRUE (waitForState ("Idle, device detected"));
    emulatorCommand ("bootloader");
    ASSERT_TRUE (waitForState ("Error, bootloader detected", 90000));

    EXPECT_TRUE (log().contains ("Connection break !!!\r\n"));
    const auto names = callback.stateNames();
    const auto download = names.indexOf ("Firmware download");
    ASSERT_GE (download, 0);
    // The instruction's own "No device" transition, then the bootloader answers.
    EXPECT_EQ (names[download + 1], "Waiting for new firmware");
    EXPECT_EQ (names[download + 2], "Error, bootloader detected");
    EXPECT_FALSE (callback.hasEntered ("Download complete"));
    EXPECT_EQ (received().getSize(), 1024u);

    installFromTheBootloaderSucceeds();
}
