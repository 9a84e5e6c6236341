// The windows flavour's menu bar, Preferences dialog and About box, answered through the modal
// hooks instead of modal loops.
#include "AppTestSupport.h"

#if BRENLO_WINDOWS_BUILD

#include "app/MainWindow.h"
#include "app/windows/AboutBox.h"
#include "app/windows/PreferencesDialog.h"

using namespace AppTestSupport;

namespace
{
    /** Holds a dialog the way its dialog window would, modal, and records the result it leaves with. */
    struct ModalParent
    {
        explicit ModalParent (juce::Component& content)
        {
            parent.addAndMakeVisible (content);
            parent.enterModalState (false, juce::ModalCallbackFunction::create ([this] (int r) { result = r; }));
        }

        bool waitForResult() { return TestSupport::runMessageLoopUntil ([this] { return result >= 0; }, 5000); }

        juce::Component parent;
        int result = -1;
    };
}

//==================================================================================================
TEST_F (AppTest, PreferencesDialogLayout)
{
    PreferencesDialog dialog (true);

    EXPECT_EQ (dialog.getWidth(), 320);
    EXPECT_EQ (dialog.getHeight(), 96);
    ASSERT_EQ (dialog.getNumChildComponents(), 3);

    const struct { juce::Button* button; const char* name; const char* text; juce::Rectangle<int> bounds; int focusOrder; } rows[] = {
        { dialog.advancedModeToggle.get(), "new toggle button", "Advanced Mode", { 100, 16, 120, 24 }, 0 },
        { dialog.cancelButton.get(),       "new button",        "Cancel",        { 58, 56, 96, 24 },   1 },
        { dialog.okButton.get(),           "new button",        "OK",            { 168, 56, 96, 24 },  2 },
    };

    for (int i = 0; i < 3; ++i)
    {
        auto& row = rows[i];
        EXPECT_EQ (dialog.getChildComponent (i), row.button);
        EXPECT_EQ (row.button->getName(), row.name);
        EXPECT_EQ (row.button->getButtonText(), row.text);
        EXPECT_EQ (row.button->getBounds(), row.bounds);
        EXPECT_EQ (row.button->getExplicitFocusOrder(), row.focusOrder);
        EXPECT_TRUE (row.button->isVisible());
    }

    auto& toggle = *dialog.advancedModeToggle;
    EXPECT_EQ (toggle.findColour (juce::TextEditor::focusedOutlineColourId).getARGB(), 0x00000000u);
    EXPECT_EQ (toggle.findColour (juce::TextButton::buttonColourId).getARGB(), 0xffd3d3d3u);
    EXPECT_FALSE (toggle.getToggleState());
    EXPECT_FALSE (dialog.advancedMode);
    EXPECT_TRUE (toggle.isEnabled());
    EXPECT_FALSE (PreferencesDialog (false).advancedModeToggle->isEnabled());

    // Painting fills the dialog's grey and colours the two buttons.
    juce::Image image (juce::Image::ARGB, 320, 96, true);
    {
        juce::Graphics g (image);
        dialog.paint (g);
    }
    EXPECT_EQ (image.getPixelAt (5, 5).getARGB(), 0xffd0d0d0u);
    EXPECT_EQ (image.getPixelAt (160, 90).getARGB(), 0xffd0d0d0u);

    for (auto* button : { dialog.cancelButton.get(), dialog.okButton.get() })
    {
        EXPECT_EQ (button->findColour (juce::TextButton::buttonColourId).getARGB(), 0xffd3d3d3u);
        EXPECT_EQ (button->findColour (juce::TextButton::buttonOnColourId).getARGB(), 0xff808080u);
    }
}

