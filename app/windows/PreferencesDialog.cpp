/*
 * Builds the preferences dialog: an Advanced Mode switch, enabled only when the caller asks for
 * it, plus Cancel and OK buttons. The switch only records its state in advancedMode, and the
 * caller reads that field after the modal loop ends. Cancel and OK end the modal state of the
 * dialog window that holds this component, with 0 and 1. showPreferences acts only on 1.
 */
#include "app/windows/PreferencesDialog.h"

PreferencesDialog::PreferencesDialog (bool switchEnabled)
{
    advancedModeToggle = std::make_unique<juce::ToggleButton> ("new toggle button");
    addAndMakeVisible (*advancedModeToggle);
    advancedModeToggle->setButtonText (TRANS ("Advanced Mode"));
    advancedModeToggle->addListener (this);

    cancelButton = std::make_unique<juce::TextButton> ("new button");
    addAndMakeVisible (*cancelButton);
    // Tab focus goes to Cancel first, then to OK.
    cancelButton->setExplicitFocusOrder (1);
    cancelButton->setButtonText (TRANS ("Cancel"));
    cancelButton->addListener (this);

    okButton = std::make_unique<juce::TextButton> ("new button");
    addAndMakeVisible (*okButton);
    okButton->setExplicitFocusOrder (2);
    okButton->setButtonText (TRANS ("OK"));
    okButton->addListener (this);

    setSize (320, 96);

    // No focus outline around the switch; its tick box drawn in light grey.
    advancedModeToggle->setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (0x00000000));
    advancedModeToggle->setColour (juce::TextButton::buttonColourId, juce::Colours::lightgrey);
    // Disabled when the engine was not idle as the dialog opened, so the shown mode can then only
    // be looked at.
    advancedModeToggle->setEnabled (switchEnabled);
}

PreferencesDialog::~PreferencesDialog()
{
    advancedModeToggle.reset();
    cancelButton.reset();
    okButton.reset();
}

void PreferencesDialog::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xffd0d0d0));

    // The buttons paint after their parent, so these take effect in this same pass; setting an
    // unchanged colour repaints nothing.
    for (auto* button : { cancelButton.get(), okButton.get() })
    {
        button->setColour (juce::TextButton::buttonColourId, juce::Colours::lightgrey);
        button->setColour (juce::TextButton::buttonOnColourId, juce::Colours::grey);
    }
}

void PreferencesDialog::resized()
{
    advancedModeToggle->setBounds (100, 16, 120, 24);
    cancelButton->setBounds (58, 56, 96, 24);
    okButton->setBounds (168, 56, 96, 24);
}

void PreferencesDialog::buttonClicked (juce::Button* button)
{
    if (button == advancedModeToggle.get())
    {
        advancedMode = advancedModeToggle->getToggleState();
        return;
    }

    // Outside a dialog window, as when a test hook receives the content, there is no parent, and
    // Cancel and OK end nothing.
    auto* dialogWindow = getParentComponent();

    if (dialogWindow == nullptr)
        return;

    // 0 matches the result of a closed or cancelled window, and 1 is the only result that applies
    // the switch.
    if (button == cancelButton.get())
        dialogWindow->exitModalState (0);
    else if (button == okButton.get())
        dialogWindow->exitModalState (1);
}
