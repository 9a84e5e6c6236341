#include "midi/Log.h"

// Placeholder: the program log.
void kpr_openLog() {}
void kpr_log (const juce::String&) {}
void kpr_closeLog() {}
juce::File kpr_logFile() { return {}; }
