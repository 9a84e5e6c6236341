// The main component's sixteen children, its two sizes and its painting, after a start-up that
// found no package (the engine exists but never runs).
#include "AppTestSupport.h"

using namespace AppTestSupport;

namespace
{
    // Kind chooses which type-specific checks a row gets.
    enum class Kind { label, progressBar, button, chooser };
    // Four colour sets for labels, checked by expectLabelColours; rows that are not labels use
    // none.
    enum class Colours { none, editor, editorWithHighlight, boxWithHighlight };

    // Expected properties of one child. Row i of the table describes child i, in the component's
    // child order.
    struct ChildRow
    {
        Kind kind;
        const char* name;
        const char* idAfterStartUp;    // "" for none
        const char* textAfterStartUp;
        float fontHeight;              // 0: not a label
        // Compared with the raw flags of juce::Justification; for choosers it is the box's own
        // justification.
        int justification;
        Colours colours;
        juce::Rectangle<int> bounds;
    };

    // Five rows share the name "new label", so tests index children by position rather than by
    // name. Rows 10 to 15 lie at y 336 or 368. Their bottoms, at 360 and 392, fit the 408-high
    // advanced size but lie below the 320-high small one.
    const ChildRow childTable[] = {
        { Kind::label,       "InstructionsField", "InstructionsField", "",                  15, 9,  Colours::boxWithHighlight,    { 288, 72, 328, 232 } },
        { Kind::progressBar, "Progress bar",      "",                  "",                  0,  0,  Colours::none,                { 24, 280, 240, 24 } },
        { Kind::label,       "device",            "",                  "TESSARIL",          28, 9,  Colours::editor,              { 19, 67, 240, 24 } },
        { Kind::label,       "new label",         "",                  "FIRMWARE UPDATER",  24, 10, Colours::editorWithHighlight, { 424, 21, 199, 24 } },
        { Kind::label,       "new label",         "",                  "Installed version", 15, 33, Colours::editor,              { 19, 112, 104, 24 } },
        { Kind::label,       "new label",         "",                  "Available version", 15, 33, Colours::editor,              { 19, 144, 104, 24 } },
        { Kind::label,       "InstalledVersion",  "InstalledVersion",  "",                  15, 36, Colours::boxWithHighlight,    { 136, 112, 120, 24 } },
        { Kind::label,       "AvailableVersion",  "AvailableVersion",  "",                  15, 36, Colours::boxWithHighlight,    { 136, 144, 120, 24 } },
        { Kind::label,       "Installing",        "Installing",        "Installing 0%",     15, 33, Colours::editorWithHighlight, { 19, 248, 120, 24 } },
        { Kind::button,      "InstallCancel",     "InstallCancel",     "Cancel",            0,  0,  Colours::none,                { 168, 248, 96, 24 } },
        { Kind::label,       "new label",         "",                  "MIDI Input",        15, 33, Colours::editorWithHighlight, { 19, 336, 77, 24 } },
        { Kind::label,       "new label",         "",                  "MIDI Output",       15, 33, Colours::editorWithHighlight, { 19, 368, 77, 24 } },
        { Kind::chooser,     "MIDI Inputs",       "",                  "Auto",              0,  36, Colours::none,                { 104, 336, 160, 24 } },
        { Kind::chooser,     "MIDI Outputs",      "",                  "Auto",              0,  36, Colours::none,                { 104, 368, 160, 24 } },
        { Kind::label,       "new label",         "",                  "Firmware version",  15, 33, Colours::editorWithHighlight, { 283, 336, 101, 24 } },
        { Kind::chooser,     "Firmware versions", "",                  "",                  0,  36, Colours::none,                { 392, 336, 120, 24 } },
    };

