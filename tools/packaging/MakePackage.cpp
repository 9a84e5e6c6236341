// make-package: builds a firmware package (.kpf) from SysEx files.
//
// The package holds every given file under its own file name, then the digest list
// "<prefix><version>.sha" in sha256sum layout, one line per file. The package file is
// "<prefix><version>.kpf" in the output folder. Before it reports success the tool checks the
// result exactly as the updater does, so a package it makes is never one the updater rejects.
#include "updater/FirmwareUpdater.h"
#include "updater/PackageEntryReader.h"

#include <juce_cryptography/juce_cryptography.h>
#include <iostream>

namespace
{
    int usage (const juce::String& problem)
    {
        if (problem.isNotEmpty())
            std::cerr << "make-package: " << problem << "\n";

        std::cerr << "usage: make-package --version VERSION --out FOLDER [--prefix PREFIX] [--store] [--binary] FILE.syx...\n"
                     "  --version  the package's version, a.b.c or a.b.cpd (e.g. 2.2.1)\n"
                     "  --out      the folder that receives PREFIX VERSION .kpf (created when missing)\n"
                     "  --prefix   the start of the package's names (default tessaril-fw-)\n"
                     "  --store    store the entries instead of deflating them\n"
                     "  --binary   write \"<digest> *name\" lines instead of \"<digest>  name\"\n"
                     "  FILE.syx   one or more SysEx files, added under their file names; the updater\n"
                     "             transfers the one named PREFIX VERSION .syx\n";
        return 2;
    }

    int fail (const juce::String& problem)
    {
        std::cerr << "make-package: " << problem << "\n";
        return 1;
    }
}

int main (int argc, char** argv)
{
    juce::String version, prefix ("tessaril-fw-");
    juce::File outFolder;
    bool store = false, binary = false;
    juce::Array<juce::File> inputs;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        const bool hasValue = i + 1 < argc;

        if (arg == "--version" && hasValue)      version = argv[++i];
        else if (arg == "--prefix" && hasValue)  prefix = argv[++i];
        else if (arg == "--out" && hasValue)     outFolder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
        else if (arg == "--store")               store = true;
        else if (arg == "--binary")              binary = true;
        else if (arg == "--help" || arg == "-h") return usage ({}), 0;
        else if (arg.startsWith ("--"))          return usage ("unknown or incomplete argument " + arg);
        else                                     inputs.add (juce::File::getCurrentWorkingDirectory().getChildFile (arg));
    }

    if (version.isEmpty())
        return usage ("--version is required");

    if (outFolder == juce::File())
        return usage ("--out is required");

    // The updater lists a package under the normal form of its version and then looks for the
    // entry of that form: any other spelling would name an entry the package lacks.
    const auto normalForm = MIDIPortsSelector::intVersionToString (MIDIPortsSelector::stringVersionToInt (version));

    if (normalForm != version)
        return fail ("version \"" + version + "\" is not in normal form (the updater would read \"" + normalForm + "\")");

    if (inputs.isEmpty())
        return usage ("no SysEx file given");

    if (inputs.size() > 65534)
        return fail ("too many files for one package");

    juce::ZipFile::Builder builder;
    juce::String digestList;
    juce::StringArray names;
    const auto level = store ? 0 : 9;
    const juce::Time entryTime (2020, 0, 1, 0, 0);   // fixed, so that the same input gives the same package

    for (const auto& input : inputs)
    {
        const auto name = input.getFileName();

        if (! name.endsWith (".syx"))
            return fail (name + ": the updater only checks entries whose names end in \".syx\"");

        if (names.contains (name))
            return fail (name + ": given twice");

        juce::MemoryBlock content;

        if (! input.loadFileAsData (content))
            return fail (input.getFullPathName() + ": cannot read");

        if ((juce::int64) content.getSize() > PackageEntryReader::maxSysExBytes)
            return fail (name + ": larger than the updater accepts (16 MiB)");

        digestList << juce::SHA256 (content).toHexString() << (binary ? " *" : "  ") << name << "\n";
        builder.addEntry (new juce::MemoryInputStream (std::move (content)), level, name, entryTime);
        names.add (name);
    }

    const auto digestListName = prefix + version + ".sha";
    builder.addEntry (new juce::MemoryInputStream (digestList.toRawUTF8(), digestList.getNumBytesAsUTF8(), true),
                      level, digestListName, entryTime);

    juce::MemoryOutputStream packageBytes;

    if (! builder.writeToStream (packageBytes, nullptr))
        return fail ("cannot build the package");

    juce::MemoryInputStream check (packageBytes.getData(), packageBytes.getDataSize(), false);
    const auto expected = MIDIPortsSelector::stringVersionToInt (version);
    const auto found = FirmwareUpdater::checkFirmwareFile (check);

    if (found < 0 || found != expected)
        return fail ("the updater would not take \"" + digestListName + "\" as version " + version
                     + " (it reads " + (found < 0 ? juce::String ("no valid version") : MIDIPortsSelector::intVersionToString (found)) + ")");

    if (! names.contains (prefix + version + ".syx"))
        std::cerr << "make-package: warning: no file is named " << prefix + version + ".syx"
                  << ", which the updater transfers\n";

    const auto packageFile = outFolder.getChildFile (prefix + version + ".kpf");
    outFolder.createDirectory();

    if (! packageFile.replaceWithData (packageBytes.getData(), packageBytes.getDataSize()))
        return fail (packageFile.getFullPathName() + ": cannot write");

    std::cout << packageFile.getFullPathName() << "\n";
    return 0;
}
