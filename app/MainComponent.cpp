/*
 * Builds the main window's content and draws its fixed parts. The constructor first runs
 * buildLayout, which creates every label, the progress bar, the button and the three choosers as
 * owned children, and then runs startUp, which fills them and starts the engine. The constructor
 * without places delegates to the other with the places of this build. paint draws the background,
 * a rule and the logo, and resized gives each child fixed pixel bounds in a 640-wide window. The
 * destructor deletes the engine before any widget, because its thread may still report to them.
 */
#include "app/MainComponent.h"

#include <BinaryData.h>

namespace
{
    // The window's grey; drawPopupMenuItem highlights drop-down items with the same value.
    const juce::Colour backgroundColour (0xffd0d0d0);

    // Three colour sets for labels: plain text, text with the highlight colour, and a white box
    // with a black outline that also has the highlight colour.
    enum class LabelColours { editor, editorWithHighlight, boxWithHighlight };

    // The box set adds a background and an outline. Every set gets black editor text on an editor
    // background with zero alpha.
    void applyLabelColours (juce::Label& label, LabelColours set)
    {
        if (set == LabelColours::boxWithHighlight)
        {
            label.setColour (juce::Label::backgroundColourId, juce::Colours::white);
            label.setColour (juce::Label::outlineColourId, juce::Colours::black);
        }

        label.setColour (juce::TextEditor::textColourId, juce::Colours::black);
        label.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));

        // Only the plain editor set leaves the highlight colour unset.
        if (set != LabelColours::editor)
            label.setColour (juce::TextEditor::highlightColourId, juce::Colour (0x001111ee));
    }
}

//==================================================================================================
MainComponent::MainComponent (juce::String name)
    : MainComponent (std::move (name), Locations::forThisBuild())
{
}

// The layout comes first, because startUp writes into labels and choosers that must already exist.
// If startUp asks the application to quit, the widgets it built stay for the destructor.
MainComponent::MainComponent (juce::String name, Locations locations)
    : deviceName (std::move (name))
{
    buildLayout();
    // No engine exception leaves the constructor: startUp catches it itself and requests a quit.
    startUp (locations);
}

// The engine is stopped but kept; the destructor deletes it later. Without an engine (definitions
// rejected), nothing happens.
void MainComponent::stopEngine()
{
    // Every wait of the engine thread ends at a stop request, as in the engine's destructor.
    if (firmwareUpdater != nullptr)
        firmwareUpdater->stopThread (FirmwareUpdater::engineStopLimitMs);
}

MainComponent::~MainComponent()
{
    // The engine goes first: until its thread has stopped it may still report to any child.
    firmwareUpdater.reset();

    // Deleting a child component also removes it from this component, so the children go one by
    // one after the engine.
    instructionsField.reset();
    progressBar.reset();
    deviceLabel.reset();
    titleLabel.reset();
    installedVersionCaption.reset();
    availableVersionCaption.reset();
    installedVersionField.reset();
    availableVersionField.reset();
    installingLabel.reset();
    installCancelButton.reset();
    midiInputCaption.reset();
    midiOutputCaption.reset();
    midiInputsBox.reset();
    midiOutputsBox.reset();
    firmwareVersionCaption.reset();
    firmwareVersionsBox.reset();

    // Only now, with the choosers gone, may the look-and-feel base they used be destroyed.
    logoImage = {};
    deviceName = {};
}

