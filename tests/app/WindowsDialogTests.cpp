// The windows flavour's menu bar, Preferences dialog and About box, answered through the modal
// hooks instead of modal loops.
#include "AppTestSupport.h"

#if BRENLO_WINDOWS_BUILD

#include "app/MainWindow.h"
#include "app/windows/AboutBox.h"
#include "app/windows/PreferencesDialog.h"
#include "core/PackageFixtures.h"

#include "InProcessEmulator.h"

#include <iostream>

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

        bool waitForResult() { return TestSupport::runMessageLoopUntil ([this] { return result >= 0; }, busyMachineLimitMs); }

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
        ASSERT_TRUE (runPostedMessages());   // both clicks handled
        ASSERT_TRUE (runPostedMessages());   // and what their handling posted (a modal callback)
        EXPECT_TRUE (dialog.isCurrentlyModal());
        EXPECT_EQ (ownResult, -1);
        EXPECT_FALSE (dialog.advancedMode);
        EXPECT_FALSE (dialog.advancedModeToggle->getToggleState());
        // Its callback runs later: wait for it while ownResult still exists.
        dialog.exitModalState (0);
        EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&ownResult] { return ownResult == 0; }, busyMachineLimitMs));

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
        kpr_openLog();
        makeComponent();
        alerts.clear();
    }

    void TearDown() override
    {
        AppTest::TearDown();
        kpr_closeLog();
        kpr_logFile().deleteFile();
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
        EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return component->isAdvancedMode(); }, busyMachineLimitMs));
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

    // The second dialog opened while the window still showed idle, and so with the switch enabled
    // and on; put back and confirmed, it dropped the choice that waited, and the log says so.
    EXPECT_EQ (countInLog ("Advanced mode on is applied when the update has ended"), 1);
    EXPECT_EQ (countInLog ("Advanced mode on, chosen during the update, is dropped: off was chosen since"), 1);

    {
        const juce::ScopedLock sl (engine->_stateLock);
        engine->_currentState = engine->_statesMachine->findState ("Download complete");
    }
    component->stateChanged ("Firmware download", "Download complete");
    TestSupport::runMessageLoopUntil ([] { return false; }, 200);

    EXPECT_FALSE (component->isAdvancedMode());
    EXPECT_EQ (component->getHeight(), 320);
    EXPECT_EQ (countInLog ("chosen during the update, is applied"), 0);
}

//==================================================================================================
// Whole updates against the emulated instrument, the engine's thread running, with Preferences
// opened while the instrument is idle and the switch turned on as its update begins.
namespace
{
    struct UpdateCase
    {
        const char* name;
        long long unplugAfter;      // the instrument drops off after so many firmware bytes; -1: never
        juce::String outcome;       // the state the update ends in
        const char* instructions;   // what the window says there
        bool okDuringUpdate;        // false: the dialog stays open until the update has ended
        int reopenedWith;           // Preferences opened again during the update: Cancel 0, OK 1, -1 not
    };

    void PrintTo (const UpdateCase& c, std::ostream* os) { *os << c.name; }
}

class PreferencesDuringAnUpdate : public AppTest, public ::testing::WithParamInterface<UpdateCase>
{
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        kpr_openLog();

        PackageFixtures::write (packages.folder.getChildFile ("tessaril-fw-2.2.1.kpf"), PackageFixtures::package ("2.2.1", 1, 2000));
        // The package's firmware, which the instrument compares with what it received.
        firmwareFile = PackageFixtures::write (packages.folder.getChildFile ("firmware.syx"), PackageFixtures::sysEx (2000, 1));
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cout << "Log:\n" << readLog() << "\n";

        AppTest::TearDown();   // the engine first, while the instrument still answers
        emulator.reset();
        kpr_closeLog();
        kpr_logFile().deleteFile();
    }

    /** A Tessaril at 1.1.0 that reboots into 2.2.1 once the whole package's firmware arrived, or
        drops off after unplugAfter firmware bytes and comes back in its bootloader. */
    void startInstrument (long long unplugAfter)
    {
        EmulatorOptions options;
        options.folder = virtualMidiFolder().getFullPathName().toStdString();
        options.newVersion = "2.2.1";
        options.expectFile = firmwareFile.getFullPathName().toStdString();
        options.eraseReattachMs = 300;
        options.rebootMs = 600;
        options.unplugAfter = unplugAfter;
        emulator = std::make_unique<InProcessEmulator> (options);
        ASSERT_TRUE (emulator->isRunning());
    }

    /** Identity requests that the instrument has answered so far. */
    int polls() const
    {
        const auto lines = emulator->lines();
        return (int) std::count (lines.begin(), lines.end(), std::string ("identity-request"));
    }

    static bool runUntil (std::function<bool()> done, int timeoutMs = busyMachineLimitMs)
    {
        return TestSupport::runMessageLoopUntil (std::move (done), timeoutMs);
    }

    juce::File firmwareFile;
    std::unique_ptr<InProcessEmulator> emulator;
};

