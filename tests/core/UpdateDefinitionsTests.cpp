#include "DefinitionsTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>

using namespace DefinitionsTestSupport;

namespace
{
    const juce::String quit ("\nThe app will quit.");

    const juce::String goodAttributes (R"(communicationMode="MIDI" MIDIDeviceID="0008" fileNamePattern="tessaril-fw-" )"
                                       R"(initialState="A" timeout="45" timeoutState="A")");

    const juce::String oneState (R"(<State name="A" pollingMode="none"/>)");

    juce::String document (const juce::String& children)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FirmwareUpdaters>" + children + "</FirmwareUpdaters>";
    }

    juce::String element (const juce::String& attributes, const juce::String& states = oneState)
    {
        return "<FirmwareUpdater " + attributes + ">" + states + "</FirmwareUpdater>";
    }

    /** The Tessaril element with good attributes, overridden by extra (a later duplicate of an
        attribute would not count, so the good ones are rewritten instead). */
    juce::String tessaril (const juce::String& states = oneState, const juce::StringPairArray& changes = {})
    {
        juce::String attributes = "deviceName=\"Tessaril\" " + goodAttributes;

        for (auto& key : changes.getAllKeys())
        {
            const auto start = attributes.indexOf (key + "=\"");
            if (start >= 0)
            {
                const auto end = attributes.indexOf (start + key.length() + 2, "\"") + 1;
                attributes = attributes.replaceSection (start, end - start, "");
            }
            if (changes[key] != "(missing)")
                attributes << " " << key << "=\"" << changes[key] << "\"";
        }

        return element (attributes, states);
    }

    juce::StringPairArray change (const juce::String& key, const juce::String& value)
    {
        juce::StringPairArray pairs;
        pairs.set (key, value);
        return pairs;
    }

    /** A Tessaril document whose state "A" holds body, next to states "B" and "C". */
    juce::String stateDocument (const juce::String& body, const juce::String& attributesOfA = {})
    {
        return document (tessaril ("<State name=\"A\" pollingMode=\"none\" " + attributesOfA + ">" + body + "</State>"
                                   "<State name=\"B\" pollingMode=\"none\"/><State name=\"C\" pollingMode=\"none\"/>"));
    }

    /** The state "A" built from stateDocument (body); the engine is kept alive by holder. */
    State& stateA (std::unique_ptr<FirmwareUpdater>& holder, const juce::String& body, const juce::String& attributesOfA = {})
    {
        holder = makeEngine (stateDocument (body, attributesOfA));
        auto* machine = onlyMachine (*holder);
        auto* state = machine->findState ("A");
        EXPECT_NE (state, nullptr);
        return *state;
    }

    template <typename Kind>
    Kind& onlyInstruction (State& state)
    {
        EXPECT_EQ (state.instructions.size(), 1u);
        auto* instruction = state.instructions.empty() ? nullptr : dynamic_cast<Kind*> (state.instructions.front().get());
        EXPECT_NE (instruction, nullptr);
        static Kind none;
        return instruction != nullptr ? *instruction : none;
    }
}

