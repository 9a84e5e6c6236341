#include "app/MainComponent.h"
#include "app/ModalHooks.h"
#include "midi/Flavour.h"
#include "midi/Log.h"
#include "updater/CompiledInDefinitions.h"

namespace
{
    /** The definitions were rejected: the framework's message box with the reader's message. */
    void showBadDefinitionsAlert (const juce::String& message)
    {
        const juce::String title ("Bad XML Document");

        if (ModalHooks::alert)
            ModalHooks::alert (title, message);
        else
            juce::AlertWindow::showMessageBox (juce::MessageBoxIconType::WarningIcon, title, message);
    }

    /** No valid firmware package anywhere. */
    void showNoFirmwareAlert()
    {
        const juce::String title ("Error...");
        const juce::String message ("No firmware file was found.\n\nThe application will quit.");

        if (ModalHooks::alert)
        {
            ModalHooks::alert (title, message);
            return;
        }

        juce::AlertWindow alert (title, message, juce::MessageBoxIconType::WarningIcon);
        alert.addButton ("OK", 1);
        alert.runModalLoop();
    }

    juce::String onOff (bool on)   { return on ? "on" : "off"; }
}

//==================================================================================================
MainComponent::Locations MainComponent::Locations::forThisBuild()
{
    Locations locations;
    const auto desktop = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);

    if constexpr (Flavour::resourcesBesideExecutable)
    {
        const auto executableFolder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();

        locations.packageFolders.add (executableFolder.getFullPathName());
        locations.packageFolders.add (desktop.getFullPathName());
        locations.definitionsCandidates.add (executableFolder.getChildFile ("StateMachines.xml"));
    }
    else
    {
        // Inside an application bundle its Contents/Resources; a plain executable (as on this build
        // machine) keeps its resources in its own folder.
        const auto application = juce::File::getSpecialLocation (juce::File::currentApplicationFile);
        const auto resources = application.isDirectory() ? application.getChildFile ("Contents/Resources")
                                                         : application.getParentDirectory();

        locations.packageFolders.add (resources.getChildFile ("dist").getFullPathName());
        locations.packageFolders.add (desktop.getFullPathName());
        locations.definitionsCandidates.add (desktop.getChildFile ("StateMachines.xml"));
        locations.definitionsCandidates.add (resources.getChildFile ("StateMachines.xml"));
    }

    return locations;
}

//==================================================================================================
void MainComponent::startUp (const Locations& locations)
{
    auto searchFolders = locations.packageFolders;

    try
    {
        const auto definitionsFile = chooseDefinitionsFile (locations);
        createEngine (definitionsFile, searchFolders);
        requireMachineOfDevice (definitionsFile);

        // The package selected unless the user chooses another: shown, ticked and selected.
        const auto defaultVersion = firmwareUpdater->getDefaultFirmware();

        prepareWidgets (defaultVersion);
        fillChoosers (defaultVersion);
        selectFirmwareAndStart (defaultVersion);
    }
    catch (const FirmwareUpdater::FirmwareUpdaterException& e)
    {
        if (e.code == 0)
            showBadDefinitionsAlert (e.message);

        requestQuit();
    }
}

juce::File MainComponent::chooseDefinitionsFile (const Locations& locations)
{
    for (auto& candidate : locations.definitionsCandidates)
        if (candidate.exists())
            return candidate;

    return {};
}

void MainComponent::createEngine (const juce::File& definitionsFile, juce::StringArray& searchFolders)
{
    // A definitions file that exists is used even when it is invalid: no fallback. The log line
    // follows the constructor, so it is never written for rejected definitions.
    if (definitionsFile != juce::File())
    {
        firmwareUpdater = std::make_unique<FirmwareUpdater> (definitionsFile, deviceName, false, this, searchFolders);
        kpr_log ("Using state machine definition in " + definitionsFile.getFullPathName());
    }
    else
    {
        firmwareUpdater = std::make_unique<FirmwareUpdater> (CompiledInDefinitions::getText(), deviceName, false, this, searchFolders);
        kpr_log ("Using inbuilt state machine definitions");
    }
}

void MainComponent::requireMachineOfDevice (const juce::File& definitionsFile)
{
    // Well-formed definitions may lack this instrument's machine: the engine would have nothing to
    // run, and the window would wait for ever. They end start-up as invalid definitions do.
    if (firmwareUpdater->findStatesMachine() != nullptr)
        return;

    const auto source = definitionsFile != juce::File() ? definitionsFile.getFullPathName()
                                                          : juce::String ("the inbuilt state machine definitions");
    kpr_log ("No state machine for '" + deviceName + "' with consoleMode = false in " + source + " : the app will quit.");
    firmwareUpdater.reset();

    throw FirmwareUpdater::FirmwareUpdaterException (0, "No <FirmwareUpdater> element for '" + deviceName
                                                            + "' with consoleMode = false in " + source
                                                            + ".\n\nThe app will quit.");
}

