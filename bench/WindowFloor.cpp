// The floor under the program's idle cost: a JUCE window with nothing in it, on the same JUCE
// library, so bench/program-quiet.sh can tell the program's own wake-ups from those that every
// JUCE 7 window on Linux brings (its peer repaints from a timer at the display's refresh rate,
// 100 Hz when the display reports none, as Xvfb's does).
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

    struct WindowFloorApplication final : juce::JUCEApplication
    {
        const juce::String getApplicationName() override       { return "WindowFloor"; }
        const juce::String getApplicationVersion() override    { return "1.0"; }
        bool moreThanOneInstanceAllowed() override             { return true; }
        void initialise (const juce::String&) override         { window = std::make_unique<FloorWindow>(); }
        void shutdown() override                               { window.reset(); }

        std::unique_ptr<FloorWindow> window;
    };
}

START_JUCE_APPLICATION (WindowFloorApplication)
