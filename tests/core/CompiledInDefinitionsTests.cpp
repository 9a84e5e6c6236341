/*
 * Tests the definitions text built into the program at three levels: its raw bytes, its XML
 * layout, and the machines that the support header's makeEngine builds from it. The byte test
 * needs only getData, getSize and getText. The layout tests parse the text again with JUCE and
 * walk the raw elements, because document order and attribute order are not kept in the engine's
 * containers. The machine tests turn each state into one line with describeState and compare whole
 * tables of expected lines. namesReferredTo gathers every state name that a machine points to, so
 * each test can check that all of them exist as states.
 */
#include "DefinitionsTestSupport.h"
#include "updater/CompiledInDefinitions.h"

#include <gtest/gtest.h>

using namespace DefinitionsTestSupport;

namespace
{
    // Expected instruction text for the idle, no-device state. It spans three lines: the first
    // line, an empty line made by the second "\n", and the note. The line-break test counts those
    // three lines with fromLines.
    const juce::String idleNoDeviceText =
        "To update the Tessaril's firmware, connect it directly to your computer's USB port and power it on. "
        "Do not use any USB hub.\n"
        "\n"
        "NOTE: Only run this updater on your computer's native operating system. "
        "Use on virtual machines is not supported and may not work.";

    // Expected text for the idle, device-detected state: a heading, an empty line and four
    // numbered steps, which makes six lines for fromLines.
    const juce::String idleDeviceDetectedText =
        "To start the update, please:\n"
        "\n"
        "1. Disconnect the power cable from your Tessaril\n"
        "2. Press and hold OSC 1 and 2 Wave buttons, then reconnect the power cable\n"
        "3. While keeping the two buttons pushed, also push Release\n"
        "4. Release all buttons in order for the update to begin";

    /** A state as one line: polling mode (and own time-out state), instructions, transitions. */
    juce::String describeState (const State& state, bool withTexts = true)
    {
        // at() is called only after count() finds the key, so a state without a polling mode shows
        // "?" instead of throwing std::out_of_range.
        auto mode = state.attributes.count ("pollingMode") != 0 ? state.attributes.at ("pollingMode") : juce::String ("?");
        // A state's own time-out target follows the mode in parentheses, for example "Scan all
        // ports (Idle, no device)".
        if (state.attributes.count ("timeoutState") != 0)
            mode << " (" << state.attributes.at ("timeoutState") << ")";
        // The three parts are joined by " :: ", so a state with no transitions ends in " :: ", as
        // in the "Update cancelled" rows. withTexts reaches only the instruction part: the tables
        // show quoted field texts when it is true and none when it is false.
        return mode + " :: " + describe (state.instructions, withTexts) + " :: " + describe (state.pollingStates);
    }

    // A row of an expected table. name is a plain const char* so that brace lists of string
    // literals can build rows directly.
    struct StateRow { const char* name; juce::String line; };

    // States are looked up by name, so the table order need not match the machine's order. The
    // size check first makes an extra, unlisted state fail even when every listed row matches.
    void expectStates (const Machine& machine, const std::vector<StateRow>& rows, bool withTexts)
    {
        EXPECT_EQ (machine.states.size(), rows.size());
        for (const auto& row : rows)
        {
            auto* state = machine.findState (row.name);
            // ASSERT_NE returns from this helper only, so the rows after a missing state go
            // unchecked, but the calling test goes on.
            ASSERT_NE (state, nullptr) << row.name;
            // The state's name is streamed into the failure message, so a mismatch says which row
            // failed.
            EXPECT_EQ (describeState (*state, withTexts), row.line) << row.name;
        }
    }

    /** The resource's FirmwareUpdater element for deviceName, read straight from the text. */
    std::unique_ptr<juce::XmlElement> resourceRoot()
    {
        // Parses the whole text and returns its root element. JUCE returns nullptr when the text
        // does not parse, which is why callers check the result before using it.
        return juce::XmlDocument::parse (CompiledInDefinitions::getText());
    }

