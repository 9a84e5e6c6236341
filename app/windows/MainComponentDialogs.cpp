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

    const int result = runDialog (TRANS ("Preferences"), dialog, this);

    // The dialog's loop lets the engine run on: switching now would restart an update that began
    // while the dialog was open (half-written firmware), so the switch applies only while idle.
    if (result == 1 && engineIsIdle())
        setAdvancedMode (dialog.advancedMode);
}

bool MainComponent::engineIsIdle()
{
    if (! idle)
        return false;

    // The engine may have moved on before its state report reached the window.
    if (firmwareUpdater == nullptr)
        return true;

    const juce::ScopedLock sl (firmwareUpdater->_stateLock);
    return firmwareUpdater->_currentState == nullptr || isIdleState (firmwareUpdater->_currentState->name);
}

void MainComponent::showAboutBox()
{
    AboutBox box;
    box.versionLabel->setText (BrenloFirmwareUpdaterApplication::applicationVersion, juce::dontSendNotification);

    runDialog (TRANS ("About"), box, this);
}