    void expectLabelColours (const juce::Label& label, Colours set)
    {
        // Only the boxed set draws a white background and a black outline; the other sets leave
        // both fully transparent.
        const bool box = set == Colours::boxWithHighlight;
        EXPECT_EQ (label.findColour (juce::Label::backgroundColourId).getARGB(), box ? 0xffffffffu : 0x00000000u);
        EXPECT_EQ (label.findColour (juce::Label::outlineColourId).getARGB(), box ? 0xff000000u : 0x00000000u);
        // Label and editor text are opaque black in every set.
        EXPECT_EQ (label.findColour (juce::Label::textColourId).getARGB(), 0xff000000u);
        EXPECT_EQ (label.findColour (juce::TextEditor::textColourId).getARGB(), 0xff000000u);
        EXPECT_EQ (label.findColour (juce::TextEditor::backgroundColourId).getARGB(), 0x00000000u);

        // The plain editor set leaves the highlight unset; the two highlight sets give the same
        // value.
        if (set == Colours::editor)
            EXPECT_FALSE (label.isColourSpecified (juce::TextEditor::highlightColourId));
        else
            EXPECT_EQ (label.findColour (juce::TextEditor::highlightColourId).getARGB(), 0x001111eeu);
    }
}

//==================================================================================================
class MainComponentLayout : public AppTest
{
protected:
    void SetUp() override
    {
        // Each test gets a freshly made component after the base set-up.
        AppTest::SetUp();
        makeComponent();
    }

    void expectTableBounds()
    {
        // The count is asserted first so the loop never indexes past the children.
        ASSERT_EQ (component->getNumChildComponents(), 16);

        // Used after resizes to prove that the children's positions do not follow the component's
        // size.
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ (component->getChildComponent (i)->getBounds(), childTable[i].bounds) << "child " << i;
    }
};

TEST_F (MainComponentLayout, ChildrenFollowTheTableAfterStartUp)
{
    // Also guards the indexing of childTable, which has exactly sixteen rows.
    ASSERT_EQ (component->getNumChildComponents(), 16);

    for (int i = 0; i < 16; ++i)
    {
        SCOPED_TRACE ("child " + std::to_string (i));
        const auto& row = childTable[i];
        auto* c = component->getChildComponent (i);

        EXPECT_EQ (c->getName(), row.name);
        // Only five children get an ID at start-up; the rest have an empty one.
        EXPECT_EQ (c->getComponentID(), row.idAfterStartUp);
        EXPECT_TRUE (c->isVisible());
        EXPECT_EQ (c->getBounds(), row.bounds);

        switch (row.kind)
        {
            case Kind::label:
            {
                auto* label = dynamic_cast<juce::Label*> (c);
                ASSERT_NE (label, nullptr);
                EXPECT_EQ (label->getText(), row.textAfterStartUp);
                EXPECT_FLOAT_EQ (label->getFont().getHeight(), row.fontHeight);
                // Typefaces are compared by pointer against MainComponent::getFont, so every label
                // must share that one face.
                EXPECT_EQ (label->getFont().getTypefacePtr(), MainComponent::getFont (15).getTypefacePtr());
                EXPECT_EQ (label->getJustificationType().getFlags(), row.justification);
                // Labels can be neither edited by click nor focused.
                EXPECT_FALSE (label->isEditableOnSingleClick());
                EXPECT_FALSE (label->isEditableOnDoubleClick());
                EXPECT_FALSE (label->getWantsKeyboardFocus());
                expectLabelColours (*label, row.colours);
                break;
            }
            case Kind::progressBar:
                ASSERT_NE (dynamic_cast<juce::ProgressBar*> (c), nullptr);
                EXPECT_EQ (c->findColour (juce::ProgressBar::foregroundColourId).getARGB(), 0xff808080u);
                break;

            case Kind::button:
            {
                auto* button = dynamic_cast<juce::TextButton*> (c);
                ASSERT_NE (button, nullptr);
                EXPECT_EQ (button->getButtonText(), row.textAfterStartUp);
                // Install/Cancel starts disabled, showing Cancel.
                EXPECT_FALSE (button->isEnabled());
                EXPECT_EQ (button->findColour (juce::TextButton::buttonColourId).getARGB(), 0xffd3d3d3u);
                EXPECT_EQ (button->findColour (juce::TextButton::buttonOnColourId).getARGB(), 0xff808080u);
                break;
            }
            case Kind::chooser:
            {
                auto* box = dynamic_cast<juce::ComboBox*> (c);
                ASSERT_NE (box, nullptr);
                EXPECT_EQ (box->getText(), row.textAfterStartUp);
                EXPECT_FALSE (box->isTextEditable());
                EXPECT_EQ (box->getJustificationType().getFlags(), row.justification);
                EXPECT_EQ (box->getTextWhenNothingSelected(), "");
                EXPECT_EQ (box->getTextWhenNoChoicesAvailable(), "(no choices)");
                EXPECT_EQ (box->findColour (juce::ComboBox::buttonColourId).getARGB(), 0xffd3d3d3u);
                // Each chooser's look and feel is the component itself, which works as a
                // juce::LookAndFeel.
                EXPECT_EQ (&box->getLookAndFeel(), static_cast<juce::LookAndFeel*> (component.get()));
                break;
            }
        }
    }
}