    // Scans the FirmwareUpdater children in order and returns the first whose deviceName matches
    // exactly, with case counted. It returns nullptr when none match.
    const juce::XmlElement* updaterElement (const juce::XmlElement& root, const juce::String& deviceName)
    {
        for (auto* e : root.getChildWithTagNameIterator ("FirmwareUpdater"))
            if (e->getStringAttribute ("deviceName") == deviceName)
                return e;
        return nullptr;
    }

    // Reads the name attributes of the State children straight from the XML, so the order checked
    // is the order in the file, not the order of any engine container.
    juce::StringArray stateNamesInDocumentOrder (const juce::XmlElement& updater)
    {
        juce::StringArray names;
        for (auto* e : updater.getChildWithTagNameIterator ("State"))
            names.add (e->getStringAttribute ("name"));
        return names;
    }

    /** Every "InstructionsField" text of a list, checks included, joined by " / ". */
    juce::String instructionTexts (const State::Instructions& instructions)
    {
        // Texts are gathered in instruction order. Each CheckInstruction is walked recursively and
        // adds its own joined result as one piece, so "Download complete", with its false check
        // before its true check, gives "failure text / success text".
        juce::StringArray texts;
        for (const auto& instruction : instructions)
        {
            if (auto* t = dynamic_cast<State::TextFieldInstruction*> (instruction.get()))
                if (t->name == "InstructionsField")
                    texts.add (t->text);
            if (auto* c = dynamic_cast<State::CheckInstruction*> (instruction.get()))
                texts.add (instructionTexts (c->instructions));
        }
        // An empty list gives an empty string. A nested check with no InstructionsField still adds
        // an empty piece to the join.
        return texts.joinIntoString (" / ");
    }

    /** Every state name that the machine refers to: time-outs, buttons, go-to-states, transitions. */
    void collectNames (const State::Instructions& instructions, juce::StringArray& names)
    {
        // Gathers the target of each button, each go-to, and each result of a SysEx send, and
        // recurses into checks. addIfNotAlreadyThere keeps each name only once, however often it
        // is used.
        for (const auto& instruction : instructions)
        {
            if (auto* b = dynamic_cast<State::ButtonInstruction*> (instruction.get()))
                names.addIfNotAlreadyThere (b->gotoState);
            if (auto* g = dynamic_cast<State::GotoStateInstruction*> (instruction.get()))
                names.addIfNotAlreadyThere (g->state);
            if (auto* s = dynamic_cast<State::SendSysExInstruction*> (instruction.get()))
                for (auto& entry : s->pollingStates)
                    names.addIfNotAlreadyThere (entry.second);
            if (auto* c = dynamic_cast<State::CheckInstruction*> (instruction.get()))
                collectNames (c->instructions, names);
        }
    }

    // Starts from the machine's initial state and the engine-wide time-out state, then adds each
    // state's own time-out target, its polling transitions and every target found in its
    // instructions.
    juce::StringArray namesReferredTo (const Machine& machine, const FirmwareUpdater& engine)
    {
        juce::StringArray names { machine.initialState, engine._timeoutState };
        for (auto& [name, state] : machine.states)
        {
            if (state->attributes.count ("timeoutState") != 0)
                names.addIfNotAlreadyThere (state->attributes.at ("timeoutState"));
            for (auto& entry : state->pollingStates)
                names.addIfNotAlreadyThere (entry.second);
            collectNames (state->instructions, names);
        }
        // Blank names are dropped, for example from a disabled Cancel button that has no target.
        // Otherwise they would fail the findState lookups that callers make for each name.
        names.removeEmptyStrings();
        return names;
    }
}

