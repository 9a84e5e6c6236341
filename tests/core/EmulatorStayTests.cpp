// The emulator's stay in the bootloader after the last firmware byte, and its reboot command:
// what the engine's end polling meets when an instrument does not reboot at once.
#include "HelperWaits.h"
#include "VirtualMidiTestSupport.h"
#include "midi/SysexSender.h"

#include <gtest/gtest.h>

using namespace VirtualMidiTest;

namespace
{
    // The same bytes as DeviceMessages::identityRequest; the erase request matches eraseRequest
    // (0x0008).
    const Bytes identityRequest { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };
    const Bytes eraseRequest { 0xF0, 0x04, 0x08, 0x11, 0xF7 };
    // An identity reply with family 00 0F and all of p[7..12] zero, which classify treats as the
    // bootloader of a device with high byte 00, such as 0008.
    const Bytes bootloaderReply { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0F, 0, 0, 0, 0, 0, 0, 0xF7 };

    void send (const Bytes& bytes) { ASSERT_TRUE (sendOnFirstPort (bytes)); }

    Bytes ask (const Bytes& request, int timeoutMs = HelperWaits::replyMs) { return askOnFirstPort (request, timeoutMs); }

    /** One SysEx message of size bytes. */
    juce::MemoryBlock firmware (int size)
    {
        juce::MemoryBlock block ((size_t) size);
        auto* b = static_cast<juce::uint8*> (block.getData());
        // Byte 0 is F0 and the last byte is F7. Each byte between is (i × 7) mod 128, so i = 19
        // gives 133 mod 128 = 5. No data byte has its top bit set, and the block stays one SysEx
        // message.
        for (int i = 0; i < size; ++i)
            b[i] = (juce::uint8) (i == 0 ? 0xF0 : i == size - 1 ? 0xF7 : (i * 7) % 128);
        return block;
    }

    struct EmulatorStayTest : testing::Test
    {
        // Clearing both before and after keeps an expected.syx left by one test out of the next.
        void SetUp() override    { clearFolder(); }
        void TearDown() override { clearFolder(); }

        /** An emulator in its bootloader, erased, reattached and sent the whole firmware. */
        std::unique_ptr<EmulatorProcess> updatedEmulator (const juce::String& stay)
        {
            auto data = firmware (600);
            const auto expected = folder().getChildFile ("expected.syx");
            EXPECT_TRUE (expected.replaceWithData (data.getData(), data.getSize()));

            // The stay argument is passed through as text, so a test can give a number of
            // milliseconds or forever.
            auto emulator = std::make_unique<EmulatorProcess> (juce::StringArray {
                "--bootloader", "--new-version", "2.2.1", "--expect-file", expected.getFullPathName(),
                "--erase-reattach-ms", "200", "--reboot-ms", "200", "--stay-in-bootloader", stay });
            EXPECT_TRUE (emulator->waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());

            // The erase makes the emulator reattach. The output port is opened only after the
            // reattached bootloader is reported, so the firmware goes to the port that exists
            // after reattaching.
            send (eraseRequest);
            EXPECT_TRUE (emulator->waitForLine ("attached bootloader Tessaril", HelperWaits::lineMs).isNotEmpty());

            auto output = MidiPorts::openOutput (0);
            EXPECT_NE (output, nullptr);
            // Taken before the first byte goes out, so it is never later than the moment the stay
            // begins.
            sendStarted = juce::Time::getMillisecondCounterHiRes();
            if (output != nullptr)
            {
                // The sender is destroyed at the end of this block, so polling _finished every 10
                // ms keeps it alive until it reports that it is done.
                SysexSender sender (output.get(), &data, 0.5f, 256);
                while (! sender._finished)
                    juce::Thread::sleep (10);
            }

            // Waits for the emulator to report 600 bytes, the size of the block sent.
            EXPECT_TRUE (emulator->waitForLine ("firmware-complete 600", HelperWaits::lineMs).isNotEmpty());
            return emulator;
        }

        /** When the firmware began to go out: the stay begins only after its last byte. */
        double sendStarted = 0.0;
    };
}

