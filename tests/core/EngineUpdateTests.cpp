// A whole update, end to end: the engine on its own thread against the emulated instrument.
#include "EngineTestSupport.h"

using EngineTest::EngineFixture;

TEST_F (EngineFixture, AWholeUpdateInstallsThePackageByteForByteAndReportsSuccess)
{
    startEmulator ({}, true);
    startEngine();

    ASSERT_TRUE (waitForState ("Idle, device detected"));
    EXPECT_EQ (callback.states.front().previous, "none");
    EXPECT_EQ (callback.states.front().current, "Idle, no device");
    // The state's text fields follow its entry, in list order.
    ASSERT_TRUE (waitUntil ([&] { return callback.textFields["InstructionsField"].startsWith ("To start the update, please:\n\n1. "); }));
    EXPECT_EQ (callback.textFields["InstalledVersion"], "1.1.0");

    emulatorCommand ("bootloader");

    ASSERT_TRUE (waitForState ("Firmware erase"));
    ASSERT_TRUE (waitForState ("Erase, waiting for reattach"));
    ASSERT_TRUE (waitForState ("Firmware download"));
    EXPECT_EQ (callback.buttons["InstallCancel"], "Cancel (enabled)");
    ASSERT_TRUE (waitForState ("Download complete", 60000));
    ASSERT_TRUE (waitUntil ([&] { return callback.textFields["InstructionsField"] != "Installing firmware..."; }));

    EXPECT_EQ (callback.textFields["InstructionsField"], "Update completed successfully.");
    EXPECT_EQ (callback.textFields["InstalledVersion"], version);
    EXPECT_EQ (received(), firmware);

    // The path between the states the definitions allow.
    const auto names = callback.stateNames();
    const auto download = names.indexOf ("Firmware download");
    const auto complete = names.indexOf ("Download complete");
    ASSERT_GE (download, 0);
    for (int i = download + 1; i < complete; ++i)
        EXPECT_EQ (names[i], "Waiting for new firmware");

    // Progress: whole percentages that rise packet by packet. The instrument reboots on its last
    // byte, while the sender still pauses after it, so the port may vanish before 100 % shows; on
    // a busy machine (or under Wine) a watch turn can last a packet or two, so the last share
    // seen before the break is only known to be well past the middle.
    std::vector<int> percents;
    for (auto p : callback.progressValues)
        if (p > 0.0)
            percents.push_back ((int) (p * 100.0));
    ASSERT_GE (percents.size(), 5u);
    EXPECT_TRUE (std::is_sorted (percents.begin(), percents.end()));
    EXPECT_GE (percents.back(), 50);

    const auto text = log();
    EXPECT_TRUE (text.contains ("Send 'tessaril-fw-2.2.1.syx' : 0 %%\r\n"));
    EXPECT_TRUE (text.contains ("Send 'tessaril-fw-2.2.1.syx' : 12 %%\r\n"));

    // The instrument restarts on the last byte, so the port usually goes before the sender's last
    // pause ends; the log then says that everything went out, never that the transfer broke.
    EXPECT_FALSE (text.contains ("broken ("));
    if (text.contains ("Connection break !!!"))
        EXPECT_TRUE (text.contains ("Transfer of 'tessaril-fw-2.2.1.syx': all " + juce::String ((juce::int64) firmware.getSize())
                                    + " bytes sent, then the port went away\r\n"));
}