//==================================================================================================
TEST (UpdateDefinitions, EveryFailureRaisesItsExactMessage)
{
    const juce::String rootMessage = "<FirmwareUpdaters> must be the root element.\n" + quit;
    const juce::String noDeviceName = "deviceName argument is missing or empty.\n" + quit;
    const auto lumendrix = element (R"(deviceName="Lumendrix" communicationMode="MIDI" MIDIDeviceID="000B" )"
                                    R"(fileNamePattern="l" initialState="A" timeout="45" timeoutState="A")");

    struct Row { const char* name; juce::String text; juce::String expected; };
    const Row rows[] =
    {
        { "not XML",                 "this is not XML at all", rootMessage },
        { "empty",                   "", rootMessage },
        { "unclosed root",           "<FirmwareUpdaters><FirmwareUpdater deviceName=\"Tessaril\">", rootMessage },
        { "root is FirmwareUpdater", tessaril(), rootMessage },
        { "root in other case",      "<firmwareUpdaters>" + tessaril() + "</firmwareUpdaters>", rootMessage },

        { "deviceName missing",      document (element (goodAttributes)), noDeviceName },
        { "deviceName empty",        document (tessaril ({}, change ("deviceName", ""))), noDeviceName },
        { "nameless after Tessaril", document (tessaril() + element (goodAttributes)), noDeviceName },
        { "nameless before other",   document (element (goodAttributes) + lumendrix), noDeviceName },

        { "only deviceName",         document (element ("deviceName=\"Tessaril\"")),
          "communicationMode argument is missing or empty.\n"
          "MIDIDeviceID argument is missing or empty.\n"
          "fileNamePattern argument is missing or empty.\n"
          "initinalState argument is missing or empty.\n"
          "MIDIDeviceID must have a size of 4 hexadecimal numbers.\n"
          "timeout argument is missing or empty.\n"
          "timeoutState argument is missing or empty.\n" + quit },
        { "communicationMode empty", document (tessaril (oneState, change ("communicationMode", ""))),
          "communicationMode argument is missing or empty.\n" + quit },
        { "fileNamePattern missing", document (tessaril (oneState, change ("fileNamePattern", "(missing)"))),
          "fileNamePattern argument is missing or empty.\n" + quit },
        { "initialState missing",    document (tessaril (oneState, change ("initialState", "(missing)"))),
          "initinalState argument is missing or empty.\n" + quit },
        { "MIDIDeviceID lower case", document (tessaril (oneState, change ("MIDIDeviceID", "000b"))),
          "MIDIDeviceID must only contain hexadecimal numbers.\n" + quit },
        { "MIDIDeviceID five long",  document (tessaril (oneState, change ("MIDIDeviceID", "00008"))),
          "MIDIDeviceID must have a size of 4 hexadecimal numbers.\n" + quit },
        { "MIDIDeviceID 3 bad",      document (tessaril (oneState, change ("MIDIDeviceID", "0x8"))),
          "MIDIDeviceID must have a size of 4 hexadecimal numbers.\n"
          "MIDIDeviceID must only contain hexadecimal numbers.\n" + quit },
        { "MIDIDeviceID non-ASCII",  document (tessaril (oneState, change ("MIDIDeviceID", juce::CharPointer_UTF8 ("\xc3\x84" "00B")))),
          "MIDIDeviceID must only contain hexadecimal numbers.\n" + quit },
        { "timeout -1",              document (tessaril (oneState, change ("timeout", "-1"))),
          "timeout argument is missing or empty.\n" + quit },
        { "timeout -1 with text",    document (tessaril (oneState, change ("timeout", " -1 seconds"))),
          "timeout argument is missing or empty.\n" + quit },
        { "timeout missing",         document (tessaril (oneState, change ("timeout", "(missing)"))),
          "timeout argument is missing or empty.\n" + quit },
        { "timeout empty",           document (tessaril (oneState, change ("timeout", ""))),
          "timeout argument is missing or empty.\n" + quit },
        { "timeoutState empty",      document (tessaril (oneState, change ("timeoutState", ""))),
          "timeoutState argument is missing or empty.\n" + quit },

        { "twice the same mode",     document (tessaril() + tessaril()),
          "Multiple <FirmwareUpdater> elements for 'Tessaril' with consoleMode = false.\n" + quit },
        { "twice, once consoleMode", document (tessaril() + tessaril (oneState, change ("consoleMode", "True"))),
          "Multiple <FirmwareUpdater> elements for 'Tessaril' with consoleMode = false.\n" + quit },
        { "second one also invalid", document (tessaril() + tessaril (oneState, change ("MIDIDeviceID", "000b"))),
          "MIDIDeviceID must only contain hexadecimal numbers.\n" + quit },

        { "State without name",      document (tessaril (oneState + R"(<State pollingMode="none"/>)")),
          "Missing or empty State name.\n" + quit },
        { "State name empty",        document (tessaril (R"(<State name="" pollingMode="none"/>)" + oneState)),
          "Missing or empty State name.\n" + quit },
        { "pollingMode empty",       document (tessaril (oneState + R"(<State name="B" pollingMode=""/>)")),
          "State 'B' : pollingMode attribute is missing.\n" + quit },
        { "only a name",             document (tessaril (oneState + R"(<State name="B"/>)")),
          "State 'B' : pollingMode attribute is missing.\n" + quit },
        { "pollingMode other case",  document (tessaril (oneState + R"(<State name="B" PollingMode="none"/>)")),
          "State 'B' : pollingMode attribute is missing.\n" + quit },
        { "State duplicated",        document (tessaril (oneState + oneState)),
          "State 'A' is duplicated.\n" + quit },
        { "first state error wins",  document (tessaril (oneState + R"(<State name="B"/><State pollingMode="x"/>)")),
          "State 'B' : pollingMode attribute is missing.\n" + quit },
        { "initialState unknown",    document (tessaril (oneState, change ("initialState", "Z"))),
          "initialState 'Z' does not exist.\n" + quit },
        { "states before initial",   document (tessaril (oneState + oneState, change ("initialState", "Z"))),
          "State 'A' is duplicated.\n" + quit },
        { "initial before timeout",  document (tessaril (oneState, [] { auto c = change ("initialState", "Z"); c.set ("timeoutState", "Y"); return c; }())),
          "initialState 'Z' does not exist.\n" + quit },
        { "timeoutState other case", document (tessaril (oneState, change ("timeoutState", "a"))),
          "timeoutState 'a' does not exist.\n" + quit },

        { "PollingState to nowhere", stateDocument (R"(<PollingState value="Device Detected" gotoState="Nowhere"/>)"),
          "State 'A' gotoState 'Nowhere' in PollingState 'Device Detected' does not exist.\n" + quit },
        { "PollingState no target",  stateDocument (R"(<PollingState value="No device"/>)"),
          "State 'A' gotoState '' in PollingState 'No device' does not exist.\n" + quit },
        { "PollingState wrong case", stateDocument (R"(<PollingState value="x" gotoState="b"/>)"),
          "State 'A' gotoState 'b' in PollingState 'x' does not exist.\n" + quit },
        { "second for one result",   stateDocument (R"(<PollingState value="No device" gotoState="B"/>)"
                                                    R"(<PollingState value="no device" gotoState="Nowhere"/>)"),
          "State 'A' gotoState 'Nowhere' in PollingState 'no device' does not exist.\n" + quit },
        { "inside a Check",          stateDocument (R"(<Check name="never" value="false"><Check name="x">)"
                                                    R"(<PollingState value="Panel erased" gotoState="Z"/></Check></Check>)"),
          "State 'A' gotoState 'Z' in PollingState 'Panel erased' does not exist.\n" + quit },
        { "inside a SendSysEx",      stateDocument (R"(<SendSysEx messageKind="erase"><PollingState value="No device" gotoState="Z"/></SendSysEx>)"),
          "State 'A' gotoState 'Z' in PollingState 'No device'does not exist.\n" + quit },
        { "initial before polling",  document (tessaril (R"(<State name="A" pollingMode="x"><PollingState value="v" gotoState="Z"/></State>)",
                                                         change ("initialState", "Y"))),
          "initialState 'Y' does not exist.\n" + quit },
    };

    for (const auto& row : rows)
        EXPECT_EQ (failureOf (row.text), row.expected) << row.name;

    // The console-mode half of the message follows the engine's mode.
    EXPECT_EQ (failureOf (document (tessaril (oneState, change ("consoleMode", "true"))
                                      + tessaril (oneState, change ("consoleMode", "true"))), "Tessaril", true),
               "Multiple <FirmwareUpdater> elements for 'Tessaril' with consoleMode = true.\n" + quit);
}

