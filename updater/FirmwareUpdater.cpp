#include "updater/FirmwareUpdater.h"
#include "midi/Log.h"

#include <string>

FirmwareUpdaterCallback* FirmwareUpdater::_callback = nullptr;
MIDIPortsSelector FirmwareUpdater::_MIDISelector;

MIDIPortsSelector& MIDIPortsSelector::instance()
{
    return FirmwareUpdater::_MIDISelector;
}

//==================================================================================================
namespace
{
    /** text without its processing instructions. JUCE's XML reader loops for ever on one inside
        an element that character data follows. They mean nothing to the definitions and the
        reader drops them anyway, so every complete one is taken out first (in a comment or a
        CDATA section too, where none belongs in the definitions). Taking one out can join a "<"
        before it to a "?" after it; that new one goes too. */
    juce::String withoutProcessingInstructions (const juce::String& text)
    {
        const std::string in (text.toRawUTF8());

        if (in.find ("<?") == std::string::npos)
            return text;

        std::string out;
        out.reserve (in.size());

        for (size_t i = 0; i < in.size();)
        {
            if (in[i] == '?' && ! out.empty() && out.back() == '<')
            {
                const auto end = in.find ("?>", i + 1);

                if (end == std::string::npos)
                {
                    out.append (in, i, std::string::npos);   // unfinished: the reader stops there
                    break;
                }

                out.pop_back();
                i = end + 2;
                continue;
            }

            out += in[i++];
        }

        return juce::String::fromUTF8 (out.data(), (int) out.size());
    }

    /** The text as JUCE's XML reader is given it: without processing instructions, and ending in a
        line break. After a hexadecimal character reference that something other than ";" ends
        ("&#x41" at the very end of a cut-off file, found by fuzzing) the reader steps over that
        character as well; at the end of the text, that step went past its terminating zero. The
        final line break keeps it inside the text, and after the root element it means nothing. */
    juce::String forJucesXmlReader (const juce::String& text)
    {
        return withoutProcessingInstructions (text) + "\n";
    }
}

FirmwareUpdater::FirmwareUpdater (const juce::String& definitions, juce::String deviceName, bool consoleMode,
                                  FirmwareUpdaterCallback* callback, juce::StringArray& searchFolders)
    : juce::Thread ("FirmwareUpdater")
{
    const auto forReader = forJucesXmlReader (definitions);
    checkDefinitionsMarkup (forReader);
    juce::XmlDocument document (forReader);
    construct (document, std::move (deviceName), consoleMode, callback, searchFolders);
}

FirmwareUpdater::FirmwareUpdater (const juce::File& definitions, juce::String deviceName, bool consoleMode,
                                  FirmwareUpdaterCallback* callback, juce::StringArray& searchFolders)
    : juce::Thread ("FirmwareUpdater")
{
    // Read as a text file (byte-order marks, UTF-16, and Windows-1252 for bytes that are no UTF-8)
    // rather than by JUCE's XML reader from the file, which walks the bytes as UTF-8 unchecked:
    // a malformed sequence made it step over the end of the text (a hang or a read past it).
    const auto forReader = forJucesXmlReader (readDefinitionsFile (definitions));
    checkDefinitionsMarkup (forReader);
    juce::XmlDocument document (forReader);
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
    logIncompletePackages();
}

FirmwareUpdater::~FirmwareUpdater()
{
    // Every wait of the thread ends at a stop request within one slice, so this never needs force.
    stopThread (engineStopLimitMs);

    _selectedFirmware = nullptr;
    _keptImages = {};
    _heldPackageFiles = {};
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
