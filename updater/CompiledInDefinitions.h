#pragma once

#include <juce_core/juce_core.h>

/** The update definitions compiled into the program (resources/StateMachines.xml), used when no
    StateMachines.xml file replaces them. */
struct CompiledInDefinitions final
{
    /** The whole definitions text, as handed to the engine's constructor. */
    static juce::String getText();

    /** The resource as stored: a NUL-terminated 7-bit ASCII text. */
    static const char* getData();

    /** The resource's size in bytes, without its terminating NUL. */
    static int getSize();

    CompiledInDefinitions() = delete;
};