TEST (UpdateDefinitions, MatchingElementFillsTheEngine)
{
    auto engine = makeEngine (document (tessaril (R"(<State name="A" pollingMode="none"/><State name="T" pollingMode="x"/>)",
                                                  change ("timeoutState", "T"))));
    auto* machine = onlyMachine (*engine);
    ASSERT_NE (machine, nullptr);

    EXPECT_EQ (engine->_statesMachines.begin()->first, std::make_pair (juce::String ("Tessaril"), false));
    EXPECT_EQ (engine->_deviceId, 8);
    EXPECT_EQ (engine->_fileNamePattern, "tessaril-fw-");
    EXPECT_FALSE (engine->_sha256Check);
    EXPECT_EQ (engine->_timeout, 45);
    EXPECT_EQ (engine->_timeoutState, "T");
    EXPECT_EQ (machine->initialState, "A");
    EXPECT_EQ (machine->states.size(), 2u);

    for (auto [text, expected] : { std::pair<const char*, bool> { "true", true }, { "TRUE", false }, { "1", false } })
        EXPECT_EQ (makeEngine (document (tessaril (oneState, change ("SHA256Check", text))))->_sha256Check, expected) << text;
}

TEST (UpdateDefinitions, DeviceIdIsReadAsFourHexDigits)
{
    for (auto [text, expected] : { std::pair<const char*, int> { "0008", 8 }, { "000B", 11 }, { "000C", 12 },
                                   { "09A0", 2464 }, { "1234", 4660 }, { "FFFF", 65535 } })
        EXPECT_EQ (makeEngine (document (tessaril (oneState, change ("MIDIDeviceID", text))))->_deviceId, expected) << text;
}

