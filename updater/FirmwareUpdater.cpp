#include "updater/FirmwareUpdater.h"
#include "midi/Log.h"

#include <limits>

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

namespace
{
    /** The reader for a definitions file. JUCE's XML reader walks a file's bytes as UTF-8 without
        checking them, and a malformed sequence makes it step over the end of the text: start-up
        then hangs or reads past its buffer. A file that is not well-formed UTF-8 is no XML
        document, so it is read as an empty one, which parseXml rejects as it rejects any other
        non-XML file. A UTF-16 file (with its byte-order mark) is converted by the reader itself. */
    std::unique_ptr<juce::XmlDocument> openDefinitions (const juce::File& file)
    {
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);

        const auto* text = static_cast<const char*> (bytes.getData());
        const auto size = (int) juce::jmin (bytes.getSize(), (size_t) std::numeric_limits<int>::max());
        const bool utf16 = size >= 2 && (juce::CharPointer_UTF16::isByteOrderMarkBigEndian (text)
                                          || juce::CharPointer_UTF16::isByteOrderMarkLittleEndian (text));

        if (size == 0 || utf16 || juce::CharPointer_UTF8::isValidString (text, size))
            return std::make_unique<juce::XmlDocument> (file);

        return std::make_unique<juce::XmlDocument> (juce::String());
    }
}

FirmwareUpdater::FirmwareUpdater (const juce::File& definitions, juce::String deviceName, bool consoleMode,
                                  FirmwareUpdaterCallback* callback, juce::StringArray& searchFolders)
    : juce::Thread ("FirmwareUpdater")
{
    const auto document = openDefinitions (definitions);
    construct (*document, std::move (deviceName), consoleMode, callback, searchFolders);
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
