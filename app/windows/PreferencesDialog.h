#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>

/** The Preferences dialog's content: the "Advanced Mode" switch, Cancel (result 0) and OK
    (result 1). Only OK applies the switch; MainComponent::showPreferences runs it. */
class PreferencesDialog final : public juce::Component,
                                public juce::Button::Listener
{
public:
    /** switchEnabled: whether the engine was idle when the dialog opened. */
    explicit PreferencesDialog (bool switchEnabled);
    ~PreferencesDialog() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;

    /** The switch's state while the dialog is open. */
    bool advancedMode = false;

    std::unique_ptr<juce::ToggleButton> advancedModeToggle;
    std::unique_ptr<juce::TextButton> cancelButton;
    std::unique_ptr<juce::TextButton> okButton;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PreferencesDialog)
};