TEST (UpdateDefinitions, TimeoutIsTheLeadingInteger)
{
    for (auto [text, expected] : { std::pair<const char*, int> { "0", 0 }, { "abc", 0 }, { "45", 45 }, { "45.7", 45 },
                                   { "  +12s", 12 }, { "-5", -5 }, { "99999999999", 2147483647 } })
        EXPECT_EQ (makeEngine (document (tessaril (oneState, change ("timeout", text))))->_timeout, expected) << text;
}

TEST (UpdateDefinitions, OnlyTheEnginesInstrumentAndModeIsBuilt)
{
    const auto onlyTrue = document (tessaril (oneState, change ("consoleMode", "true")));
    const auto withB = R"(<State name="B" pollingMode="none"/>)";

    // "True" and a missing consoleMode both mean false.
    for (auto mode : { "True", "(missing)", "false", "yes" })
        EXPECT_EQ (makeEngine (document (tessaril (oneState, change ("consoleMode", mode))))->_statesMachines.size(), 1u) << mode;

    // Nothing for this engine: no machine and no error.
    EXPECT_TRUE (makeEngine (onlyTrue)->_statesMachines.empty());
    EXPECT_TRUE (makeEngine (document (tessaril()), "Lumendrix")->_statesMachines.empty());
    EXPECT_TRUE (makeEngine (document (tessaril()), "tessaril")->_statesMachines.empty());

    // Once with consoleMode "true" and once without: each engine gets its own element.
    const auto both = document (tessaril (oneState + withB, [] { auto c = change ("consoleMode", "true"); c.set ("initialState", "B"); return c; }())
                                + tessaril());
    auto plain = makeEngine (both);
    ASSERT_EQ (plain->_statesMachines.size(), 1u);
    EXPECT_EQ (plain->_statesMachines.begin()->first.second, false);
    EXPECT_EQ (plain->_statesMachines.begin()->second->initialState, "A");
    EXPECT_EQ (plain->_statesMachines.begin()->second->states.size(), 1u);

    auto console = makeEngine (both, "Tessaril", true);
    ASSERT_EQ (console->_statesMachines.size(), 1u);
    EXPECT_EQ (console->_statesMachines.begin()->first, std::make_pair (juce::String ("Tessaril"), true));
    EXPECT_EQ (console->_statesMachines.begin()->second->initialState, "B");
}

TEST (UpdateDefinitions, OtherContentIsSkippedUnread)
{
    // Another instrument is only asked for its deviceName, wherever it stands; broken states and a
    // missing MIDIDeviceID do not matter.
    const auto brokenOther = element (R"(deviceName="Kelvo 52" timeout="-1")",
                                      R"(<State/><State name="X"/><PollingState value="x" gotoState="none"/>)");
    // Other root children (an element, character data, a comment) and non-State children of the
    // instrument's element are skipped.
    const auto text = document ("some text <Other deviceName=\"\"/> <!-- note -->" + brokenOther
                                + tessaril ("words <Note/>" + oneState + "<state name=\"lower\"/>") + brokenOther);

    auto engine = makeEngine (text);
    auto* machine = onlyMachine (*engine);
    ASSERT_NE (machine, nullptr);
    EXPECT_EQ (machine->states.size(), 1u);
    EXPECT_NE (machine->findState ("A"), nullptr);
}

TEST (UpdateDefinitions, StateKeepsItsAttributesAsWritten)
{
    std::unique_ptr<FirmwareUpdater> engine;
    // Line breaks (LF and CR LF), tabs and double blanks in attribute values are kept as written.
    auto& state = stateA (engine, {}, "timeoutState=\"Nowhere\" note=\"one\ntwo\r\nthree\tfour  five\"");

    const std::map<juce::String, juce::String> expected { { "pollingMode", "none" }, { "timeoutState", "Nowhere" },
                                                          { "note", "one\ntwo\r\nthree\tfour  five" } };
    EXPECT_EQ (state.attributes, expected);
    EXPECT_EQ (state.name, "A");
    EXPECT_TRUE (state.instructions.empty());
    EXPECT_TRUE (state.pollingStates.empty());
}