//==================================================================================================
TEST (CompiledInDefinitions, TextIsPlainAsciiWithoutEntitiesAndNulTerminated)
{
    // The pointer is read one byte past size below, so the data must hold its terminating NUL
    // beyond the counted bytes.
    const auto* data = CompiledInDefinitions::getData();
    const auto size = CompiledInDefinitions::getSize();
    // The assert stops the test before data[size] is read when the text is empty.
    ASSERT_GT (size, 0);
    EXPECT_EQ (data[size], 0);

    for (int i = 0; i < size; ++i)
    {
        // An embedded NUL would cut the juce::String (data) built below short at that byte.
        ASSERT_NE (data[i], 0) << "at " << i;
        // With the high bit clear every byte is ASCII, so each byte is one character. This is what
        // lets the length comparison below hold.
        ASSERT_EQ ((unsigned char) data[i] & 0x80, 0) << "at " << i;
        // Without '&' the text can contain no XML entity, so the strings parsed from it match the
        // literals in these tests byte for byte.
        ASSERT_NE (data[i], '&') << "at " << i;
    }

    // The character count equals the byte count only because the loop above has ruled out
    // multi-byte sequences.
    EXPECT_EQ (CompiledInDefinitions::getText().length(), size);
    EXPECT_EQ (CompiledInDefinitions::getText(), juce::String (data));
}

// Checks the raw XML layout: the root tag, the order of the children, one entry's attributes and
// each entry's state names, all in file order.
TEST (CompiledInDefinitions, HoldsTheThreeMachinesInOrder)
{
    auto root = resourceRoot();
    ASSERT_NE (root, nullptr);
    EXPECT_EQ (root->getTagName(), "FirmwareUpdaters");

    juce::StringArray devices;
    // Every child is iterated, not only FirmwareUpdater ones, so any stray element would appear in
    // the joined list under its own tag.
    for (auto* e : root->getChildIterator())
        devices.add (e->getTagName() + ":" + e->getStringAttribute ("deviceName"));
    EXPECT_EQ (devices.joinIntoString (", "), "FirmwareUpdater:Lumendrix, FirmwareUpdater:Kelvo 52, FirmwareUpdater:Tessaril");

    // The Tessaril's attributes in their documented order.
    auto* tessaril = updaterElement (*root, "Tessaril");
    ASSERT_NE (tessaril, nullptr);
    juce::StringArray attributes;
    // Attributes are read by index in the order the parsed element keeps them, so reordering them
    // in the text changes the joined string.
    for (int i = 0; i < tessaril->getNumAttributes(); ++i)
        attributes.add (tessaril->getAttributeName (i) + "=" + tessaril->getAttributeValue (i));
    EXPECT_EQ (attributes.joinIntoString (" "),
               "deviceName=Tessaril communicationMode=MIDI MIDIDeviceID=0008 fileNamePattern=tessaril-fw- "
               "SHA256Check=true consoleMode=false initialState=Idle, no device timeout=45 timeoutState=Idle, no device");

    // The same list is expected for two of the three entries, in the same order.
    const juce::StringArray tessarilStates { "Idle, no device", "Idle, device detected", "Waiting", "Idle, bootloader detected",
                                             "Firmware erase", "Erase, waiting for reattach", "Firmware download",
                                             "Waiting for new firmware", "Update cancelled", "Download complete",
                                             "Error, no device", "Error, device detected", "Error, bootloader detected" };
    EXPECT_EQ (stateNamesInDocumentOrder (*tessaril), tessarilStates);

    auto* lumendrix = updaterElement (*root, "Lumendrix");
    ASSERT_NE (lumendrix, nullptr);
    EXPECT_EQ (stateNamesInDocumentOrder (*lumendrix), tessarilStates);

    auto* kelvo = updaterElement (*root, "Kelvo 52");
    ASSERT_NE (kelvo, nullptr);
    EXPECT_EQ (stateNamesInDocumentOrder (*kelvo),
               juce::StringArray ({ "Idle, no device", "Idle, device detected", "Idle, bootloader detected",
                                    "Idle, panel update mode", "Waiting for erase", "DSP download",
                                    "Waiting for reattach, DSP", "Waiting for reattach, DSP check", "Panel erase",
                                    "Panel download", "Waiting for reattach, panel", "Update cancelled",
                                    "Download complete", "Error, no device", "Error, device detected",
                                    "Error, bootloader detected" }));

    // The Tessaril's "Installing" field is shown only while the firmware goes out; no other field
    // carries visible at all.
    juce::StringArray visibility;
    // Gathers only TextFields that carry a visible attribute, across states in file order. The
    // expected 13 entries, six false, two true and then five false, match the 13 states listed
    // above, which puts the true ones on the seventh and eighth states.
    for (auto* state : tessaril->getChildWithTagNameIterator ("State"))
        for (auto* field : state->getChildWithTagNameIterator ("TextField"))
            if (field->hasAttribute ("visible"))
                visibility.add (field->getStringAttribute ("name") + "=" + field->getStringAttribute ("visible"));
    EXPECT_EQ (visibility.joinIntoString (","),
               "Installing=false,Installing=false,Installing=false,Installing=false,Installing=false,Installing=false,"
               "Installing=true,Installing=true,"
               "Installing=false,Installing=false,Installing=false,Installing=false,Installing=false");
}

