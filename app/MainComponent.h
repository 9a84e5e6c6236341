#pragma once

#include "app/QuietProgressBar.h"
#include "midi/Flavour.h"
#include "updater/FirmwareUpdater.h"
#include "updater/FirmwareUpdaterCallback.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>
#include <optional>

/** The main window's content: the instrument's name, the installed and available versions, the
    instructions that the update definitions write, the progress and the one action button, and in
    advanced mode the MIDI port and firmware version choosers.

    It builds and owns the update engine, reports to nobody but the log, and is the engine's one
    view of the window (FirmwareUpdaterCallback). It is also the look-and-feel of its three
    choosers, which draw their text and lists in the program's embedded typeface.

    Its code lives in one file per subject:
      app/MainComponent.cpp               layout, painting, destruction
      app/MainComponentStartup.cpp        the start-up sequence and advanced mode
      app/MainComponentCallbacks.cpp      the engine's callbacks, the button and the choosers
      app/MainComponentLookAndFeel.cpp    the typeface and the two drawing overrides
      app/windows/MainComponentDialogs.cpp  Preferences and About (windows flavour)
*/
class MainComponent : public juce::Component,
                      public FirmwareUpdaterCallback,
                      public juce::Button::Listener,
                      public juce::ComboBox::Listener,
                      public juce::LookAndFeel_V2
{
public:
    /** Where start-up looks for firmware packages and for a StateMachines.xml file. */
    struct Locations
    {
        /** Folders searched for packages, in order (full paths). */
        juce::StringArray packageFolders;

        /** StateMachines.xml candidates; the first that exists is used, none: the compiled-in text. */
        juce::Array<juce::File> definitionsCandidates;

        /** The places of this build: the executable's folder and the Desktop (windows flavour), or
            the application bundle's resources and the Desktop (macos flavour). */
        static Locations forThisBuild();
    };

    /** Builds the window content and starts the engine, or alerts and asks the application to quit. */
    explicit MainComponent (juce::String deviceName);

    /** The same with other places for packages and definitions (tests, tools). */
    MainComponent (juce::String deviceName, Locations locations);

    /** Deletes the engine first, while every widget it may report to still exists. */
    ~MainComponent() override;

    //==============================================================================================
    void paint (juce::Graphics& g) override;
    void resized() override;

    //==============================================================================================
    // FirmwareUpdaterCallback (message thread)
    void stateChanged (juce::String previous, juce::String current) override;
    void updateTextField (juce::String name, juce::String text, bool visible) override;
    void updateButton (juce::String name, juce::String text, bool enabled) override;
    void print (juce::String text, bool flag) override;
    void downloadingProgress (double fraction) override;

    //==============================================================================================
    // The choosers' look: the embedded face for their text and their drop-down items.
    juce::Font getComboBoxFont (juce::ComboBox& box) override;
    void drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                            bool isSeparator, bool isActive, bool isHighlighted, bool isTicked,
                            bool hasSubMenu, const juce::String& text, const juce::String& shortcutKeyText,
                            const juce::Drawable* icon, const juce::Colour* textColour) override;

    //==============================================================================================
    void buttonClicked (juce::Button* button) override;
    void comboBoxChanged (juce::ComboBox* box) override;

    /** Stops the engine's thread (a transfer under way logs how far it got); the window stays.
        For the application's shutdown, before the log closes. */
    void stopEngine();

    /** Shows (640 x 408) or hides (640 x 320) the advanced panel; restarts a running engine when
        the engine's own flag changes. A different choice that waited for an update's end is
        dropped, and the log says so. */
    void setAdvancedMode (bool on);

    /** A plain font of the embedded typeface at height; the typeface is made once per run. The
        style is not applied: every font it gives is plain. */
    static juce::Font getFont (float height, int style = juce::Font::plain);

   #if BRENLO_WINDOWS_BUILD
    /** Runs the Preferences dialog; OK applies its Advanced Mode switch, at once while the
        engine stays idle, otherwise once the update it met has ended. */
    void showPreferences();

    /** Runs the About box. */
    void showAboutBox();
   #endif

    //==============================================================================================
    /** The engine, or null when the definitions were rejected. */
    FirmwareUpdater* getFirmwareUpdater() const noexcept  { return firmwareUpdater.get(); }
    bool isAdvancedMode() const noexcept                  { return advancedMode; }
    bool isIdle() const noexcept                          { return idle; }
    double getProgress() const noexcept                   { return progress; }

    /** The states in which the choosers (and the Advanced Mode switch) may be used, by their
        names in the compiled-in definitions' Tessaril machine. */
    static const juce::StringArray& idleStates();
    static bool isIdleState (const juce::String& state);

private:
    void buildLayout();
    // Start-up, step by step (app/MainComponentStartup.cpp)
    void startUp (const Locations& locations);
    static juce::File chooseDefinitionsFile (const Locations& locations);
    void createEngine (const juce::File& definitionsFile, juce::StringArray& searchFolders);
    void requireMachineOfDevice (const juce::File& definitionsFile);
    void prepareWidgets (const juce::String& defaultVersion);
    void fillChoosers (const juce::String& defaultVersion);
    void selectFirmwareAndStart (const juce::String& defaultVersion);
    void requestQuit();
    void restartMachine();
    bool engineIsIdle();   // the window's idle flag and the engine's current state agree on idle

    // A Preferences choice that met an update: kept until the update has ended, then applied
    // without a restart, so that the window goes on showing how the update ended.
    void chooseAdvancedModeDuringUpdate (bool on);
    void applyAdvancedModeChosenDuringUpdate();
    void forgetAdvancedModeChosenDuringUpdate (bool chosenSince);   // logs a choice it drops

    juce::String deviceName;
    std::unique_ptr<FirmwareUpdater> firmwareUpdater;
    bool advancedMode = false;
    bool idle = false;
    double progress = 0.0;   // shown by the progress bar from its creation on; tell it after each change
    std::optional<bool> advancedModeOnIdle;   // chosen in Preferences during an update; applied at idle
    juce::uint32 idleStatesLeft = 0;          // how often the engine has left the idle states

    std::unique_ptr<juce::Label> instructionsField;
    std::unique_ptr<QuietProgressBar> progressBar;
    std::unique_ptr<juce::Label> deviceLabel;
    std::unique_ptr<juce::Label> titleLabel;
    std::unique_ptr<juce::Label> installedVersionCaption;
    std::unique_ptr<juce::Label> availableVersionCaption;
    std::unique_ptr<juce::Label> installedVersionField;
    std::unique_ptr<juce::Label> availableVersionField;
    std::unique_ptr<juce::Label> installingLabel;
    std::unique_ptr<juce::TextButton> installCancelButton;
    std::unique_ptr<juce::Label> midiInputCaption;
    std::unique_ptr<juce::Label> midiOutputCaption;
    std::unique_ptr<juce::ComboBox> midiInputsBox;
    std::unique_ptr<juce::ComboBox> midiOutputsBox;
    std::unique_ptr<juce::Label> firmwareVersionCaption;
    std::unique_ptr<juce::ComboBox> firmwareVersionsBox;

    juce::Image logoImage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
