#include "updater/FirmwareUpdater.h"
#include "midi/Log.h"

#include <cfloat>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

// The definitions reader: validates the FirmwareUpdater element of this engine's instrument and
// builds its state machine. Tags and attribute names are compared exactly: juce's hasTagName
// ignores case, so it is not used here.

FirmwareUpdater::StatesMachine::State::Instruction::~Instruction() = default;

namespace
{
    using Result = MIDIPortsSelector::Result;

    const juce::String quitNote ("\nThe app will quit.");

    [[noreturn]] void raise (const juce::String& message)
    {
        throw FirmwareUpdater::FirmwareUpdaterException (0, message);
    }

    bool isAsciiSpace (juce::juce_wchar c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    bool isDigit (juce::juce_wchar c)
    {
        return c >= '0' && c <= '9';
    }

    /** The leading decimal integer of text, read as atoi does (leading white space, a sign, digits,
        0 without digits), but clamped to the int range instead of overflowing. */
    int readLeadingInt (const juce::String& text)
    {
        auto p = text.getCharPointer();

        while (isAsciiSpace (*p))
            ++p;

        bool negative = false;

        if (*p == '-' || *p == '+')
            negative = (p.getAndAdvance() == '-');

        juce::int64 value = 0;

        for (; isDigit (*p); ++p)
            value = juce::jmin (value * 10 + (*p - '0'), (juce::int64) INT_MAX + 1);

        if (negative)
            return (int) -value;

        return (int) juce::jmin (value, (juce::int64) INT_MAX);
    }

    /** The leading decimal number of text (white space, a sign, digits with an optional fraction
        and exponent) in single precision, as strtof reads it but independent of the C locale;
        0 when there is none. Only decimal notation counts, so "inf" or "nan" give 0, and a value
        beyond the float range stays finite. */
    float readLeadingFloat (const juce::String& text)
    {
        const std::string s (text.toRawUTF8());
        const auto digitAt = [&s] (size_t i) { return i < s.size() && isDigit ((unsigned char) s[i]); };
        size_t i = 0;

        while (i < s.size() && isAsciiSpace ((unsigned char) s[i]))
            ++i;

        bool negative = false;

        if (i < s.size() && (s[i] == '-' || s[i] == '+'))
            negative = (s[i++] == '-');

        const auto start = i;
        size_t digits = 0;

        for (; digitAt (i); ++i)
            ++digits;

        if (i < s.size() && s[i] == '.')
            for (++i; digitAt (i); ++i)
                ++digits;

        if (digits == 0)
            return 0.0f;

        auto end = i;

        if (i < s.size() && (s[i] == 'e' || s[i] == 'E'))
        {
            auto j = i + 1;

            if (j < s.size() && (s[j] == '-' || s[j] == '+'))
                ++j;

            if (digitAt (j))
            {
                while (digitAt (j))
                    ++j;

                end = j;
            }
        }

        float value = 0.0f;
        const auto parsed = std::from_chars (s.data() + start, s.data() + end, value, std::chars_format::general);

        if (parsed.ec == std::errc::result_out_of_range)
        {
            // Beyond the float range: tiny values read as 0, huge ones as the largest float.
            double wide = 0.0;
            const auto widened = std::from_chars (s.data() + start, s.data() + end, wide, std::chars_format::general);
            const auto exponent = s.find_first_of ("eE", start);
            const bool tiny = widened.ec == std::errc() ? wide < 1.0
                                                        : (exponent < end && s[exponent + 1] == '-');
            value = tiny ? 0.0f : FLT_MAX;
        }

        return negative ? -value : value;
    }

    /** The poll result that a PollingState's value word names; unknown words give noDevice. */
    Result pollingResultFromWord (const juce::String& word)
    {
        static const std::pair<const char*, Result> words[] =
        {
            { "no device",                Result::noDevice },
            { "device detected",          Result::deviceDetected },
            { "bootloader detected",      Result::bootloaderDetected },
            { "panel mode detected",      Result::panelModeDetected },
            { "panel no update",          Result::panelNoUpdate },
            { "panel erased",             Result::panelErased },
            { "panel firmware sending",   Result::panelFirmwareSending },
            { "panel firmware succeeded", Result::panelFirmwareSucceeded },
            { "panel update failed",      Result::panelUpdateFailed }
        };

        const auto lower = word.toLowerCase();

        for (const auto& entry : words)
            if (lower == entry.first)
                return entry.second;

        return Result::noDevice;
    }

    /** Reads one PollingState element into map; the first entry for a result stays. The state
        check comes before the word, so a later duplicate that names a missing state still raises.
        The message inside a SendSysEx lacks the blank before "does not exist", as it always has. */
    void readPollingState (const juce::XmlElement& element, const FirmwareUpdater::StatesMachine& machine,
                           const juce::String& stateName, FirmwareUpdater::State::PollingStates& map,
                           bool insideSendSysEx)
    {
        const auto& value = element.getStringAttribute ("value");
        const auto& gotoState = element.getStringAttribute ("gotoState");

        if (machine.findState (gotoState) == nullptr)
            raise ("State '" + stateName + "' gotoState '" + gotoState + "' in PollingState '" + value
                     + (insideSendSysEx ? "'does not exist.\n" : "' does not exist.\n") + quitNote);

        map.emplace (pollingResultFromWord (value), gotoState);
    }

    /** The 16-bit number of four upper-case hexadecimal digits, the first the most significant. */
    juce::uint16 readDeviceId (const juce::String& digits)
    {
        juce::uint16 value = 0;

        for (auto p = digits.getCharPointer(); ! p.isEmpty(); ++p)
            value = (juce::uint16) ((value << 4) | (juce::uint16) juce::CharacterFunctions::getHexDigitValue (*p));

        return value;
    }
}

//==================================================================================================
namespace
{
    const juce::String boundsNote ("The update definitions are too large or nested too deeply.\n");