// Called without a device name, makeEngine still yields a single machine. Its key pairs the device
// name with false, and that name is the third entry in the file, not the first.
TEST (CompiledInDefinitions, BuildsOnlyTheTessarilMachine)
{
    auto engine = makeEngine (CompiledInDefinitions::getText());
    auto* machine = onlyMachine (*engine);
    ASSERT_NE (machine, nullptr);

    EXPECT_EQ (engine->_statesMachines.begin()->first, std::make_pair (juce::String ("Tessaril"), false));
    EXPECT_EQ (machine->states.size(), 13u);
    EXPECT_EQ (machine->initialState, "Idle, no device");
    EXPECT_EQ (engine->_deviceId, 0x0008);
    EXPECT_EQ (engine->_fileNamePattern, "tessaril-fw-");
    EXPECT_TRUE (engine->_sha256Check);
    // The timeout and timeoutState attributes on the FirmwareUpdater element come through as the
    // engine's _timeout and _timeoutState.
    EXPECT_EQ (engine->_timeout, 45);
    EXPECT_EQ (engine->_timeoutState, "Idle, no device");
}

TEST (CompiledInDefinitions, LongInstructionTextsKeepTheirLineBreaks)
{
    auto engine = makeEngine (CompiledInDefinitions::getText());
    auto* machine = onlyMachine (*engine);
    ASSERT_NE (machine, nullptr);

    // Both states hold a single InstructionsField and no checks, so no " / " appears, and the
    // comparison shows that the line breaks survived parsing.
    EXPECT_EQ (instructionTexts (machine->findState ("Idle, no device")->instructions), idleNoDeviceText);
    EXPECT_EQ (instructionTexts (machine->findState ("Idle, device detected")->instructions), idleDeviceDetectedText);
    EXPECT_EQ (juce::StringArray::fromLines (idleNoDeviceText).size(), 3);
    EXPECT_EQ (juce::StringArray::fromLines (idleDeviceDetectedText).size(), 6);
}

