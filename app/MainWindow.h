#pragma once

#include "app/BrenloFirmwareUpdaterApplication.h"
#include "app/RepaintPump.h"
#include "midi/Flavour.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

/** The one main window: a fixed-size document window whose whole content is the MainComponent,
    following its content's size (advanced mode changes it). The windows flavour adds a menu bar
    above the content. */
class BrenloFirmwareUpdaterApplication::MainWindow final : public juce::DocumentWindow
{
public:
    /** Builds the content (which starts the engine), then places and shows the window. */
    MainWindow (juce::String name, juce::String deviceName);

    /** Removes the menu bar (windows flavour) before the model and the content go. */
    ~MainWindow() override;

    /** Asks the application to quit, whatever the engine is doing. */
    void closeButtonPressed() override;

   #if BRENLO_WINDOWS_BUILD
    /** The menu "Preferences": About and Preferences... (app/windows/MenuBar.cpp). */
    class MenuBar final : public juce::MenuBarModel
    {
    public:
        MenuBar() = default;
        ~MenuBar() override;

        juce::StringArray getMenuBarNames() override;
        juce::PopupMenu getMenuForIndex (int topLevelMenuIndex, const juce::String& menuName) override;
        void menuItemSelected (int menuItemID, int topLevelMenuIndex) override;

        /** The window's content, set by the window once it exists; not owned. */
        MainComponent* mainComponent = nullptr;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MenuBar)
    };

    MenuBar menuBar;
   #endif

private:
   #if JUCE_WINDOWS
    // Repaints where the display reports no vertical blanks (Wine), for every window of the program.
    RepaintPump repaintPump { *this };
   #endif

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};