TEST_F (AppTest, PreferencesDialogButtons)
{
    {
        PreferencesDialog dialog (true);

        // Without a dialog window around it, Cancel and OK do nothing: not even the dialog's own
        // modal state ends, and the switch keeps its state.
        int ownResult = -1;
        dialog.enterModalState (false, juce::ModalCallbackFunction::create ([&ownResult] (int r) { ownResult = r; }));
        dialog.cancelButton->triggerClick();
        dialog.okButton->triggerClick();
        TestSupport::runMessageLoopUntil ([] { return false; }, 100);
        EXPECT_TRUE (dialog.isCurrentlyModal());
        EXPECT_EQ (ownResult, -1);
        EXPECT_FALSE (dialog.advancedMode);
        EXPECT_FALSE (dialog.advancedModeToggle->getToggleState());
        // Its callback runs later: wait for it while ownResult still exists.
        dialog.exitModalState (0);
        EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&ownResult] { return ownResult == 0; }, 5000));

        dialog.advancedModeToggle->setToggleState (true, juce::sendNotificationSync);
        EXPECT_TRUE (dialog.advancedMode);
        dialog.advancedModeToggle->setToggleState (false, juce::sendNotificationSync);
        EXPECT_FALSE (dialog.advancedMode);
    }

    const struct { int button; int result; } rows[] = { { 1, 0 }, { 2, 1 } };

    for (auto& row : rows)
    {
        PreferencesDialog dialog (true);
        ModalParent window (dialog);
        dynamic_cast<juce::Button*> (dialog.getChildComponent (row.button))->triggerClick();
        ASSERT_TRUE (window.waitForResult());
        EXPECT_EQ (window.result, row.result);
    }
}

//==================================================================================================
TEST_F (AppTest, AboutBoxLayout)
{
    AboutBox box;

    EXPECT_EQ (box.getWidth(), 320);
    EXPECT_EQ (box.getHeight(), 152);
    ASSERT_EQ (box.getNumChildComponents(), 3);

    const struct { juce::Label* label; const char* text; float font; juce::Rectangle<int> bounds; } rows[] = {
        { box.titleLabel.get(),     "Brenlo Firmware Updater", 20, { 56, 24, 208, 24 } },
        { box.copyrightLabel.get(), AboutBox::copyrightText,   15, { 76, 104, 168, 24 } },
        { box.versionLabel.get(),   "v1.0.0",                  15, { 132, 64, 56, 24 } },
    };

    for (int i = 0; i < 3; ++i)
    {
        auto& row = rows[i];
        SCOPED_TRACE (row.text);
        EXPECT_EQ (box.getChildComponent (i), row.label);
        EXPECT_EQ (row.label->getName(), "new label");
        EXPECT_EQ (row.label->getText(), row.text);
        EXPECT_FLOAT_EQ (row.label->getFont().getHeight(), row.font);
        EXPECT_EQ (row.label->getFont().getTypefacePtr(), MainComponent::getFont (15).getTypefacePtr());
        EXPECT_EQ (row.label->getBounds(), row.bounds);
        EXPECT_EQ (row.label->getJustificationType(), juce::Justification::centred);
        EXPECT_FALSE (row.label->isEditable());
        EXPECT_EQ (row.label->findColour (juce::TextEditor::textColourId).getARGB(), 0xff000000u);
        EXPECT_EQ (row.label->findColour (juce::TextEditor::backgroundColourId).getARGB(), 0x00000000u);
        EXPECT_EQ (row.label->findColour (juce::Label::textColourId).getARGB(), 0xff000000u);
    }

    EXPECT_TRUE (juce::String (AboutBox::copyrightText).startsWith ("Copyright"));

    const auto snapshot = box.createComponentSnapshot (box.getLocalBounds());
    EXPECT_EQ (snapshot.getPixelAt (4, 4).getARGB(), 0xffd0d0d0u);
    EXPECT_EQ (snapshot.getPixelAt (316, 148).getARGB(), 0xffd0d0d0u);
}

//==================================================================================================
class WindowsDialogs : public AppTest
{
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        makeComponent();
        alerts.clear();
    }
};

TEST_F (WindowsDialogs, AboutBoxShowsTheProgramVersion)
{
    juce::StringArray versions;
    answerDialog = [&] (juce::Component& content)
    {
        auto* box = dynamic_cast<AboutBox*> (&content);
        versions.add (box != nullptr ? box->versionLabel->getText() : "not an about box");
        return 0;
    };

    component->showAboutBox();
    component->showAboutBox();

    EXPECT_EQ (dialogTitles, juce::StringArray ("About", "About"));
    EXPECT_EQ (versions, juce::StringArray ("2.2.0", "2.2.0"));
    EXPECT_EQ (component->getHeight(), 320);
}

