// Feeds arbitrary bytes to the package check as a candidate firmware package.
//
// The check must return -1 or a version for any input, without a sanitizer report, and never
// read or allocate without bound (the entry reader's limits keep a ZIP bomb to 16 MiB).
#include "updater/FirmwareUpdater.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    juce::MemoryInputStream stream (data, size, false);
    const auto version = FirmwareUpdater::checkFirmwareFile (stream);

    if (version < -1)
        __builtin_trap();   // the check promises -1 or a version of 0 or more

    return 0;
}