TEST (CompiledInDefinitions, TessarilStatesAsDocumented)
{
    auto engine = makeEngine (CompiledInDefinitions::getText());
    auto* machine = onlyMachine (*engine);
    ASSERT_NE (machine, nullptr);

    // Suffix shared by the resting states: the Installing field is empty and hidden, and Cancel is
    // disabled with no target.
    const juce::String idleFields = " | Text Installing \"\" hidden | Button InstallCancel \"Cancel\" disabled";
    // Error text shared by two error states.
    const juce::String wrong = "Something went wrong while performing the update. Please try again.";

    // withTexts is true here, so every field text, including the long idle texts, is compared word
    // for word.
    expectStates (*machine, {
        { "Idle, no device", "MIDI Device inquiry :: Text InstalledVersion \"No device\" | Text InstructionsField \""
                             + idleNoDeviceText + "\"" + idleFields
                             + " :: Device detected -> Idle, device detected; Bootloader detected -> Idle, bootloader detected" },
        { "Idle, device detected", "MIDI Device inquiry :: Text InstalledVersion \"?(version)\" | Text InstructionsField \""
                                   + idleDeviceDetectedText + "\"" + idleFields
                                   + " :: No device -> Waiting; Bootloader detected -> Firmware erase" },
        { "Waiting", "MIDI Device inquiry :: Text InstalledVersion \"?(version)\" | Text InstructionsField \"Waiting for Tessaril...\""
                     + idleFields + " :: Device detected -> Idle, device detected; Bootloader detected -> Firmware erase" },
        { "Idle, bootloader detected", "MIDI Device inquiry :: Text InstalledVersion \"Unknown\""
                                       " | Text InstructionsField \"To start updating click the Install button...\""
                                       " | Text Installing \"\" hidden | Button InstallCancel \"Install\" enabled -> Firmware erase"
                                       " :: No device -> Idle, no device; Device detected -> Idle, no device" },
        { "Firmware erase", "MIDI Device inquiry :: Text InstructionsField \"Erasing...\" | Text Installing \"\" hidden"
                            " | Button InstallCancel \"Cancel\" enabled -> Idle, no device | SendSysEx erase [] 256 0.5 {}"
                            " :: No device -> Erase, waiting for reattach; Device detected -> Erase, waiting for reattach;"
                            " Bootloader detected -> Erase, waiting for reattach" },
        { "Erase, waiting for reattach", "MIDI Device inquiry :: Text InstalledVersion \"Unknown\" | Text InstructionsField \"Erasing...\""
                                         " | Text Installing \"\" hidden | Button InstallCancel \"Cancel\" enabled -> Update cancelled"
                                         " :: Device detected -> Error, device detected; Bootloader detected -> Firmware download" },
        { "Firmware download", "MIDI ports :: Text InstructionsField \"Installing firmware...\" | Text Installing \"\""
                               " | Button InstallCancel \"Cancel\" enabled -> Update cancelled"
                               " | SendSysEx tessaril-fw-$(version) [MIDI Device inquiry] 256 0.082 {No device -> Waiting for new firmware;"
                               " Device detected -> Download complete; Bootloader detected -> Error, bootloader detected}"
                               " :: No device -> Waiting for new firmware" },
        { "Waiting for new firmware", "MIDI Device inquiry :: Text Installing \"\" | Button InstallCancel \"Cancel\" enabled -> Update cancelled"
                                      " :: Device detected -> Download complete; Bootloader detected -> Error, bootloader detected" },
        { "Update cancelled", "none :: Text InstructionsField \"Update has been cancelled.\"" + idleFields
                              + " | Wait 5 | Goto Idle, no device :: " },
        { "Download complete", "MIDI Device inquiry :: Text InstalledVersion \"?(version)\"" + idleFields
                               + " | Check versionNumber false {Text InstructionsField \"Update has failed. Please try again.\"}"
                                 " | Check versionNumber true {Text InstructionsField \"Update completed successfully.\"}"
                                 " :: Bootloader detected -> Firmware erase" },
        { "Error, no device", "MIDI Device inquiry :: Text InstalledVersion \"No device\""
                              " | Text InstructionsField \"The Tessaril was not attached on time. Please reconnect it and try again.\""
                              + idleFields + " :: Device detected -> Idle, device detected; Bootloader detected -> Idle, bootloader detected" },
        { "Error, device detected", "MIDI Device inquiry :: Text InstalledVersion \"?(version)\" | Text InstructionsField \"" + wrong + "\""
                                    + idleFields + " :: No device -> Idle, no device; Bootloader detected -> Idle, bootloader detected" },
        { "Error, bootloader detected", "MIDI Device inquiry :: Text InstalledVersion \"Unknown\" | Text InstructionsField \"" + wrong + "\""
                                        " | Text Installing \"\" hidden | Button InstallCancel \"Install\" enabled -> Firmware erase"
                                        " :: No device -> Idle, no device; Device detected -> Idle, device detected" },
    }, true);

    // Every name the machine uses is one of its states; nothing leads to "Error, no device".
    const auto names = namesReferredTo (*machine, *engine);
    // Each name gathered from time-outs, buttons, go-tos and transitions must resolve to a state.
    // A misspelled target in the text fails here.
    for (auto& name : names)
        EXPECT_NE (machine->findState (name), nullptr) << name;
    EXPECT_FALSE (names.contains ("Error, no device"));
}