TEST (UpdateDefinitions, NamesOutsidePollingStatesAreNotLookedUp)
{
    // A Button's gotoState, a GotoState and a state's own timeoutState may name missing states;
    // the engine refuses to enter them at run time.
    std::unique_ptr<FirmwareUpdater> engine;
    auto& state = stateA (engine, R"(<Button name="InstallCancel" text="Go" state="enabled" gotoState="Nowhere"/>)"
                                  R"(<GotoState state="Elsewhere"/>)", "timeoutState=\"Missing\"");

    EXPECT_EQ (describe (state.instructions), "Button InstallCancel \"Go\" enabled -> Nowhere | Goto Elsewhere");
    EXPECT_EQ (state.attributes.at ("timeoutState"), "Missing");

    auto* machine = onlyMachine (*engine);
    EXPECT_EQ (machine->findState ("Nowhere"), nullptr);
    EXPECT_EQ (machine->findState ("Elsewhere"), nullptr);
    EXPECT_EQ (machine->findState ("Missing"), nullptr);
}

TEST (UpdateDefinitions, ForwardReferencesAreAccepted)
{
    const auto text = document (tessaril (
        R"(<State name="A" pollingMode="none">)"
        R"(  <PollingState value="Device detected" gotoState="Z"/>)"
        R"(  <SendSysEx messageKind="x"><PollingState value="No device" gotoState="Z"/></SendSysEx>)"
        R"(  <Check name="c"><PollingState value="Bootloader detected" gotoState="Z"/></Check>)"
        R"(</State>)"
        R"(<State name="Z" pollingMode="none"/>)", change ("timeoutState", "Z")));

    auto engine = makeEngine (text);
    auto* state = onlyMachine (*engine)->findState ("A");
    ASSERT_NE (state, nullptr);
    EXPECT_EQ (describe (state->pollingStates), "Device detected -> Z; Bootloader detected -> Z");
    EXPECT_EQ (describe (state->instructions), "SendSysEx x [] 256 0.5 {No device -> Z} | Check c false {}");
}

//==================================================================================================
TEST (UpdateDefinitions, InstructionsFollowDocumentOrder)
{
    std::unique_ptr<FirmwareUpdater> engine;
    auto& state = stateA (engine,
        "\n  <!-- first -->\n"
        R"(<TextField name="InstructionsField" text="Hello"/>)"
        R"(<Button name="InstallCancel" text="Cancel" state="disabled"/>)"
        R"(<PollingState value="No device" gotoState="B"/>)"
        R"(<Print text="true"/><Print text="True"/><Print/>)"
        R"(<SendSysEx messageKind="erase" endPollingMode="none" packetSize="64" waitTime="2.5"/>)"
        R"(<Wait time="1.5"/>)"
        R"(<GotoState state="C"/>)"
        R"(<Check name="versionNumber" value="true"><Check name="inner" value="TRUE"><Wait time="3"/></Check><GotoState state="B"/></Check>)"
        "\n\t\n");

    EXPECT_EQ (describe (state.instructions),
               "Text InstructionsField \"Hello\" | Button InstallCancel \"Cancel\" disabled | Print \"true\" true"
               " | Print \"True\" | Print \"\" | SendSysEx erase [none] 64 2.5 {} | Wait 1.5 | Goto C"
               " | Check versionNumber true {Check inner false {Wait 3} | Goto B}");
    EXPECT_EQ (describe (state.pollingStates), "No device -> B");
}

TEST (UpdateDefinitions, TextFieldText)
{
    const juce::String longText = juce::String::repeatedString ("0123456789", 200);

    struct Row { const char* name; juce::String xml; juce::String text; bool visible; };
    const Row rows[] =
    {
        { "attribute and content",  R"(<TextField name="N" text="A">B</TextField>)", "AB", true },
        { "neither",                R"(<TextField name="N"/>)", "", true },
        { "content capped",         "<TextField name=\"N\">" + longText + "</TextField>", longText.substring (0, 1024), true },
        { "attribute not capped",   "<TextField name=\"N\" text=\"" + longText + "\">" + longText + "</TextField>",
                                    longText + longText.substring (0, 1024), true },
        { "lines and blanks kept",  "<TextField name=\"N\">\n  line one\n\n  line two  \n</TextField>",
                                    "\n  line one\n\n  line two  \n", true },
        { "nested content",         R"(<TextField name="N">A <b>B</b> C<!-- not text -->D</TextField>)", "A B CD", true },
        { "attribute line breaks",  "<TextField name=\"N\" text=\"one\n\ntwo\"/>", "one\n\ntwo", true },
        { "visible false",          R"(<TextField name="N" text="t" visible="false"/>)", "t", false },
        { "visible FALSE",          R"(<TextField name="N" text="t" visible="FALSE"/>)", "t", true },
        { "visible true",           R"(<TextField name="N" text="t" visible="true"/>)", "t", true },
        { "visible 0",              R"(<TextField name="N" text="t" visible="0"/>)", "t", true },
    };

    for (const auto& row : rows)
    {
        std::unique_ptr<FirmwareUpdater> engine;
        auto& field = onlyInstruction<State::TextFieldInstruction> (stateA (engine, row.xml));
        EXPECT_EQ (field.name, "N") << row.name;
        EXPECT_EQ (field.text, row.text) << row.name;
        EXPECT_EQ (field.visible, row.visible) << row.name;
    }
}