TEST_F (MainComponentLayout, OnlyTheChoosersUseTheComponentsLook)
{
    for (int i = 0; i < 16; ++i)
    {
        // Every child other than a chooser keeps the fixture's look and feel.
        if (childTable[i].kind != Kind::chooser)
        {
            EXPECT_EQ (&component->getChildComponent (i)->getLookAndFeel(), &lookAndFeel) << "child " << i;
        }
    }

    // The component itself uses the fixture's look and feel.
    EXPECT_EQ (&component->getLookAndFeel(), &lookAndFeel);
}

TEST_F (MainComponentLayout, FindsExactlyTheFiveIds)
{
    // Each of the five IDs resolves to the child with the same name.
    for (auto id : { "InstructionsField", "InstalledVersion", "AvailableVersion", "Installing", "InstallCancel" })
    {
        auto* found = component->findChildWithID (id);
        ASSERT_NE (found, nullptr) << id;
        EXPECT_EQ (found->getName(), id);
    }

    // These are children's names, or in the case of "new label" several of them, but none is an
    // ID.
    for (auto id : { "device", "Progress bar", "new label", "MIDI Inputs", "MIDI Outputs", "Firmware versions" })
        EXPECT_EQ (component->findChildWithID (id), nullptr) << id;
}

TEST_F (MainComponentLayout, BothSizesKeepTheTableBounds)
{
    // Start-up gives the small size of 640 by 320.
    EXPECT_EQ (component->getBounds(), juce::Rectangle<int> (0, 0, 640, 320));
    expectTableBounds();

    component->setAdvancedMode (true);
    EXPECT_EQ (component->getBounds(), juce::Rectangle<int> (0, 0, 640, 408));
    expectTableBounds();

    // Even at 100 by 50, and after a layout pass, every child keeps its table bounds.
    component->setSize (100, 50);
    component->resized();
    expectTableBounds();

    component->setAdvancedMode (false);
    EXPECT_EQ (component->getBounds(), juce::Rectangle<int> (0, 0, 640, 320));
    expectTableBounds();
}

TEST_F (MainComponentLayout, AdvancedPanelIsOutOfReachAtTheSmallSize)
{
    component->setVisible (true);   // hit tests find only visible components

    // The first ten children are hit at their centres at the small size. The hit may be a
    // component inside a child, as isParentOf allows.
    for (int i = 0; i < 10; ++i)
    {
        auto* c = component->getChildComponent (i);
        auto* hit = component->getComponentAt (c->getBounds().getCentre());
        EXPECT_TRUE (hit == c || c->isParentOf (hit)) << "child " << i;
    }

    // The last six stay visible but lie at y 336 or below. A centre such as 336 + 12 = 348 falls
    // outside the 320-high component, so the hit test finds nothing.
    for (int i = 10; i < 16; ++i)
    {
        auto* c = component->getChildComponent (i);
        EXPECT_GE (c->getY(), 336);
        EXPECT_TRUE (c->isVisible());
        EXPECT_EQ (component->getComponentAt (c->getBounds().getCentre()), nullptr) << "child " << i;
    }

    // At 408 high, the same centres are inside the component and reach the choosers and their
    // labels.
    component->setAdvancedMode (true);

    for (int i = 10; i < 16; ++i)
    {
        auto* c = component->getChildComponent (i);
        auto* hit = component->getComponentAt (c->getBounds().getCentre());
        EXPECT_TRUE (hit == c || c->isParentOf (hit)) << "child " << i;
    }
}

