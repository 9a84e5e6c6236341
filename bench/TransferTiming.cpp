// One firmware transfer by the engine, timed: a 256 KiB firmware (or the size given in KiB as the
// first argument) sent with the Tessaril's packet size and wait time to the instrument emulator on
// virtual ports, through the whole engine (its thread, the sender thread, the progress bridges on
// a real message loop, the log).
//
// Reports:
//   - the wall time from entering the transferring state to entering the state after it, against
//     the sum of the pauses that the sender's pacing (midi/TransferPacing) gives for the packets
//     (target: at most 1 % more);
//   - the CPU time of the whole process (every thread, user and system, from getrusage) over the
//     same span, as a share of one core (target: at most 2 %).
//
// Run: cmake --build build --target benchmarks && build/bench/TransferTiming [KiB]
#include "tests/core/PackageFixtures.h"
#include "tests/core/VirtualMidiTestSupport.h"
#include "midi/Log.h"
#include "midi/TransferPacing.h"
#include "updater/FirmwareUpdater.h"

#include <juce_events/juce_events.h>

#include <sys/resource.h>
#include <cstdio>
#include <thread>

namespace
{
    constexpr int packetSize = 256;
    constexpr float waitTime = 0.082f;   // the compiled-in definitions' values for the Tessaril

    double cpuMs()
    {
        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);
        return (double) (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
             + (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    }

    /** Notes the time and CPU at the entries of the transferring state and of the next one, and
        ends the message loop at the second. */
    class TimingCallback final : public FirmwareUpdaterCallback
    {
    public:
        void stateChanged (juce::String, juce::String current) override
        {
            if (current == "Transfer")
            {
                startWall = juce::Time::getMillisecondCounterHiRes();
                startCpu = cpuMs();
            }
            else if (current == "Done")
            {
                endWall = juce::Time::getMillisecondCounterHiRes();
                endCpu = cpuMs();
                juce::MessageManager::getInstance()->stopDispatchLoop();
            }
        }

        void updateTextField (juce::String, juce::String, bool) override {}
        void updateButton (juce::String, juce::String, bool) override {}
        void print (juce::String, bool) override {}
        void downloadingProgress (double p) override { progress = p; }

        double startWall = 0, endWall = 0, startCpu = 0, endCpu = 0, progress = 0;
    };

    const char* definitions =
        R"xml(<?xml version="1.0" encoding="UTF-8"?>
<FirmwareUpdaters>
  <FirmwareUpdater deviceName="Tessaril" communicationMode="MIDI" MIDIDeviceID="0008" fileNamePattern="tessaril-fw-"
                   SHA256Check="true" consoleMode="false" initialState="Find" timeout="45" timeoutState="Find">
    <State name="Find" pollingMode="MIDI Device inquiry">
      <PollingState value="Bootloader detected" gotoState="Transfer"/>
    </State>
    <State name="Transfer" pollingMode="none">
      <SendSysEx messageKind="tessaril-fw-$(version)" packetSize="256" waitTime="0.082"/>
      <GotoState state="Done"/>
    </State>
    <State name="Done" pollingMode="none"/>
  </FirmwareUpdater>
</FirmwareUpdaters>)xml";
}

int main (int argc, char** argv)
{
    const int size = (argc > 1 ? std::atoi (argv[1]) : 256) * 1024;
    if (size <= 0)
    {
        std::fprintf (stderr, "usage: %s [KiB]\n", argv[0]);
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    kpr_openLog();

    const juce::String version ("2.2.1");
    const auto folder = juce::File::createTempFile ("transfer-timing");
    folder.createDirectory();
    PackageFixtures::write (folder.getChildFile ("tessaril-fw-" + version + ".kpf"),
                            PackageFixtures::package (version, 7, (size_t) size));

    // The instrument, erased and waiting for its firmware; it reports once all of it has come.
    VirtualMidiTest::EmulatorProcess emulator ({ "--bootloader", "--erase-reattach-ms", "200", "--idle-ms", "60000",
                                                 "--progress-bytes", juce::String (size) });
    if (emulator.waitForLine ("ready").isEmpty())
        return 1;

    {
        auto output = MidiPorts::openOutput (0);
        const juce::uint8 erase[] { 0xF0, 0x04, 0x08, 0x11, 0xF7 };
        output->sendMessageNow (juce::MidiMessage (erase, (int) sizeof (erase)));
    }
    if (emulator.waitForLine ("attached bootloader").isEmpty())
        return 1;

    TimingCallback callback;
    juce::StringArray folders { folder.getFullPathName() };
    auto engine = std::make_unique<FirmwareUpdater> (juce::String (definitions), "Tessaril", false, &callback, folders);
    engine->selectFirmware (version);

    // Gives up after twice the expected time.
    const auto plan = TransferPacing::plan (size, packetSize, waitTime);
    const auto limitMs = 2 * plan.pausesMs + 30000;
    std::thread guard ([limitMs]
    {
        const auto end = juce::Time::getMillisecondCounterHiRes() + (double) limitMs;
        while (juce::Time::getMillisecondCounterHiRes() < end && ! juce::MessageManager::getInstance()->hasStopMessageBeenSent())
            juce::Thread::sleep (100);
        if (! juce::MessageManager::getInstance()->hasStopMessageBeenSent())
            juce::MessageManager::getInstance()->stopDispatchLoop();
    });

    engine->startThread();
    juce::MessageManager::getInstance()->runDispatchLoop();
    guard.join();
    engine.reset();

    const bool arrived = emulator.waitForLine ("firmware-bytes " + juce::String (size), 5000).isNotEmpty();
    kpr_closeLog();
    folder.deleteRecursively();

    if (callback.endWall <= 0.0 || ! arrived)
    {
        std::printf ("transfer did not complete (progress %.3f, all bytes arrived: %s)\n",
                     callback.progress, arrived ? "yes" : "no");
        return 1;
    }

    const auto packets = plan.packets;
    const auto pauses = (double) plan.pausesMs;
    const auto wall = callback.endWall - callback.startWall;
    const auto cpu = callback.endCpu - callback.startCpu;

    std::printf ("firmware: %d bytes in %d packets of %d, waitTime %.3f ms\n", size, packets, packetSize, (double) waitTime);
    std::printf ("sum of pauses (pacing formula): %10.1f ms\n", pauses);
    std::printf ("wall time of the transfer:      %10.1f ms  overhead %+.1f ms = %.3f %% (target <= 1 %%)\n",
                 wall, wall - pauses, 100.0 * (wall - pauses) / pauses);
    std::printf ("CPU time of the process:        %10.1f ms  = %.3f %% of one core (target <= 2 %%)\n",
                 cpu, 100.0 * cpu / wall);
    return 0;
}
