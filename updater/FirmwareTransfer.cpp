#include "updater/FirmwareUpdater.h"
#include "midi/Log.h"
#include "midi/StoppableWait.h"
#include "midi/SysexSender.h"
#include "updater/PackageEntryReader.h"

#include <juce_cryptography/juce_cryptography.h>
#include <functional>

namespace
{
    juce::String describe (const FirmwareUpdater::CheckedPackage& package)
    {
        if (package.archiveIndex >= 0)
            return "package " + juce::String (package.archiveIndex) + " appended to " + package.file.getFullPathName();

        return "package " + package.file.getFullPathName();
    }
}

juce::String FirmwareUpdater::firmwareEntryName (const State::SendSysExInstruction& instruction) const
{
    juce::String version;
    {
        const juce::ScopedLock sl (_stateLock);
        version = _selectedVersion;
    }

    return instruction.messageKind.replace ("$(version)", version) + ".syx";
}

bool FirmwareUpdater::readCheckedImage (const juce::String& entryName, juce::MemoryBlock& image, juce::String& problem) const
{
    image.reset();

    const CheckedPackage* package = nullptr;
    {
        const juce::ScopedLock sl (_stateLock);
        package = _selectedFirmware;
    }

    if (package == nullptr)
        return problem = "no firmware package is selected", false;

    // Names are compared by their exact bytes, among the entries checked at start-up only.
    const std::string name (entryName.toRawUTF8());
    const auto digest = package->digests.find (name);

    if (digest == package->digests.end())
        return problem = "the " + describe (*package) + " holds no checked entry named '" + entryName + "'", false;

    const auto stream = openCheckedPackage (*package);

    if (stream == nullptr)
        return problem = "the " + describe (*package) + " can no longer be read (deleted or replaced since start-up)", false;

    juce::ZipFile zip (*stream);

    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        if (std::string (zip.getEntry (i)->filename.toRawUTF8()) != name)
            continue;

        if (! PackageEntryReader::readEntry (zip, i, PackageEntryReader::maxSysExBytes, image))
            return problem = "'" + entryName + "' in the " + describe (*package) + " can no longer be read", false;

        if (juce::SHA256 (image).toHexString() != digest->second)
        {
            image.reset();
            return problem = "'" + entryName + "' in the " + describe (*package) + " has changed since start-up", false;
        }

        return true;
    }

    return problem = "the " + describe (*package) + " no longer holds '" + entryName + "' (changed since start-up)", false;
}

bool FirmwareUpdater::canSendAfterErase()
{
    StatesMachine* machine = nullptr;
    {
        const juce::ScopedLock sl (_stateLock);
        machine = _statesMachine;
    }

    if (machine == nullptr)
        return true;

    // Every firmware transfer of the machine, wherever it stands, inside a Check too.
    std::vector<const State::SendSysExInstruction*> transfers;
    std::function<void (const State::Instructions&)> collect = [&] (const State::Instructions& instructions)
    {
        for (const auto& instruction : instructions)
        {
            if (auto* send = dynamic_cast<const State::SendSysExInstruction*> (instruction.get()))
            {
                if (send->messageKind != "erase" && send->messageKind != "panel update state")
                    transfers.push_back (send);
            }
            else if (auto* check = dynamic_cast<const State::CheckInstruction*> (instruction.get()))
            {
                collect (check->instructions);
            }
        }
    };

    for (const auto& state : machine->states)
        collect (state.second->instructions);

    for (const auto* transfer : transfers)
    {
        const auto entryName = firmwareEntryName (*transfer);
        juce::MemoryBlock image;
        juce::String problem;

        if (! readCheckedImage (entryName, image, problem))
        {
            kpr_log ("Erase not sent, firmware '" + entryName + "' could not be sent after it: " + problem);
            return false;
        }
    }

    return true;
}

//==================================================================================================
void FirmwareUpdater::transferFirmware (State::SendSysExInstruction& instruction)
{
    State* executing = nullptr;   // the entered state whose list runs this instruction
    {
        const juce::ScopedLock sl (_stateLock);
        executing = _previousState;
    }

    const auto entryName = firmwareEntryName (instruction);
    juce::MemoryBlock image;
    juce::String problem;

    // Read and verified right before sending: whatever happened to the file since start-up, only
    // the bytes whose digest was checked then can reach the instrument.
    if (! readCheckedImage (entryName, image, problem))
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
    juce::String ending;   // why the transfer ended before its last byte, for the log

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

    // Counted once the sender has ended, so the line gives what really went out.
    if (ending.isNotEmpty())
        kpr_log ("Transfer of '" + entryName + "' " + ending + ": " + juce::String (sender->_bytesSent.load())
                 + " of " + juce::String ((juce::int64) image.getSize()) + " bytes sent");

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
