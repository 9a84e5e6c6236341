/*
 * Drives the emulator executable, and once an in-process emulator, through MIDI exchanges, and
 * checks both its replies and the status lines it prints. Each test starts an EmulatorProcess with
 * command-line options and waits for its "ready" line. It then mixes stdin commands, signals and
 * SysEx sent on the first MIDI port with waits for the lines it expects. The helpers build
 * expected identity replies, generate SysEx-shaped firmware, stream it the way the engine does,
 * and walk an instrument from normal mode through an erase. The fixture empties the shared folder
 * before and after every test, so files one test records never reach another.
 */
#include "HelperWaits.h"
#include "VirtualMidiTestSupport.h"
#include "midi/SysexSender.h"
#include "InProcessEmulator.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace VirtualMidiTest;

namespace
{
    const Bytes identityRequest { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };
    const Bytes eraseRequest { 0xF0, 0x04, 0x08, 0x11, 0xF7 };
    // Every bootloader case with the default style expects this same reply, whichever --device was
    // given; only "--bootloader-style device" answers with an identity() reply instead.
    const Bytes bootloaderReply { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0F, 0, 0, 0, 0, 0, 0, 0xF7 };

    // Builds an identity reply for one device byte from the fixed eight-byte head, then the tail,
    // then 0xF7. With a six-byte tail, as every caller here passes, the result is 15 bytes, the
    // same length as bootloaderReply.
    Bytes identity (std::uint8_t device, Bytes tail)
    {
        Bytes reply { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, device };
        for (const auto b : tail)
            reply.push_back (b);
        reply.push_back (0xF7);
        return reply;
    }

    // Both wrappers go through the first MIDI port. The tests check elsewhere that the emulator's
    // port is the only one listed, which is what makes "first" mean the emulator.
    void send (const Bytes& bytes) { ASSERT_TRUE (sendOnFirstPort (bytes)); }

    // Returns what came back within timeoutMs, and the tests read an empty result as no reply.
    // Tests that expect silence therefore pass a short timeout such as 500 ms.
    Bytes ask (const Bytes& request, int timeoutMs = HelperWaits::replyMs) { return askOnFirstPort (request, timeoutMs); }

    /** Firmware-like bytes: SysEx messages of 100 bytes. */
    juce::MemoryBlock firmware (int size)
    {
        // Example with size 1000: indices 0, 100, …, 900 get 0xF0 and 99, 199, …, 999 get 0xF7,
        // giving ten complete 100-byte messages. Data bytes are (i * 13) % 128, so i = 10 gives
        // 130 % 128 = 2. They stay below 0x80 and never look like a status byte. A size that is
        // not a multiple of 100 leaves the last message without its 0xF7.
        juce::MemoryBlock block ((size_t) size);
        auto* b = static_cast<juce::uint8*> (block.getData());
        for (int i = 0; i < size; ++i)
            b[i] = (juce::uint8) (i % 100 == 0 ? 0xF0 : i % 100 == 99 ? 0xF7 : (i * 13) % 128);
        return block;
    }

    /** Streams data to the port as the engine does, and waits until all has gone out. */
    void sendFirmware (juce::MemoryBlock& data)
    {
        // The output stays open until the function returns, and that happens only after the sender
        // reports it has finished.
        auto output = MidiPorts::openOutput (0);
        ASSERT_NE (output, nullptr);
        // data is passed by address, so it must outlive the sender; the caller's block does.
        SysexSender sender (output.get(), &data, 0.5f, 256);
        // Polls every 10 ms with no time limit of its own, so the call blocks until the sender
        // sets _finished.
        while (! sender._finished)
            juce::Thread::sleep (10);
    }

