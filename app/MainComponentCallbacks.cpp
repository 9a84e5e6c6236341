/*
 * Receives the engine's reports on the message thread and the user's clicks and choices.
 * stateChanged keeps the idle flag, counts departures from the idle states, enables the three
 * choosers only while idle and applies a pending Advanced Mode choice. engineIsIdle checks that
 * flag against the engine's own state under its lock. Text fields and the button are found by
 * component ID, while the button and the choosers pass user actions on to the engine.
 */
#include "app/MainComponent.h"
#include "midi/Log.h"

#include <iostream>

//==================================================================================================
const juce::StringArray& MainComponent::idleStates()
{
    // Error states and "Download complete" count as idle too: no transfer is running in them.
    static const juce::StringArray names { "Idle, no device",
                                           "Idle, device detected",
                                           "Idle, bootloader detected",
                                           "Download complete",
                                           "Error, no device",
                                           "Error, device detected",
                                           "Error, bootloader detected" };
    return names;
}

bool MainComponent::isIdleState (const juce::String& state)
{
    // The match is case-sensitive: "idle, no device" is not an idle state.
    return idleStates().contains (state, false);
}

//==================================================================================================
void MainComponent::stateChanged (juce::String previous, juce::String current)
{
    kpr_log ("State '" + current + "' (from State '" + previous + "')");

    const bool wasIdle = idle;
    idle = isIdleState (current);

    // Only a move from idle to busy counts. Because idle starts false, the first report of an idle
    // state counts nothing. Going from "Idle, device detected" to a state outside the list adds
    // one, and going on to "Error, device detected" adds nothing.
    if (wasIdle && ! idle)
        ++idleStatesLeft;

    // Ports and package may change only while no update runs.
    midiInputsBox->setEnabled (idle);
    midiOutputsBox->setEnabled (idle);
    firmwareVersionsBox->setEnabled (idle);

    // A choice made while an update ran takes effect once it has ended. It restarts nothing, so
    // it may be applied here, while the engine thread waits for this report.
    if (idle)
        applyAdvancedModeChosenDuringUpdate();
}

bool MainComponent::engineIsIdle()
{
    if (! idle)
        return false;

    // The engine may have moved on before its state report reached the window.
    if (firmwareUpdater == nullptr)
        return true;

    // Both engine fields are read under the engine's state lock. With no current state yet, the
    // engine counts as idle.
    const juce::ScopedLock sl (firmwareUpdater->_stateLock);
    return firmwareUpdater->_currentState == nullptr || isIdleState (firmwareUpdater->_currentState->name);
}

void MainComponent::updateTextField (juce::String name, juce::String text, bool visible)
{
    // A name that matches no child, or that matches a child of another type, is ignored. The text
    // is set without notifying listeners.
    if (auto* label = dynamic_cast<juce::Label*> (findChildWithID (name)))
    {
        label->setText (text, juce::dontSendNotification);
        label->setVisible (visible);
    }
}

void MainComponent::updateButton (juce::String name, juce::String text, bool enabled)
{
    // A label with this ID fails the cast and is left unchanged.
    if (auto* button = dynamic_cast<juce::TextButton*> (findChildWithID (name)))
    {
        button->setButtonText (text);
        button->setEnabled (enabled);
    }
}

void MainComponent::print (juce::String text, bool)
{
    // The flag is ignored, and the text goes to standard output, not the log.
    std::cout << text.toStdString() << std::endl;
}

void MainComponent::downloadingProgress (double fraction)
{
    // %.0f rounds to the nearest whole number: a fraction of 0.456 shows "Installing 46%".
    installingLabel->setText (juce::String::formatted ("Installing %.0f%%", 100.0 * fraction),
                              juce::dontSendNotification);
    // The value is stored before valueChanged, so the bar reads the new fraction.
    progress = fraction;
    progressBar->valueChanged();
}

//==================================================================================================
void MainComponent::buttonClicked (juce::Button* button)
{
    if (button == installCancelButton.get() && firmwareUpdater != nullptr)
        firmwareUpdater->buttonPressed (button->getName());
}

void MainComponent::comboBoxChanged (juce::ComboBox* box)
{
    // The asynchronous "Auto" and default-version notifications sent while the choosers are filled
    // arrive here too, and they are dropped while advanced mode is off.
    if (! advancedMode)
        return;

    if (box == midiInputsBox.get())
    {
        // The box's text, "Auto" included, goes to the port selector, and then the machine
        // restarts at its initial state.
        MIDIPortsSelector::setInput (box->getText());
        restartMachine();
    }
    else if (box == midiOutputsBox.get())
    {
        MIDIPortsSelector::setOutput (box->getText());
        restartMachine();
    }
    else if (box == firmwareVersionsBox.get())
    {
        // A firmware choice restarts nothing, and the available-version field shows the choice
        // even without an engine.
        if (firmwareUpdater != nullptr)
            firmwareUpdater->selectFirmware (box->getText());

        availableVersionField->setText (box->getText(), juce::dontSendNotification);
    }
}

void MainComponent::restartMachine()
{
    // The engine thread keeps running: it enters the initial state at its next look at the states.
    if (firmwareUpdater != nullptr)
        firmwareUpdater->restartMachine();
}
