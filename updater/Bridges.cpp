#include "updater/FirmwareUpdater.h"

// Each bridge runs on the message thread while the engine thread waits for it (or has withdrawn
// it, in which case it never runs), so the engine and the instruction it was handed stay valid.

void* FirmwareUpdater::stateChange (void* engine)
{
    if (_callback == nullptr)
        return nullptr;

    auto& updater = *static_cast<FirmwareUpdater*> (engine);
    juce::String previous ("none"), current;

    {
        const juce::ScopedLock sl (updater._stateLock);
        if (updater._previousState != nullptr)
            previous = updater._previousState->name;
        if (updater._currentState != nullptr)
            current = updater._currentState->name;
    }

    _callback->stateChanged (previous, current);
    return nullptr;
}

void* FirmwareUpdater::updateDownloadPrc (void* engine)
{
    if (_callback != nullptr)
        _callback->downloadingProgress (static_cast<FirmwareUpdater*> (engine)->_downloadProgress);

    return nullptr;
}

void* FirmwareUpdater::updateTextField (void* textFieldInstruction)
{
    if (_callback == nullptr)
        return nullptr;

    auto& instruction = *static_cast<State::TextFieldInstruction*> (textFieldInstruction);

    // The version is read now, so a state shows the version of the instrument's latest answer
    // each time it is entered.
    const auto text = instruction.text.replace ("?(version)", MIDIPortsSelector::getFirmwareVersion());
    _callback->updateTextField (instruction.name, text, instruction.visible);
    return nullptr;
}

void* FirmwareUpdater::updateButton (void* buttonInstruction)
{
    if (_callback == nullptr)
        return nullptr;

    auto& instruction = *static_cast<State::ButtonInstruction*> (buttonInstruction);
    _callback->updateButton (instruction.name, instruction.text, instruction.state == "enabled");
    return nullptr;
}

void* FirmwareUpdater::print (void* printInstruction)
{
    if (_callback == nullptr)
        return nullptr;

    auto& instruction = *static_cast<State::PrintInstruction*> (printInstruction);
    _callback->print (instruction.text, instruction.textIsTrue);
    return nullptr;
}
