#include "updater/FirmwareUpdater.h"
#include "updater/PackageEntryReader.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cstring>
#include <vector>

namespace
{
    /** The file that tests put in place of the executable; empty when none. */
    struct ApplicationFileOverride
    {
        juce::CriticalSection lock;
        juce::File file;
    };

    ApplicationFileOverride& applicationFileOverride()
    {
        static ApplicationFileOverride instance;
        return instance;
    }

    /** The version integer carried by the name of a digest-list entry, or -1 when the name holds
        none. The name may be a path inside the package; only the platform's own separator cuts it,
        so the windows flavour keeps a "/" folder part in front. */
    int versionFromDigestListName (const juce::String& entryName)
    {
       #if BRENLO_WINDOWS_BUILD
        const juce::String separator ("\\");
       #else
        const juce::String separator ("/");
       #endif

        auto name = entryName.fromLastOccurrenceOf (separator, false, false);

        const auto dot = name.lastIndexOfChar ('.');

        if (dot > 0)
            name = name.substring (0, dot);

        // "tessaril-fw-2.2.1" and "tessaril-fw.2.2.1" both come down to "2.2.1".
        const auto versionText = name.fromLastOccurrenceOf ("-", false, false).replace ("fw.", "");

        // Nothing cut off means no marker in front of a version: no version at all.
        if (versionText.length() == name.length())
            return -1;

        return MIDIPortsSelector::stringVersionToInt (versionText);
    }

    bool isWellFormedUtf8 (const juce::String& text)
    {
        const auto* bytes = text.toRawUTF8();
        return juce::CharPointer_UTF8::isValidString (bytes, (int) std::strlen (bytes));
    }

    /** True when the digest list holds the digest of the entry named name, in sha256sum layout:
        64 hex digits, two separator characters that are not examined, then the name. Only the
        first occurrence of the name counts. */
    bool digestListMatches (const juce::String& digestList, const juce::String& name, const juce::String& digest)
    {
        constexpr int digestLength = 64;
        constexpr int separatorLength = 2;

        const auto position = digestList.indexOf (name);

        if (position < digestLength + separatorLength)
            return false;

        const auto start = position - digestLength - separatorLength;
        return digestList.substring (start, start + digestLength).equalsIgnoreCase (digest);
    }
}

//==================================================================================================
juce::File FirmwareUpdater::getApplicationFile()
{
    auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);

    {
        auto& replacement = applicationFileOverride();
        const juce::ScopedLock sl (replacement.lock);

        if (replacement.file != juce::File())
            executable = replacement.file;
    }

   #if BRENLO_WINDOWS_BUILD
    return executable;
   #else
    // Inside an application bundle (Name.app/Contents/MacOS/program) the application is the
    // bundle, a folder; outside one the executable itself stands for the application.
    const auto macOSFolder = executable.getParentDirectory();
    const auto contentsFolder = macOSFolder.getParentDirectory();
    const auto bundle = contentsFolder.getParentDirectory();

    if (macOSFolder.getFileName() == "MacOS" && contentsFolder.getFileName() == "Contents"
         && bundle.hasFileExtension ("app") && bundle.isDirectory())
        return bundle;

    return executable;
   #endif
}

void FirmwareUpdater::setApplicationFileForTesting (const juce::File& file)
{
    auto& replacement = applicationFileOverride();
    const juce::ScopedLock sl (replacement.lock);
    replacement.file = file;
}

//==================================================================================================
namespace
{
    /** True when an end-of-central-directory record begins within the last 1,024 bytes. */
    bool hasEndRecordNearEnd (const juce::File& file)
    {
        constexpr juce::int64 searchedBytes = 1024 + 22;   // the record itself is 22 bytes at least
        juce::FileInputStream in (file);

        if (! in.openedOk())
            return false;

        const auto start = juce::jmax ((juce::int64) 0, in.getTotalLength() - searchedBytes);
        juce::MemoryBlock tail;
        in.setPosition (start);
        in.readIntoMemoryBlock (tail, (ssize_t) (in.getTotalLength() - start));

        const auto* bytes = static_cast<const juce::uint8*> (tail.getData());
        for (size_t i = 0; i + 22 <= tail.getSize(); ++i)
            if (bytes[i] == 0x50 && bytes[i + 1] == 0x4b && bytes[i + 2] == 0x05 && bytes[i + 3] == 0x06)
                return true;

        return false;
    }
}

