#include "app/BrenloFirmwareUpdaterApplication.h"
#include "app/MainWindow.h"
#include "midi/Log.h"

BrenloFirmwareUpdaterApplication::BrenloFirmwareUpdaterApplication() = default;

BrenloFirmwareUpdaterApplication::~BrenloFirmwareUpdaterApplication()
{
    mainWindow.reset();

    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    lookAndFeel.reset();
}

const juce::String BrenloFirmwareUpdaterApplication::getApplicationName()    { return applicationName; }
const juce::String BrenloFirmwareUpdaterApplication::getApplicationVersion() { return applicationVersion; }
bool BrenloFirmwareUpdaterApplication::moreThanOneInstanceAllowed()          { return false; }

void BrenloFirmwareUpdaterApplication::initialise (const juce::String&)
{
    kpr_openLog();

    // Widgets without a look of their own draw in the classic look, grey and black.
    lookAndFeel = std::make_unique<juce::LookAndFeel_V2>();
    juce::LookAndFeel::setDefaultLookAndFeel (lookAndFeel.get());

    mainWindow = std::make_unique<MainWindow> (getApplicationName(), deviceName);

    // A start failure (bad definitions, no package) quits from inside the window's construction.
    startFailed = juce::MessageManager::getInstance()->hasStopMessageBeenSent();
}

void BrenloFirmwareUpdaterApplication::shutdown()
{
    // This framework calls shutdown even when initialise ended in a quit request; a failed start
    // is no shutdown, and the destructor deletes the window.
    if (startFailed)
        return;

    kpr_log ("shutdown");

    // Closed before the window goes: what the engine and the window log while they are being
    // deleted is dropped, so "shutdown" stays the last line.
    kpr_closeLog();

    auto window = std::move (mainWindow);
    window.reset();
}

void BrenloFirmwareUpdaterApplication::anotherInstanceStarted (const juce::String&)
{
}

void BrenloFirmwareUpdaterApplication::systemRequestedQuit()
{
    juce::JUCEApplicationBase::quit();
}
