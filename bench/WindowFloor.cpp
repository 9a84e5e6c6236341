// The floor under the program's idle cost: a JUCE window with nothing in it, on the same JUCE
// library, so bench/program-quiet.sh can tell the program's own wake-ups from those that every
// JUCE 7 window on Linux brings (its peer repaints from a timer at the display's refresh rate,
// 100 Hz when the display reports none, as Xvfb's does). With --no-window it opens no window, to
// show what the window itself costs; with --timer-only it opens none but runs a juce::Timer at
// 100 Hz that does nothing, to show what such a timer alone costs.
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    /** As large as the program's window, painted once in the program's grey. */
    struct EmptyContent final : juce::Component
    {
        EmptyContent()                              { setSize (640, 320); }
        void paint (juce::Graphics& g) override     { g.fillAll (juce::Colour (0xffd0d0d0)); }
    };

    struct FloorWindow final : juce::DocumentWindow
    {
        FloorWindow()
            : juce::DocumentWindow ("Window floor", juce::Colours::lightgrey, juce::DocumentWindow::closeButton)
        {
            setUsingNativeTitleBar (true);
            setContentOwned (new EmptyContent(), true);
            setVisible (true);
        }

        void closeButtonPressed() override          { juce::JUCEApplication::quit(); }
    };

    struct IdleTimer final : juce::Timer
    {
        void timerCallback() override {}
    };

    /** The rate JUCE's Linux windows repaint at when the display reports no refresh rate. */
    constexpr int fallbackRefreshHz = 100;

    struct WindowFloorApplication final : juce::JUCEApplication
    {
        const juce::String getApplicationName() override       { return "WindowFloor"; }
        const juce::String getApplicationVersion() override    { return "1.0"; }
        bool moreThanOneInstanceAllowed() override             { return true; }

        void initialise (const juce::String&) override
        {
            const auto parameters = getCommandLineParameterArray();

            if (parameters.contains ("--timer-only"))
                timer.startTimerHz (fallbackRefreshHz);
            else if (! parameters.contains ("--no-window"))
                window = std::make_unique<FloorWindow>();
        }

        void shutdown() override
        {
            timer.stopTimer();
            window.reset();
        }

        std::unique_ptr<FloorWindow> window;
        IdleTimer timer;
    };
}

START_JUCE_APPLICATION (WindowFloorApplication)
