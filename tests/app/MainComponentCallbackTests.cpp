// The engine's five callbacks, the choosers and advanced mode, on a component whose start-up found
// no package (the engine exists but its thread never runs).
#include "AppTestSupport.h"

using namespace AppTestSupport;

class MainComponentCallbacks : public AppTest
{
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        makeComponent();
    }

    /** Text, visibility and enabled state of every child, to see that nothing changed. */
    juce::StringArray describeChildren()
    {
        // Each row reads "name|text|" followed by the visible and enabled flags as digits. A
        // visible, enabled button named InstallCancel showing Cancel gives
        // "InstallCancel|Cancel|11". Children that are neither labels nor buttons get empty text.
        // Rows follow child order, so comparing two arrays also catches a reordering.
        juce::StringArray rows;

        for (auto* c : component->getChildren())
        {
            juce::String text;

            if (auto* label = dynamic_cast<juce::Label*> (c))
                text = label->getText();
            else if (auto* button = dynamic_cast<juce::Button*> (c))
                text = button->getButtonText();

            rows.add (c->getName() + "|" + text + "|" + juce::String ((int) c->isVisible()) + juce::String ((int) c->isEnabled()));
        }

        return rows;
    }

    // Labels and the button are found by component ID, the choosers by name, since the choosers
    // carry no ID.
    juce::Label& field (const juce::String& id)       { return findWithId<juce::Label> (id); }
    juce::TextButton& button()                        { return findWithId<juce::TextButton> ("InstallCancel"); }
    juce::ComboBox& chooser (const juce::String& name) { return findWithName<juce::ComboBox> (name); }
};

TEST_F (MainComponentCallbacks, NoPackageAlertsAndAsksToQuit)
{
    // Start-up without a package gives exactly one error alert and one quit request. The engine is
    // still created but its thread is not started, and the version chooser stays empty.
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0].title, "Error...");
    EXPECT_EQ (alerts[0].message, "No firmware file was found.\n\nThe application will quit.");
    EXPECT_EQ (quitRequests, 1);
    ASSERT_NE (component->getFirmwareUpdater(), nullptr);
    EXPECT_FALSE (component->getFirmwareUpdater()->isThreadRunning());
    EXPECT_EQ (chooser ("Firmware versions").getNumItems(), 0);
    EXPECT_EQ (field ("AvailableVersion").getText(), "");
}

TEST_F (MainComponentCallbacks, UpdateTextFieldSetsOnlyLabelsFoundById)
{
    // The third argument sets visibility, so hiding and then showing the same label is checked in
    // turn.
    component->updateTextField ("InstructionsField", "Hold the two buttons.", true);
    EXPECT_EQ (field ("InstructionsField").getText(), "Hold the two buttons.");
    EXPECT_TRUE (field ("InstructionsField").isVisible());

    component->updateTextField ("InstalledVersion", "1.1.0", false);
    EXPECT_EQ (field ("InstalledVersion").getText(), "1.1.0");
    EXPECT_FALSE (field ("InstalledVersion").isVisible());

    component->updateTextField ("InstalledVersion", "1.1.0", true);
    EXPECT_TRUE (field ("InstalledVersion").isVisible());

    // Taken after the legitimate updates, so each loop pass must leave every child exactly as it
    // was.
    const auto before = describeChildren();

    for (auto name : { "InstallCancel",      // a button, not a label
                       "device",             // a name, not an ID
                       "new label",
                       "installing",         // IDs match with case
                       "",
                       "Nowhere" })
    {
        component->updateTextField (name, "changed", false);
        EXPECT_EQ (describeChildren(), before) << name;
    }
}

TEST_F (MainComponentCallbacks, UpdateButtonSetsOnlyTheTextButtonFoundById)
{
    // The third argument sets the button's enabled state, not its visibility.
    component->updateButton ("InstallCancel", "Install", true);
    EXPECT_EQ (button().getButtonText(), "Install");
    EXPECT_TRUE (button().isEnabled());

    component->updateButton ("InstallCancel", "Cancel", false);
    EXPECT_EQ (button().getButtonText(), "Cancel");
    EXPECT_FALSE (button().isEnabled());

    const auto before = describeChildren();

    // Each name is a label's ID, a wrong-case spelling of the ID, a child's name rather than an
    // ID, or empty. No child may change for any of them.
    for (auto name : { "InstructionsField", "Installing", "installcancel", "Progress bar", "" })
    {
        component->updateButton (name, "changed", true);
        EXPECT_EQ (describeChildren(), before) << name;
    }
}