TEST_F (WindowsDialogs, PreferencesApplyTheSwitchOnlyOnOk)
{
    struct Row
    {
        const char* what;
        std::vector<bool> clicks;   // the switch's states, clicked in turn
        int result;
        bool advancedAfter;
    };

    const Row rows[] = {
        { "on, OK",            { true },        1, true },
        { "off, OK",           { false },       1, false },
        { "on, Cancel",        { true },        0, false },
        { "on and off, OK",    { true, false }, 1, false },
    };

    for (auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        component->setAdvancedMode (false);
        component->stateChanged ("none", "Idle, no device");

        bool switchEnabled = false, shownOn = true;
        answerDialog = [&] (juce::Component& content)
        {
            auto& dialog = dynamic_cast<PreferencesDialog&> (content);
            switchEnabled = dialog.advancedModeToggle->isEnabled();
            shownOn = dialog.advancedModeToggle->getToggleState();

            for (bool on : row.clicks)
                dialog.advancedModeToggle->setToggleState (on, juce::sendNotificationSync);

            return row.result;
        };

        component->showPreferences();

        EXPECT_EQ (dialogTitles.strings.getLast(), "Preferences");
        EXPECT_TRUE (switchEnabled);
        EXPECT_FALSE (shownOn);
        EXPECT_EQ (component->isAdvancedMode(), row.advancedAfter);
        EXPECT_EQ (component->getHeight(), row.advancedAfter ? 408 : 320);
    }
}

TEST_F (WindowsDialogs, PreferencesSwitchIsDisabledOutsideTheIdleStates)
{
    component->setAdvancedMode (true);
    component->stateChanged ("Firmware erase", "Firmware download");

    bool switchEnabled = true, shownOn = false;
    answerDialog = [&] (juce::Component& content)
    {
        auto& dialog = dynamic_cast<PreferencesDialog&> (content);
        switchEnabled = dialog.advancedModeToggle->isEnabled();
        shownOn = dialog.advancedModeToggle->getToggleState();
        return 1;
    };

    component->showPreferences();

    EXPECT_FALSE (switchEnabled);
    EXPECT_TRUE (shownOn);
    EXPECT_TRUE (component->isAdvancedMode());
    EXPECT_EQ (component->getHeight(), 408);
}

TEST_F (WindowsDialogs, PreferencesOkedDuringAnUpdateApplyWhenTheEngineIsIdleAgain)
{
    auto* engine = component->getFirmwareUpdater();
    ASSERT_NE (engine, nullptr);
    {
        // This component found no package, so its engine never ran: give it its machine.
        const juce::ScopedLock sl (engine->_stateLock);
        engine->_statesMachine = engine->_statesMachines.at ({ "Tessaril", false }).get();
    }

    struct Row
    {
        const char* what;
        std::function<void()> whileOpen;   // what the engine does while the dialog is open
        bool applied;
    };

    const Row rows[] = {
        { "still idle",               [] {},                                                                 true },
        { "the window was told",      [&] { component->stateChanged ("Idle, device detected", "Firmware erase"); }, false },
        { "the report still pending", [&]
            {
                // The engine has entered a state whose report has not reached the window yet.
                const juce::ScopedLock sl (engine->_stateLock);
                engine->_currentState = engine->_statesMachine->findState ("Firmware download");
            },                                                                                                false },
    };

    for (auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        component->setAdvancedMode (false);
        component->stateChanged ("none", "Idle, device detected");
        {
            const juce::ScopedLock sl (engine->_stateLock);
            engine->_currentState = engine->_statesMachine->findState ("Idle, device detected");
        }

        bool switchEnabled = false;
        answerDialog = [&] (juce::Component& content)
        {
            auto& dialog = dynamic_cast<PreferencesDialog&> (content);
            switchEnabled = dialog.advancedModeToggle->isEnabled();
            dialog.advancedModeToggle->setToggleState (true, juce::sendNotificationSync);
            row.whileOpen();
            return 1;
        };

        component->showPreferences();

        EXPECT_TRUE (switchEnabled);
        EXPECT_EQ (component->isAdvancedMode(), row.applied);
        EXPECT_EQ (engine->_advancedMode, row.applied);
        EXPECT_EQ (component->getHeight(), row.applied ? 408 : 320);

        if (row.applied)
            continue;

        // Kept, not dropped: the update's states change nothing, and the first idle state the
        // engine reaches applies the choice.
        const auto enter = [&] (const char* previous, const char* state)
        {
            {
                const juce::ScopedLock sl (engine->_stateLock);
                engine->_currentState = engine->_statesMachine->findState (state);
            }
            component->stateChanged (previous, state);
        };

        enter ("Firmware erase", "Firmware download");
        TestSupport::runMessageLoopUntil ([] { return false; }, 200);
        EXPECT_FALSE (component->isAdvancedMode());

        enter ("Firmware download", "Download complete");
        EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return component->isAdvancedMode(); }, 5000));
        EXPECT_TRUE (engine->_advancedMode);
        EXPECT_EQ (component->getHeight(), 408);
    }
}