    /** Normal mode to erased and reattached in bootloader mode. */
    void eraseThroughTheBootloader (EmulatorProcess& emulator)
    {
        // The order matters: the identity check must see the bootloader reply before the erase
        // goes out. The function returns once "unplugged" is printed, and the caller waits for the
        // reattach because only it knows which port name to expect.
        emulator.command ("bootloader");
        // The tests treat the result as the matched line, or as empty after the timeout;
        // isNotEmpty turns that into a pass or a fail.
        ASSERT_TRUE (emulator.waitForLine ("bootloader", HelperWaits::lineMs).isNotEmpty());
        EXPECT_EQ (ask (identityRequest), bootloaderReply);
        send (eraseRequest);
        ASSERT_TRUE (emulator.waitForLine ("erased", HelperWaits::lineMs).isNotEmpty());
        ASSERT_TRUE (emulator.waitForLine ("unplugged", HelperWaits::lineMs).isNotEmpty());
    }

    struct EmulatorTest : testing::Test
    {
        // Clearing before and after means one test's expected and recorded .syx files are never
        // read by the next.
        void SetUp() override { clearFolder(); }
        void TearDown() override { clearFolder(); }

        juce::File file (const juce::String& name) const { return folder().getChildFile (name); }
    };
}

TEST_F (EmulatorTest, HelpDocumentsEveryOptionAndCommand)
{
    juce::ChildProcess help;
    // A successful --help must exit with 0 and mention every option, signal and line name listed
    // below. An unknown option such as --frobnicate must make the process exit with 2.
    ASSERT_TRUE (help.start (juce::StringArray { emulatorExecutable().getFullPathName(), "--help" }));
    // The output is read in full before the test waits for the process to end.
    const auto text = help.readAllProcessOutput();
    ASSERT_TRUE (help.waitForProcessToFinish (HelperWaits::lineMs));
    EXPECT_EQ (help.getExitCode(), 0u);

    // The streamed << word names the missing entry when a check fails.
    for (const auto* word : { "--folder", "--name", "--device", "--version", "--bootloader", "--bootloader-style",
                              "--panel-state", "--reply-delay-ms", "--silent", "--tcp", "--record", "--firmware-size",
                              "--expect-file", "--idle-ms", "--new-version", "--wrong-version", "--erase-reattach-ms",
                              "--reboot-ms", "--replug-ms", "--progress-bytes", "--unplug-after", "--unplug-once", "--never-reattach",
                              "--reattach-as", "--bootloader-name", "SIGUSR1", "SIGTERM", "firmware-complete", "rebooted" })
        EXPECT_TRUE (text.contains (word)) << word;

    juce::ChildProcess bad;
    ASSERT_TRUE (bad.start (juce::StringArray { emulatorExecutable().getFullPathName(), "--folder", "/tmp", "--frobnicate" }));
    bad.readAllProcessOutput();
    ASSERT_TRUE (bad.waitForProcessToFinish (HelperWaits::lineMs));
    EXPECT_EQ (bad.getExitCode(), 2u);
}

TEST_F (EmulatorTest, IdentityRepliesOfEachInstrument)
{
    struct Case { juce::StringArray arguments; Bytes reply; };
    // The cases pair emulator arguments with the expected reply, and the empty argument list gives
    // the default device byte 0x08. In the bootloader rows, only "--bootloader-style device" makes
    // the bootloader answer with the device's own bytes.
    const Case cases[] =
    {
        { {}, identity (0x08, { 0x00, 0x00, 0x6E, 0x00, 0x00, 0x00 }) },
        { { "--version", "1.2.9" }, identity (0x08, { 0x00, 0x00, 0x01, 0x01, 0x00, 0x00 }) },
        { { "--device", "000C", "--version", "1.2.3p5" }, identity (0x0C, { 0x00, 0x00, 0x05, 0x01, 0x02, 0x03 }) },
        { { "--device", "000B", "--version", "2.0.1" }, identity (0x0B, { 0x00, 0x00, 0x00, 0x02, 0x00, 0x01 }) },
        { { "--bootloader" }, bootloaderReply },
        { { "--device", "000C", "--bootloader" }, bootloaderReply },
        { { "--device", "000B", "--bootloader", "--bootloader-style", "device" }, identity (0x0B, { 0x00, 0x01, 0, 0, 0, 0 }) },
        { { "--device", "000C", "--version", "1.1.0", "--bootloader", "--bootloader-style", "device" },
          identity (0x0C, { 0x00, 0x00, 0x00, 0x01, 0x01, 0x00 }) },
    };

    // Each pass starts its own emulator, which goes out of scope at the end of the pass. It checks
    // that the single input port answers with c.reply and that the request is logged.
    for (const auto& c : cases)
    {
        // Labels any failure with the arguments of the case it came from.
        SCOPED_TRACE (c.arguments.joinIntoString (" ").toStdString());
        EmulatorProcess emulator (c.arguments);
        ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());
        EXPECT_EQ (MidiPorts::getInputNames(), juce::StringArray { "Tessaril" });
        EXPECT_EQ (ask (identityRequest), c.reply);
        EXPECT_TRUE (emulator.waitForLine ("identity-request", HelperWaits::lineMs).isNotEmpty());
    }
}