//==================================================================================================
TEST_F (MainComponentLayout, SnapshotShowsBackgroundRuleAndLogo)
{
    // Children are included at scale 1, so the snapshot is 640 by 320 pixels.
    const auto snapshot = component->createComponentSnapshot (component->getLocalBounds(), true, 1.0f);
    ASSERT_EQ (snapshot.getWidth(), 640);
    ASSERT_EQ (snapshot.getHeight(), 320);

    const juce::uint32 background = 0xffd0d0d0, black = 0xff000000;

    // Corners and an empty spot show the plain background colour.
    EXPECT_EQ (pixel (snapshot, 2, 2), background);
    EXPECT_EQ (pixel (snapshot, 300, 30), background);
    EXPECT_EQ (pixel (snapshot, 637, 317), background);

    // The rule: one pixel high at y 56, x 24 to 615.
    for (int x : { 24, 100, 320, 615 })
    {
        EXPECT_EQ (pixel (snapshot, x, 56), black) << x;
        EXPECT_EQ (pixel (snapshot, x, 55), background) << x;
        EXPECT_EQ (pixel (snapshot, x, 57), background) << x;
    }

    // One pixel beyond each end of the rule is background again.
    EXPECT_EQ (pixel (snapshot, 23, 56), background);
    EXPECT_EQ (pixel (snapshot, 616, 56), background);

    // The logo: the same image drawn alone into 131 x 38 at 24, 11 gives the same pixels.
    const auto logo = juce::ImageCache::getFromMemory (BinaryData::logo_png, BinaryData::logo_pngSize);
    ASSERT_TRUE (logo.isValid());
    // 186 by 54 scaled into 131 by 38 keeps roughly the same aspect: 131 / 186 and 38 / 54 are
    // both about 0.70.
    EXPECT_EQ (logo.getWidth(), 186);
    EXPECT_EQ (logo.getHeight(), 54);
    EXPECT_TRUE (logo.hasAlphaChannel());

    juce::Image expected (juce::Image::ARGB, 640, 320, true);
    {
        juce::Graphics g (expected);
        g.fillAll (juce::Colour (background));
        // The logo is drawn with its own colours rather than as an alpha mask, over the same
        // background as the window.
        g.drawImage (logo, 24, 11, 131, 38, 0, 0, logo.getWidth(), logo.getHeight(), false);
    }

    // Matching pixels alone would also pass if neither image showed the logo, so dark pixels are
    // counted too.
    int differing = 0, dark = 0;

    // Rows 11 to 48 and columns 24 to 154 cover exactly the 131 by 38 rectangle.
    for (int y = 11; y < 49; ++y)
    {
        for (int x = 24; x < 155; ++x)
        {
            differing += pixel (snapshot, x, y) != pixel (expected, x, y) ? 1 : 0;
            dark += snapshot.getPixelAt (x, y).getBrightness() < 0.3f ? 1 : 0;
        }
    }

    EXPECT_EQ (differing, 0);
    EXPECT_GT (dark, 300);   // the lettering is there

    // Nothing of the logo spills over its rectangle.
    for (int x = 20; x < 160; ++x)
    {
        // Rows 9 and 50 each lie one pixel clear of the rectangle's top row, 11, and bottom row,
        // 48, across a band wider than the logo.
        EXPECT_EQ (pixel (snapshot, x, 9), background) << x;
        EXPECT_EQ (pixel (snapshot, x, 50), background) << x;
    }
}