TEST_P (PreferencesDuringAnUpdate, TheChoiceIsAppliedOnceItHasEndedAndLeavesItsOutcomeShown)
{
    const auto& row = GetParam();
    const auto outcomeReported = [&] { return countInLog ("State '" + row.outcome + "'") > 0; };

    startInstrument (row.unplugAfter);
    makeComponent();
    auto* engine = component->getFirmwareUpdater();
    ASSERT_NE (engine, nullptr);
    ASSERT_TRUE (runUntil ([&] { return countInLog ("State 'Idle, device detected'") > 0; }));

    // The dialog's loop lets the engine run: the instrument enters its bootloader and the update
    // begins; OK is pressed while it runs, or once it has ended.
    answerDialog = [&] (juce::Component& content)
    {
        auto& dialog = dynamic_cast<PreferencesDialog&> (content);
        EXPECT_TRUE (dialog.advancedModeToggle->isEnabled());
        emulator->command ("bootloader");
        EXPECT_TRUE (runUntil ([&] { return ! component->isIdle(); }));
        dialog.advancedModeToggle->setToggleState (true, juce::sendNotificationSync);

        if (! row.okDuringUpdate)
            EXPECT_TRUE (runUntil (outcomeReported, 60000));

        return 1;
    };
    component->showPreferences();

    if (row.okDuringUpdate)
    {
        EXPECT_FALSE (component->isAdvancedMode());
        EXPECT_EQ (countInLog ("Advanced mode on is applied when the update has ended"), 1);
    }

    if (row.reopenedWith >= 0)
    {
        // Opened again while the update runs: the switch is disabled and shows the choice that
        // waits; neither Cancel nor OK drops it.
        bool switchEnabled = true, shownOn = false, dialogOn = false;
        answerDialog = [&] (juce::Component& content)
        {
            auto& dialog = dynamic_cast<PreferencesDialog&> (content);
            switchEnabled = dialog.advancedModeToggle->isEnabled();
            shownOn = dialog.advancedModeToggle->getToggleState();
            dialogOn = dialog.advancedMode;
            return row.reopenedWith;
        };
        component->showPreferences();

        EXPECT_FALSE (switchEnabled);
        EXPECT_TRUE (shownOn);
        EXPECT_TRUE (dialogOn);
        EXPECT_FALSE (component->isAdvancedMode());
    }

    // Once the update has ended the choice is the window's and the engine's.
    ASSERT_TRUE (runUntil (outcomeReported, 60000));
    ASSERT_TRUE (runUntil ([&] { return component->isAdvancedMode(); }));
    EXPECT_TRUE (engine->_advancedMode);
    EXPECT_EQ (component->getHeight(), 408);
    EXPECT_EQ (countInLog ("Advanced mode on, chosen during the update, is applied now that it has ended"), 1);

    // The engine polls on in the outcome state, not started over: a restarted engine reports its
    // initial state before its first poll.
    const auto pollsThen = polls();
    ASSERT_TRUE (runUntil ([&] { return polls() >= pollsThen + 2; }));

    EXPECT_EQ (readLog().fromLastOccurrenceOf (" - State '", false, false).upToFirstOccurrenceOf ("'", false, false),
               row.outcome);
    EXPECT_EQ (countInLog ("(from State 'none')"), 1);
    EXPECT_EQ (findWithId<juce::Label> ("InstructionsField").getText(), row.instructions);
    EXPECT_TRUE (engine->isThreadRunning());
    EXPECT_EQ (countInLog ("dropped"), 0);
}

INSTANTIATE_TEST_SUITE_P (Outcomes, PreferencesDuringAnUpdate, ::testing::Values (
    UpdateCase { "Success", -1, "Download complete", "Update completed successfully.", true, 1 },
    UpdateCase { "InstrumentLostInTheTransfer", 1024, "Error, bootloader detected",
                 "Something went wrong while performing the update. Please try again.", true, 0 },
    UpdateCase { "SuccessConfirmedOnceItHasEnded", -1, "Download complete", "Update completed successfully.", false, -1 }),
    [] (const auto& test) { return std::string (test.param.name); });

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