TEST (UpdateDefinitions, SendSysExPacketSizeAndWaitTime)
{
    struct Row { const char* attributes; int packetSize; float waitTime; };
    const Row rows[] =
    {
        { R"(packetSize="16")", 256, 0.5f },
        { R"(packetSize="31")", 256, 0.5f },
        { R"(packetSize="32")", 32, 0.5f },
        { R"(packetSize="100")", 100, 0.5f },
        { R"(packetSize="256")", 256, 0.5f },
        { R"(packetSize="300")", 256, 0.5f },
        { R"(packetSize="-64")", 256, 0.5f },
        { R"(packetSize=" 64 bytes")", 64, 0.5f },
        { R"(packetSize="64.9")", 64, 0.5f },
        { "", 256, 0.5f },
        { R"(waitTime="0")", 256, 0.5f },
        { R"(waitTime="-1")", 256, 0.5f },
        { R"(waitTime="abc")", 256, 0.5f },
        { R"(waitTime="inf")", 256, 0.5f },
        { R"(waitTime="0.082")", 256, 0.082f },
        { R"(waitTime="0.02")", 256, 0.02f },
        { R"(waitTime=" +.5ms")", 256, 0.5f },
        { R"(waitTime="1e-2")", 256, 0.01f },
        { R"(waitTime="2e")", 256, 2.0f },
        { R"(waitTime="1e-60")", 256, 0.5f },
        { R"(waitTime="1e60")", 256, 3.40282347e+38f },
    };

    for (const auto& row : rows)
    {
        std::unique_ptr<FirmwareUpdater> engine;
        auto& send = onlyInstruction<State::SendSysExInstruction> (
            stateA (engine, juce::String ("<SendSysEx messageKind=\"tessaril-fw-$(version)\" endPollingMode=\"MIDI Device inquiry\" ")
                              + row.attributes + "/>"));
        EXPECT_EQ (send.packetSize, row.packetSize) << row.attributes;
        EXPECT_EQ (send.waitTime, row.waitTime) << row.attributes;   // exact: single precision as read
        EXPECT_EQ (send.messageKind, "tessaril-fw-$(version)");
        EXPECT_EQ (send.endPollingMode, "MIDI Device inquiry");
    }
}

TEST (UpdateDefinitions, WaitTime)
{
    for (auto [attributes, expected] : { std::pair<const char*, float> { R"(time="-2")", 0.0f }, { "", 0.0f },
                                         { R"(time="5.0")", 5.0f }, { R"(time="0.25")", 0.25f },
                                         { R"(time="3 s")", 3.0f }, { R"(time="-0")", 0.0f }, { R"(time="x1")", 0.0f } })
    {
        std::unique_ptr<FirmwareUpdater> engine;
        auto& wait = onlyInstruction<State::WaitInstruction> (stateA (engine, juce::String ("<Wait ") + attributes + "/>"));
        EXPECT_EQ (wait.time, expected) << attributes;
        EXPECT_FALSE (std::signbit (wait.time)) << attributes;
    }
}

