#pragma once

#include "app/XEventQueueWatch.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>

/** The program: one instance at a time, its log, and the one main window. The command line is
    not used. */
class BrenloFirmwareUpdaterApplication final : public juce::JUCEApplication
{
public:
    /** The program's name (also the window title and the single-instance key) and version. */
    static constexpr const char* applicationName = "Tessaril Firmware Updater";
    static constexpr const char* applicationVersion = BRENLO_PROGRAM_VERSION;   // the project's version (CMakeLists.txt)

    /** The instrument this program updates. */
    static constexpr const char* deviceName = "Tessaril";

    class MainWindow;

    BrenloFirmwareUpdaterApplication();

    /** Deletes a window still held: only after a start failure, when no shutdown runs. */
    ~BrenloFirmwareUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;

    /** Opens the log and builds the window (which builds and starts the engine). */
    void initialise (const juce::String& commandLine) override;

    /** Logs "shutdown", closes the log, then deletes the window, its content and the engine.
        After a start failure it does nothing: the log keeps what the start wrote. */
    void shutdown() override;

    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

private:
    std::unique_ptr<juce::LookAndFeel_V2> lookAndFeel;   // the framework's drawing for everything
   #if JUCE_LINUX || JUCE_BSD
    std::unique_ptr<XEventQueueWatch> xEventQueueWatch;   // clicks and close requests never stall
   #endif
    std::unique_ptr<MainWindow> mainWindow;
    bool startFailed = false;   // the window asked to quit while it was being built

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrenloFirmwareUpdaterApplication)
};
