#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>

/** Where the window's alerts, dialogs and quit requests go.

    The program leaves these empty: alerts and dialogs run their modal loops and the quit request
    reaches the running application. Tests set them, so that they can see what would have been
    shown and answer a dialog without a modal loop (a nested loop would block a headless test).
*/
struct ModalHooks final
{
    /** Receives a start-up alert (title and message) instead of the modal alert window. */
    static std::function<void (const juce::String& title, const juce::String& message)> alert;

    /** Receives a dialog's title and content instead of the modal dialog window; returns the
        result the dialog window would have returned (0: cancelled or closed). */
    static std::function<int (const juce::String& title, juce::Component& content)> dialog;

    /** Receives the quit request instead of the running application. */
    static std::function<void()> quit;

    /** Empties all three. */
    static void reset()
    {
        alert = nullptr;
        dialog = nullptr;
        quit = nullptr;
    }

    ModalHooks() = delete;
};