TEST (UpdateDefinitions, PollingStateWords)
{
    using R = MIDIPortsSelector::Result;
    for (auto [word, expected] : { std::pair<const char*, R> { "No device", R::noDevice },
                                   { "Device Detected", R::deviceDetected },
                                   { "BOOTLOADER DETECTED", R::bootloaderDetected },
                                   { "panel mode detected", R::panelModeDetected },
                                   { "Panel no update", R::panelNoUpdate },
                                   { "Panel erased", R::panelErased },
                                   { "Panel firmware sending", R::panelFirmwareSending },
                                   { "Panel firmware succeeded", R::panelFirmwareSucceeded },
                                   { "Panel update failed", R::panelUpdateFailed },
                                   { "Device detectd", R::noDevice },
                                   { " device detected", R::noDevice },
                                   { "", R::noDevice },
                                   { "aborted", R::noDevice } })
    {
        std::unique_ptr<FirmwareUpdater> engine;
        auto& state = stateA (engine, juce::String ("<PollingState value=\"") + word + "\" gotoState=\"B\"/>");
        EXPECT_TRUE (state.instructions.empty()) << word;
        EXPECT_EQ (state.pollingStates, (State::PollingStates { { expected, "B" } })) << word;
    }
}

TEST (UpdateDefinitions, FirstPollingStateForAResultWins)
{
    std::unique_ptr<FirmwareUpdater> engine;
    auto& state = stateA (engine, R"(<PollingState value="Device detected" gotoState="B"/>)"
                                  R"(<Check name="versionNumber" value="true"><PollingState value="device detected" gotoState="C"/></Check>)"
                                  R"(<PollingState value="Nonsense" gotoState="C"/>)"
                                  R"(<PollingState value="No device" gotoState="B"/>)");
    EXPECT_EQ (describe (state.pollingStates), "No device -> C; Device detected -> B");
}

TEST (UpdateDefinitions, PollingStateInsideACheckDecidesTheStatesTransitions)
{
    std::unique_ptr<FirmwareUpdater> engine;
    auto& state = stateA (engine, R"(<Check name="never" value="false"><Check name="deeper">)"
                                  R"(<PollingState value="Bootloader detected" gotoState="C"/></Check>)"
                                  R"(<TextField name="N" text="t"/></Check>)");
    EXPECT_EQ (describe (state.pollingStates), "Bootloader detected -> C");
    EXPECT_EQ (describe (state.instructions), "Check never false {Check deeper false {} | Text N \"t\"}");
}

TEST (UpdateDefinitions, SendSysExChildrenFillItsOwnMap)
{
    std::unique_ptr<FirmwareUpdater> engine;
    auto& state = stateA (engine, R"x(<SendSysEx messageKind="f-$(version)" packetSize="256" waitTime="0.082">)x"
                                  R"(  <PollingState value="Device detected" gotoState="B"/>)"
                                  R"(  <TextField name="InstructionsField" text="ignored"/>)"
                                  R"(  <PollingState value="device detected" gotoState="C"/>)"
                                  R"(  <PollingState value="Bootloader detected" gotoState="C"/>)"
                                  R"(</SendSysEx>)");
    auto& send = onlyInstruction<State::SendSysExInstruction> (state);
    EXPECT_EQ (describe (send.pollingStates), "Device detected -> B; Bootloader detected -> C");
    EXPECT_TRUE (state.pollingStates.empty());
}

TEST (UpdateDefinitions, UnknownElementsAreSkipped)
{
    // A nested State, an unknown tag, a tag in another case and character data standing among the
    // instructions create nothing; white space and comments are no elements at all. (Each skipped
    // element also writes "Unknown instruction : " and its tag, empty for character data, to the
    // program log.)
    std::unique_ptr<FirmwareUpdater> engine;
    auto& state = stateA (engine, "  <!-- c -->  "
                                  R"(<State name="Inner" pollingMode="none"><TextField name="N"/></State>)"
                                  R"(<Foo/><textfield name="N"/><Wait time="1"/>)"
                                  "stray words"
                                  R"(<Check name="c">more words<GotoState state="B"/></Check>)"
                                  "\n");
    EXPECT_EQ (describe (state.instructions), "Wait 1 | Check c false {Goto B}");
    EXPECT_EQ (onlyMachine (*engine)->findState ("Inner"), nullptr);
}

