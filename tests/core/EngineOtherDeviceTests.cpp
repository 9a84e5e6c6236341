// Another MIDI device whose port sorts before the instrument's ("A-keys" before "Tessaril")
// arrives while the updater runs: every position shifts, and the instrument must not be lost.
#include "EngineTestSupport.h"
#include "midi/Flavour.h"

using EngineTest::EngineFixture;
using VirtualMidiTest::TestPort;

namespace
{
    /** Long enough that the transfer is still running when the other device arrives. */
    constexpr size_t longFirmwareSize = 12000;
}

TEST_F (EngineFixture, AnotherDeviceArrivingMidTransferDoesNotBreakTheUpdate)
{
    writePackage (longFirmwareSize);
    startEmulator ({}, true);
    startEngine();

    ASSERT_TRUE (waitForState ("Idle, device detected"));
    emulatorCommand ("bootloader");
    ASSERT_TRUE (waitForState ("Firmware download"));

    // A few packets are out; the rest follows while the other device is plugged in.
    ASSERT_TRUE (waitUntil ([&] { return ! callback.progressValues.empty() && callback.progressValues.back() > 0.0; }));
    TestPort keys ("A-keys");
    const auto progressAtArrival = callback.progressValues.back();
    EXPECT_LT (progressAtArrival, 0.5);

    ASSERT_TRUE (waitForState ("Download complete", 90000));
    ASSERT_TRUE (waitUntil ([&] { return callback.textFields["InstructionsField"] != "Installing firmware..."; }));

    EXPECT_EQ (callback.textFields["InstructionsField"], "Update completed successfully.");
    EXPECT_EQ (callback.textFields["InstalledVersion"], version);
    EXPECT_EQ (received(), firmware);
    // The emulator reboots on the last byte, while the sender still pauses after it; the port may
    // go then, never after an earlier packet. The log counts what went out once the sender has
    // ended (the share logged before the port went is only the watch's last sample).
    const auto text = log();
    EXPECT_FALSE (text.contains ("broken ("));
    if (text.contains ("Connection break"))
        EXPECT_TRUE (text.contains ("Transfer of 'tessaril-fw-2.2.1.syx': all " + juce::String ((juce::int64) firmware.getSize())
                                    + " bytes sent, then the port went away\r\n"));
    EXPECT_FALSE (callback.hasEntered ("Error, bootloader detected"));

    // No early end of the transfer.
    const auto names = callback.stateNames();
    for (int i = names.indexOf ("Firmware download") + 1; i < names.indexOf ("Download complete"); ++i)
        EXPECT_EQ (names[i], "Waiting for new firmware");

    // (The Windows build falls back to asking every output while the rebooting instrument is
    // gone, so there the other device may hear an identity request.)
    if constexpr (! Flavour::missingOutputMeansAuto)
        EXPECT_EQ (keys.outputsOpened(), 0);
}

TEST_F (EngineFixture, AnotherDeviceArrivingWhileIdleOrDuringTheEraseIsIgnored)
{
    startEmulator ({}, true);
    startEngine();

    ASSERT_TRUE (waitForState ("Idle, device detected"));

    // Idle: the polls go on listening to the instrument under its name, never to the device
    // that took its old position. (A reply that a busy machine delays past its wait may show
    // "Waiting" for a moment; the next poll finds the instrument again.)
    TestPort keys ("A-keys");
    const auto logBefore = log().length();
    runMessageLoopFor (4000);
    EXPECT_TRUE (waitUntil ([&] { return callback.currentState() == "Idle, device detected"; }, 15000))
        << callback.stateNames().joinIntoString (" -> ");
    EXPECT_FALSE (log().substring (logBefore).contains ("Scanning MIDI input [A-keys]"));
    EXPECT_EQ (keys.inputsOpened(), 0);

    // During the erase wait a second one arrives, again in front of the instrument.
    emulatorCommand ("bootloader");
    ASSERT_TRUE (waitForState ("Erase, waiting for reattach"));
    TestPort pads ("0-pads");
    const auto eraseWait = callback.entryTime ("Erase, waiting for reattach");

    ASSERT_TRUE (waitForState ("Firmware download"));
    // Well below the machine's time-out: the reattached instrument was found at once.
    EXPECT_LT (callback.entryTime ("Firmware download") - eraseWait, 20000.0);

    ASSERT_TRUE (waitForState ("Download complete", 90000));
    ASSERT_TRUE (waitUntil ([&] { return callback.textFields["InstructionsField"] != "Installing firmware..."; }));
    EXPECT_EQ (callback.textFields["InstructionsField"], "Update completed successfully.");
    EXPECT_EQ (received(), firmware);
}

TEST_F (EngineFixture, ADeviceThatMovesIntoTheInstrumentsPlaceDuringTheEraseIsNotTakenForIt)
{
    // A device that sorts after the instrument moves into its position while the erased
    // instrument is away (three seconds here, as a real one takes its time to reattach).
    TestPort synth ("Z-synth");
    startEmulator ({ "--erase-reattach-ms", "3000" }, true);
    startEngine();

    ASSERT_TRUE (waitForState ("Idle, device detected"));
    emulatorCommand ("bootloader");
    ASSERT_TRUE (waitForState ("Erase, waiting for reattach"));
    const auto eraseWait = callback.entryTime ("Erase, waiting for reattach");

    ASSERT_TRUE (waitForState ("Firmware download"));
    EXPECT_LT (callback.entryTime ("Firmware download") - eraseWait, 20000.0);
    EXPECT_FALSE (log().contains ("Scanning MIDI input [Z-synth]"));

    ASSERT_TRUE (waitForState ("Download complete", 90000));
    EXPECT_EQ (received(), firmware);
}
