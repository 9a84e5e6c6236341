// list-packages: prints the versions of the firmware packages that the updater would find.
//
// It looks where the updater looks: the archive appended to an application file (its own
// executable unless --application names another, for example the packaged updater), then each
// given folder or package file. One version per line, oldest first; exit code 1 when none.
#include "updater/FirmwareUpdater.h"

#include <iostream>

int main (int argc, char** argv)
{
    juce::StringArray folders;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);

        if (arg == "--application" && i + 1 < argc)
        {
            FirmwareUpdater::setApplicationFileForTesting (juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]));
        }
        else if (arg == "--help" || arg == "-h" || arg.startsWith ("--"))
        {
            std::cerr << "usage: list-packages [--application FILE] [FOLDER_OR_PACKAGE...]\n"
                         "  --application  the file whose appended archive is searched (default: this program)\n";
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
        else
        {
            folders.add (juce::File::getCurrentWorkingDirectory().getChildFile (arg).getFullPathName());
        }
    }

    try
    {
        FirmwareUpdater engine (juce::String ("<FirmwareUpdaters/>"), "Tessaril", false, nullptr, folders);
        const auto versions = engine.getAvailableFirmwares();

        for (const auto& version : versions)
            std::cout << version << "\n";

        return versions.isEmpty() ? 1 : 0;
    }
    catch (const FirmwareUpdater::FirmwareUpdaterException& e)
    {
        std::cerr << "list-packages: " << e.message << "\n";
        return 1;
    }
}
