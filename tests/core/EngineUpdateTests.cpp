// A whole update, end to end: the engine on its own thread against the emulated instrument.
#include "EngineTestSupport.h"

#include <algorithm>
#include <functional>
#include <set>

using EngineTest::EngineFixture;

namespace
{
    /** Forty packets of the Tessaril's 256 bytes: about four seconds of transfer. */
    constexpr size_t wholeUpdateSize = 40 * 256;
    constexpr size_t packetSize = 256;

    /** True when share is what the engine reports after a whole number of packets. */
    bool isPacketBoundary (double share)
    {
        for (size_t sent = 0; sent <= wholeUpdateSize; sent += packetSize)
            if (share == (double) sent / (double) wholeUpdateSize)
                return true;
        return false;
    }

    bool isPacketBoundaryPercent (int percent)
    {
        for (size_t sent = 0; sent <= wholeUpdateSize; sent += packetSize)
            if (percent == (int) ((double) sent / (double) wholeUpdateSize * 100.0))
                return true;
        return false;
    }

    size_t distinctBetween0And1 (const std::vector<double>& shares)
    {
        std::set<double> distinct;
        for (auto p : shares)
            if (p > 0.0 && p < 1.0)
                distinct.insert (p);
        return distinct.size();
    }

    /** The percentages of the log's "Send" lines of this firmware, in order. */
    std::vector<int> loggedPercents (const juce::String& text)
    {
        const juce::String start ("Send 'tessaril-fw-2.2.1.syx' : ");
        std::vector<int> percents;
        for (auto& line : juce::StringArray::fromLines (text))
            if (line.contains (start))
                percents.push_back (line.fromFirstOccurrenceOf (start, false, false).upToFirstOccurrenceOf (" %", false, false).getIntValue());
        return percents;
    }
}

TEST_F (EngineFixture, AWholeUpdateInstallsThePackageByteForByteAndReportsSuccess)
{
    writePackage (wholeUpdateSize);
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

    // Progress, as the window saw it: the share of the packets sent so far, packet by packet.
    // The engine samples it on its watch turns, so a busy machine (or Wine) may skip packets
    // between two samples; the transfer is long against a turn (forty packets of about 100 ms,
    // turns of 50 ms), so skipping all but a handful would need turns of most of a second. The
    // instrument reboots on its last byte while the sender still pauses after it, so the port
    // may vanish before 100 % shows; the last share seen is known only to be well past the middle.
    std::vector<double> shares;
    for (auto p : callback.progressValues)
        if (p > 0.0)
            shares.push_back (p);
    EXPECT_TRUE (std::is_sorted (shares.begin(), shares.end()));
    for (auto p : shares)
        EXPECT_TRUE (isPacketBoundary (p)) << p;
    EXPECT_GE (distinctBetween0And1 (shares), 5u);
    EXPECT_TRUE (! shares.empty() && shares.back() >= 0.5);

    // The log has a line for every change the watch saw: whole percentages of packet boundaries
    // that rise from the start of the transfer (0 % unless the first turn came packets late).
    const auto text = log();
    const auto logged = loggedPercents (text);
    EXPECT_TRUE (! logged.empty() && logged.front() <= 10);
    EXPECT_TRUE (std::adjacent_find (logged.begin(), logged.end(), std::greater_equal<int>()) == logged.end());
    int inBetween = 0;
    for (auto percent : logged)
    {
        EXPECT_TRUE (isPacketBoundaryPercent (percent)) << percent;
        inBetween += percent > 0 && percent < 100 ? 1 : 0;
    }
    EXPECT_GE (inBetween, 5);

    // The instrument restarts on the last byte, so the port usually goes before the sender's last
    // pause ends; the log then says that everything went out, never that the transfer broke.
    EXPECT_FALSE (text.contains ("broken ("));
    if (text.contains ("Connection break !!!"))
        EXPECT_TRUE (text.contains ("Transfer of 'tessaril-fw-2.2.1.syx': all " + juce::String ((juce::int64) firmware.getSize())
                                    + " bytes sent, then the port went away\r\n"));
}
