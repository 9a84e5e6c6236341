/*
 * Hands the application class to the framework's entry macro, which starts the program.
 */
#include "app/BrenloFirmwareUpdaterApplication.h"

START_JUCE_APPLICATION (BrenloFirmwareUpdaterApplication)
