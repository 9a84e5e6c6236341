#include "updater/FirmwareUpdater.h"
#include "midi/Log.h"

FirmwareUpdaterCallback* FirmwareUpdater::_callback = nullptr;
MIDIPortsSelector FirmwareUpdater::_MIDISelector;

//==================================================================================================
FirmwareUpdater::FirmwareUpdater (const juce::String& definitions, juce::String deviceName, bool consoleMode,
                                  FirmwareUpdaterCallback* callback, juce::StringArray& searchFolders)
    : juce::Thread ("FirmwareUpdater")
{
    juce::XmlDocument document (definitions);
    construct (document, std::move (deviceName), consoleMode, callback, searchFolders);
}

FirmwareUpdater::FirmwareUpdater (const juce::File& definitions, juce::String deviceName, bool consoleMode,
                                  FirmwareUpdaterCallback* callback, juce::StringArray& searchFolders)
    : juce::Thread ("FirmwareUpdater")
{
    juce::XmlDocument document (definitions);
    construct (document, std::move (deviceName), consoleMode, callback, searchFolders);
}

void FirmwareUpdater::construct (juce::XmlDocument& document, juce::String deviceName, bool consoleMode,
                                 FirmwareUpdaterCallback* callback, const juce::StringArray& searchFolders)
{
    _deviceName = std::move (deviceName);
    _consoleMode = consoleMode;
    _callback = callback;

    parseXml (document);
    collectAvailableFirmwares (searchFolders);
}

FirmwareUpdater::~FirmwareUpdater()
{
   #if BRENLO_WINDOWS_BUILD
    constexpr int stopLimitMs = 5000;
   #else
    constexpr int stopLimitMs = 3000;
   #endif

    // Every wait of the thread ends at a stop request within one slice, so this never needs force.
    stopThread (stopLimitMs);

    // Streams of packages inside the archive read through it: release them first.
    for (auto& entry : _firmwares)
        entry.second.reset();
    _firmwares.clear();
    _packageArchive.reset();

    _statesMachines.clear();
}

//==================================================================================================
void FirmwareUpdater::buttonPressed (juce::String name)
{
    const juce::ScopedLock sl (_stateLock);

    if (_currentState == nullptr)
        return;

    for (auto& instruction : _currentState->instructions)
        if (auto* button = dynamic_cast<State::ButtonInstruction*> (instruction.get()))
            if (button->name == name && button->gotoState.isNotEmpty())
                _pendingState = button->gotoState;
}

void FirmwareUpdater::restartMachine()
{
    const juce::ScopedLock sl (_stateLock);

    if (_statesMachine == nullptr)
        return;

    _previousState = nullptr;
    _currentState = _statesMachine->findState (_statesMachine->initialState);
    ++_restartCount;
}

juce::StringArray FirmwareUpdater::getMidiInputDevices()   { return MidiPorts::getInputNames(); }
juce::StringArray FirmwareUpdater::getMidiOutputDevices()  { return MidiPorts::getOutputNames(); }