// Builds two engines from the same text, each picking its entry by device name, so one machine can
// serve as the reference for the other.
TEST (CompiledInDefinitions, LumendrixMachineMirrorsTheTessaril)
{
    auto lumendrix = makeEngine (CompiledInDefinitions::getText(), "Lumendrix");
    auto tessaril = makeEngine (CompiledInDefinitions::getText(), "Tessaril");
    auto* machine = onlyMachine (*lumendrix);
    auto* reference = onlyMachine (*tessaril);
    ASSERT_NE (machine, nullptr);
    ASSERT_NE (reference, nullptr);

    EXPECT_EQ (lumendrix->_deviceId, 0x000B);
    EXPECT_EQ (lumendrix->_fileNamePattern, "lumdx-fw-");
    EXPECT_EQ (lumendrix->_timeout, 45);
    EXPECT_EQ (lumendrix->_timeoutState, "Idle, no device");
    EXPECT_EQ (machine->initialState, "Idle, no device");
    ASSERT_EQ (machine->states.size(), 13u);

    // Same structure, apart from the wording and the firmware entry's name.
    for (auto& [name, state] : reference->states)
    {
        auto* own = machine->findState (name);
        ASSERT_NE (own, nullptr) << name;
        EXPECT_EQ (describeState (*own, false),
                   describeState (*state, false).replace ("tessaril-fw-$(version)", "lumdx-fw-$(version)")) << name;
    }

    // Expected instruction texts for most states. The Download complete entry has two pieces
    // because it holds two checks.
    const std::pair<const char*, const char*> quoted[] =
    {
        { "Idle, no device", "Connect your Lumendrix with its USB cable to this computer and power it on or wait if it is already plugged and powered on." },
        { "Waiting", "Waiting for Lumendrix ..." },
        { "Firmware erase", "Erasing..." },
        { "Erase, waiting for reattach", "Erasing..." },
        { "Firmware download", "Installing firmware..." },
        { "Update cancelled", "Update cancelled" },
        { "Download complete", "Update was not successful. Please try again. / Update successful." },
        { "Error, no device", "The Lumendrix did not reattach in time. Reconnect it and try again." },
        { "Error, device detected", "Something went wrong when performing the update. Try installing again." },
        { "Error, bootloader detected", "Something went wrong when performing the update. Try installing again." },
    };
    // Each pair of pointers is copied into name and text, and instructionTexts is compared with
    // the expected text for that state.
    for (auto [name, text] : quoted)
        EXPECT_EQ (instructionTexts (machine->findState (name)->instructions), text) << name;

    // These two texts are checked only loosely: they must mention the device and fit on one line,
    // unlike the multi-line idle texts of the reference machine.
    for (auto name : { "Idle, device detected", "Idle, bootloader detected" })
    {
        const auto text = instructionTexts (machine->findState (name)->instructions);
        EXPECT_TRUE (text.contains ("Lumendrix")) << name;
        EXPECT_FALSE (text.containsChar ('\n')) << name;
    }

    // As in the reference test, every state name this machine refers to must exist.
    for (auto& name : namesReferredTo (*machine, *lumendrix))
        EXPECT_NE (machine->findState (name), nullptr) << name;
}

