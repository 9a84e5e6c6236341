#pragma once

// A window-less engine against the instrument emulator on virtual ports: a callback that records
// what the window would be told, a firmware package in a temporary folder, the log in a per-test
// HOME, and waits that pump the test's message loop.

#include "midi/Log.h"
#include "updater/CompiledInDefinitions.h"
#include "updater/FirmwareUpdater.h"
#include "PackageFixtures.h"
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
        }

        void updateTextField (juce::String name, juce::String text, bool visible) override
        {
            checkThread();
            textFields[name] = text;
            visibility[name] = visible;
        }

        void updateButton (juce::String name, juce::String text, bool enabled) override
        {
            checkThread();
            buttons[name] = text + (enabled ? " (enabled)" : " (disabled)");
        }

        void print (juce::String text, bool) override
        {
            checkThread();
            printed.add (text);
        }

        void downloadingProgress (double progress) override
        {
            checkThread();
            progressValues.push_back (progress);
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
        std::atomic<int> offMessageThread { 0 };

    private:
        void checkThread()
        {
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

    /** The engine, its callback, a package folder and the log, for one test. */
    class EngineFixture : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            VirtualMidiTest::clearFolder();
            MIDIPortsSelector::setInputAuto();
            MIDIPortsSelector::setOutputAuto();

            if (const char* current = std::getenv ("HOME"))
                previousHome = current;
            ::setenv ("HOME", home.folder.getFullPathName().toRawUTF8(), 1);
            kpr_openLog();

            firmware = PackageFixtures::sysEx (firmwareSize, 7);
            firmwareFile = PackageFixtures::write (packages.folder.getChildFile ("firmware.syx"), firmware);
            PackageFixtures::write (packages.folder.getChildFile ("tessaril-fw-" + version + ".kpf"),
                                    PackageFixtures::zip ({ { "tessaril-fw-" + version + ".syx", firmware, 6 },
                                                            { "tessaril-fw-" + version + ".sha",
                                                              PackageFixtures::text (PackageFixtures::digestLine (firmware, "tessaril-fw-" + version + ".syx")) } }));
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
            ::setenv ("HOME", previousHome.c_str(), 1);
            EXPECT_EQ (callback.offMessageThread.load(), 0);
        }

        /** Starts the emulator: a Tessaril at 1.1.0 that records the firmware it receives and
            reboots into the new version once no byte came for idleMs (or, with
            rebootOnLastByte, as soon as the whole firmware arrived). */
        void startEmulator (juce::StringArray extra = {}, bool rebootOnLastByte = false, int idleMs = 500)
        {
            juce::StringArray arguments { "--version", "1.1.0", "--new-version", version,
                                          "--record", packages.folder.getChildFile ("received.syx").getFullPathName(),
                                          "--erase-reattach-ms", "300", "--reboot-ms", "600",
                                          "--idle-ms", juce::String (idleMs) };
            if (rebootOnLastByte)
                arguments.addArray ({ "--expect-file", firmwareFile.getFullPathName() });
            arguments.addArray (extra);
            emulator = std::make_unique<VirtualMidiTest::EmulatorProcess> (arguments);
            ASSERT_TRUE (emulator->waitForLine ("ready").isNotEmpty());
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

        /** Pumps the message loop until the engine has entered state (after any state entered so
            far when fromNow is true). */
        bool waitForState (const juce::String& state, int timeoutMs = 30000)
        {
            return TestSupport::runMessageLoopUntil ([&] { return callback.hasEntered (state); }, timeoutMs);
        }

        bool waitUntil (std::function<bool()> condition, int timeoutMs = 30000)
        {
            return TestSupport::runMessageLoopUntil (std::move (condition), timeoutMs);
        }

        void pressButton()
        {
            engine->buttonPressed ("InstallCancel");
        }

        juce::String log() const    { return kpr_logFile().loadFileAsString(); }

        juce::MemoryBlock received() const
        {
            juce::MemoryBlock block;
            packages.folder.getChildFile ("received.syx").loadFileAsData (block);
            return block;
        }

        /** Gives the emulator a command on its standard input. */
        void emulatorCommand (const juce::String& line)   { emulator->command (line); }

        static constexpr size_t firmwareSize = 2000;   // eight packets of the Tessaril's 256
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