    /** Position just after the first occurrence of terminator at or after from, or npos. */
    size_t after (const std::string_view text, size_t from, const char* terminator)
    {
        const auto found = text.find (terminator, from);
        return found == std::string_view::npos ? found : found + std::strlen (terminator);
    }

    /** The end of the tag that starts at from ('<'), quoted attribute values stepped over. */
    size_t endOfTag (const std::string_view text, size_t from)
    {
        char quote = 0;

        for (auto i = from + 1; i < text.size(); ++i)
        {
            const auto c = text[i];

            if (quote != 0)
                quote = (c == quote) ? 0 : quote;
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '>')
                return i;
        }

        return std::string_view::npos;
    }
}

juce::String FirmwareUpdater::readDefinitionsFile (const juce::File& file)
{
    if (! file.existsAsFile())
        return {};

    // A pipe or a device would block the read or never end; only a regular file is read.
    if (! isRegularFile (file) || file.getSize() > maxDefinitionsBytes)
    {
        kpr_log ("Definitions file " + file.getFullPathName() + " is no regular file or larger than "
                 + juce::String (maxDefinitionsBytes) + " bytes");
        raise (boundsNote + quitNote);
    }

    juce::FileInputStream in (file);

    if (! in.openedOk())
        return {};

    // Read with a bound, in case the file grows meanwhile; decoded as JUCE decodes a text file.
    juce::MemoryBlock bytes;
    in.readIntoMemoryBlock (bytes, (ssize_t) maxDefinitionsBytes + 1);

    if ((juce::int64) bytes.getSize() > maxDefinitionsBytes)
        raise (boundsNote + quitNote);

    return juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize());
}

