#pragma once

// A window-less engine against the instrument emulator on virtual ports: a callback that records
// what the window would be told, a firmware package in a temporary folder, the log in a per-test
// HOME, and waits that pump the test's message loop.

#include "midi/Log.h"
#include "updater/CompiledInDefinitions.h"
#include "updater/FirmwareUpdater.h"
#include "PackageFixtures.h"
#include "SelectorTestAccess.h"
#include "HelperWaits.h"
#include "TestSupport.h"
#include "VirtualMidiTestSupport.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace EngineTest
{
    /** Records every callback; fails the test when one runs off the message thread. */
    class RecordingCallback final : public FirmwareUpdaterCallback
    {
    public:
        struct StateChange { juce::String previous, current; };

        void stateChanged (juce::String previous, juce::String current) override
        {
            checkThread();
            states.push_back ({ previous, current });
            stateTimes.push_back (juce::Time::getMillisecondCounterHiRes());
            events.add ("state " + current);
        }

        void updateTextField (juce::String name, juce::String text, bool visible) override
        {
            checkThread();
            textFields[name] = text;
            visibility[name] = visible;
            events.add ("text " + name + "=" + text);
        }

        void updateButton (juce::String name, juce::String text, bool enabled) override
        {
            checkThread();
            buttons[name] = text + (enabled ? " (enabled)" : " (disabled)");
            events.add ("button " + name + "=" + buttons[name]);
        }

        void print (juce::String text, bool flag) override
        {
            checkThread();
            printed.add (text);
            printFlags.push_back (flag);
        }

        void downloadingProgress (double progress) override
        {
            checkThread();
            progressValues.push_back (progress);
        }

        /** When state was first entered (getMillisecondCounterHiRes), or -1. */
        double entryTime (const juce::String& state) const
        {
            for (size_t i = 0; i < states.size(); ++i)
                if (states[i].current == state)
                    return stateTimes[i];
            return -1.0;
        }

        /** The texts that the text field name was given, in order. */
        juce::StringArray textsOf (const juce::String& name) const
        {
            juce::StringArray texts;
            for (auto& event : events)
                if (event.startsWith ("text " + name + "="))
                    texts.add (event.fromFirstOccurrenceOf ("=", false, false));
            return texts;
        }

        juce::String currentState() const   { return states.empty() ? juce::String() : states.back().current; }

        bool hasEntered (const juce::String& state) const
        {
            for (auto& change : states)
                if (change.current == state)
                    return true;
            return false;
        }

        /** The names of the entered states, in order. */
        juce::StringArray stateNames() const
        {
            juce::StringArray names;
            for (auto& change : states)
                names.add (change.current);
            return names;
        }

        std::vector<StateChange> states;
        std::map<juce::String, juce::String> textFields, buttons;
        std::map<juce::String, bool> visibility;
        juce::StringArray printed;
        std::vector<double> progressValues;
        std::vector<bool> printFlags;
        std::vector<double> stateTimes;
        juce::StringArray events;          // states, text fields and buttons, in arrival order
        std::atomic<int> offMessageThread { 0 };
        std::atomic<int> calls { 0 };      // every call of any operation

    private:
        void checkThread()
        {
            ++calls;
            if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
                ++offMessageThread;
        }
    };

    /** Definitions with the Tessaril's machine but its time-out shortened to timeoutSeconds. */
    inline juce::String definitionsWithTimeout (int timeoutSeconds)
    {
        return CompiledInDefinitions::getText().replace (
            "timeout=\"45\"", "timeout=\"" + juce::String (timeoutSeconds) + "\"");
    }

    /** A definitions document with one Tessaril machine made of states (State elements). */
    inline juce::String machine (const juce::String& states, const juce::String& initialState = "A",
                                 int timeoutSeconds = 45, const juce::String& timeoutState = "A")
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FirmwareUpdaters>"
               "<FirmwareUpdater deviceName=\"Tessaril\" communicationMode=\"MIDI\" MIDIDeviceID=\"0008\" "
               "fileNamePattern=\"tessaril-fw-\" SHA256Check=\"true\" consoleMode=\"false\" "
               "initialState=\"" + initialState + "\" timeout=\"" + juce::String (timeoutSeconds)
               + "\" timeoutState=\"" + timeoutState + "\">" + states + "</FirmwareUpdater></FirmwareUpdaters>";
    }

    /** The engine, its callback, a package folder and the log, for one test. */
    class EngineFixture : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            VirtualMidiTest::clearFolder();
            MIDIPortsSelectorTestAccess::reset();   // ports "Auto", no instrument has answered yet

            if (const char* current = std::getenv ("HOME"))
                previousHome = current;
            TestPlatform::setEnvironment ("HOME", home.folder.getFullPathName().toStdString());
            kpr_openLog();

            writePackage (firmwareSize);
        }

        /** Writes the package of version: a firmware of size bytes, plus extra SysEx entries.
            Call before startEngine, which collects the packages. */
        void writePackage (size_t size, std::vector<PackageFixtures::Entry> extra = {})
        {
            firmware = PackageFixtures::sysEx (size, 7);
            firmwareFile = PackageFixtures::write (packages.folder.getChildFile ("firmware.syx"), firmware);

            extra.insert (extra.begin(), { "tessaril-fw-" + version + ".syx", firmware, 6 });
            juce::String digests;
            for (auto& entry : extra)
                digests << PackageFixtures::digestLine (entry.content, entry.name);
            extra.push_back ({ "tessaril-fw-" + version + ".sha", PackageFixtures::text (digests) });

            PackageFixtures::write (packages.folder.getChildFile ("tessaril-fw-" + version + ".kpf"),
                                    PackageFixtures::zip (extra));
        }

        void TearDown() override
        {
            if (HasFailure())
            {
                std::cout << "States: " << callback.stateNames().joinIntoString (" -> ") << "\n";
                if (emulator != nullptr)
                    std::cout << "Emulator: " << emulator->lines().joinIntoString (" | ") << "\n";
                std::cout << "Log:\n" << log() << "\n";
            }

            destroyEngine();
            emulator.reset();
            kpr_closeLog();
            TestPlatform::setEnvironment ("HOME", previousHome);
            EXPECT_EQ (callback.offMessageThread.load(), 0);
        }

        /** Starts the emulator: a Tessaril at 1.1.0 that records the firmware it receives and
            reboots into the new version once no byte came for idleMs (or, with
            rebootOnLastByte, as soon as the whole firmware arrived). idleMs 0: half a second, or
            with rebootOnLastByte three seconds, so that a transfer paused by a busy machine
            between two packets does not pass for one that ended. */
        void startEmulator (juce::StringArray extra = {}, bool rebootOnLastByte = false, int idleMs = 0)
        {
            if (idleMs == 0)
                idleMs = rebootOnLastByte ? 3000 : 500;

            juce::StringArray arguments { "--version", "1.1.0", "--new-version", version,
                                          "--record", packages.folder.getChildFile ("received.syx").getFullPathName(),
                                          "--erase-reattach-ms", "300", "--reboot-ms", "600",
                                          "--idle-ms", juce::String (idleMs) };
            if (rebootOnLastByte)
                arguments.addArray ({ "--expect-file", firmwareFile.getFullPathName() });
            arguments.addArray (extra);
            emulator = std::make_unique<VirtualMidiTest::EmulatorProcess> (arguments);
            ASSERT_TRUE (emulator->waitForLine ("ready", HelperWaits::lineMs).isNotEmpty());
        }

        /** Builds the engine on definitions, selects the newest package and starts its thread. */
        void startEngine (const juce::String& definitions = CompiledInDefinitions::getText())
        {
            juce::StringArray folders { packages.folder.getFullPathName() };
            engine = std::make_unique<FirmwareUpdater> (definitions, "Tessaril", false, &callback, folders);
            ASSERT_EQ (engine->getLatestAvailableFirmware(), version);
            engine->selectFirmware (engine->getLatestAvailableFirmware());
            engine->startThread();
        }

        /** Stops the engine (as the window does) and returns how long that took, in ms. */
        double destroyEngine()
        {
            const auto before = juce::Time::getMillisecondCounterHiRes();
            engine.reset();
            return juce::Time::getMillisecondCounterHiRes() - before;
        }

        /** Pumps the message loop until the engine has entered state. */
        bool waitForState (const juce::String& state, int timeoutMs = 30000)
        {
            return TestSupport::runMessageLoopUntil ([&] { return callback.hasEntered (state); }, timeoutMs);
        }

        /** The same for an entry that comes after the first fromEntry entries. */
        bool waitForStateAfter (size_t fromEntry, const juce::String& state, int timeoutMs = 30000)
        {
            return TestSupport::runMessageLoopUntil ([&]
            {
                for (auto i = fromEntry; i < callback.states.size(); ++i)
                    if (callback.states[i].current == state)
                        return true;
                return false;
            }, timeoutMs);
        }

        bool waitUntil (std::function<bool()> condition, int timeoutMs = 30000)
        {
            return TestSupport::runMessageLoopUntil (std::move (condition), timeoutMs);
        }

        /** Presses Install in the bootloader's error state and follows the new attempt to its
            successful end: the whole package arrives and the window says so. */
        void installFromTheBootloaderSucceeds()
        {
            ASSERT_TRUE (waitUntil ([&] { return callback.buttons["InstallCancel"] == "Install (enabled)"; }));
            const auto entries = callback.states.size();
            pressButton();

            ASSERT_TRUE (waitForStateAfter (entries, "Firmware erase"));
            ASSERT_TRUE (waitForState ("Download complete", 90000));
            ASSERT_TRUE (waitUntil ([&] { return callback.textFields["InstructionsField"] != "Installing firmware..."; }));

            EXPECT_EQ (callback.textFields["InstructionsField"], "Update completed successfully.");
            EXPECT_EQ (callback.textFields["InstalledVersion"], version);
            EXPECT_EQ (received(), firmware);
        }

        void pressButton (const juce::String& name = "InstallCancel")
        {
            engine->buttonPressed (name);
        }

        /** Pumps the message loop for ms: for tests that show that something does not happen. */
        void runMessageLoopFor (int ms)
        {
            TestSupport::runMessageLoopUntil ([] { return false; }, ms);
        }

        juce::String log() const    { return kpr_logFile().loadFileAsString(); }

        bool waitForLog (const juce::String& text, int timeoutMs = 30000)
        {
            return waitUntil ([&] { return log().contains (text); }, timeoutMs);
        }

        /** Pumps the message loop until the emulator has printed a status line starting with
            prefix (the engine's polls need the message thread to open ports). */
        bool waitForEmulatorLine (const juce::String& prefix, int timeoutMs = 30000)
        {
            return waitUntil ([&]
            {
                for (auto& line : emulator->lines())
                    if (line.startsWith (prefix))
                        return true;
                return false;
            }, timeoutMs);
        }

        int emulatorLinesStartingWith (const juce::String& prefix) const
        {
            int count = 0;
            for (auto& line : emulator->lines())
                count += line.startsWith (prefix) ? 1 : 0;
            return count;
        }

        juce::String pendingState()
        {
            const juce::ScopedLock sl (engine->_stateLock);
            return engine->_pendingState;
        }

        juce::MemoryBlock received() const
        {
            juce::MemoryBlock block;
            packages.folder.getChildFile ("received.syx").loadFileAsData (block);
            return block;
        }

        /** The bytes that the log's line "Transfer of '<entry>' <how>: N of <size> bytes sent"
            gives for this version's firmware, or -1 without such a line. */
        juce::int64 bytesSentInLog (const juce::String& how, size_t size) const
        {
            const auto text = log();
            const juce::String start ("Transfer of 'tessaril-fw-" + version + ".syx' " + how + ": ");
            const int at = text.indexOf (start);
            if (at < 0)
                return -1;

            const auto line = text.substring (at + start.length()).upToFirstOccurrenceOf ("\r\n", false, false);
            const juce::String tail (" of " + juce::String ((juce::int64) size) + " bytes sent");
            if (! line.endsWith (tail) || ! line.dropLastCharacters (tail.length()).containsOnly ("0123456789"))
                return -1;

            return line.dropLastCharacters (tail.length()).getLargeIntValue();
        }

        /** Gives the emulator a command on its standard input. */
        void emulatorCommand (const juce::String& line)   { emulator->command (line); }

        static constexpr size_t firmwareSize = 2000;   // seven packets of the Tessaril's 256 (the last takes the rest)
        const juce::String version { "2.2.1" };

        TestSupport::TemporaryFolder home, packages;
        std::string previousHome;
        juce::MemoryBlock firmware;
        juce::File firmwareFile;
        RecordingCallback callback;
        std::unique_ptr<VirtualMidiTest::EmulatorProcess> emulator;
        std::unique_ptr<FirmwareUpdater> engine;
    };
}
