#include "updater/FirmwareUpdater.h"

// The engine thread's state loop (placeholder until the engine lands).
void FirmwareUpdater::run() {}
