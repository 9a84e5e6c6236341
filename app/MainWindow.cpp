/*
 * Builds the main window around a MainComponent, sized to that content, adds a menu bar on the
 * windows flavour and sends the close button to the application's quit request.
 */
#include "app/MainWindow.h"
#include "app/MainComponent.h"

BrenloFirmwareUpdaterApplication::MainWindow::MainWindow (juce::String name, juce::String deviceName)
    : juce::DocumentWindow (name, juce::Colours::lightgrey,
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true)
{
    // The content's whole start-up (and any start-up alert) runs before the window is shown.
    auto content = std::make_unique<MainComponent> (deviceName);
    // Kept before the release so the menu bar can point at the content that the window then owns.
    auto* component = content.get();

    setUsingNativeTitleBar (true);
    setResizable (false, false);
    setContentOwned (content.release(), true);

   #if BRENLO_WINDOWS_BUILD
    menuBar.mainComponent = component;
    setMenuBar (&menuBar, 24);
    // The 24 extra pixels match the menu bar height given to setMenuBar.
    centreWithSize (getWidth(), getHeight() + 24);
   #else
    juce::ignoreUnused (component);
    centreWithSize (getWidth(), getHeight());
   #endif

    setVisible (true);
}

BrenloFirmwareUpdaterApplication::MainWindow::~MainWindow()
{
   #if BRENLO_WINDOWS_BUILD
    // Detaches the model before the menuBar member is destroyed.
    setMenuBar (nullptr, 0);
   #endif
}

void BrenloFirmwareUpdaterApplication::MainWindow::closeButtonPressed()
{
    if (auto* application = juce::JUCEApplication::getInstance())
        application->systemRequestedQuit();
}
