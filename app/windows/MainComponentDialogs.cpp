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
    // The switch is usable only when the engine was idle as the dialog opened.
    PreferencesDialog dialog (idle);
    dialog.advancedMode = advancedMode;
    dialog.advancedModeToggle->setToggleState (advancedMode, juce::dontSendNotification);

    if (runDialog (TRANS ("Preferences"), dialog, this) == 1)
        setAdvancedMode (dialog.advancedMode);
}

void MainComponent::showAboutBox()
{
    AboutBox box;
    box.versionLabel->setText (BrenloFirmwareUpdaterApplication::applicationVersion, juce::dontSendNotification);

    runDialog (TRANS ("About"), box, this);
}