void FirmwareUpdater::checkDefinitionsMarkup (const juce::String& text)
{
    const auto* raw = text.toRawUTF8();
    const std::string_view s (raw, std::strlen (raw));

    // JUCE's reader takes "&" and all up to the next ";" for an entity; an unknown one that starts
    // with "<", like an entity that a document type declaration defines, it reads once more as
    // markup, from a string of its own. A character reference cut off at that string's end (found
    // by fuzzing) makes it step over the terminating zero and read beyond. Real definitions use
    // neither. "&<" is refused wherever it stands: outside comments and CDATA it is no XML at all,
    // and this walk cannot tell content from markup exactly as the reader does.
    const auto refuse = [] (const juce::String& what)
    {
        kpr_log ("Definitions hold " + what);
        raise ("The update definitions hold " + what + ", which this program does not read.\n" + quitNote);
    };

    if (s.find ("&<") != std::string_view::npos)
        refuse ("\"&\" right before \"<\"");

    if (s.find ("<!DOCTYPE") != std::string_view::npos)
        refuse ("a document type declaration");

    int depth = 0;

    // A light walk over the markup: only element starts and ends count; comments, CDATA sections,
    // processing instructions and declarations are stepped over whole.
    for (auto i = s.find ('<'); i != std::string_view::npos; i = i < s.size() ? s.find ('<', i) : i)
    {
        const auto rest = s.substr (i);

        if (rest.rfind ("<!--", 0) == 0)             i = after (s, i + 4, "-->");
        else if (rest.rfind ("<![CDATA[", 0) == 0)   i = after (s, i + 9, "]]>");
        else if (rest.rfind ("<?", 0) == 0)          i = after (s, i + 2, "?>");
        else
        {
            const auto end = endOfTag (s, i);

            if (end == std::string_view::npos)
                return;   // unfinished: JUCE's reader stops there

            if (rest.rfind ("</", 0) == 0)
                --depth;
            else if (rest.rfind ("<!", 0) != 0 && s[end - 1] != '/' && ++depth > maxDefinitionsDepth)
            {
                kpr_log ("Definitions nest deeper than " + juce::String (maxDefinitionsDepth) + " elements");
                raise (boundsNote + quitNote);
            }

            i = end + 1;
        }
    }
}

//==================================================================================================
// The definitions' elements, one step each: parseXml reads the FirmwareUpdater element of this
// engine's instrument in the steps below, parseXmlInstruction one instruction element each.
namespace
{
    using StatesMachine = FirmwareUpdater::StatesMachine;
    using State = FirmwareUpdater::State;

    /** A timeout attribute's number; -1 when it is missing or empty. */
    int readTimeout (const juce::String& text)
    {
        return text.isEmpty() ? -1 : readLeadingInt (text);
    }

    /** The attributes of one FirmwareUpdater element, as written. */
    struct UpdaterAttributes
    {
        explicit UpdaterAttributes (const juce::XmlElement& updater)
            : deviceName (updater.getStringAttribute ("deviceName")),
              consoleMode (updater.getStringAttribute ("consoleMode") == "true"),
              fileNamePattern (updater.getStringAttribute ("fileNamePattern")),
              sha256Check (updater.getStringAttribute ("SHA256Check") == "true"),
              timeout (readTimeout (updater.getStringAttribute ("timeout"))),
              timeoutState (updater.getStringAttribute ("timeoutState")),
              communicationMode (updater.getStringAttribute ("communicationMode")),
              deviceIdText (updater.getStringAttribute ("MIDIDeviceID")),
              initialState (updater.getStringAttribute ("initialState"))
        {
        }

        juce::String deviceName;
        bool consoleMode;
        juce::String fileNamePattern;
        bool sha256Check;
        int timeout;                    // -1 when the attribute is missing or empty
        juce::String timeoutState;
        juce::String communicationMode;
        juce::String deviceIdText;
        juce::String initialState;
    };

    /** The root element of document; raises unless it is FirmwareUpdaters. */
    std::unique_ptr<juce::XmlElement> readRootElement (juce::XmlDocument& document)
    {
        std::unique_ptr<juce::XmlElement> root (document.getDocumentElement());

        if (root == nullptr || root->getTagName() != "FirmwareUpdaters")
            raise ("<FirmwareUpdaters> must be the root element.\n" + quitNote);

        return root;
    }

    /** Raises with every attribute problem at once, one line each. */
    void checkAttributes (const UpdaterAttributes& a)
    {
        juce::String problems;

        if (a.communicationMode.isEmpty())
            problems << "communicationMode argument is missing or empty.\n";
        if (a.deviceIdText.isEmpty())
            problems << "MIDIDeviceID argument is missing or empty.\n";
        if (a.fileNamePattern.isEmpty())
            problems << "fileNamePattern argument is missing or empty.\n";
        if (a.initialState.isEmpty())
            problems << "initinalState argument is missing or empty.\n";
        if (a.deviceIdText.length() != 4)
            problems << "MIDIDeviceID must have a size of 4 hexadecimal numbers.\n";
        if (! a.deviceIdText.containsOnly ("0123456789ABCDEF"))
            problems << "MIDIDeviceID must only contain hexadecimal numbers.\n";
        if (a.timeout == -1)
            problems << "timeout argument is missing or empty.\n";
        if (a.timeoutState.isEmpty())
            problems << "timeoutState argument is missing or empty.\n";

        if (problems.isNotEmpty())
            raise (problems + quitNote);
    }