//==================================================================================================
TEST_F (MainComponentLayout, FontsShareOneTypefaceAndArePlain)
{
    // Style flags are dropped: bold and italic come back plain, at the requested height.
    const auto a = MainComponent::getFont (15.0f, juce::Font::bold | juce::Font::italic);
    const auto b = MainComponent::getFont (28.0f);

    EXPECT_EQ (a.getTypefacePtr(), b.getTypefacePtr());
    EXPECT_FLOAT_EQ (a.getHeight(), 15.0f);
    EXPECT_FLOAT_EQ (b.getHeight(), 28.0f);
    EXPECT_EQ (a.getStyleFlags(), juce::Font::plain);
    // The shared face is not the framework's default face.
    EXPECT_NE (a.getTypefacePtr(), juce::Font (15.0f).getTypefacePtr());
}

TEST_F (MainComponentLayout, ComboBoxFontFollowsTheFrameworksHeightRule)
{
    juce::LookAndFeel_V2 framework;

    // Heights 24, 16 and 0 are checked against LookAndFeel_V2's own rule.
    for (int height : { 24, 16, 0 })
    {
        juce::ComboBox box;
        box.setSize (100, height);
        const auto font = component->getComboBoxFont (box);

        EXPECT_FLOAT_EQ (font.getHeight(), framework.getComboBoxFont (box).getHeight()) << height;
        EXPECT_EQ (font.getTypefacePtr(), MainComponent::getFont (15).getTypefacePtr());
    }

    juce::ComboBox box;
    box.setSize (100, 24);
    // At 24 high, 0.85 × 24 = 20.4 is capped at 15. At 16 high, 0.85 × 16 = 13.6 is below the cap
    // and is used.
    EXPECT_FLOAT_EQ (component->getComboBoxFont (box).getHeight(), 15.0f);
    box.setSize (100, 16);
    EXPECT_FLOAT_EQ (component->getComboBoxFont (box).getHeight(), 0.85f * 16.0f);
}

namespace
{
    /** Draws one drop-down item of 200 x 24 over white and returns it. */
    juce::Image drawItem (MainComponent& c, bool highlighted, const juce::Colour* colour)
    {
        // The arguments give an active item that is not a separator, ticked or a submenu, with no
        // shortcut or icon. Its wide text leaves plenty of ink.
        juce::Image image (juce::Image::ARGB, 200, 24, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::white);
        c.drawPopupMenuItem (g, { 0, 0, 200, 24 }, false, true, highlighted, false, false,
                             "WWWWWWWW", {}, nullptr, colour);
        return image;
    }

    /** The distinct fully opaque pixel colours of the item's text area (not white, not fill). */
    juce::SortedSet<juce::uint32> inkColours (const juce::Image& image, juce::uint32 ground)
    {
        // The saturation test leaves out black text and its grey edges. Any coloured pixel, such
        // as red, is still collected.
        juce::SortedSet<juce::uint32> colours;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 32; x < image.getWidth(); ++x)
                if (auto p = image.getPixelAt (x, y).getARGB(); p != ground && p != 0xffffffffu
                                                                  && image.getPixelAt (x, y).getSaturation() > 0.5f)
                    colours.add (p);

        return colours;
    }

    bool hasPixel (const juce::Image& image, juce::uint32 argb)
    {
        // Only an exact ARGB match counts.
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getARGB() == argb)
                    return true;
        return false;
    }
}

