#include "updater/FirmwareUpdater.h"

// Placeholder: the definitions reader.
void FirmwareUpdater::parseXml (juce::XmlDocument&) {}

FirmwareUpdater::State::Instructions FirmwareUpdater::parseXmlInstruction (const juce::XmlElement*, StatesMachine*, State*)
{
    return {};
}