TEST_F (EmulatorTest, TheKelvoAnswersItsOwnInquiries)
{
    // --panel-state 3 comes back as the last data byte of the panel reply, 0x03.
    EmulatorProcess emulator ({ "--device", "000C", "--panel-state", "3" });
    ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());

    const Bytes panelRequest { 0xF0, 0x04, 0x0C, 0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF7 };
    EXPECT_EQ (ask ({ 0xF0, 0x04, 0x0C, 0x16, 0x01, 0xF7 }),
               (Bytes { 0xF0, 0x04, 0x0C, 0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0xF7 }));
    EXPECT_EQ (ask (panelRequest), (Bytes { 0xF0, 0x04, 0x0C, 0x31, 0x01, 0x03, 0xF7 }));

    // After "panel none" the same request gets no answer, and 500 ms is taken as enough to show
    // the silence.
    emulator.command ("panel none");
    ASSERT_TRUE (emulator.waitForLine ("panel-state none", HelperWaits::lineMs).isNotEmpty());
    EXPECT_TRUE (ask (panelRequest, 500).empty());
}

TEST_F (EmulatorTest, AFullUpdateThroughTheBootloader)
{
    // This is 1000 bytes, or ten messages. The same block is written as the expected file and
    // later compared with what the emulator recorded.
    auto data = firmware (1000);
    const auto expected = file ("expected.syx");
    const auto record = file ("record.syx");
    ASSERT_TRUE (expected.replaceWithData (data.getData(), data.getSize()));

    EmulatorProcess emulator ({ "--new-version", "2.2.1", "--expect-file", expected.getFullPathName(),
                                "--record", record.getFullPathName(), "--erase-reattach-ms", "300", "--reboot-ms", "300" });
    ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());

    send (eraseRequest);   // normal mode: not taken
    ASSERT_TRUE (emulator.waitForLine ("erase-ignored", HelperWaits::lineMs).isNotEmpty());

    eraseThroughTheBootloader (emulator);
    // Right after the erase the emulator has unplugged, so no output port is listed until the
    // bootloader reattaches.
    EXPECT_TRUE (MidiPorts::getOutputNames().isEmpty());
    ASSERT_TRUE (emulator.waitForLine ("attached bootloader Tessaril", HelperWaits::lineMs).isNotEmpty());

    // Identity polls on their own connections while the firmware streams are not firmware.
    EXPECT_EQ (ask (identityRequest), bootloaderReply);
    // Blocks until all 1000 bytes are out, so the waits below only cover the emulator's side.
    sendFirmware (data);

    EXPECT_TRUE (emulator.waitForLine ("firmware-start", HelperWaits::lineMs).isNotEmpty());
    EXPECT_TRUE (emulator.waitForLine ("firmware-bytes 1000", HelperWaits::lineMs).isNotEmpty());
    EXPECT_TRUE (emulator.waitForLine ("firmware-complete 1000", HelperWaits::lineMs).isNotEmpty());
    EXPECT_TRUE (emulator.waitForLine ("firmware-match", HelperWaits::lineMs).isNotEmpty());
    EXPECT_TRUE (emulator.waitForLine ("unplugged", HelperWaits::lineMs).isNotEmpty());
    EXPECT_TRUE (emulator.waitForLine ("attached normal Tessaril", HelperWaits::lineMs).isNotEmpty());
    EXPECT_TRUE (emulator.waitForLine ("rebooted 2.2.1", HelperWaits::lineMs).isNotEmpty());

    juce::MemoryBlock recorded;
    record.loadFileAsData (recorded);
    // The recording must equal the sent block byte for byte, so the transfer lost and altered
    // nothing.
    EXPECT_EQ (recorded, data);

    EXPECT_EQ (ask (identityRequest), identity (0x08, { 0x00, 0x00, 0x5D, 0x01, 0x00, 0x00 }));   // 221
}

