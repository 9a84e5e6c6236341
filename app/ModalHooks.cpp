/*
 * Defines the three hooks; each stays empty until a test sets it.
 */
#include "app/ModalHooks.h"

std::function<void (const juce::String&, const juce::String&)> ModalHooks::alert;
std::function<int (const juce::String&, juce::Component&)> ModalHooks::dialog;
std::function<void()> ModalHooks::quit;