TEST_F (EmulatorStayTest, HelpDocumentsTheStayAndTheRebootCommand)
{
    juce::ChildProcess help;
    ASSERT_TRUE (help.start (juce::StringArray { emulatorExecutable().getFullPathName(), "--help" }));
    const auto text = help.readAllProcessOutput();
    ASSERT_TRUE (help.waitForProcessToFinish (HelperWaits::lineMs));

    // The newline and two spaces before reboot require it to start its own indented help line.
    for (const auto* word : { "--stay-in-bootloader MS", "forever", "\n  reboot ", "staying", "reboot-ignored" })
        EXPECT_TRUE (text.contains (word)) << word;

    // A word, a negative number and a fraction must each make the emulator exit with code 2.
    for (const auto* value : { "soon", "-5", "1.5" })
    {
        juce::ChildProcess bad;
        ASSERT_TRUE (bad.start (juce::StringArray { emulatorExecutable().getFullPathName(), "--folder", "/tmp",
                                                    "--stay-in-bootloader", value }));
        bad.readAllProcessOutput();
        ASSERT_TRUE (bad.waitForProcessToFinish (HelperWaits::lineMs));
        EXPECT_EQ (bad.getExitCode(), 2u) << value;
    }
}

TEST_F (EmulatorStayTest, StaysInTheBootloaderForItsTimeThenReboots)
{
    auto emulator = updatedEmulator ("3000");
    ASSERT_TRUE (emulator->waitForLine ("staying", HelperWaits::lineMs).isNotEmpty());

    // Still there, still the bootloader.
    EXPECT_EQ (ask (identityRequest), bootloaderReply);

    // Timed from before the stay began, so that a test thread that is late to see "staying" on
    // a busy machine cannot make the stay look short.
    ASSERT_TRUE (emulator->waitForLine ("unplugged", HelperWaits::lineMs).isNotEmpty());
    // 2900 allows 100 ms less than the 3000 ms stay requested.
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - sendStarted, 2900.0);
    EXPECT_TRUE (emulator->waitForLine ("rebooted 2.2.1", HelperWaits::lineMs).isNotEmpty());
}

TEST_F (EmulatorStayTest, StaysForeverUntilTheRebootCommand)
{
    auto emulator = updatedEmulator ("forever");
    ASSERT_TRUE (emulator->waitForLine ("staying", HelperWaits::lineMs).isNotEmpty());

    // Well past the usual reply wait, the emulator must still answer as the bootloader.
    juce::Thread::sleep (1500);
    EXPECT_EQ (ask (identityRequest), bootloaderReply);
    const auto lines = emulator->lines();
    // The search starts at the staying line, so only an unplug after the stay began counts.
    EXPECT_FALSE (lines.indexOf ("unplugged", false, lines.indexOf ("staying")) >= 0) << lines.joinIntoString (" | ").toStdString();

    emulator->command ("reboot");
    ASSERT_TRUE (emulator->waitForLine ("rebooted 2.2.1", HelperWaits::lineMs).isNotEmpty());
    // The rebooted reply has p[9] = 5D and p[10] = 01, so v = 128 + 93 = 221, which the 0008
    // decoding reads as 2.2.1, the --new-version given.
    EXPECT_EQ (ask (identityRequest), (Bytes { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x08, 0x00, 0x00, 0x5D, 0x01, 0x00, 0x00, 0xF7 }));

    // Nothing waits for a reboot any more.
    emulator->command ("reboot");
    EXPECT_TRUE (emulator->waitForLine ("reboot-ignored", HelperWaits::lineMs).isNotEmpty());
}

TEST_F (EmulatorStayTest, AnUnplugEndsTheStayWithoutAReboot)
{
    auto emulator = updatedEmulator ("forever");
    ASSERT_TRUE (emulator->waitForLine ("staying", HelperWaits::lineMs).isNotEmpty());

    // An unplug ends the stay, after which a reboot has nothing to act on. Plugging back in brings
    // back the bootloader, since no reboot happened.
    emulator->command ("unplug");
    ASSERT_TRUE (emulator->waitForLine ("unplugged", HelperWaits::lineMs).isNotEmpty());
    emulator->command ("reboot");
    EXPECT_TRUE (emulator->waitForLine ("reboot-ignored", HelperWaits::lineMs).isNotEmpty());
    emulator->command ("plug");
    ASSERT_TRUE (emulator->waitForLine ("attached bootloader Tessaril", HelperWaits::lineMs).isNotEmpty());
    EXPECT_EQ (ask (identityRequest), bootloaderReply);
}
