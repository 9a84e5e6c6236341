/*
 * Builds the About box: three labels with the same look on a light grey background, at fixed
 * positions in a fixed 320 by 152 box. The caller fills in the version label's text after
 * construction.
 */
#include "app/windows/AboutBox.h"
#include "app/MainComponent.h"

AboutBox::AboutBox()
{
    // Every label gets the embedded plain font at the given height, centred text, no editing and a
    // transparent background.
    auto makeLabel = [this] (const juce::String& text, float fontHeight)
    {
        auto label = std::make_unique<juce::Label> ("new label", text);
        addAndMakeVisible (*label);
        label->setFont (MainComponent::getFont (fontHeight, juce::Font::plain));
        label->setJustificationType (juce::Justification::centred);
        label->setEditable (false, false, false);
        label->setColour (juce::TextEditor::textColourId, juce::Colours::black);
        label->setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));
        return label;
    };

    titleLabel = makeLabel (TRANS ("Brenlo Firmware Updater"), 20.0f);
    copyrightLabel = makeLabel (copyrightText, 15.0f);
    versionLabel = makeLabel (TRANS ("v1.0.0"), 15.0f);

    setSize (320, 152);
}

AboutBox::~AboutBox()
{
    titleLabel.reset();
    copyrightLabel.reset();
    versionLabel.reset();
}

void AboutBox::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xffd0d0d0));
}

void AboutBox::resized()
{
    titleLabel->setBounds (56, 24, 208, 24);
    copyrightLabel->setBounds (76, 104, 168, 24);
    versionLabel->setBounds (132, 64, 56, 24);
}