    /** Calls visit for each State element of updater, in document order. */
    template <typename Visit>
    void forEachStateElement (const juce::XmlElement& updater, Visit&& visit)
    {
        for (auto* child = updater.getFirstChildElement(); child != nullptr; child = child->getNextElement())
            if (child->getTagName() == "State")
                visit (*child);
    }

    /** One State element without its instructions: its name and every other attribute, of which
        pollingMode must be there. */
    std::unique_ptr<State> readState (const juce::XmlElement& element)
    {
        auto state = std::make_unique<State> (element.getStringAttribute ("name"));

        for (int i = 0; i < element.getNumAttributes(); ++i)
            if (element.getAttributeName (i) != "name")
                state->attributes.emplace (element.getAttributeName (i), element.getAttributeValue (i));

        if (state->name.isEmpty())
            raise ("Missing or empty State name.\n" + quitNote);

        const auto pollingMode = state->attributes.find ("pollingMode");

        if (pollingMode == state->attributes.end() || pollingMode->second.isEmpty())
            raise ("State '" + state->name + "' : pollingMode attribute is missing.\n" + quitNote);

        return state;
    }

    /** The machine's states, each name once, before any instruction is read: so transitions may
        name states further down the document. The initial and time-out states must be among them. */
    std::unique_ptr<StatesMachine> readStates (const juce::XmlElement& updater, const UpdaterAttributes& a)
    {
        auto machine = std::make_unique<StatesMachine>();
        machine->initialState = a.initialState;

        forEachStateElement (updater, [&machine] (const juce::XmlElement& element)
        {
            auto state = readState (element);

            if (machine->findState (state->name) != nullptr)
                raise ("State '" + state->name + "' is duplicated.\n" + quitNote);

            auto name = state->name;
            machine->states.emplace (name, std::move (state));
        });

        if (machine->findState (a.initialState) == nullptr)
            raise ("initialState '" + a.initialState + "' does not exist.\n" + quitNote);

        if (machine->findState (a.timeoutState) == nullptr)
            raise ("timeoutState '" + a.timeoutState + "' does not exist.\n" + quitNote);

        return machine;
    }

    //==============================================================================================
    std::unique_ptr<State::Instruction> readTextField (const juce::XmlElement& element)
    {
        auto instruction = std::make_unique<State::TextFieldInstruction>();
        instruction->name = element.getStringAttribute ("name");
        instruction->text = element.getStringAttribute ("text") + element.getAllSubText().substring (0, 1024);
        instruction->visible = element.getStringAttribute ("visible") != "false";
        return instruction;
    }

    std::unique_ptr<State::Instruction> readButton (const juce::XmlElement& element)
    {
        auto instruction = std::make_unique<State::ButtonInstruction>();
        instruction->name = element.getStringAttribute ("name");
        instruction->text = element.getStringAttribute ("text");
        instruction->state = element.getStringAttribute ("state");
        instruction->gotoState = element.getStringAttribute ("gotoState");
        return instruction;
    }

    std::unique_ptr<State::Instruction> readPrint (const juce::XmlElement& element)
    {
        auto instruction = std::make_unique<State::PrintInstruction>();
        instruction->text = element.getStringAttribute ("text");
        instruction->textIsTrue = instruction->text == "true";
        return instruction;
    }

    /** Its PollingState children are the transfer's own transitions. */
    std::unique_ptr<State::Instruction> readSendSysEx (const juce::XmlElement& element,
                                                       const StatesMachine& machine, const juce::String& stateName)
    {
        auto instruction = std::make_unique<State::SendSysExInstruction>();
        instruction->messageKind = element.getStringAttribute ("messageKind");
        instruction->endPollingMode = element.getStringAttribute ("endPollingMode");

        // A missing or unusable value falls back to full packets and the default pause.
        instruction->packetSize = SysexSender::packetSizeFromDefinitions (readLeadingInt (element.getStringAttribute ("packetSize")));
        instruction->waitTime = SysexSender::waitTimeFromDefinitions (readLeadingFloat (element.getStringAttribute ("waitTime")));

        for (auto* child = element.getFirstChildElement(); child != nullptr; child = child->getNextElement())
            if (child->getTagName() == "PollingState")
                readPollingState (*child, machine, stateName, instruction->pollingStates, true);

        return instruction;
    }

