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

    // The image read and verified before the erase, or right now: whatever happened to the file
    // since start-up, only the bytes whose digest was checked then can reach the instrument.
    if (! takeCheckedImage (selection, entryName, image, problem))
    {
        kpr_log ("Firmware '" + entryName + "' not sent: " + problem);

        if (executing != nullptr)
            leaveUnstartedTransfer (instruction, *executing);

        _stateEnterTime = juce::Time::currentTimeMillis();
        return;
    }

    auto connectionBreak = ConnectionBreak::none;
    const auto result = sendImage (image, entryName, instruction, connectionBreak);
    finishTransfer (instruction, executing, result, connectionBreak);
}

void FirmwareUpdater::leaveUnstartedTransfer (const State::SendSysExInstruction& instruction, State& executing)
{
    // Nothing was sent, so the instrument still shows what it showed before: the end polling
    // takes its answer through the instruction's transitions as at the end of a transfer, and the
    // window shows the state the definitions give for it instead of a transfer that never runs. A
    // button press, a stop or the time-out still end the wait. An end polling that could only wait
    // (no poll, or nothing to go to) is left out: the state's own polling and time-out follow, as
    // after a transfer without end polling.
    const auto polling = endPollingOf (instruction, executing);

    if (! polling.polls || polling.transitions->empty())
        return;

    _stateEnterTime = juce::Time::currentTimeMillis();

    while (isStillInEnteredState() && ! threadShouldExit())
        pollingTurn (executing, polling.mode, *polling.transitions, true);
}

FirmwareUpdater::EndPolling FirmwareUpdater::endPollingOf (const State::SendSysExInstruction& instruction, const State& executing)
{
    const auto mode = instruction.endPollingMode.toLowerCase();

    // Modes other than these three poll nothing: turns only wait for a stop or a restart.
    const bool polls = mode == "midi device inquiry" || mode == "midi device inquiry 2" || mode == "midi ports";

    return { polls ? mode : juce::String ("none"), polls,
             mode == "midi device inquiry 2" ? &executing.pollingStates : &instruction.pollingStates };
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
                                                      const State::SendSysExInstruction& instruction, ConnectionBreak& connectionBreak)
{
    auto output = _MIDISelector.getSelectedMidiOutput();

    if (output == nullptr)
        return MIDIPortsSelector::aborted;

    auto result = MIDIPortsSelector::aborted;
    auto sender = std::make_unique<SysexSender> (output.get(), &image, instruction.waitTime, instruction.packetSize);
    const double total = (double) image.getSize();
    int lastPercent = -1;
    const auto reportProgress = [&] { reportTransferProgress ((double) sender->_bytesSent, total, entryName, lastPercent); };
    juce::String ending;   // how the transfer ended when it did not run its course, for the log

    const auto breakConnection = [&] (MIDIPortsSelector::Result portsResult, ConnectionBreak how, const juce::String& why)
    {
        result = portsResult;
        connectionBreak = how;
        ending = "broken (" + why + ")";
        if (sender->_bytesSent > 0)
            kpr_log ("Connection break !!!");
    };

    for (;;)
    {
        if (sender->_finished)
        {
            // The sender counts its last packet only after that packet's pause, just before it
            // finishes: without this report the window would keep showing the share before the
            // last packet while the end polling waits for the instrument.
            reportProgress();

            // A port that stalls without vanishing passes every port check; the packet it did not
            // take is a lost connection all the same, and nothing after it was sent.
            if (sender->_packetRefused)
                breakConnection (MIDIPortsSelector::noDevice, ConnectionBreak::packetRefused, "a packet was not taken by the port");

            break;
        }

        if (transferInterrupted())
        {
            ending = "stopped";
            break;
        }

        reportProgress();

        const auto ports = MIDIPortsSelector::checkMIDIPorts();
        if (ports != MIDIPortsSelector::deviceDetected)
        {
            breakConnection (ports, ConnectionBreak::portLost, "the port is gone");
            break;
        }

        result = MIDIPortsSelector::deviceDetected;
        if (_downloadProgress >= 1.0)
            break;

        StoppableWait::sleep (transferWatchTurnMs);
    }

    if (! sender->stopThread (transferStopLimitMs))
        kpr_log ("Sender thread timed out waiting for exit!");

    // Counted once the sender has ended, so the line gives what really went out. The instrument
    // restarts on its last byte, before the sender's last pause has ended, so a good transfer
    // loses its port too: that is said as it is, not as a break.
    if (ending.isNotEmpty())
    {
        const auto sent = (juce::int64) sender->_bytesSent.load();
        const auto size = (juce::int64) image.getSize();

        if (connectionBreak == ConnectionBreak::portLost && sent == size)
            kpr_log ("Transfer of '" + entryName + "': all " + juce::String (size) + " bytes sent, then the port went away");
        else
            kpr_log ("Transfer of '" + entryName + "' " + ending + ": " + juce::String (sent) + " of " + juce::String (size) + " bytes sent");
    }

    // The output and the data are released only once the sender thread has ended.
    sender.reset();
    output.reset();
    return result;
}

void FirmwareUpdater::finishTransfer (State::SendSysExInstruction& instruction, State* executing,
                                      MIDIPortsSelector::Result result, ConnectionBreak connectionBreak)
{
    // A port lost before any progress leaves the choice to the state's own polling, which sees
    // the port gone. A port that refused a packet is still listed, so that polling would keep
    // finding it and wait for Cancel: a refusal takes the instruction's transition even when
    // the very first packet was the one refused.
    const bool connectionBroken = connectionBreak != ConnectionBreak::none;

    if ((connectionBroken && _downloadProgress > 0.0) || connectionBreak == ConnectionBreak::packetRefused)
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
            const auto polling = endPollingOf (instruction, *executing);

            while (isStillInEnteredState() && ! threadShouldExit())
                pollingTurn (*executing, polling.mode, *polling.transitions, false);
        }
    }

    _stateEnterTime = juce::Time::currentTimeMillis();
}
