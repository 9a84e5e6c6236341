#include "app/QuietProgressBar.h"

namespace
{
    /** juce::ProgressBar's pace: a look every 30 ms, and the bar moves forward at most 0.0008 of
        its length per millisecond, so a jump shows as a short slide. */
    constexpr int stepIntervalMs = 30;
    constexpr double slidePerMs = 0.0008;

    bool isAnimated (double v)    { return v < 0.0 || v >= 1.0; }
}

QuietProgressBar::QuietProgressBar (double& valueToShow)
    : juce::ProgressBar (valueToShow),
      value (valueToShow),
      shown (juce::jlimit (0.0, 1.0, valueToShow))
{
}

QuietProgressBar::~QuietProgressBar()
{
    stepper.stopTimer();
}

//==================================================================================================
void QuietProgressBar::valueChanged()
{
    wake();
}

void QuietProgressBar::setPercentageDisplay (bool shouldDisplayPercentage)
{
    percentageDisplay = shouldDisplayPercentage;
    juce::ProgressBar::setPercentageDisplay (shouldDisplayPercentage);
}

void QuietProgressBar::setTextToDisplay (const juce::String& text)
{
    percentageDisplay = false;
    message = text;
    juce::ProgressBar::setTextToDisplay (text);
    wake();
}

//==================================================================================================
void QuietProgressBar::paint (juce::Graphics& g)
{
    juce::String text;

    if (! percentageDisplay)
        text = message;
    else if (shown >= 0.0 && shown <= 1.0)
        text << juce::roundToInt (shown * 100.0) << '%';

    getLookAndFeel().drawProgressBar (g, *this, getWidth(), getHeight(), shown, text);
}

void QuietProgressBar::visibilityChanged()
{
    // Not juce::ProgressBar's: that would start its own timer for as long as the bar is visible.
    if (isVisible())
        wake();
    else
        stepper.stopTimer();
}

//==================================================================================================
bool QuietProgressBar::hasSomethingToShow() const
{
    return shown != value || isAnimated (value) || shownMessage != message;
}

void QuietProgressBar::wake()
{
    if (! isVisible() || ! hasSomethingToShow() || stepper.isTimerRunning())
        return;

    // The first step slides as far as a bar that had been looking all along would.
    lastStepTime = juce::Time::getMillisecondCounter();
    stepper.startTimer (stepIntervalMs);
}

void QuietProgressBar::step()
{
    const auto now = juce::Time::getMillisecondCounter();
    const auto sinceLastStep = (int) (now - lastStepTime);
    lastStepTime = now;

    if (hasSomethingToShow())
    {
        auto next = value;

        if (shown < next && ! isAnimated (next) && ! isAnimated (shown))
            next = juce::jmin (shown + slidePerMs * sinceLastStep, next);

        shown = next;
        shownMessage = message;
        repaint();

        if (auto* handler = getAccessibilityHandler())
            handler->notifyAccessibilityEvent (juce::AccessibilityEvent::valueChanged);
    }

    if (! hasSomethingToShow())
        stepper.stopTimer();
}
