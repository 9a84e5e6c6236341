#include "AppTestSupport.h"

namespace
{
    // JUCE sets up X for a GUI program (thread support, and error handlers that report instead of
    // ending the process) only in a standalone application. The widget tests open real windows
    // on a bare X server, which lacks atoms that a window manager would define, so they count as
    // one. The factory is never called: the test's own main runs, not JUCE's.
    const bool standalone = []
    {
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
        return true;
    }();
}
