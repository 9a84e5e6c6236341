/*
 * Carries out a state's instructions in list order. Window updates are posted to the callback,
 * SysEx goes to the selected MIDI output, and waits sleep on the calling thread. GotoState moves
 * the machine to another state, and a passing Check runs its nested list through the same path.
 * _pendingState and _selectedVersion are read only while holding _stateLock.
 */
#include "updater/FirmwareUpdater.h"
#include "midi/DeviceMessages.h"
#include "midi/StoppableWait.h"

namespace
{
    // The erase wait: up to 100 slices of 100 ms, cut short by a button press.
    constexpr int eraseWaitSteps = 100;
    constexpr int eraseWaitStepMs = 100;

    void sendToSelectedOutput (const juce::MidiMessage& message)
    {
        // With no output selected, the message is dropped without any error.
        if (auto output = FirmwareUpdater::_MIDISelector.getSelectedMidiOutput())
            output->sendMessageNow (message);
    }
}

void FirmwareUpdater::processInstructions (State::Instructions& instructions)
{
    // Null entries are skipped, so a list with gaps still runs the rest in order.
    for (auto& instruction : instructions)
        if (instruction != nullptr)
            processInstruction (*instruction);
}

void FirmwareUpdater::processInstruction (State::Instruction& instruction)
{
    using S = State;

    // An instruction of a type not tested here does nothing.
    if (auto* textField = dynamic_cast<S::TextFieldInstruction*> (&instruction))
        postToWindow (updateTextField, textField);
    else if (auto* button = dynamic_cast<S::ButtonInstruction*> (&instruction))
        postToWindow (updateButton, button);
    else if (auto* printing = dynamic_cast<S::PrintInstruction*> (&instruction))
        postToWindow (print, printing);
    else if (auto* sendSysEx = dynamic_cast<S::SendSysExInstruction*> (&instruction))
        processSendSysEx (*sendSysEx);
    else if (auto* wait = dynamic_cast<S::WaitInstruction*> (&instruction))
        processWait (*wait);
    else if (auto* gotoState = dynamic_cast<S::GotoStateInstruction*> (&instruction))
        moveToState (gotoState->state, "GotoState");
    else if (auto* check = dynamic_cast<S::CheckInstruction*> (&instruction))
        processCheck (*check);
}

void FirmwareUpdater::processSendSysEx (State::SendSysExInstruction& instruction)
{
    // Any kind other than these two is taken as a firmware transfer.
    if (instruction.messageKind == "erase")
        eraseAndWait();
    else if (instruction.messageKind == "panel update state")
        sendToSelectedOutput (DeviceMessages::panelUpdateStateRequest (_deviceId));
    else
        transferFirmware (instruction);
}

void FirmwareUpdater::eraseAndWait()
{
    // An erased instrument that then gets no firmware is worse off than before: the machine goes
    // on without erasing, and its transfer takes the error path.
    if (! canSendAfterErase())
        return;

    sendToSelectedOutput (DeviceMessages::eraseRequest (_deviceId));

    // Checking _pendingState after each slice lets a queued state end the wait within about 100
    // ms, instead of the full 10 s.
    for (int step = 0; step < eraseWaitSteps; ++step)
    {
        if (! StoppableWait::sleep (eraseWaitStepMs))
            break;

        const juce::ScopedLock sl (_stateLock);
        if (_pendingState.isNotEmpty())
            break;
    }
}

void FirmwareUpdater::processWait (const State::WaitInstruction& wait)
{
    // Bounded so that an absurd time in the definitions cannot overflow the conversion.
    const double ms = (double) (wait.time * 1000.0f);
    // For example, a time of 2.5 gives 2500 ms; a negative time clamps to 0.
    StoppableWait::sleep ((int) juce::jlimit (0.0, (double) std::numeric_limits<int>::max(), ms));
}

void FirmwareUpdater::processCheck (State::CheckInstruction& check)
{
    // A check with any other name does nothing.
    if (check.name != "versionNumber")
        return;

    juce::String selectedVersion;
    {
        const juce::ScopedLock sl (_stateLock);
        selectedVersion = _selectedVersion;
    }

    // The version is copied under the lock, which is released before the comparison and the nested
    // run. With check.value false, the nested list runs only when the versions differ.
    const bool equal = MIDIPortsSelector::getFirmwareVersion() == selectedVersion;
    if (equal == check.value)
        processInstructions (check.instructions);
}
