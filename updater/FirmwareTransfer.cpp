#include "updater/FirmwareUpdater.h"
#include "midi/Log.h"
#include "midi/StoppableWait.h"
#include "midi/SysexSender.h"
#include "updater/PackageEntryReader.h"

namespace
{
    constexpr int senderStopLimitMs = 4000;
}

void FirmwareUpdater::transferFirmware (State::SendSysExInstruction& instruction)
{
    juce::InputStream* package = nullptr;
    juce::String version;
    State* executing = nullptr;   // the entered state whose list runs this instruction
    {
        const juce::ScopedLock sl (_stateLock);
        package = _selectedFirmware;
        version = _selectedVersion;
        executing = _previousState;
    }

    if (package == nullptr)
        return;

    juce::ZipFile archive (package, false);
    const auto entryName = instruction.messageKind.replace ("$(version)", version) + ".syx";

    // The package was checked at start-up, but its file may have changed since: the entry is read
    // with the same bound as then, and a missing, unreadable or oversized entry sends nothing.
    juce::MemoryBlock data;
    bool entryRead = false;
    for (int i = 0; i < archive.getNumEntries(); ++i)
    {
        if (archive.getEntry (i)->filename == entryName)
        {
            entryRead = PackageEntryReader::readEntry (archive, i, PackageEntryReader::maxSysExBytes, data);
            break;
        }
    }

    if (! entryRead)
        return;

    auto output = _MIDISelector.getSelectedMidiOutput();

    auto result = MIDIPortsSelector::aborted;
    bool connectionBroken = false;

    if (output != nullptr)
    {
        auto sender = std::make_unique<SysexSender> (output.get(), &data, instruction.waitTime, instruction.packetSize);
        const double total = (double) data.getSize();
        int lastPercent = -1;

        auto reportProgress = [&]
        {
            // An empty entry has nothing to send: its progress stays at 0.
            _downloadProgress = total > 0.0 ? (double) sender->_bytesSent / total : 0.0;

            const int percent = (int) (_downloadProgress * 100.0);
            if (percent != lastPercent)
            {
                kpr_log ("Send '" + entryName + "' : " + juce::String (percent) + " %%");
                postToWindow (updateDownloadPrc, this);
                lastPercent = percent;
            }
        };

        for (;;)
        {
            if (sender->_finished)
            {
                // The sender counts its last packet only after that packet's pause, just before
                // it finishes: without this report the window would keep showing the share
                // before the last packet while the end polling waits for the instrument.
                reportProgress();
                break;
            }

            {
                juce::String pending;
                {
                    const juce::ScopedLock sl (_stateLock);
                    pending = _pendingState;
                }

                if (pending.isNotEmpty())
                {
                    kpr_log ("Exit to _pendingState = '" + pending + "' !!!");
                    break;
                }
            }

            // Closing the program during a transfer: the sender is stopped below like after a
            // button press, so the engine thread ends well within its stop limit.
            if (threadShouldExit())
                break;

            reportProgress();

            const auto ports = MIDIPortsSelector::checkMIDIPorts();
            if (ports != MIDIPortsSelector::deviceDetected)
            {
                result = ports;
                connectionBroken = true;
                if (sender->_bytesSent > 0)
                    kpr_log ("Connection break !!!");
                break;
            }

            result = MIDIPortsSelector::deviceDetected;
            if (_downloadProgress >= 1.0)
                break;

            StoppableWait::sleep (idleTurnPauseMs);
        }

        if (! sender->stopThread (senderStopLimitMs))
            kpr_log ("Sender thread timed out waiting for exit!");

        // The output and the data are released only once the sender thread has ended.
        sender.reset();
    }

    output.reset();

    if (connectionBroken && _downloadProgress > 0.0)
    {
        auto transition = instruction.pollingStates.find (result);
        if (transition != instruction.pollingStates.end())
            moveToState (transition->second, "PollingState");
    }
    else
    {
        _stateEnterTime = juce::Time::currentTimeMillis();

        bool endPolling = false;
        {
            const juce::ScopedLock sl (_stateLock);
            endPolling = _pendingState.isEmpty() && instruction.endPollingMode.isNotEmpty()
                         && ! connectionBroken && _currentState == _previousState && executing != nullptr;
        }

        if (endPolling)
        {
            const auto mode = instruction.endPollingMode.toLowerCase();
            const auto& transitions = mode == "midi device inquiry 2" ? executing->pollingStates
                                                                      : instruction.pollingStates;
            // Modes other than these three poll nothing: turns only wait for a stop or a restart.
            const bool knownMode = mode == "midi device inquiry" || mode == "midi device inquiry 2"
                                   || mode == "midi ports";
            const auto pollMode = knownMode ? mode : juce::String ("none");

            while (isStillInEnteredState() && ! threadShouldExit())
                pollingTurn (*executing, pollMode, transitions, false);
        }
    }

    _stateEnterTime = juce::Time::currentTimeMillis();
}