// The third entry has 16 states, more than the other two, and is compared with texts left out. Its
// texts are checked in a separate table below.
TEST (CompiledInDefinitions, KelvoMachineAsDocumented)
{
    auto engine = makeEngine (CompiledInDefinitions::getText(), "Kelvo 52");
    auto* machine = onlyMachine (*engine);
    ASSERT_NE (machine, nullptr);

    EXPECT_EQ (engine->_deviceId, 0x000C);
    EXPECT_EQ (engine->_fileNamePattern, "kelvo52-fw-");
    EXPECT_EQ (engine->_timeout, 45);
    EXPECT_EQ (machine->initialState, "Idle, no device");

    // Suffixes written without quoted texts, since expectStates is called with withTexts false.
    const juce::String idle = " | Text Installing hidden | Button InstallCancel \"Cancel\" disabled";
    const juce::String cancel = " | Button InstallCancel \"Cancel\" enabled -> Update cancelled";

    // Some rows here show a polling mode followed by a number or by a parenthesised time-out
    // state, and several states end in waits and go-tos.
    expectStates (*machine, {
        { "Idle, no device", "MIDI Device inquiry 2 :: Text InstalledVersion | Text InstructionsField" + idle
                             + " :: Device detected -> Idle, device detected; Bootloader detected -> Idle, bootloader detected;"
                               " Panel mode detected -> Idle, panel update mode" },
        { "Idle, device detected", "MIDI Device inquiry :: Text InstalledVersion | Text InstructionsField" + idle
                                   + " :: No device -> Waiting for erase" },
        { "Idle, bootloader detected", "MIDI Device inquiry :: Text InstalledVersion | Text InstructionsField" + idle
                                       + " :: No device -> Waiting for erase; Device detected -> Idle, device detected" },
        { "Idle, panel update mode", "MIDI Device inquiry 2 :: Text InstalledVersion | Text InstructionsField | Text Installing hidden"
                                     " | Button InstallCancel \"Install\" enabled -> Panel erase :: Device detected -> Idle, device detected" },
        { "Waiting for erase", "Scan all ports (Idle, no device) :: Text InstructionsField"
                               " :: Device detected -> Idle, device detected; Bootloader detected -> DSP download" },
        { "DSP download", "MIDI ports :: Text InstructionsField | Text Installing" + cancel
                          + " | SendSysEx kelvo52-fw2-$(version) [MIDI Device inquiry] 256 0.02 {No device -> Waiting for reattach, DSP;"
                            " Device detected -> Waiting for reattach, DSP; Bootloader detected -> Error, bootloader detected}"
                            " | Wait 3 | Goto Waiting for reattach, DSP :: No device -> Waiting for reattach, DSP" },
        { "Waiting for reattach, DSP", "Scan all ports (Error, no device) :: Text InstructionsField"
                                       " :: Device detected -> Waiting for reattach, DSP check; Bootloader detected -> Error, bootloader detected" },
        { "Waiting for reattach, DSP check", "MIDI Device inquiry :: Check versionNumber false {Goto Error, device detected}"
                                             " | Check versionNumber true {Goto Panel erase} :: " },
        { "Panel erase", "Panel state :: Text InstructionsField" + cancel
                         + " | SendSysEx kelvo52-fw3-$(version) [] 256 0.082 {} | Wait 8 :: Panel erased -> Panel download" },
        { "Panel download", "MIDI Device inquiry :: Text InstructionsField" + cancel
                            + " | SendSysEx kelvo52-fw4-$(version) [MIDI Device inquiry] 256 0.5 {Device detected -> Download complete;"
                              " Bootloader detected -> Error, bootloader detected} | Wait 3 | Goto Waiting for reattach, panel"
                              " :: No device -> Error, no device" },
        { "Waiting for reattach, panel", "MIDI Device inquiry (Error, no device) :: Text InstructionsField"
                                         " :: Device detected -> Download complete; Bootloader detected -> Error, bootloader detected" },
        { "Update cancelled", "MIDI Device inquiry :: Text InstructionsField" + idle + " | Wait 5 | Goto Idle, no device :: " },
        { "Download complete", "MIDI Device inquiry :: Text InstalledVersion" + idle
                               + " | Check versionNumber false {Text InstructionsField} | Check versionNumber true {Text InstructionsField}"
                                 " :: No device -> Idle, no device" },
        { "Error, no device", "MIDI Device inquiry :: Text InstalledVersion | Text InstructionsField" + idle
                              + " :: Device detected -> Idle, device detected; Bootloader detected -> Idle, bootloader detected" },
        { "Error, device detected", "MIDI Device inquiry :: Text InstalledVersion | Text InstructionsField" + idle
                                    + " :: Bootloader detected -> DSP download" },
        { "Error, bootloader detected", "MIDI Device inquiry :: Text InstalledVersion | Text InstructionsField"
                                        " | Button InstallCancel \"Install\" enabled -> DSP download"
                                        " :: No device -> Idle, no device; Device detected -> Idle, no device" },
    }, false);

    // The double spaces after full stops are part of the expected texts and must stay.
    const std::pair<const char*, const char*> quoted[] =
    {
        { "Idle, panel update mode", "The Kelvo 52 is partially updated.  To complete the installation, click the Install button." },
        { "DSP download", "Installing firmware..." },
        { "Waiting for reattach, DSP", "Preparing for second installation phase ..." },
        { "Panel erase", "Beginning second installation phase ..." },
        { "Panel download", "Installing second phase firmware ..." },
        { "Waiting for reattach, panel", "Completing installation ..." },
        { "Update cancelled", "Update cancelled." },
        { "Download complete", "Installation failed.  Please try again. / Installation successful." },
        { "Error, no device", "The installation failed.  The Kelvo 52 cannot be detected.  Reconnect it to try again." },
        { "Error, bootloader detected", "The installation failed.  To try the installation again, click the Install button." },
    };
    for (auto [name, text] : quoted)
        EXPECT_EQ (instructionTexts (machine->findState (name)->instructions), text) << name;

    // Five texts stand as element content, without a text attribute, and are read from there.
    auto root = resourceRoot();
    auto* kelvo = updaterElement (*root, "Kelvo 52");
    ASSERT_NE (kelvo, nullptr);
    juce::StringArray withContent;
    for (auto* state : kelvo->getChildWithTagNameIterator ("State"))
        for (auto* field : state->getChildWithTagNameIterator ("TextField"))
            if (field->getFirstChildElement() != nullptr)
            {
                const auto name = state->getStringAttribute ("name");
                withContent.add (name);
                EXPECT_FALSE (field->hasAttribute ("text")) << name;
                // getAllSubText joins that content. The engine must have read the same string, so
                // content-based texts are not lost when the attribute is absent.
                EXPECT_EQ (instructionTexts (machine->findState (name)->instructions), field->getAllSubText()) << name;
                EXPECT_TRUE (field->getAllSubText().containsNonWhitespaceChars()) << name;
            }
    // Exactly these five states carry content texts, in file order. A state with two such fields
    // would appear twice.
    EXPECT_EQ (withContent.joinIntoString (", "),
               "Idle, no device, Idle, device detected, Idle, bootloader detected, Waiting for erase, Error, device detected");
    // Only the start of this text is compared, since the table above leaves it out.
    EXPECT_TRUE (instructionTexts (machine->findState ("Waiting for erase")->instructions).startsWith ("Preparing to install ..."));

    // The state-name check again, this time for the third entry's machine.
    for (auto& name : namesReferredTo (*machine, *engine))
        EXPECT_NE (machine->findState (name), nullptr) << name;
}