TEST (UpdateDefinitions, FileIsReadAsText)
{
    // JUCE's XML reader walks a file's bytes as UTF-8 unchecked: a malformed sequence once made
    // start-up hang (the row with bytes 0xff, found by fuzzing) or read past the text, as did a
    // hexadecimal character reference cut off by the end of the file (read past it under
    // AddressSanitizer, found by fuzzing). The file is
    // read as text instead: byte-order marks and UTF-16 are honoured, and bytes that are no UTF-8
    // are taken as Windows-1252.
    const juce::String rootMessage = "<FirmwareUpdaters> must be the root element.\n" + quit;
    const juce::String cafe (juce::CharPointer_UTF8 ("Caf\xc3\xa9"));
    const auto valid = [] (const juce::String& text)
    {
        return document (tessaril ("<State name=\"A\" pollingMode=\"none\"><TextField name=\"T\" text=\""
                                   + text + "\"/></State>"));
    };
    const auto bytes = [] (const juce::String& t) { return juce::MemoryBlock (t.toRawUTF8(), t.getNumBytesAsUTF8()); };
    const auto raw = [] (const char* b) { return juce::MemoryBlock (b, std::strlen (b)); };

    juce::MemoryOutputStream utf16;
    utf16.writeByte ((char) 0xff);
    utf16.writeByte ((char) 0xfe);
    const auto utf16Text = valid (cafe);   // kept alive while its characters are read
    for (auto p = utf16Text.getCharPointer(); ! p.isEmpty();)
        utf16.writeShort ((short) p.getAndAdvance());

    auto windows1252 = bytes (valid ("Caf#"));
    for (size_t i = 0; i < windows1252.getSize(); ++i)
        if (windows1252[i] == '#')
            windows1252[i] = (char) 0xe9;

    struct Row { const char* what; juce::MemoryBlock content; juce::String expected; };
    const Row rows[] =
    {
        { "UTF-8",                      bytes (valid (cafe)), "(none)" },
        { "UTF-8 with byte-order mark", bytes (juce::String (juce::CharPointer_UTF8 ("\xef\xbb\xbf")) + valid (cafe)), "(none)" },
        { "UTF-16 little-endian",       utf16.getMemoryBlock(), "(none)" },
        { "Windows-1252",               windows1252, "(none)" },
        { "bytes 0xff inside a tag",    raw ("<FirmwareUpdaters><FirmwareUpdater de=\"InstallCancel\" t<mriF<?xml "
                                             "version=\"0.0\"?>e=\"\xff\xff\xff\xff\xff\xff" "ext=\"Cancel\" "
                                             "state=\"enabled\" gnstalled"), rootMessage },
        { "sequence cut at the end",    raw ("<FirmwareUpdaters>\xe2\x82"), rootMessage },
        { "hex reference at the end",   raw ("<FirmwareUpdaters>&#x41"), rootMessage },
        { "the same, Windows-1252",     raw ("<FirmwareUpdaters>\xdc&#x41"), rootMessage },
        { "no file",                    {}, rootMessage },
    };

    TestSupport::TemporaryFolder temp;

    for (const auto& row : rows)
    {
        const auto file = temp.folder.getChildFile ("StateMachines.xml");
        file.deleteFile();

        if (row.content.getSize() > 0)
        {
            ASSERT_TRUE (file.replaceWithData (row.content.getData(), row.content.getSize())) << row.what;
        }

        juce::String outcome ("(none)");
        juce::StringArray noFolders;

        try
        {
            FirmwareUpdater engine (file, "Tessaril", false, nullptr, noFolders);
            auto* machine = engine._statesMachines.size() == 1 ? engine._statesMachines.begin()->second.get() : nullptr;

            if (machine == nullptr || machine->findState ("A") == nullptr)
                outcome = "no machine";
            else
                EXPECT_EQ (describe (machine->findState ("A")->instructions), "Text T \"" + cafe + "\"") << row.what;
        }
        catch (const FirmwareUpdater::FirmwareUpdaterException& e)
        {
            outcome = e.message;
        }

        EXPECT_EQ (outcome, row.expected) << row.what;
    }
}

TEST (UpdateDefinitions, ProcessingInstructionsAreDropped)
{
    // JUCE's XML reader looped for ever on a processing instruction inside an element that
    // character data follows (found by fuzzing). The instructions mean nothing and are dropped,
    // wherever they stand; an unfinished one still ends the document.
    std::unique_ptr<FirmwareUpdater> engine;
    auto& state = stateA (engine, R"(<?p?>stray words<TextField name="T">a<?p x="1"?>b<<??>?q?>c</TextField><?p?> )");
    EXPECT_EQ (describe (state.instructions), "Text T \"abc\"");

    EXPECT_EQ (failureOf ("<?xml version=\"1.0\"?><?style x?>" + stateDocument ("<Wait time=\"1\"/>")), "(none)");
    EXPECT_EQ (failureOf (stateDocument ("<?unfinished")), "<FirmwareUpdaters> must be the root element.\n" + quit);
}
