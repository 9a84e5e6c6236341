/*
 * Supplies the windows flavour's single menu, which holds About and Preferences, and passes each
 * choice to the window's content.
 */
#include "app/MainWindow.h"
#include "app/MainComponent.h"

namespace
{
    // The IDs start at 1 because a PopupMenu result of 0 means that no item was chosen.
    enum MenuItem { aboutItem = 1, preferencesItem = 2 };
}

BrenloFirmwareUpdaterApplication::MainWindow::MenuBar::~MenuBar() = default;

juce::StringArray BrenloFirmwareUpdaterApplication::MainWindow::MenuBar::getMenuBarNames()
{
    return { "Preferences" };
}

juce::PopupMenu BrenloFirmwareUpdaterApplication::MainWindow::MenuBar::getMenuForIndex (int, const juce::String&)
{
    juce::PopupMenu menu;
    menu.addItem (aboutItem, juce::String ("About ") + BrenloFirmwareUpdaterApplication::applicationName);
    menu.addSeparator();
    menu.addItem (preferencesItem, "Preferences...");
    return menu;
}

void BrenloFirmwareUpdaterApplication::MainWindow::MenuBar::menuItemSelected (int menuItemID, int)
{
    // The window sets this pointer after it builds the content; until then a selection does
    // nothing.
    if (mainComponent == nullptr)
        return;

    if (menuItemID == aboutItem)
        mainComponent->showAboutBox();
    else if (menuItemID == preferencesItem)
        mainComponent->showPreferences();
}
