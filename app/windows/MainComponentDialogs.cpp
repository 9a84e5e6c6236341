#include "app/MainComponent.h"
#include "app/BrenloFirmwareUpdaterApplication.h"
#include "app/ModalHooks.h"
#include "app/windows/AboutBox.h"
#include "app/windows/PreferencesDialog.h"
#include "midi/Log.h"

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
    // The switch is usable only when the engine was idle as the dialog opened.
    PreferencesDialog dialog (idle);
    dialog.advancedMode = advancedMode;
    dialog.advancedModeToggle->setToggleState (advancedMode, juce::dontSendNotification);

    const int result = runDialog (TRANS ("Preferences"), dialog, this);

    if (result != 1)
        return;

    // The dialog's loop lets the engine run on: switching now would restart an update that began
    // while the dialog was open (half-written firmware), so a changed switch waits for the engine
    // to be idle again.
    if (engineIsIdle())
    {
        setAdvancedMode (dialog.advancedMode);
    }
    else if (dialog.advancedMode != advancedMode)
    {
        advancedModeOnIdle = dialog.advancedMode;
        kpr_log (juce::String ("Advanced mode ") + (dialog.advancedMode ? "on" : "off")
                 + " is applied when the update has ended");
    }
    else
    {
        advancedModeOnIdle.reset();   // the switch put back: nothing is left to apply
    }
}

void MainComponent::showAboutBox()
{
    AboutBox box;
    box.versionLabel->setText (BrenloFirmwareUpdaterApplication::applicationVersion, juce::dontSendNotification);

    runDialog (TRANS ("About"), box, this);
}