void FirmwareUpdater::collectAvailableFirmwares (const juce::StringArray& searchFolders)
{
    const auto application = getApplicationFile();

    if (! application.isDirectory())
    {
        // An executable without an appended archive still gives an (empty) archive object. The
        // packaging step puts the archive's end record in the file's last 1,024 bytes; looking
        // only there spares start-up JUCE's slow backward search through the last MiB of a large
        // executable, and its reading of the whole file when it finds no record.
        if (hasEndRecordNearEnd (application))
            _packageArchive = std::make_unique<juce::ZipFile> (application);
        else
            _packageArchive = std::make_unique<juce::ZipFile> (new juce::MemoryInputStream (nullptr, 0, false), true);

        for (int i = 0; i < _packageArchive->getNumEntries(); ++i)
        {
            if (! _packageArchive->getEntry (i)->filename.endsWithIgnoreCase (".kpf"))
                continue;

            auto stream = PackageEntryReader::openPackage (*_packageArchive, i);

            if (stream == nullptr)
                continue;

            const auto version = checkFirmwareFile (*stream);

            if (version >= 0)
                _firmwares[version] = std::move (stream);   // releases an earlier package of that version
        }
    }

    for (const auto& folder : searchFolders)
        findFirmwareStreams (juce::File (folder), _firmwares);
}

void FirmwareUpdater::findFirmwareStreams (const juce::File& path, FirmwareStreams& firmwares)
{
    if (! path.isDirectory())
    {
        auto version = -1;

        if (auto probe = path.createInputStream())
            version = checkFirmwareFile (*probe);

        if (version >= 0)
        {
            if (auto stream = path.createInputStream())
                firmwares[version] = std::move (stream);   // releases an earlier package of that version

            return;
        }
    }

    // Sorted so that two packages of one version in one folder are decided the same way everywhere.
    auto files = path.findChildFiles (juce::File::findFiles, false, "*");
    files.sort();

    for (const auto& file : files)
        if (file.getFileName().endsWithIgnoreCase (".kpf"))
            findFirmwareStreams (file, firmwares);
}

int FirmwareUpdater::checkFirmwareFile (juce::InputStream& stream)
{
    juce::ZipFile package (stream);

    if (package.getNumEntries() == 0)
        return -1;

    struct SysExDigest
    {
        juce::String name;
        juce::String digest;
    };

    std::vector<SysExDigest> sysExDigests;
    juce::String digestList;
    auto hasDigestList = false;
    auto version = -1;

    for (int i = 0; i < package.getNumEntries(); ++i)
    {
        const auto name = package.getEntry (i)->filename;
        juce::MemoryBlock content;

        // JUCE keeps an entry's name bytes as they are, and string operations on a name that is
        // not well-formed UTF-8 step outside it. Such a name is neither a SysEx entry's nor a
        // digest list's, and the transfer never finds it: it is passed over like any other entry.
        if (! isWellFormedUtf8 (name))
            continue;

        if (name.endsWith (".syx"))
        {
            if (! PackageEntryReader::readEntry (package, i, PackageEntryReader::maxSysExBytes, content))
                return -1;

            sysExDigests.push_back ({ name, juce::SHA256 (content).toHexString() });
        }
        else if (name.endsWith (".sha"))
        {
            if (! PackageEntryReader::readEntry (package, i, PackageEntryReader::maxDigestListBytes, content))
                return -1;

            // The last digest list counts, with the version of its own name.
            digestList = juce::String::createStringFromData (content.getData(), (int) content.getSize());
            hasDigestList = true;
            version = versionFromDigestListName (name);
        }
    }

    if (! hasDigestList || version < 0)
        return -1;

    for (const auto& sysEx : sysExDigests)
        if (! digestListMatches (digestList, sysEx.name, sysEx.digest))
            return -1;

    return version;
}

//==================================================================================================
juce::StringArray FirmwareUpdater::getAvailableFirmwares() const
{
    juce::StringArray versions;

    for (const auto& firmware : _firmwares)
        versions.add (MIDIPortsSelector::intVersionToString (firmware.first));

    return versions;
}

juce::String FirmwareUpdater::getLatestAvailableFirmware() const
{
    const auto versions = getAvailableFirmwares();
    return versions.isEmpty() ? juce::String() : versions[versions.size() - 1];
}

bool FirmwareUpdater::selectFirmware (juce::String version)
{
    // _firmwares is fixed after construction; only the selection is shared with the engine thread.
    const auto found = _firmwares.find (MIDIPortsSelector::stringVersionToInt (version));

    if (found == _firmwares.end())
        return false;

    const juce::ScopedLock sl (_stateLock);
    _selectedFirmware = found->second.get();
    _selectedVersion = version;
    return true;
}