TEST_F (WindowsDialogs, PreferencesSwitchPutBackDuringAnUpdateLeavesNothingToApply)
{
    auto* engine = component->getFirmwareUpdater();
    ASSERT_NE (engine, nullptr);
    {
        const juce::ScopedLock sl (engine->_stateLock);
        engine->_statesMachine = engine->_statesMachines.at ({ "Tessaril", false }).get();
    }

    // Opened twice while idle; the update begins during each. The second OK puts the switch back.
    component->setAdvancedMode (false);
    for (bool on : { true, false })
    {
        component->stateChanged ("none", "Idle, device detected");
        answerDialog = [&] (juce::Component& content)
        {
            dynamic_cast<PreferencesDialog&> (content).advancedModeToggle->setToggleState (on, juce::sendNotificationSync);
            const juce::ScopedLock sl (engine->_stateLock);
            engine->_currentState = engine->_statesMachine->findState ("Firmware download");
            return 1;
        };
        component->showPreferences();
    }

    {
        const juce::ScopedLock sl (engine->_stateLock);
        engine->_currentState = engine->_statesMachine->findState ("Download complete");
    }
    component->stateChanged ("Firmware download", "Download complete");
    TestSupport::runMessageLoopUntil ([] { return false; }, 200);

    EXPECT_FALSE (component->isAdvancedMode());
    EXPECT_EQ (component->getHeight(), 320);
}

//==================================================================================================
TEST_F (WindowsDialogs, MenuBarHasOneMenuOfThreeRows)
{
    BrenloFirmwareUpdaterApplication::MainWindow::MenuBar menuBar;

    EXPECT_EQ (menuBar.getMenuBarNames(), juce::StringArray ("Preferences"));

    for (int index : { 0, 3 })
    {
        auto menu = menuBar.getMenuForIndex (index, "anything");
        std::vector<std::tuple<int, juce::String, bool, bool, bool>> items;

        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            auto& item = it.getItem();
            items.emplace_back (item.itemID, item.text, item.isSeparator, item.isEnabled, item.isTicked);
        }

        ASSERT_EQ (items.size(), 3u);
        EXPECT_EQ (items[0], std::make_tuple (1, juce::String ("About Tessaril Firmware Updater"), false, true, false));
        EXPECT_TRUE (std::get<2> (items[1]));
        EXPECT_EQ (items[2], std::make_tuple (2, juce::String ("Preferences..."), false, true, false));
    }

    // Selecting before the window has handed over its content does nothing.
    menuBar.menuItemSelected (1, 0);
    EXPECT_TRUE (dialogTitles.isEmpty());

    menuBar.mainComponent = component.get();
    menuBar.menuItemSelected (1, 0);
    menuBar.menuItemSelected (2, 0);
    menuBar.menuItemSelected (3, 0);
    menuBar.menuItemSelected (0, 0);
    EXPECT_EQ (dialogTitles, juce::StringArray ("About", "Preferences"));
}

#endif
