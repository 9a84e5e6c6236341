#include "updater/FirmwareUpdater.h"
#include "updater/PackageEntryReader.h"
#include "midi/Flavour.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cstring>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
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
        const juce::String separator (Flavour::pathSeparator);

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

    /** The exact bytes that JUCE keeps for a text: entry names are told apart by these, since
        JUCE's own comparison may stop early inside a name that is not well-formed UTF-8. */
    std::string exactBytes (const juce::String& text)
    {
        return std::string (text.toRawUTF8());
    }

    /** Where each name first occurs in a digest list, found in one pass over the list.

        Every SysEx name ends in ".syx", so each occurrence ends where the list has ".syx"; at
        each such place only windows of the names' own lengths are looked up. A list of one
        short line per entry costs a few look-ups per line. The work is counted and bounded, so
        that a hostile list of many name lengths cannot take long: the package is then rejected. */
    class FirstOccurrences final
    {
    public:
        FirstOccurrences (std::string_view list, const std::vector<std::string>& names)
        {
            for (const auto& name : names)
            {
                positions.emplace (name, std::string_view::npos);
                lengths.insert (name.size());
            }

            findAll (list);
        }

        /** The byte offset of name's first occurrence, or npos. */
        size_t at (const std::string& name) const
        {
            const auto found = positions.find (name);
            return found != positions.end() ? found->second : std::string_view::npos;
        }

        bool withinWorkBound() const  { return work <= maxWorkBytes; }

    private:
        // Far beyond the look-ups of a real list (one per name length per line) yet a fraction
        // of a second of hashing.
        static constexpr size_t maxWorkBytes = 256 * 1024 * 1024;

        void findAll (std::string_view list)
        {
            const std::string_view suffix (".syx");

            for (auto end = list.find (suffix); end != std::string_view::npos; end = list.find (suffix, end + 1))
            {
                const auto stop = end + suffix.size();

                for (const auto length : lengths)
                {
                    if (length > stop)
                        break;

                    work += length;
                    if (work > maxWorkBytes)
                        return;

                    const auto found = positions.find (std::string (list.substr (stop - length, length)));
                    if (found != positions.end() && found->second == std::string_view::npos)
                        found->second = stop - length;
                }
            }
        }

        std::unordered_map<std::string, size_t> positions;
        std::set<size_t> lengths;
        size_t work = 0;
    };

    /** True when the digest list holds digest for the name at position, in sha256sum layout:
        64 hex digits, two separator characters that are not examined, then the name. */
    bool digestPrecedes (std::string_view list, size_t position, const juce::String& digest)
    {
        constexpr size_t digestLength = 64;
        constexpr int separatorCharacters = 2;

        if (position == std::string_view::npos)
            return false;

        // Back over the two separator characters, which may be multi-byte ones.
        auto start = position;
        for (int i = 0; i < separatorCharacters; ++i)
        {
            if (start == 0)
                return false;

            do { --start; } while (start > 0 && ((unsigned char) list[start] & 0xc0) == 0x80);
        }

        if (start < digestLength)
            return false;

        const auto listed = list.substr (start - digestLength, digestLength);
        const auto* expected = digest.toRawUTF8();

        if (std::strlen (expected) != digestLength)
            return false;

        for (size_t i = 0; i < digestLength; ++i)
            if (juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char) listed[i])
                 != juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char) expected[i]))
                return false;

        return true;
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

    if constexpr (Flavour::applicationIsExecutable)
        return executable;

    // Inside an application bundle (Name.app/Contents/MacOS/program) the application is the
    // bundle, a folder; outside one the executable itself stands for the application.
    const auto macOSFolder = executable.getParentDirectory();
    const auto contentsFolder = macOSFolder.getParentDirectory();
    const auto bundle = contentsFolder.getParentDirectory();

    if (macOSFolder.getFileName() == "MacOS" && contentsFolder.getFileName() == "Contents"
         && bundle.hasFileExtension ("app") && bundle.isDirectory())
        return bundle;

    return executable;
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
    /** True when an end-of-central-directory record begins within the last searchedBytes bytes
        (plus the record's own 22). */
    bool hasEndRecordNearEnd (const juce::File& file, juce::int64 searchedBytes)
    {
        constexpr juce::int64 recordBytes = 22;
        juce::FileInputStream in (file);

        if (! in.openedOk())
            return false;

        const auto start = juce::jmax ((juce::int64) 0, in.getTotalLength() - searchedBytes - recordBytes);
        juce::MemoryBlock tail;
        in.setPosition (start);
        in.readIntoMemoryBlock (tail, (ssize_t) (in.getTotalLength() - start));

        const auto* bytes = static_cast<const juce::uint8*> (tail.getData());
        for (size_t i = 0; i + (size_t) recordBytes <= tail.getSize(); ++i)
            if (bytes[i] == 0x50 && bytes[i + 1] == 0x4b && bytes[i + 2] == 0x05 && bytes[i + 3] == 0x06)
                return true;

        return false;
    }

    // The packaging step puts the appended archive's end record in the executable's last bytes.
    constexpr juce::int64 appendedEndRecordSearch = 1024;
    // A package file may end in a comment of up to 65,535 bytes after its end record.
    constexpr juce::int64 packageEndRecordSearch = 65535;

}