TEST_F (EmulatorTest, FaultsOnDemand)
{
    auto data = firmware (1000);
    const auto record = file ("record.syx");

    {
        // Each scenario sits in its own block, so its emulator is destroyed before the next one
        // starts.
        SCOPED_TRACE ("unplug after 300 firmware bytes");
        EmulatorProcess emulator ({ "--unplug-after", "300", "--record", record.getFullPathName(),
                                    "--erase-reattach-ms", "200" });
        ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());
        eraseThroughTheBootloader (emulator);
        ASSERT_TRUE (emulator.waitForLine ("attached bootloader", HelperWaits::lineMs).isNotEmpty());
        sendFirmware (data);   // the rest goes into the void
        EXPECT_TRUE (emulator.waitForLine ("firmware-bytes 300", HelperWaits::lineMs).isNotEmpty());
        EXPECT_TRUE (emulator.waitForLine ("unplugged", HelperWaits::lineMs).isNotEmpty());
        EXPECT_TRUE (emulator.waitForLine ("attached bootloader", HelperWaits::lineMs).isNotEmpty());
        // The recording stops at the unplug point: 300 of the 1000 bytes sent.
        EXPECT_EQ (record.getSize(), 300);
    }
    {
        SCOPED_TRACE ("unplug once: the stream after the next erase is taken whole");
        EmulatorProcess emulator ({ "--unplug-after", "300", "--unplug-once", "--firmware-size", "1000",
                                    "--new-version", "2.2.1", "--erase-reattach-ms", "100", "--reboot-ms", "100" });
        ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());
        eraseThroughTheBootloader (emulator);
        ASSERT_TRUE (emulator.waitForLine ("attached bootloader", HelperWaits::lineMs).isNotEmpty());
        // The first stream is cut at 300 bytes as before. Because of --unplug-once, the second
        // stream, sent after a fresh erase, reaches "firmware-complete 1000".
        sendFirmware (data);
        EXPECT_TRUE (emulator.waitForLine ("firmware-bytes 300", HelperWaits::lineMs).isNotEmpty());
        ASSERT_TRUE (emulator.waitForLine ("attached bootloader", HelperWaits::lineMs).isNotEmpty());

        send (eraseRequest);
        ASSERT_TRUE (emulator.waitForLine ("erased", HelperWaits::lineMs).isNotEmpty());
        ASSERT_TRUE (emulator.waitForLine ("attached bootloader", HelperWaits::lineMs).isNotEmpty());
        sendFirmware (data);
        EXPECT_TRUE (emulator.waitForLine ("firmware-complete 1000", HelperWaits::lineMs).isNotEmpty());
        EXPECT_TRUE (emulator.waitForLine ("rebooted 2.2.1", HelperWaits::lineMs).isNotEmpty());
    }
    {
        SCOPED_TRACE ("never reattach");
        EmulatorProcess emulator ({ "--never-reattach", "--erase-reattach-ms", "100" });
        ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());
        eraseThroughTheBootloader (emulator);
        // 600 ms is six times --erase-reattach-ms, long enough for an automatic reattach to have
        // shown up had one happened.
        juce::Thread::sleep (600);
        EXPECT_TRUE (MidiPorts::getOutputNames().isEmpty());
        int attached = 0;
        // Counts every "attached" line printed so far, where only the reattach from the bootloader
        // command may appear.
        for (const auto& line : emulator.lines())
            attached += line.startsWith ("attached") ? 1 : 0;
        EXPECT_EQ (attached, 1);   // only the user's bootloader step
        emulator.command ("plug");   // the user plugs it in again
        EXPECT_TRUE (emulator.waitForLine ("attached bootloader Tessaril", HelperWaits::lineMs).isNotEmpty());
    }
    {
        SCOPED_TRACE ("reattach as another port, wrong version after the update");
        EmulatorProcess emulator ({ "--reattach-as", "Other", "--firmware-size", "1000", "--new-version", "2.2.1",
                                    "--wrong-version", "1.0.0", "--erase-reattach-ms", "100", "--reboot-ms", "100" });
        ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());
        eraseThroughTheBootloader (emulator);
        ASSERT_TRUE (emulator.waitForLine ("attached bootloader Other", HelperWaits::lineMs).isNotEmpty());
        // After the erase, only the --reattach-as name is listed.
        EXPECT_EQ (MidiPorts::getOutputNames(), juce::StringArray { "Other" });
        sendFirmware (data);
        EXPECT_TRUE (emulator.waitForLine ("firmware-complete 1000", HelperWaits::lineMs).isNotEmpty());
        EXPECT_TRUE (emulator.waitForLine ("rebooted 1.0.0", HelperWaits::lineMs).isNotEmpty());
        // After the update, the identity reply carries --wrong-version rather than --new-version,
        // matching "rebooted 1.0.0".
        EXPECT_EQ (ask (identityRequest), identity (0x08, { 0x00, 0x00, 0x64, 0x00, 0x00, 0x00 }));   // 100
    }
    {
        SCOPED_TRACE ("a bootloader with a port name of its own");
        EmulatorProcess emulator ({ "--bootloader-name", "2- Tessaril", "--firmware-size", "1000", "--new-version", "2.2.1",
                                    "--replug-ms", "100", "--erase-reattach-ms", "100", "--reboot-ms", "100" });
        ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());
        // In normal mode the port keeps its default name. --bootloader-name shows only while the
        // bootloader is attached, and the default name returns after the reboot.
        EXPECT_EQ (MidiPorts::getOutputNames(), juce::StringArray { "Tessaril" });
        emulator.command ("bootloader");
        ASSERT_TRUE (emulator.waitForLine ("attached bootloader 2- Tessaril", HelperWaits::lineMs).isNotEmpty());
        EXPECT_EQ (MidiPorts::getOutputNames(), juce::StringArray { "2- Tessaril" });
        EXPECT_EQ (ask (identityRequest), bootloaderReply);
        send (eraseRequest);
        ASSERT_TRUE (emulator.waitForLine ("erased", HelperWaits::lineMs).isNotEmpty());
        ASSERT_TRUE (emulator.waitForLine ("attached bootloader 2- Tessaril", HelperWaits::lineMs).isNotEmpty());
        sendFirmware (data);
        EXPECT_TRUE (emulator.waitForLine ("firmware-complete 1000", HelperWaits::lineMs).isNotEmpty());
        EXPECT_TRUE (emulator.waitForLine ("attached normal Tessaril", HelperWaits::lineMs).isNotEmpty());   // its own name again
        EXPECT_TRUE (emulator.waitForLine ("rebooted 2.2.1", HelperWaits::lineMs).isNotEmpty());
        EXPECT_EQ (MidiPorts::getOutputNames(), juce::StringArray { "Tessaril" });
    }
    {
        SCOPED_TRACE ("a stream that stops short of the expected size");
        // --firmware-size 5000 is five times what sendFirmware sends. After --idle-ms 300 with no
        // further bytes, the emulator reports the 1000 it got and falls back to the bootloader.
        EmulatorProcess emulator ({ "--firmware-size", "5000", "--idle-ms", "300", "--erase-reattach-ms", "100",
                                    "--reboot-ms", "100" });
        ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());
        eraseThroughTheBootloader (emulator);
        ASSERT_TRUE (emulator.waitForLine ("attached bootloader", HelperWaits::lineMs).isNotEmpty());
        sendFirmware (data);
        EXPECT_TRUE (emulator.waitForLine ("firmware-idle 1000", HelperWaits::lineMs).isNotEmpty());
        EXPECT_TRUE (emulator.waitForLine ("attached bootloader", HelperWaits::lineMs).isNotEmpty());   // a failed update
        EXPECT_EQ (ask (identityRequest), bootloaderReply);
    }
    {
        SCOPED_TRACE ("silent");
        EmulatorProcess emulator ({ "--silent" });
        ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());
        // With --silent the request gets no reply within 500 ms, yet the emulator still logs that
        // it arrived.
        EXPECT_TRUE (ask (identityRequest, 500).empty());
        EXPECT_TRUE (emulator.waitForLine ("identity-request", HelperWaits::lineMs).isNotEmpty());
    }
}