TEST_F (MainComponentLayout, DropDownItemsAreBlackWithAGreyHighlight)
{
    const auto red = juce::Colour (0xffff0000);

    // Normal item, no colour given: black text on the list's ground.
    const auto plain = drawItem (*component, false, nullptr);
    // Unhighlighted with no colour: the text is pure black and the white ground at (3, 3) is left
    // untouched.
    EXPECT_TRUE (hasPixel (plain, 0xff000000));
    EXPECT_EQ (plain.getPixelAt (3, 3).getARGB(), 0xffffffffu);

    // Normal item with a colour: the colour wins.
    const auto coloured = drawItem (*component, false, &red);
    // With red given, red ink appears and no pure black pixel does.
    EXPECT_TRUE (hasPixel (coloured, 0xffff0000));
    EXPECT_FALSE (hasPixel (coloured, 0xff000000));

    // Highlighted item: filled with the window's grey, black text even with a colour given.
    const auto highlighted = drawItem (*component, true, &red);
    // Highlighted: the fill is the window's grey both near the top-left and near the bottom-right.
    EXPECT_EQ (highlighted.getPixelAt (3, 3).getARGB(), 0xffd0d0d0u);
    EXPECT_EQ (highlighted.getPixelAt (198, 22).getARGB(), 0xffd0d0d0u);
    EXPECT_EQ (highlighted.getPixelAt (0, 0).getARGB(), 0xffffffffu);   // the one-pixel margin stays
    EXPECT_TRUE (hasPixel (highlighted, 0xff000000));
    // Although red was passed in, no coloured ink appears, so the highlighted text ignores the
    // given colour.
    EXPECT_TRUE (inkColours (highlighted, 0xffd0d0d0).isEmpty());
}

TEST_F (MainComponentLayout, DropDownTextIsSetInTheEmbeddedFace)
{
    // An item is its text in the embedded face, black, left in the item after the tick's place;
    // at most 17 pixels high and never more than the item's height / 1.3.
    const struct { int height; float fontHeight; } rows[] = { { 24, 17.0f }, { 16, 16.0f / 1.3f } };

    // At 24 high, 24 / 1.3 ≈ 18.5 is capped to 17. At 16 high, 16 / 1.3 ≈ 12.3 is used as is.
    for (auto& row : rows)
    {
        SCOPED_TRACE (row.height);
        const juce::Rectangle<int> area (0, 0, 200, row.height);

        // Rebuilds the layout the item should use: the area shrunk by 1, a left strip of height ×
        // 5 / 4 removed, and 3 pixels off the right. At 24 high that strip is 22 × 5 / 4 = 27.
        auto textIn = [&] (const juce::Font& font)
        {
            juce::Image image (juce::Image::ARGB, 200, row.height, true);
            juce::Graphics g (image);
            auto r = area.reduced (1);
            r.removeFromLeft ((r.getHeight() * 5) / 4);
            r.removeFromRight (3);
            g.setColour (juce::Colours::black);
            g.setFont (font);
            g.drawFittedText ("Tessaril 2.2.1", r, juce::Justification::centredLeft, 1);
            return image;
        };

        // Drawn onto a transparent image with no ground, so any pixel with alpha is ink.
        juce::Image ours (juce::Image::ARGB, 200, row.height, true);
        {
            juce::Graphics g (ours);
            component->drawPopupMenuItem (g, area, false, true, false, false, false, "Tessaril 2.2.1", {}, nullptr, nullptr);
        }

        const auto embedded = textIn (MainComponent::getFont (row.fontHeight));
        // The same text and size in the framework's default face.
        const auto frameworkFace = textIn (juce::Font (row.fontHeight));

        int differingFromEmbedded = 0, differingFromFramework = 0, inked = 0;

        for (int y = 0; y < row.height; ++y)
            for (int x = 0; x < 200; ++x)
            {
                differingFromEmbedded += ours.getPixelAt (x, y) != embedded.getPixelAt (x, y) ? 1 : 0;
                differingFromFramework += ours.getPixelAt (x, y) != frameworkFace.getPixelAt (x, y) ? 1 : 0;
                inked += ours.getPixelAt (x, y).getAlpha() > 0 ? 1 : 0;
            }

        EXPECT_GT (inked, 50);
        EXPECT_EQ (differingFromEmbedded, 0);
        // If the two faces drew almost alike, a match with the embedded face would prove nothing;
        // this shows the comparison can tell them apart.
        EXPECT_GT (differingFromFramework, 20);   // the face makes a difference at this size
    }
}