    std::unique_ptr<State::Instruction> readWait (const juce::XmlElement& element)
    {
        auto instruction = std::make_unique<State::WaitInstruction>();
        const auto time = readLeadingFloat (element.getStringAttribute ("time"));
        instruction->time = time > 0.0f ? time : 0.0f;
        return instruction;
    }

    std::unique_ptr<State::Instruction> readGotoState (const juce::XmlElement& element)
    {
        auto instruction = std::make_unique<State::GotoStateInstruction>();
        instruction->state = element.getStringAttribute ("state");
        return instruction;
    }

    /** The check itself; parseXmlInstruction reads the instructions it holds. */
    std::unique_ptr<State::CheckInstruction> readCheck (const juce::XmlElement& element)
    {
        auto instruction = std::make_unique<State::CheckInstruction>();
        instruction->name = element.getStringAttribute ("name");
        instruction->value = element.getStringAttribute ("value") == "true";
        return instruction;
    }
}

//==================================================================================================
void FirmwareUpdater::parseXml (juce::XmlDocument& document)
{
    const auto root = readRootElement (document);

    for (auto* updater = root->getFirstChildElement(); updater != nullptr; updater = updater->getNextElement())
    {
        if (updater->getTagName() != "FirmwareUpdater")
            continue;

        const UpdaterAttributes attributes (*updater);

        // Checked on every element, so a broken entry for another instrument is found too.
        if (attributes.deviceName.isEmpty())
            raise ("deviceName argument is missing or empty.\n" + quitNote);

        if (attributes.deviceName != _deviceName || attributes.consoleMode != _consoleMode)
            continue;

        _fileNamePattern = attributes.fileNamePattern;
        _sha256Check = attributes.sha256Check;
        _timeout = attributes.timeout;
        _timeoutState = attributes.timeoutState;
        checkAttributes (attributes);
        _deviceId = readDeviceId (attributes.deviceIdText);

        const auto key = std::make_pair (attributes.deviceName, attributes.consoleMode);

        if (_statesMachines.find (key) != _statesMachines.end())
            raise ("Multiple <FirmwareUpdater> elements for '" + attributes.deviceName + "' with consoleMode = "
                     + (attributes.consoleMode ? "true" : "false") + ".\n" + quitNote);

        auto machine = readStates (*updater, attributes);

        // The instructions and polling transitions of every state, now that all states exist.
        forEachStateElement (*updater, [this, &machine] (const juce::XmlElement& element)
        {
            auto* state = machine->findState (element.getStringAttribute ("name"));
            jassert (state != nullptr);
            state->instructions = parseXmlInstruction (element.getFirstChildElement(), machine.get(), state);
        });

        _statesMachines.emplace (key, std::move (machine));
    }
}

//==================================================================================================
FirmwareUpdater::State::Instructions FirmwareUpdater::parseXmlInstruction (const juce::XmlElement* first,
                                                                           StatesMachine* machine, State* state)
{
    jassert (machine != nullptr && state != nullptr);

    State::Instructions instructions;

    // Character data standing among the instructions is a text element with an empty tag and ends
    // up as an unknown instruction; white space and comments never become elements.
    for (auto* element = first; element != nullptr; element = element->getNextElement())
    {
        const auto& tag = element->getTagName();

        if (tag == "TextField")         instructions.push_back (readTextField (*element));
        else if (tag == "Button")       instructions.push_back (readButton (*element));
        else if (tag == "Print")        instructions.push_back (readPrint (*element));
        else if (tag == "SendSysEx")    instructions.push_back (readSendSysEx (*element, *machine, state->name));
        else if (tag == "Wait")         instructions.push_back (readWait (*element));
        else if (tag == "GotoState")    instructions.push_back (readGotoState (*element));
        else if (tag == "Check")
        {
            auto check = readCheck (*element);
            // Polling states nested in a check belong to the state whatever the check yields.
            check->instructions = parseXmlInstruction (element->getFirstChildElement(), machine, state);
            instructions.push_back (std::move (check));
        }
        else if (tag == "PollingState")
        {
            readPollingState (*element, *machine, state->name, state->pollingStates, false);
        }
        else
        {
            kpr_log ("Unknown instruction : " + tag);
        }
    }

    return instructions;
}