void MainComponent::prepareWidgets (const juce::String& defaultVersion)
{
    deviceLabel->setText (deviceName.toUpperCase(), juce::dontSendNotification);

    setAdvancedMode (false);

    for (auto* child : { static_cast<juce::Component*> (instructionsField.get()),
                         static_cast<juce::Component*> (installedVersionField.get()),
                         static_cast<juce::Component*> (availableVersionField.get()),
                         static_cast<juce::Component*> (installingLabel.get()),
                         static_cast<juce::Component*> (installCancelButton.get()) })
        child->setComponentID (child->getName());

    instructionsField->setMinimumHorizontalScale (1.0f);
    availableVersionField->setText (defaultVersion, juce::dontSendNotification);
    progressBar->setPercentageDisplay (false);
    progress = 0.0;
    installingLabel->setText (juce::String::formatted ("Installing %d%%", (int) (progress * 100.0)),
                              juce::dontSendNotification);
    installCancelButton->setEnabled (false);
}

void MainComponent::fillChoosers (const juce::String& defaultVersion)
{
    auto fillPortChooser = [] (juce::ComboBox& box, const juce::StringArray& devices)
    {
        box.addItem ("Auto", -1);

        if (! devices.isEmpty())
            box.addSeparator();   // no dangling line under "Auto" when no device follows

        for (int i = 0; i < devices.size(); ++i)
            box.addItem (devices[i], i + 1);

        box.setText ("Auto", juce::sendNotificationAsync);
    };

    fillPortChooser (*midiInputsBox, FirmwareUpdater::getMidiInputDevices());
    fillPortChooser (*midiOutputsBox, FirmwareUpdater::getMidiOutputDevices());

    const auto versions = firmwareUpdater->getAvailableFirmwares();   // ascending, listed newest first

    for (int i = versions.size(); --i >= 0;)
        firmwareVersionsBox->addItem (versions[i], versions.size() - i);

    firmwareVersionsBox->setText (defaultVersion, juce::sendNotificationAsync);
}

void MainComponent::selectFirmwareAndStart (const juce::String& defaultVersion)
{
    if (firmwareUpdater->getAvailableFirmwares().isEmpty())
    {
        showNoFirmwareAlert();
        requestQuit();
        return;
    }

    firmwareUpdater->selectFirmware (defaultVersion);
    firmwareUpdater->startThread();
}

void MainComponent::requestQuit()
{
    if (ModalHooks::quit)
        ModalHooks::quit();
    else if (auto* application = juce::JUCEApplicationBase::getInstance())
        application->systemRequestedQuit();
}

//==================================================================================================
void MainComponent::setAdvancedMode (bool on)
{
    forgetAdvancedModeChosenDuringUpdate (on);   // this choice is the latest
    advancedMode = on;

    if (firmwareUpdater != nullptr && firmwareUpdater->_advancedMode != on)
    {
        const bool wasRunning = firmwareUpdater->isThreadRunning();

        if (wasRunning)
        {
            // stopThread would kill a run that outlasts its limit, and startThread would then let
            // the old run go on instead of starting a new one: ask, and wait until it has ended.
            firmwareUpdater->signalThreadShouldExit();

            if (! firmwareUpdater->waitForThreadToExit (1500))
            {
                kpr_log ("Advanced mode: the engine is still stopping");
                firmwareUpdater->waitForThreadToExit (-1);
            }
        }

        firmwareUpdater->_advancedMode = on;

        if (wasRunning)
            firmwareUpdater->startThread();
    }

    setSize (640, advancedMode ? 408 : 320);
}

void MainComponent::chooseAdvancedModeDuringUpdate (bool on)
{
    if (on == advancedMode)
    {
        forgetAdvancedModeChosenDuringUpdate (on);   // the switch put back: nothing is left to apply
        return;
    }

    const bool changed = advancedModeOnIdle != on;
    advancedModeOnIdle = on;

    if (engineIsIdle())
        applyAdvancedModeChosenDuringUpdate();   // the update has ended already
    else if (changed)
        kpr_log ("Advanced mode " + onOff (on) + " is applied when the update has ended");
}

void MainComponent::applyAdvancedModeChosenDuringUpdate()
{
    // Not idle any more by now: the next idle report tries again.
    if (! advancedModeOnIdle.has_value() || ! engineIsIdle())
        return;

    const bool on = *advancedModeOnIdle;
    advancedModeOnIdle.reset();
    kpr_log ("Advanced mode " + onOff (on) + ", chosen during the update, is applied now that it has ended");

    // No restart: the window shows how the update ended, and a restarted engine would begin again
    // at its initial state and replace that within a second. The engine reads its flag nowhere
    // else, so the flag and the size are all that a restart would have changed.
    advancedMode = on;

    if (firmwareUpdater != nullptr)
        firmwareUpdater->_advancedMode = on;

    setSize (640, advancedMode ? 408 : 320);
}

void MainComponent::forgetAdvancedModeChosenDuringUpdate (bool chosenSince)
{
    if (advancedModeOnIdle.has_value() && *advancedModeOnIdle != chosenSince)
        kpr_log ("Advanced mode " + onOff (*advancedModeOnIdle) + ", chosen during the update, is dropped: "
                 + onOff (chosenSince) + " was chosen since");

    advancedModeOnIdle.reset();
}