TEST_F (EmulatorTest, SignalsAndCommands)
{
    EmulatorProcess emulator ({ "--replug-ms", "100" });
    ASSERT_TRUE (emulator.waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());

    // SIGUSR1 leads to an unplug followed by a bootloader reattach under the usual port name,
    // after which the identity reply is the bootloader's.
    emulator.signal (SIGUSR1);
    EXPECT_TRUE (emulator.waitForLine ("unplugged", HelperWaits::lineMs).isNotEmpty());
    EXPECT_TRUE (emulator.waitForLine ("attached bootloader Tessaril", HelperWaits::lineMs).isNotEmpty());
    EXPECT_TRUE (emulator.waitForLine ("bootloader", HelperWaits::lineMs).isNotEmpty());
    EXPECT_EQ (ask (identityRequest), bootloaderReply);

    emulator.command ("normal");
    EXPECT_TRUE (emulator.waitForLine ("attached normal Tessaril", HelperWaits::lineMs).isNotEmpty());
    EXPECT_TRUE (emulator.waitForLine ("normal", HelperWaits::lineMs).isNotEmpty());
    EXPECT_EQ (ask (identityRequest), identity (0x08, { 0x00, 0x00, 0x6E, 0x00, 0x00, 0x00 }));

    // While unplugged, no output port is listed; "plug" brings back the normal-mode port.
    emulator.command ("unplug");
    EXPECT_TRUE (emulator.waitForLine ("unplugged", HelperWaits::lineMs).isNotEmpty());
    EXPECT_TRUE (MidiPorts::getOutputNames().isEmpty());
    emulator.command ("plug");
    EXPECT_TRUE (emulator.waitForLine ("attached normal Tessaril", HelperWaits::lineMs).isNotEmpty());

    // SIGTERM ends the process with a "stopped" line and exit code 0, leaving no file named after
    // the port in the folder.
    emulator.signal (SIGTERM);
    EXPECT_TRUE (emulator.waitForLine ("stopped", HelperWaits::lineMs).isNotEmpty());
    EXPECT_EQ (emulator.waitForExit (HelperWaits::lineMs), 0);
    EXPECT_FALSE (file ("Tessaril").exists());
}

TEST_F (EmulatorTest, RunsInProcessWithTheSameInstrument)
{
    // Only folder and version are set; every other option keeps its default.
    EmulatorOptions options;
    options.folder = folder().getFullPathName().toStdString();
    options.version = "1.2.9";

    // Runs the emulator inside the test process. Its identity reply must match the child process
    // started with "--version 1.2.9".
    InProcessEmulator emulator (options);
    ASSERT_TRUE (emulator.isRunning());
    // Here the matched line itself is returned, so it is compared with the text.
    EXPECT_EQ (emulator.waitForLine ("ready", HelperWaits::lineMs), "ready");

    EXPECT_EQ (ask (identityRequest), identity (0x08, { 0x00, 0x00, 0x01, 0x01, 0x00, 0x00 }));
    EXPECT_EQ (emulator.waitForLine ("identity-request", HelperWaits::lineMs), "identity-request");

    emulator.command ("bootloader");
    EXPECT_EQ (emulator.waitForLine ("bootloader", HelperWaits::lineMs), "bootloader");
    EXPECT_EQ (ask (identityRequest), bootloaderReply);
}
