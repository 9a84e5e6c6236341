// Feeds arbitrary bytes to the engine as update definitions.
//
// The whole input is the definitions; its first byte also picks the instrument the engine is
// built for (byte % 3: "Tessaril", "Kelvo 52", "Lumendrix"), so a document that starts with "<"
// runs as Tessaril and the same document behind a line feed or a blank runs as one of the others.
//
// Input that is valid UTF-8 goes in as a text, as the compiled-in definitions do. Any other input
// can only come from a StateMachines.xml file, so it goes in through a file, as such a file does.
// Invalid definitions raise FirmwareUpdaterException, which is the expected outcome; anything
// else that leaves the constructor, and every sanitizer report, is a finding.
#include "updater/FirmwareUpdater.h"

#include <cstdint>
#include <memory>
#include <string>

namespace
{
    const char* const deviceNames[] = { "Tessaril", "Kelvo 52", "Lumendrix" };

    std::unique_ptr<juce::TemporaryFile> definitionsFile;
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The engine opens the application file as a ZIP archive; a file that does not exist keeps
    // that out of every iteration.
    FirmwareUpdater::setApplicationFileForTesting (juce::File ("/nonexistent/brenlo-fuzz-application"));
    definitionsFile = std::make_unique<juce::TemporaryFile> (".xml");
    std::atexit ([] { definitionsFile.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 1024 * 1024)
        return 0;

    const auto* text = reinterpret_cast<const char*> (data);
    const auto* deviceName = deviceNames[data[0] % 3];
    juce::StringArray noFolders;

    try
    {
        if (juce::CharPointer_UTF8::isValidString (text, (int) size))
        {
            // A terminated copy: the text ends at its first NUL, as a C string does.
            const std::string bytes (text, size);
            FirmwareUpdater engine (juce::String::fromUTF8 (bytes.c_str()), deviceName, false, nullptr, noFolders);
        }
        else
        {
            const auto file = definitionsFile->getFile();
            file.replaceWithData (data, size);
            FirmwareUpdater engine (file, deviceName, false, nullptr, noFolders);
        }
    }
    catch (const FirmwareUpdater::FirmwareUpdaterException&)
    {
    }

    return 0;
}
