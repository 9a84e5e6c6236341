#include "updater/FirmwareUpdater.h"
#include "midi/Log.h"
#include "midi/StoppableWait.h"
#include "midi/SysexSender.h"

//==================================================================================================
void FirmwareUpdater::transferFirmware (State::SendSysExInstruction& instruction)
{
    State* executing = nullptr;   // the entered state whose list runs this instruction
    {
        const juce::ScopedLock sl (_stateLock);
        executing = _previousState;
    }

    const auto selection = getSelection();
    const auto entryName = firmwareEntryName (instruction, selection.version);
    juce::MemoryBlock image;
    juce::String problem;

    // Read and verified right before sending: whatever happened to the file since start-up, only
    // the bytes whose digest was checked then can reach the instrument.
    if (! readCheckedImage (selection, entryName, image, problem))
    {
        kpr_log ("Firmware '" + entryName + "' not sent: " + problem);

        if (executing != nullptr)
            leaveUnstartedTransfer (instruction, *executing);

        _stateEnterTime = juce::Time::currentTimeMillis();
        return;
    }

    bool connectionBroken = false;
    const auto result = sendImage (image, entryName, instruction, connectionBroken);
    finishTransfer (instruction, executing, result, connectionBroken);
}

void FirmwareUpdater::leaveUnstartedTransfer (const State::SendSysExInstruction& instruction, State& executing)
{
    // Nothing was sent, so the instrument still shows what it showed before: its answer to an
    // inquiry takes the instruction's own transition, as at the end of a transfer, and the window
    // shows the state the definitions give for it instead of a transfer that never runs. A button
    // press, a stop or the time-out still end the wait.
    _stateEnterTime = juce::Time::currentTimeMillis();

    while (isStillInEnteredState() && ! threadShouldExit())
        pollingTurn (executing, "midi device inquiry", instruction.pollingStates, true);
}

void FirmwareUpdater::reportTransferProgress (double sent, double total, const juce::String& entryName, int& lastPercent)
{
    // An empty entry has nothing to send: its progress stays at 0.
    _downloadProgress = total > 0.0 ? sent / total : 0.0;

    const int percent = (int) (_downloadProgress * 100.0);
    if (percent != lastPercent)
    {
        kpr_log ("Send '" + entryName + "' : " + juce::String (percent) + " %%");
        postToWindow (updateDownloadPrc, this);
        lastPercent = percent;
    }
}

bool FirmwareUpdater::transferInterrupted()
{
    juce::String pending;
    {
        const juce::ScopedLock sl (_stateLock);
        pending = _pendingState;
    }

    if (pending.isNotEmpty())
    {
        kpr_log ("Exit to _pendingState = '" + pending + "' !!!");
        return true;
    }

    // Closing the program during a transfer: the sender is stopped like after a button press, so
    // the engine thread ends well within its stop limit.
    return threadShouldExit();
}

MIDIPortsSelector::Result FirmwareUpdater::sendImage (juce::MemoryBlock& image, const juce::String& entryName,
                                                      const State::SendSysExInstruction& instruction, bool& connectionBroken)
{
    auto output = _MIDISelector.getSelectedMidiOutput();

    if (output == nullptr)
        return MIDIPortsSelector::aborted;

    auto result = MIDIPortsSelector::aborted;
    auto sender = std::make_unique<SysexSender> (output.get(), &image, instruction.waitTime, instruction.packetSize);
    const double total = (double) image.getSize();
    int lastPercent = -1;
    const auto reportProgress = [&] { reportTransferProgress ((double) sender->_bytesSent, total, entryName, lastPercent); };

    for (;;)
    {
        if (sender->_finished)
        {
            // The sender counts its last packet only after that packet's pause, just before it
            // finishes: without this report the window would keep showing the share before the
            // last packet while the end polling waits for the instrument.
            reportProgress();
            break;
        }

        if (transferInterrupted())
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

        StoppableWait::sleep (transferWatchTurnMs);
    }

    if (! sender->stopThread (transferStopLimitMs))
        kpr_log ("Sender thread timed out waiting for exit!");

    // The output and the data are released only once the sender thread has ended.
    sender.reset();
    output.reset();
    return result;
}

void FirmwareUpdater::finishTransfer (State::SendSysExInstruction& instruction, State* executing,
                                      MIDIPortsSelector::Result result, bool connectionBroken)
{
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
