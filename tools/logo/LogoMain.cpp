// Draws the program's logo: the maker's name "BRENLO" in the embedded typeface over a thin rule,
// black on a transparent ground, 186 x 54 pixels (the proportions of the 131 x 38 place it is
// drawn into). Usage: brenlo-logo <output.png>
#include <BinaryData.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <iostream>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: brenlo-logo <output.png>\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;

    constexpr int width = 186, height = 54;
    juce::Image image (juce::Image::ARGB, width, height, true);

    {
        juce::Graphics g (image);

        auto typeface = juce::Typeface::createSystemTypefaceFor (BinaryData::BetecknaGS_ttf,
                                                                 (size_t) BinaryData::BetecknaGS_ttfSize);
        juce::Font font (typeface);
        font.setHeight (40.0f);
        font.setExtraKerningFactor (0.06f);

        // The name, stretched across the whole width so that it lines up with the rule below.
        juce::GlyphArrangement glyphs;
        glyphs.addFittedText (font, "BRENLO", 0.0f, 0.0f, (float) width, 44.0f,
                              juce::Justification::centred, 1, 1.0f);
        const auto bounds = glyphs.getBoundingBox (0, -1, true);
        glyphs.moveRangeOfGlyphs (0, -1, -bounds.getX(), 41.0f - bounds.getBottom());
        const auto placed = glyphs.getBoundingBox (0, -1, true);
        juce::Path outline;
        glyphs.createPath (outline);
        outline.applyTransform (juce::AffineTransform::scale ((float) width / placed.getWidth(), 1.0f));

        g.setColour (juce::Colours::black);
        g.fillPath (outline);

        // A rule under the name with a short accent at its right end.
        g.fillRect (juce::Rectangle<float> (0.0f, 47.0f, (float) width - 40.0f, 3.0f));
        g.setColour (juce::Colour (0xffc8501e));
        g.fillRect (juce::Rectangle<float> ((float) width - 36.0f, 47.0f, 36.0f, 3.0f));
    }

    const juce::File output (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    output.deleteFile();
    juce::FileOutputStream stream (output);
    juce::PNGImageFormat png;

    if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
    {
        std::cerr << "brenlo-logo: cannot write " << output.getFullPathName() << "\n";
        return 1;
    }

    std::cout << output.getFullPathName() << "\n";
    return 0;
}
