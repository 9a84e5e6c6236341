// The main window around its content (in the windows flavour with its menu bar), on a start-up
// without packages: the window is built and shown as it would be before the quit request acts.
#include "AppTestSupport.h"
#include "app/MainWindow.h"

using namespace AppTestSupport;

//==================================================================================================
TEST_F (AppTest, MainWindowIsAFixedWindowAroundItsContent)
{
    BrenloFirmwareUpdaterApplication::MainWindow window ("Tessaril Firmware Updater", "Tessaril");

    EXPECT_EQ (window.getName(), "Tessaril Firmware Updater");
    EXPECT_EQ (window.getDesktopWindowStyleFlags() & juce::ComponentPeer::windowHasMaximiseButton, 0);
    EXPECT_NE (window.getDesktopWindowStyleFlags() & juce::ComponentPeer::windowHasMinimiseButton, 0);
    EXPECT_NE (window.getDesktopWindowStyleFlags() & juce::ComponentPeer::windowHasCloseButton, 0);
    EXPECT_FALSE (window.isResizable());
    EXPECT_TRUE (window.isUsingNativeTitleBar());
    EXPECT_TRUE (window.isVisible());
    EXPECT_EQ (window.findColour (juce::DocumentWindow::backgroundColourId).getARGB(), 0xffd3d3d3u);

    auto* content = dynamic_cast<MainComponent*> (window.getContentComponent());
    ASSERT_NE (content, nullptr);

   #if BRENLO_WINDOWS_BUILD
    const int menuBarHeight = 24;
    EXPECT_EQ (window.menuBar.mainComponent, content);
    ASSERT_NE (window.getMenuBarComponent(), nullptr);
    EXPECT_EQ (window.getMenuBarComponent()->getBounds(), juce::Rectangle<int> (0, 0, 640, 24));
   #else
    const int menuBarHeight = 0;
    EXPECT_EQ (window.getMenuBarComponent(), nullptr);
   #endif

    EXPECT_EQ (content->getBounds(), juce::Rectangle<int> (0, menuBarHeight, 640, 320));
    EXPECT_EQ (window.getWidth(), 640);
    EXPECT_EQ (window.getHeight(), 320 + menuBarHeight);

    // The window follows its content's height; the menu bar stays on top.
    content->setAdvancedMode (true);
    EXPECT_EQ (content->getBounds(), juce::Rectangle<int> (0, menuBarHeight, 640, 408));
    EXPECT_EQ (window.getHeight(), 408 + menuBarHeight);

    content->setAdvancedMode (false);
    EXPECT_EQ (window.getHeight(), 320 + menuBarHeight);
}

