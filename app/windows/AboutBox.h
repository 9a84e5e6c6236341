#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>

/** The About box's content: the program's name, its version and a copyright line, in the
    embedded typeface on the window's background colour. MainComponent::showAboutBox runs it. */
class AboutBox final : public juce::Component
{
public:
    /** The copyright line, shown as it stands (not translated). */
    static constexpr const char* copyrightText = "Copyright 2026 Brenlo";

    AboutBox();
    ~AboutBox() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    std::unique_ptr<juce::Label> titleLabel;
    std::unique_ptr<juce::Label> copyrightLabel;
    std::unique_ptr<juce::Label> versionLabel;   // set to the program's version before showing

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AboutBox)
};