TEST_F (MainComponentCallbacks, DownloadingProgressShowsWholePercent)
{
    // The percentage is rounded, not truncated: 0.4567 is 45.67, shown as 46, and 0.999 is 99.9,
    // shown as 100. getProgress keeps the raw fraction.
    const struct { double fraction; const char* text; } rows[] = {
        { 0.0,    "Installing 0%" },
        { 0.4567, "Installing 46%" },
        { 0.999,  "Installing 100%" },
        { 1.0,    "Installing 100%" },
    };

    for (auto& row : rows)
    {
        component->downloadingProgress (row.fraction);
        EXPECT_EQ (field ("Installing").getText(), row.text) << row.fraction;
        EXPECT_DOUBLE_EQ (component->getProgress(), row.fraction);
    }
}

TEST_F (MainComponentCallbacks, PrintWritesALinePerCall)
{
    // Whatever the second argument, each call ends its text with a newline. An empty message still
    // gives a blank line, and multi-byte UTF-8 comes out as the same bytes.
    testing::internal::CaptureStdout();
    component->print ("Erasing", false);
    component->print ("", true);
    component->print (juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f" "e"), true);
    EXPECT_EQ (testing::internal::GetCapturedStdout(), "Erasing\n\nGr\xc3\xbc\xc3\x9f" "e\n");
}

TEST_F (MainComponentCallbacks, IdleStatesEnableTheChoosers)
{
    // Matching is exact and case-sensitive: a lower-case first letter, a trailing space or an
    // empty name is not idle.
    const struct { const char* state; bool idle; } rows[] = {
        { "Idle, no device", true },
        { "Idle, device detected", true },
        { "Idle, bootloader detected", true },
        { "Download complete", true },
        { "Error, no device", true },
        { "Error, device detected", true },
        { "Error, bootloader detected", true },
        { "Firmware download", false },
        { "Firmware erase", false },
        { "Update cancelled", false },
        { "idle, no device", false },
        { "Idle, no device ", false },
        { "", false },
    };

    // Before any state change the component does not count as idle.
    EXPECT_FALSE (component->isIdle());

    for (auto& row : rows)
    {
        // Only the new state's name varies; the previous state is always "none".
        component->stateChanged ("none", row.state);
        EXPECT_EQ (component->isIdle(), row.idle) << row.state;

        // All three choosers follow isIdle together, so no device or version can be picked
        // mid-update.
        for (auto* name : { "MIDI Inputs", "MIDI Outputs", "Firmware versions" })
            EXPECT_EQ (chooser (name).isEnabled(), row.idle) << row.state << " " << name;
    }
}

TEST_F (MainComponentCallbacks, EveryIdleStateIsAStateOfTheCompiledInTessarilMachine)
{
    // The window holds the idle states by name; one renamed in the definitions would leave the
    // choosers disabled in it for good.
    auto* engine = component->getFirmwareUpdater();
    ASSERT_NE (engine, nullptr);
    // The machine is looked up under the same key that the button test installs by hand.
    const auto machine = engine->_statesMachines.find ({ "Tessaril", false });
    ASSERT_NE (machine, engine->_statesMachines.end());

    // Without this an empty list would pass the loop below vacuously.
    ASSERT_FALSE (MainComponent::idleStates().isEmpty());

    for (const auto& name : MainComponent::idleStates())
        EXPECT_NE (machine->second->findState (name), nullptr) << name;
}

TEST_F (MainComponentCallbacks, ChoosersActOnlyInAdvancedMode)
{
    auto& versions = chooser ("Firmware versions");
    versions.addItem ("2.2.1", 1);
    versions.addItem ("2.1.0", 2);

    // Notifications that arrive while advanced mode is off change nothing.
    versions.setSelectedId (2, juce::sendNotificationSync);
    // The direct call here and the notification above are both ignored while advanced mode is off.
    component->comboBoxChanged (&versions);
    EXPECT_EQ (field ("AvailableVersion").getText(), "");

    // From here the synchronous notification alone copies the selected item's text into
    // AvailableVersion.
    component->setAdvancedMode (true);
    versions.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (field ("AvailableVersion").getText(), "2.2.1");

    versions.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (field ("AvailableVersion").getText(), "2.1.0");

    // Switching off leaves the field at its last value, 2.1.0, whatever is selected afterwards.
    component->setAdvancedMode (false);
    versions.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (field ("AvailableVersion").getText(), "2.1.0");
}

TEST_F (MainComponentCallbacks, PortChoosersHoldOnlyAutoWithoutDevices)
{
    for (auto* name : { "MIDI Inputs", "MIDI Outputs" })
    {
        auto& box = chooser (name);
        // With no devices each port chooser holds only Auto, under ID -1, already selected.
        ASSERT_EQ (box.getNumItems(), 1) << name;
        EXPECT_EQ (box.getItemText (0), "Auto");
        EXPECT_EQ (box.getItemId (0), -1);
        EXPECT_EQ (box.getSelectedId(), -1);

        int separators = 0;
        // Walks the root menu so that a separator added for an empty device section would also be
        // caught.
        for (juce::PopupMenu::MenuItemIterator it (*box.getRootMenu()); it.next();)
            separators += it.getItem().isSeparator ? 1 : 0;
        EXPECT_EQ (separators, 0);
    }
}

TEST_F (MainComponentCallbacks, AdvancedModeSetsSizeAndEngineFlagWithoutStartingIt)
{
    auto* engine = component->getFirmwareUpdater();
    ASSERT_NE (engine, nullptr);
    EXPECT_FALSE (engine->_advancedMode);

    // Each mode is set twice to show that repeating it changes nothing. The height is 408 with
    // advanced mode on and 320 with it off; the width stays 640.
    const struct { bool on; int height; } steps[] = { { true, 408 }, { true, 408 }, { false, 320 }, { false, 320 } };

    for (auto& step : steps)
    {
        component->setAdvancedMode (step.on);
        EXPECT_EQ (component->isAdvancedMode(), step.on);
        EXPECT_EQ (engine->_advancedMode, step.on);
        EXPECT_EQ (component->getWidth(), 640);
        EXPECT_EQ (component->getHeight(), step.height);
        // Setting the engine flag must not start the thread that never ran at start-up.
        EXPECT_FALSE (engine->isThreadRunning());
    }
}

TEST_F (MainComponentCallbacks, ButtonWithoutARequestChangesNothing)
{
    auto* engine = component->getFirmwareUpdater();
    ASSERT_NE (engine, nullptr);

    // This engine never ran: put it into the states by hand. "Update cancelled" has a button
    // without a state to go to; the bootloader's Install button shows that a click gets through.
    // A button without a state to go to also leaves an earlier, not yet taken request alone.
    const struct { const char* state; const char* before; const char* pending; } rows[] = {
        { "Update cancelled",          "",                "" },
        { "Update cancelled",          "Idle, no device", "Idle, no device" },
        { "Idle, bootloader detected", "",                "Firmware erase" },
    };

    for (auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.state) + " after '" + row.before + "'");
        {
            // The engine's state fields are written under its state lock, and the same lock is
            // taken to read _pendingState back.
            const juce::ScopedLock sl (engine->_stateLock);
            engine->_statesMachine = engine->_statesMachines.at ({ "Tessaril", false }).get();
            engine->_currentState = engine->_statesMachine->findState (row.state);
            engine->_pendingState = row.before;
            ASSERT_NE (engine->_currentState, nullptr);
        }

        // The button starts disabled after start-up, so it is enabled by hand or the click would
        // not get through.
        button().setEnabled (true);
        button().triggerClick();
        // The click's effect is read only after posted messages have been run.
        ASSERT_TRUE (runPostedMessages());

        const juce::ScopedLock sl (engine->_stateLock);
        // A cancelled update keeps whatever was pending, "" or "Idle, no device". The bootloader's
        // Install button requests "Firmware erase".
        EXPECT_EQ (engine->_pendingState, row.pending);
    }
}
