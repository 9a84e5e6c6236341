#include "updater/FirmwareUpdater.h"

// Placeholder: firmware packages.
void FirmwareUpdater::collectAvailableFirmwares (const juce::StringArray&) {}
void FirmwareUpdater::findFirmwareStreams (const juce::File&, FirmwareStreams&) {}
int FirmwareUpdater::checkFirmwareFile (juce::InputStream&) { return -1; }
juce::StringArray FirmwareUpdater::getAvailableFirmwares() const { return {}; }
juce::String FirmwareUpdater::getLatestAvailableFirmware() const { return {}; }
bool FirmwareUpdater::selectFirmware (juce::String) { return false; }
juce::File FirmwareUpdater::getApplicationFile() { return juce::File::getSpecialLocation (juce::File::currentExecutableFile); }
void FirmwareUpdater::setApplicationFileForTesting (const juce::File&) {}
