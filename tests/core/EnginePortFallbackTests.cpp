// The instrument leaves the bus at every step of an update (its bootloader, the erase, the reboot
// into the new firmware) and may come back under another port name, with many other ports around.
#include "EngineTestSupport.h"

using EngineTest::EngineFixture;
using VirtualMidiTest::TestPort;

class EnginePortFallback : public EngineFixture
{
public:
    /** Ports that sort before the instrument: asking them all takes this many seconds. */
    static constexpr int studioPorts = 14;

    /** Follows an update from the instrument found in normal mode, through the user's start of
        its bootloader, to the window's success. */
    void updateFromNormalMode()
    {
        ASSERT_TRUE (waitForState ("Idle, device detected"));
        emulatorCommand ("bootloader");

        ASSERT_TRUE (waitForState ("Firmware erase"));
        ASSERT_TRUE (waitForState ("Firmware download"));

        // An update that times out on the way ends in "Idle, no device", never in "Download
        // complete": no need to wait for that any longer.
        const auto timedOut = [&, from = callback.states.size()]
        {
            for (auto i = from; i < callback.states.size(); ++i)
                if (callback.states[i].current == "Idle, no device")
                    return true;
            return false;
        };
        ASSERT_TRUE (waitUntil ([&] { return callback.hasEntered ("Download complete") || timedOut(); }, 90000));
        ASSERT_TRUE (callback.hasEntered ("Download complete")) << callback.stateNames().joinIntoString (" -> ");
        ASSERT_TRUE (waitUntil ([&] { return callback.textFields["InstructionsField"] != "Installing firmware..."; }));

        EXPECT_EQ (callback.textFields["InstructionsField"], "Update completed successfully.");
        EXPECT_EQ (callback.textFields["InstalledVersion"], version);
        EXPECT_EQ (received(), firmware);

        // Straight through: no time-out, no error on the way.
        const auto names = callback.stateNames();
        EXPECT_EQ (names.indexOf ("Idle, no device", false, 1), -1) << names.joinIntoString (" -> ");
        for (const auto& state : names)
            EXPECT_FALSE (state.startsWith ("Error")) << names.joinIntoString (" -> ");
    }
};

#if BRENLO_WINDOWS_BUILD
// Windows shows a re-enumerated device as "2- <name>", and a bootloader may carry a USB name of
// its own: the chosen ports fall back to "Auto" and the instrument is followed under its new name.
TEST_F (EnginePortFallback, AnUpdateCompletesThroughABootloaderThatComesBackUnderAnotherName)
{
    startEmulator ({ "--bootloader-name", "2- Tessaril" }, true);
    startEngine();

    updateFromNormalMode();

    const auto text = log();
    EXPECT_TRUE (text.contains ("Select MIDI input 0 : [2- Tessaril]")) << text;
    EXPECT_TRUE (text.contains ("2- Tessaril : send Device Inquiry Request..."));
    // The rebooted instrument has its own name back; it is found there.
    EXPECT_TRUE (text.fromLastOccurrenceOf ("Select MIDI input", false, false).startsWith (" 0 : [Tessaril]"))
        << text;
    EXPECT_EQ (MIDIPortsSelectorTestAccess::outputName(), "Tessaril");
}

TEST_F (EnginePortFallback, AnInstrumentBackFromItsRebootAfterTheScanBeganIsAskedNext)
{
    // As a real instrument does, it is away for a second and a half after the last byte (its
    // reboot): the chosen ports fall back to "Auto", and it comes back under its name after the
    // scan that follows has begun. So many ports sort before it that asking them all first
    // outlasts the machine's time-out.
    startEmulator ({ "--reboot-ms", "1500" }, true);
    startEngine (EngineTest::definitionsWithTimeout (studioPorts - 4));
    ASSERT_TRUE (waitForState ("Idle, device detected"));

    std::vector<std::unique_ptr<TestPort>> studio;
    for (int i = 0; i < studioPorts; ++i)
        studio.push_back (std::make_unique<TestPort> (juce::String::formatted ("A%02d studio port", i)));

    updateFromNormalMode();

    // The rebooted instrument was found on its own ports again.
    const auto text = log();
    EXPECT_TRUE (text.fromLastOccurrenceOf ("Select MIDI input", false, false).startsWith (" " + juce::String (studioPorts) + " : [Tessaril]"))
        << text;
    EXPECT_EQ (MIDIPortsSelectorTestAccess::outputName(), "Tessaril");
}

TEST_F (EnginePortFallback, AnUpdateCompletesWhenTheEraseMovesTheInstrumentToAnotherName)
{
    // The name stays the new one after the update.
    startEmulator ({ "--reattach-as", "2- Tessaril" }, true);
    startEngine();

    updateFromNormalMode();

    EXPECT_TRUE (log().contains ("Select MIDI input 0 : [2- Tessaril]"));
    EXPECT_EQ (MIDIPortsSelectorTestAccess::outputName(), "2- Tessaril");
}
#endif

TEST_F (EnginePortFallback, WithFiftyPortsBeforeTheInstrumentAnUpdateEndsInSuccess)
{
    startEmulator ({}, true);
    startEngine();
    ASSERT_TRUE (waitForState ("Idle, device detected"));

    // A studio's ports, all sorting before the instrument. (Plugged in once the instrument is
    // found: the first search of "Auto" asks every output for a second, in list order.)
    std::vector<std::unique_ptr<TestPort>> studio;
    for (int i = 1; i <= 50; ++i)
        studio.push_back (std::make_unique<TestPort> (juce::String::formatted ("Port %02d", i)));

    updateFromNormalMode();

    // Wherever the instrument came back, it was asked first: no port of the studio heard a
    // request. (The inputs may have been opened to listen for it.)
    int asked = 0;
    for (auto& port : studio)
        asked += port->outputsOpened();
    EXPECT_EQ (asked, 0);
}