bool FirmwareUpdater::isRegularFile (const juce::File& file)
{
   #if JUCE_WINDOWS
    struct _stat64 info;
    return _wstat64 (file.getFullPathName().toWideCharPointer(), &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFREG;
   #else
    struct stat info;
    return stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
   #endif
}

bool FirmwareUpdater::isPackageFileCandidate (const juce::File& file)
{
    // JUCE reads a whole file that has no end record near its end: the size is bounded first,
    // then the record looked for, before JUCE sees the file.
    return isRegularFile (file)
            && file.getSize() <= PackageEntryReader::maxPackageBytes
            && hasEndRecordNearEnd (file, packageEndRecordSearch);
}

void FirmwareUpdater::collectAvailableFirmwares (const juce::StringArray& searchFolders)
{
    const auto application = getApplicationFile();

    if (! application.isDirectory())
    {
        // An executable without an appended archive still gives an (empty) archive object. Looking
        // for the end record only in the last bytes spares start-up JUCE's slow backward search
        // through the last MiB of a large executable, and its reading of the whole file when it
        // finds no record.
        if (isRegularFile (application) && hasEndRecordNearEnd (application, appendedEndRecordSearch))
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

            CheckedPackage checked;
            const auto version = checkFirmwareFile (*stream, checked.digests);

            if (version >= 0)
            {
                checked.file = application;
                checked.archiveIndex = i;
                _firmwares[version] = std::move (checked);   // replaces an earlier package of that version
            }
        }
    }

    for (const auto& folder : searchFolders)
        findFirmwareStreams (juce::File (folder), _firmwares);
}

void FirmwareUpdater::findFirmwareStreams (const juce::File& path, CheckedPackages& firmwares)
{
    if (! path.isDirectory())
    {
        if (! isPackageFileCandidate (path))
            return;

        CheckedPackage checked;
        auto version = -1;

        // The stream is closed again at once: no file stays open per package.
        if (auto probe = path.createInputStream())
            version = checkFirmwareFile (*probe, checked.digests);

        if (version >= 0)
        {
            checked.file = path;
            firmwares[version] = std::move (checked);   // replaces an earlier package of that version
        }

        return;
    }

    // Sorted so that two packages of one version in one folder are decided the same way everywhere.
    auto files = path.findChildFiles (juce::File::findFiles, false, "*");
    files.sort();

    for (const auto& file : files)
        if (file.getFileName().endsWithIgnoreCase (".kpf"))
            findFirmwareStreams (file, firmwares);
}

std::unique_ptr<juce::InputStream> FirmwareUpdater::openCheckedPackage (const CheckedPackage& package) const
{
    if (package.archiveIndex >= 0)
        return _packageArchive != nullptr ? PackageEntryReader::openPackage (*_packageArchive, package.archiveIndex)
                                          : nullptr;

    // The file may have been replaced since start-up, by anything.
    if (! isPackageFileCandidate (package.file))
        return nullptr;

    auto stream = std::make_unique<juce::FileInputStream> (package.file);
    return stream->openedOk() ? std::move (stream) : nullptr;
}

int FirmwareUpdater::checkFirmwareFile (juce::InputStream& stream)
{
    CheckedPackage::Digests digests;
    return checkFirmwareFile (stream, digests);
}

int FirmwareUpdater::checkFirmwareFile (juce::InputStream& stream, CheckedPackage::Digests& digests)
{
    digests.clear();
    juce::ZipFile package (stream);

    if (package.getNumEntries() == 0 || package.getNumEntries() > PackageEntryReader::maxPackageEntries)
        return -1;

    std::vector<std::string> sysExNames;
    std::vector<juce::String> sysExDigests;
    juce::String digestList;
    auto hasDigestList = false;
    auto version = -1;

    // Entries may share their compressed bytes: what is inflated is counted over the whole package.
    auto inflatedBudget = PackageEntryReader::maxPackageBytes;

    for (int i = 0; i < package.getNumEntries(); ++i)
    {
        const auto name = package.getEntry (i)->filename;
        juce::MemoryBlock content;

        // JUCE keeps an entry's name bytes as they are, and string operations on a name that is
        // not well-formed UTF-8 step outside it. Such a name is neither a SysEx entry's nor a
        // digest list's, and the transfer never finds it: it is passed over like any other entry.
        if (! isWellFormedUtf8 (name))
            continue;

        const bool isSysEx = name.endsWith (".syx");

        if (! isSysEx && ! name.endsWith (".sha"))
            continue;

        const auto bound = juce::jmin (isSysEx ? PackageEntryReader::maxSysExBytes : PackageEntryReader::maxDigestListBytes,
                                       inflatedBudget);

        if (! PackageEntryReader::readEntry (package, i, bound, content))
            return -1;

        inflatedBudget -= (juce::int64) content.getSize();

        if (isSysEx)
        {
            sysExNames.push_back (exactBytes (name));
            sysExDigests.push_back (juce::SHA256 (content).toHexString());
        }
        else
        {
            // The last digest list counts, with the version of its own name.
            digestList = juce::String::createStringFromData (content.getData(), (int) content.getSize());
            hasDigestList = true;
            version = versionFromDigestListName (name);
        }
    }

    if (! hasDigestList || version < 0)
        return -1;

    // Only the first occurrence of a name in the list counts.
    const auto* listBytes = digestList.toRawUTF8();
    const std::string_view list (listBytes, std::strlen (listBytes));
    const FirstOccurrences occurrences (list, sysExNames);

    if (! occurrences.withinWorkBound())
        return -1;

    for (size_t i = 0; i < sysExNames.size(); ++i)
        if (! digestPrecedes (list, occurrences.at (sysExNames[i]), sysExDigests[i]))
            return -1;

    for (size_t i = 0; i < sysExNames.size(); ++i)
        digests.emplace (sysExNames[i], sysExDigests[i]);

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
    _selectedFirmware = &found->second;
    _selectedVersion = version;
    return true;
}
