#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The main window's progress bar: it draws what juce::ProgressBar draws, at the same pace, but
    wakes the program only while it has something to show.

    juce::ProgressBar looks at its value every 30 ms for as long as it is visible, so a bar that
    stands still for minutes (the whole time the program waits for the instrument) still wakes
    the program about 33 times a second. This bar looks at its value only after its owner has said
    that the value changed, and keeps looking, every 30 ms, while the bar still moves towards the
    value, while the look-and-feel animates it (a value outside 0..1 draws moving stripes), or
    while a new text waits to be shown. Then it sleeps.

    Message thread only. Set the display text through this class, not through a juce::ProgressBar
    pointer: it paints with the text it was given. */
class QuietProgressBar final : public juce::ProgressBar
{
public:
    /** Shows value, which the owner writes and which must outlive the bar. */
    explicit QuietProgressBar (double& value);
    ~QuietProgressBar() override;

    /** Call after writing the value: the bar follows it as juce::ProgressBar would. */
    void valueChanged();

    /** As juce::ProgressBar's. */
    void setPercentageDisplay (bool shouldDisplayPercentage);
    void setTextToDisplay (const juce::String& text);

    /** The value the bar draws now (it catches up with the value over a few steps). */
    double getShownValue() const noexcept          { return shown; }

    /** Whether the bar's timer runs, that is, whether it still wakes the program. */
    bool isFollowing() const noexcept              { return stepper.isTimerRunning(); }

protected:
    void paint (juce::Graphics& g) override;
    void visibilityChanged() override;

private:
    /** The timer of juce::ProgressBar is a private base of it, so this bar keeps its own. */
    struct Stepper final : juce::Timer
    {
        explicit Stepper (QuietProgressBar& b) : bar (b) {}
        void timerCallback() override              { bar.step(); }
        QuietProgressBar& bar;
    };

    bool hasSomethingToShow() const;
    void wake();
    void step();

    double& value;
    double shown;
    bool percentageDisplay = true;
    juce::String message, shownMessage;
    juce::uint32 lastStepTime = 0;
    Stepper stepper { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuietProgressBar)
};
