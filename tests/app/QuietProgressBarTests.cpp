// The window's progress bar: it wakes the program only while it has something to show, and draws
// exactly what juce::ProgressBar draws.
#include "AppTestSupport.h"

using namespace AppTestSupport;

namespace
{
    /** Long enough for a busy machine to run many 30 ms steps. */
    constexpr int settleLimitMs = busyMachineLimitMs;

    struct Bar
    {
        // `value` is declared before `bar`, so it is initialised before the bar is built on it.
        explicit Bar (double initial = 0.0) : value (initial), bar (value)
        {
            // This is the same size and foreground colour that the plain `juce::ProgressBar` gets
            // below, so the snapshots can match.
            bar.setSize (240, 24);
            bar.setColour (juce::ProgressBar::foregroundColourId, juce::Colours::grey);
        }

        void set (double v)
        {
            // `set` writes the shared double, then calls `valueChanged` so the bar looks at the
            // new value.
            value = v;
            bar.valueChanged();
        }

        // Returns true once the bar has stopped following, and false if it is still following at
        // `settleLimitMs`.
        bool settles() { return TestSupport::runMessageLoopUntil ([this] { return ! bar.isFollowing(); }, settleLimitMs); }

        double value;
        QuietProgressBar bar;
    };

    bool samePixels (const juce::Image& a, const juce::Image& b)
    {
        // A size mismatch fails at once. Otherwise every pixel is compared, stopping at the first
        // difference.
        if (a.getBounds() != b.getBounds())
            return false;

        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;

        return true;
    }
}

class QuietProgressBarTests : public AppTest {};

TEST_F (QuietProgressBarTests, AVisibleBarThatStandsStillHasNoTimer)
{
    Bar b;
    b.bar.setVisible (true);
    EXPECT_FALSE (b.bar.isFollowing());

    // Nothing to show: telling it about an unchanged value wakes nothing.
    b.set (0.0);
    EXPECT_FALSE (b.bar.isFollowing());
}

TEST_F (QuietProgressBarTests, FollowsAChangeToTheValueAndThenSleeps)
{
    // These are values just inside the bar, 0.0007 and 0.999, and moves back down to 0.2 and 0.0.
    // Each must wake the bar, be reached exactly, and let it sleep.
    const double rows[] = { 0.0007, 0.5, 0.999, 0.2, 0.0 };

    Bar b;
    b.bar.setVisible (true);

    for (auto target : rows)
    {
        b.set (target);
        EXPECT_TRUE (b.bar.isFollowing()) << target;
        ASSERT_TRUE (b.settles()) << target;
        EXPECT_DOUBLE_EQ (b.bar.getShownValue(), target);
    }
}

TEST_F (QuietProgressBarTests, AValueOutsideTheBarKeepsItsAnimationRunning)
{
    // The look-and-feel draws moving stripes for these values, so the bar must keep repainting.
    for (auto animated : { 1.0, 1.5, -1.0 })
    {
        Bar b;
        b.bar.setVisible (true);
        b.set (animated);

        // The condition never holds, so this just runs messages for the full 200 ms, and its
        // result is ignored.
        TestSupport::runMessageLoopUntil ([] { return false; }, 200);
        EXPECT_TRUE (b.bar.isFollowing()) << animated;
        EXPECT_DOUBLE_EQ (b.bar.getShownValue(), animated);

        // Back inside the bar at 0.3, the animation stops and the bar settles there.
        b.set (0.3);
        ASSERT_TRUE (b.settles()) << animated;
        EXPECT_DOUBLE_EQ (b.bar.getShownValue(), 0.3);
    }
}

TEST_F (QuietProgressBarTests, AHiddenBarSleepsAndCatchesUpWhenShown)
{
    Bar b;
    b.set (0.6);
    // A hidden bar does not follow a change until it is shown.
    EXPECT_FALSE (b.bar.isFollowing());

    b.bar.setVisible (true);
    EXPECT_TRUE (b.bar.isFollowing());
    ASSERT_TRUE (b.settles());
    EXPECT_DOUBLE_EQ (b.bar.getShownValue(), 0.6);

    b.set (0.9);
    b.bar.setVisible (false);
    EXPECT_FALSE (b.bar.isFollowing());
}

TEST_F (QuietProgressBarTests, ANewTextIsShownAndThenTheBarSleeps)
{
    Bar b;
    b.bar.setVisible (true);
    b.bar.setTextToDisplay ("Erasing");
    EXPECT_TRUE (b.bar.isFollowing());
    ASSERT_TRUE (b.settles());
}

TEST_F (QuietProgressBarTests, DrawsWhatJuceProgressBarDraws)
{
    // juce::ProgressBar takes its value when it is made, so both draw the same value at once.
    const struct { double value; int display; } rows[] = {
        { 0.0, 0 }, { 0.37, 0 }, { 0.999, 0 },
        { 0.0, 1 }, { 0.37, 1 },
        { 0.37, 2 },
    };

    for (auto& row : rows)
    {
        // `plain` reads this local copy, just as `quiet` reads its own `value`.
        double plainValue = row.value;
        juce::ProgressBar plain (plainValue);
        Bar quiet (row.value);

        plain.setSize (240, 24);
        plain.setColour (juce::ProgressBar::foregroundColourId, juce::Colours::grey);

        // Display 0 hides the percentage, 1 keeps the default percentage, and 2 shows a text of
        // its own.
        if (row.display == 0)
        {
            plain.setPercentageDisplay (false);
            quiet.bar.setPercentageDisplay (false);
        }
        else if (row.display == 2)
        {
            plain.setTextToDisplay ("Installing");
            quiet.bar.setTextToDisplay ("Installing");
        }

        EXPECT_TRUE (samePixels (plain.createComponentSnapshot (plain.getLocalBounds()),
                                 quiet.bar.createComponentSnapshot (quiet.bar.getLocalBounds())))
            << row.value << " display " << row.display;
    }
}

TEST_F (QuietProgressBarTests, TheWindowsBarSleepsWhileNothingIsInstalled)
{
    makeComponent();
    auto& bar = child<QuietProgressBar> (1);

    EXPECT_TRUE (bar.isVisible());
    EXPECT_FALSE (bar.isFollowing());

    // A download report wakes the window's bar, which then settles on exactly 0.25.
    component->downloadingProgress (0.25);
    EXPECT_TRUE (bar.isFollowing());
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&bar] { return ! bar.isFollowing(); }, settleLimitMs));
    EXPECT_DOUBLE_EQ (bar.getShownValue(), 0.25);
}
