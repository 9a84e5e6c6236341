/*
 * Gives the update definitions compiled into the program, taking the embedded resource's bytes and
 * decoding them as UTF-8 text.
 */
#include "updater/CompiledInDefinitions.h"

#include <BinaryData.h>

const char* CompiledInDefinitions::getData()   { return BinaryData::StateMachines_xml; }
int CompiledInDefinitions::getSize()           { return BinaryData::StateMachines_xmlSize; }

juce::String CompiledInDefinitions::getText()
{
    return juce::String::fromUTF8 (getData(), getSize());
}
