#include "app/MainComponent.h"
#include "app/BrenloFirmwareUpdaterApplication.h"
#include "app/ModalHooks.h"
#include "app/windows/AboutBox.h"
#include "app/windows/PreferencesDialog.h"

namespace
{
    /** Runs content in a modal dialog window of its own title bar, centred on the window. */
    int runDialog (const juce::String& title, juce::Component& content, juce::Component* owner)
    {
        if (ModalHooks::dialog)
            return ModalHooks::dialog (title, content);

        return juce::DialogWindow::showModalDialog (title, &content, owner, juce::Colour (0xffd0d0d0),
                                                    true, false, false);
    }
}

void MainComponent::showPreferences()
{
    // The switch is usable only when the engine was idle as the dialog opened. It shows a choice
    // that waits for an update's end, if there is one: that is the mode to come.
    PreferencesDialog dialog (idle);
    const bool shown = advancedModeOnIdle.value_or (advancedMode);
    dialog.advancedMode = shown;
    dialog.advancedModeToggle->setToggleState (shown, juce::dontSendNotification);
    const auto idleStatesLeftBefore = idleStatesLeft;

    const int result = runDialog (TRANS ("Preferences"), dialog, this);

    if (result != 1)
        return;   // a choice that waits is kept

    // The dialog's loop lets the engine run on. A choice made while it stayed idle restarts it. One
    // that meets an update waits for its end (a restart would cut the update short), and then
    // leaves the engine, and the outcome the window shows, as they are.
    if (engineIsIdle() && idleStatesLeft == idleStatesLeftBefore)
        setAdvancedMode (dialog.advancedMode);
    else
        chooseAdvancedModeDuringUpdate (dialog.advancedMode);
}

void MainComponent::showAboutBox()
{
    AboutBox box;
    box.versionLabel->setText (BrenloFirmwareUpdaterApplication::applicationVersion, juce::dontSendNotification);

    runDialog (TRANS ("About"), box, this);
}
