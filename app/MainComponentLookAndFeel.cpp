/*
 * Gives the three choosers the program's embedded typeface. getFont builds one typeface from the
 * embedded font data on its first call and makes plain fonts of it. getComboBoxFont sizes the
 * chooser text from the box height, and drawPopupMenuItem paints each drop-down row. The choosers
 * use these overrides because buildLayout made this component their look-and-feel.
 */
#include "app/MainComponent.h"

#include <BinaryData.h>

//==================================================================================================
juce::Font MainComponent::getFont (float height, int /*style: every font of this face is plain*/)
{
    // A function-local static, so the typeface is made once, and its first initialisation is
    // thread-safe under C++11.
    static const juce::Typeface::Ptr futuraMedium
        = juce::Typeface::createSystemTypefaceFor (BinaryData::BetecknaGS_ttf, (size_t) BinaryData::BetecknaGS_ttfSize);

    juce::Font font (futuraMedium);
    font.setHeight (height);
    font.setStyleFlags (juce::Font::plain);
    return font;
}

juce::Font MainComponent::getComboBoxFont (juce::ComboBox& box)
{
    // The height is 85 percent of the box height, capped at 15: a 24-high box gives min(15, 20.4)
    // = 15, and a 16-high box gives 13.6.
    return getFont (juce::jmin (15.0f, (float) box.getHeight() * 0.85f));
}

//==================================================================================================
// The framework's drawing of a drop-down item, but in the embedded face, with black text and a
// highlight in the window's background colour.
void MainComponent::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                                       bool isSeparator, bool isActive, bool isHighlighted, bool isTicked,
                                       bool hasSubMenu, const juce::String& text, const juce::String& shortcutKeyText,
                                       const juce::Drawable* icon, const juce::Colour* textColourToUse)
{
    // A separator is two one-pixel lines, dark above light, set 5 pixels in on each side, at the
    // middle of the row.
    if (isSeparator)
    {
        auto r = area.reduced (5, 0);
        r.removeFromTop (r.getHeight() / 2 - 1);

        g.setColour (juce::Colour (0x33000000));
        g.fillRect (r.removeFromTop (1));

        g.setColour (juce::Colour (0x66ffffff));
        g.fillRect (r.removeFromTop (1));
        return;
    }

    // Without a given colour, the text is black.
    auto textColour = textColourToUse != nullptr ? *textColourToUse : juce::Colours::black;
    auto r = area.reduced (1);

    // A highlighted row ignores the given colour: black on the window grey.
    if (isHighlighted)
    {
        g.setColour (juce::Colour (0xffd0d0d0));
        g.fillRect (r);

        g.setColour (juce::Colours::black);
    }
    else
    {
        g.setColour (textColour);
    }

    // The 30 percent opacity also covers the icon, the tick and the text drawn after it.
    if (! isActive)
        g.setOpacity (0.3f);

    // 17 is the largest height, and taller rows do not raise it. A 20-high row caps the font at 20
    // / 1.3 ≈ 15.4.
    auto font = getFont (17.0f);
    const auto maxFontHeight = (float) area.getHeight() / 1.3f;

    if (font.getHeight() > maxFontHeight)
        font.setHeight (maxFontHeight);

    g.setFont (font);

    // The icon column is always cut off, so text lines up whether or not an icon is drawn. An
    // 18-high inner row gives a 22-wide column, inset 3 on every side to 16 x 12.
    auto iconArea = r.removeFromLeft ((r.getHeight() * 5) / 4).reduced (3).toFloat();

    if (icon != nullptr)
    {
        icon->drawWithin (g, iconArea, juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize, 1.0f);
    }
    else if (isTicked)
    {
        auto tick = getTickShape (1.0f);
        g.fillPath (tick, tick.getTransformToScaleToFit (iconArea, true));
    }

    if (hasSubMenu)
    {
        // Sized from the framework's menu font, as the framework measures the item.
        const auto arrowH = 0.6f * getPopupMenuFont().getAscent();

        // The arrow takes a strip as wide as its height from the right, before the text area is
        // measured.
        const auto x = (float) r.removeFromRight ((int) arrowH).getX();
        const auto halfH = (float) r.getCentreY();

        juce::Path p;
        p.addTriangle (x, halfH - arrowH * 0.5f,
                       x, halfH + arrowH * 0.5f,
                       x + arrowH * 0.6f, halfH);

        g.fillPath (p);
    }

    // After a 3-pixel right margin, the text is drawn on a single line, fitted to what is left.
    r.removeFromRight (3);
    g.drawFittedText (text, r, juce::Justification::centredLeft, 1);

    if (shortcutKeyText.isNotEmpty())
    {
        auto f2 = font;
        f2.setHeight (f2.getHeight() * 0.75f);
        f2.setHorizontalScale (0.95f);
        g.setFont (f2);

        // The shortcut text uses 75 percent of the height and 95 percent of the width, aligned to
        // the right of the same area.
        g.drawText (shortcutKeyText, r, juce::Justification::centredRight, true);
    }
}