//==================================================================================================
void MainComponent::buildLayout()
{
    // Each label is added and shown at once, uses the embedded face at the given height, and
    // cannot be edited by a single or a double click.
    auto makeLabel = [this] (const juce::String& labelName, const juce::String& text, float fontHeight,
                             juce::Justification justification, LabelColours colourSet)
    {
        auto label = std::make_unique<juce::Label> (labelName, text);
        addAndMakeVisible (*label);
        label->setFont (getFont (fontHeight, juce::Font::plain));
        label->setJustificationType (justification);
        label->setEditable (false, false, false);
        applyLabelColours (*label, colourSet);
        return label;
    };

    // Each chooser shows nothing while nothing is selected, takes no typed text and reports
    // changes to comboBoxChanged through this listener.
    auto makeChooser = [this] (const juce::String& boxName)
    {
        auto box = std::make_unique<juce::ComboBox> (boxName);
        addAndMakeVisible (*box);
        box->setEditableText (false);
        box->setJustificationType (juce::Justification::centred);
        box->setTextWhenNothingSelected ({});
        box->setTextWhenNoChoicesAvailable (TRANS ("(no choices)"));
        box->addListener (this);
        return box;
    };

    using J = juce::Justification;

    // At start-up the names of the instructions field, the version fields, the Installing label
    // and the button become their component IDs. updateTextField and updateButton find them by
    // those IDs, so renaming one changes which engine reports reach it.
    instructionsField = makeLabel ("InstructionsField", {}, 15.0f, J::topLeft, LabelColours::boxWithHighlight);

    // The bar is built on the progress member, and downloadingProgress tells it after each change.
    progressBar = std::make_unique<QuietProgressBar> (progress);
    addAndMakeVisible (*progressBar);
    progressBar->setName ("Progress bar");

    deviceLabel = makeLabel ("device", {}, 28.0f, J::topLeft, LabelColours::editor);
    titleLabel = makeLabel ("new label", TRANS ("FIRMWARE UPDATER"), 24.0f, J::topRight, LabelColours::editorWithHighlight);
    installedVersionCaption = makeLabel ("new label", TRANS ("Installed version"), 15.0f, J::centredLeft, LabelColours::editor);
    availableVersionCaption = makeLabel ("new label", TRANS ("Available version"), 15.0f, J::centredLeft, LabelColours::editor);
    installedVersionField = makeLabel ("InstalledVersion", {}, 15.0f, J::centred, LabelColours::boxWithHighlight);
    availableVersionField = makeLabel ("AvailableVersion", {}, 15.0f, J::centred, LabelColours::boxWithHighlight);
    installingLabel = makeLabel ("Installing", TRANS ("Installing 100%"), 15.0f, J::centredLeft, LabelColours::editorWithHighlight);

    // buttonClicked passes the name "InstallCancel" to the engine, not the button text.
    installCancelButton = std::make_unique<juce::TextButton> ("InstallCancel");
    addAndMakeVisible (*installCancelButton);
    installCancelButton->setButtonText (TRANS ("Cancel"));
    installCancelButton->addListener (this);

    midiInputCaption = makeLabel ("new label", TRANS ("MIDI Input"), 15.0f, J::centredLeft, LabelColours::editorWithHighlight);
    midiOutputCaption = makeLabel ("new label", TRANS ("MIDI Output"), 15.0f, J::centredLeft, LabelColours::editorWithHighlight);
    midiInputsBox = makeChooser ("MIDI Inputs");
    midiOutputsBox = makeChooser ("MIDI Outputs");
    firmwareVersionCaption = makeLabel ("new label", TRANS ("Firmware version"), 15.0f, J::centredLeft, LabelColours::editorWithHighlight);
    firmwareVersionsBox = makeChooser ("Firmware versions");

    // The image cache keys the decoded logo by the resource's address, so it is decoded once.
    logoImage = juce::ImageCache::getFromMemory (BinaryData::logo_png, BinaryData::logo_pngSize);

    // This is the full size with the advanced panel. At start-up setAdvancedMode(false) shrinks
    // the window to 640 x 320, and the choosers' rows at y 336 and 368 then fall outside it.
    setSize (640, 408);

    installCancelButton->setColour (juce::TextButton::buttonOnColourId, juce::Colours::grey);
    installCancelButton->setColour (juce::TextButton::buttonColourId, juce::Colours::lightgrey);
    progressBar->setColour (juce::ProgressBar::foregroundColourId, juce::Colours::grey);

    for (auto* box : { midiInputsBox.get(), midiOutputsBox.get(), firmwareVersionsBox.get() })
        box->setColour (juce::ComboBox::buttonColourId, juce::Colours::lightgrey);

    // With this as their look-and-feel, the choosers use getComboBoxFont and drawPopupMenuItem.
    for (auto* box : { midiInputsBox.get(), midiOutputsBox.get(), firmwareVersionsBox.get() })
        box->setLookAndFeel (this);
}

//==================================================================================================
void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);

    g.setColour (juce::Colours::black);
    // A black line one pixel high, from x 24 to 616, below the logo and title band.
    g.fillRect (24, 56, 592, 1);

    g.setColour (juce::Colours::black);

    // The whole source image is stretched into 131 x 38 at (24, 11). If decoding failed, no logo
    // is drawn.
    if (logoImage.isValid())
        g.drawImage (logoImage, 24, 11, 131, 38, 0, 0, logoImage.getWidth(), logoImage.getHeight(), false);
}

void MainComponent::resized()
{
    // Fixed bounds for the 640-wide layout. The instructions box spans x 288 to 616 and y 72 to
    // 304, to the right of the version and progress column.
    instructionsField->setBounds (288, 72, 328, 232);
    progressBar->setBounds (24, 280, 240, 24);
    deviceLabel->setBounds (19, 67, 240, 24);
    titleLabel->setBounds (424, 21, 199, 24);
    installedVersionCaption->setBounds (19, 112, 104, 24);
    availableVersionCaption->setBounds (19, 144, 104, 24);
    installedVersionField->setBounds (136, 112, 120, 24);
    availableVersionField->setBounds (136, 144, 120, 24);
    installingLabel->setBounds (19, 248, 120, 24);
    installCancelButton->setBounds (168, 248, 96, 24);
    midiInputCaption->setBounds (19, 336, 77, 24);
    midiOutputCaption->setBounds (19, 368, 77, 24);
    midiInputsBox->setBounds (104, 336, 160, 24);
    midiOutputsBox->setBounds (104, 368, 160, 24);
    firmwareVersionCaption->setBounds (283, 336, 101, 24);
    firmwareVersionsBox->setBounds (392, 336, 120, 24);
}
