#include "updater/FirmwareUpdater.h"
#include "midi/Log.h"
#include "updater/PackageEntryReader.h"
#include "midi/Flavour.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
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

bool FirmwareUpdater::isPackageFileCandidate (const juce::File& file, juce::String& rejection)
{
    // JUCE reads a whole file that has no end record near its end: the size is bounded first,
    // then the record looked for, before JUCE sees the file.
    if (! isRegularFile (file))
        rejection = "not a regular file";
    else if (file.getSize() > PackageEntryReader::maxPackageBytes)
        rejection = "larger than " + juce::String (PackageEntryReader::maxPackageBytes) + " bytes";
    else if (! hasEndRecordNearEnd (file, packageEndRecordSearch))
        rejection = "no ZIP end record at its end (not a ZIP archive, or truncated)";
    else
        return true;

    return false;
}

bool FirmwareUpdater::isPackageFileCandidate (const juce::File& file)
{
    juce::String rejection;
    return isPackageFileCandidate (file, rejection);
}

namespace
{
    juce::String describeArchived (const juce::ZipFile& archive, int index, const juce::File& application)
    {
        return "'" + archive.getEntry (index)->filename + "' appended to '" + application.getFullPathName() + "'";
    }

    /** Stores checked under version; a package of the same version found earlier gives way. */
    void keep (FirmwareUpdater::CheckedPackages& firmwares, int version, FirmwareUpdater::CheckedPackage checked,
               const juce::String& description)
    {
        const auto earlier = firmwares.find (version);

        if (earlier != firmwares.end())
        {
            const auto& replaced = earlier->second;
            kpr_log ("Package '" + replaced.file.getFullPathName() + "'"
                     + (replaced.archiveIndex >= 0 ? " (entry " + juce::String (replaced.archiveIndex) + ")" : juce::String())
                     + " not taken: " + description + ", found later, has the same version "
                     + MIDIPortsSelector::intVersionToString (version));
        }

        firmwares[version] = std::move (checked);
    }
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

            const auto description = describeArchived (*_packageArchive, i, application);
            auto stream = PackageEntryReader::openPackage (*_packageArchive, i);

            if (stream == nullptr)
            {
                kpr_log ("Package " + description + " not taken: it cannot be read within "
                         + juce::String (PackageEntryReader::maxPackageBytes) + " bytes");
                continue;
            }

            CheckedPackage checked;
            juce::String rejection;
            const auto version = checkFirmwareFile (*stream, checked.digests, rejection);

            if (version < 0)
            {
                kpr_log ("Package " + description + " not taken: " + rejection);
                continue;
            }

            checked.file = application;
            checked.archiveIndex = i;
            keep (_firmwares, version, std::move (checked), description);
        }
    }

    for (const auto& folder : searchFolders)
        findFirmwareStreams (juce::File (folder), _firmwares);
}

void FirmwareUpdater::findFirmwareStreams (const juce::File& path, CheckedPackages& firmwares)
{
    if (! path.isDirectory())
    {
        // A search folder that does not exist holds nothing to report.
        if (! path.exists())
            return;

        const auto description = "'" + path.getFullPathName() + "'";
        juce::String rejection;
        CheckedPackage checked;
        auto version = -1;

        if (isPackageFileCandidate (path, rejection))
        {
            // The stream is closed again at once: no file stays open per package.
            if (auto probe = path.createInputStream())
                version = checkFirmwareFile (*probe, checked.digests, rejection);
            else
                rejection = "it cannot be opened";
        }

        if (version < 0)
        {
            kpr_log ("Package " + description + " not taken: " + rejection);
            return;
        }

        checked.file = path;
        keep (firmwares, version, std::move (checked), description);
        return;
    }

    // Sorted so that two packages of one version in one folder are decided the same way everywhere.
    auto files = path.findChildFiles (juce::File::findFiles, false, "*");
    files.sort();

    for (const auto& file : files)
        if (file.getFileName().endsWithIgnoreCase (".kpf"))
            findFirmwareStreams (file, firmwares);
}

namespace
{
    /** A file read through its open descriptor, whatever later happens to its name.

        JUCE's FileInputStream asks the file system for the size of whatever now lies at the path
        it was opened with: after a move or a deletion that is nothing (size 0), after a
        replacement another file's size, and a ZIP reader then finds no archive in bytes it could
        still read. The size is taken once, right after the open; a file rewritten in place may
        then read short or long, and the digest check refuses what it gives. */
    class OpenedFileStream final : public juce::InputStream
    {
    public:
        explicit OpenedFileStream (const juce::File& file) : in (file), length (in.openedOk() ? file.getSize() : 0) {}

        bool openedOk() const                        { return in.openedOk(); }
        juce::int64 getTotalLength() override        { return length; }
        bool isExhausted() override                  { return in.getPosition() >= length; }
        int read (void* buffer, int bytes) override  { return in.read (buffer, bytes); }
        juce::int64 getPosition() override           { return in.getPosition(); }
        bool setPosition (juce::int64 position) override { return in.setPosition (position); }

    private:
        juce::FileInputStream in;
        const juce::int64 length;
    };
}

std::unique_ptr<juce::InputStream> FirmwareUpdater::openPackageFile (const CheckedPackage& package)
{
    // The file may have been replaced since start-up, by anything.
    if (package.archiveIndex >= 0 ? ! isRegularFile (package.file) : ! isPackageFileCandidate (package.file))
        return nullptr;

    auto stream = std::make_unique<OpenedFileStream> (package.file);
    return stream->openedOk() ? std::move (stream) : nullptr;
}

std::unique_ptr<juce::InputStream> FirmwareUpdater::packageIn (juce::InputStream& file, const CheckedPackage& package)
{
    if (package.archiveIndex < 0)
    {
        file.setPosition (0);
        return std::make_unique<juce::SubregionStream> (&file, 0, -1, false);
    }

    // The appended archive read again through this file, not by the application file's path.
    juce::ZipFile archive (file);
    return PackageEntryReader::openPackage (archive, package.archiveIndex);
}

std::unique_ptr<juce::InputStream> FirmwareUpdater::openCheckedPackage (const CheckedPackage& package) const
{
    if (package.archiveIndex >= 0)
        return _packageArchive != nullptr ? PackageEntryReader::openPackage (*_packageArchive, package.archiveIndex)
                                          : nullptr;

    return openPackageFile (package);
}

//==================================================================================================
namespace
{
    /** What the check takes from a package: every SysEx entry's exact name and digest, in entry
        order, and the digest list that counts (the last) with the version of its name. */
    struct PackageContents
    {
        std::vector<std::string> sysExNames;
        std::vector<juce::String> sysExDigests;
        juce::String digestList;
        juce::String digestListName;
        bool hasDigestList = false;
    };

    bool hasEntriesToCheck (const juce::ZipFile& package, juce::String& rejection)
    {
        if (package.getNumEntries() == 0)
            rejection = "not a ZIP archive, or an empty one";
        else if (package.getNumEntries() > PackageEntryReader::maxPackageEntries)
            rejection = "more than " + juce::String (PackageEntryReader::maxPackageEntries) + " entries";
        else
            return true;

        return false;
    }

    /** Hashes the SysEx entries and reads the digest list, within the package's bounds. */
    bool readContents (juce::ZipFile& package, PackageContents& contents, juce::String& rejection)
    {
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
            {
                rejection = "'" + name + "' cannot be read within " + juce::String (bound) + " bytes";
                return false;
            }

            inflatedBudget -= (juce::int64) content.getSize();

            if (isSysEx)
            {
                contents.sysExNames.push_back (exactBytes (name));
                contents.sysExDigests.push_back (juce::SHA256 (content).toHexString());
            }
            else
            {
                // The last digest list counts, with the version of its own name.
                contents.digestList = juce::String::createStringFromData (content.getData(), (int) content.getSize());
                contents.digestListName = name;
                contents.hasDigestList = true;
            }
        }

        return true;
    }

    /** The version integer of the digest list's name, or -1. */
    int versionOf (const PackageContents& contents, juce::String& rejection)
    {
        if (! contents.hasDigestList)
        {
            rejection = "no digest list (no entry whose name ends in \".sha\")";
            return -1;
        }

        const auto version = versionFromDigestListName (contents.digestListName);

        if (version < 0)
            rejection = "no version in the digest list's name '" + contents.digestListName + "'";

        return version;
    }

    /** True when the digest list gives every SysEx entry its digest; only the first occurrence
        of a name in the list counts. */
    bool everySysExEntryIsListed (const PackageContents& contents, juce::String& rejection)
    {
        const auto* listBytes = contents.digestList.toRawUTF8();
        const std::string_view list (listBytes, std::strlen (listBytes));
        const FirstOccurrences occurrences (list, contents.sysExNames);

        if (! occurrences.withinWorkBound())
        {
            rejection = "its digest list takes too long to search";
            return false;
        }

        for (size_t i = 0; i < contents.sysExNames.size(); ++i)
        {
            const auto& name = contents.sysExNames[i];
            const auto position = occurrences.at (name);

            if (position == std::string_view::npos)
                rejection = "'" + juce::String::fromUTF8 (name.data(), (int) name.size()) + "' is not in the digest list";
            else if (! digestPrecedes (list, position, contents.sysExDigests[i]))
                rejection = "digest mismatch for '" + juce::String::fromUTF8 (name.data(), (int) name.size()) + "'";
            else
                continue;

            return false;
        }

        return true;
    }
}

int FirmwareUpdater::checkFirmwareFile (juce::InputStream& stream)
{
    CheckedPackage::Digests digests;
    juce::String rejection;
    return checkFirmwareFile (stream, digests, rejection);
}

int FirmwareUpdater::checkFirmwareFile (juce::InputStream& stream, CheckedPackage::Digests& digests, juce::String& rejection)
{
    digests.clear();
    rejection.clear();

    juce::ZipFile package (stream);
    PackageContents contents;

    if (! hasEntriesToCheck (package, rejection) || ! readContents (package, contents, rejection))
        return -1;

    const auto version = versionOf (contents, rejection);

    if (version < 0 || ! everySysExEntryIsListed (contents, rejection))
        return -1;

    for (size_t i = 0; i < contents.sysExNames.size(); ++i)
        digests.emplace (contents.sysExNames[i], contents.sysExDigests[i]);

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

juce::String FirmwareUpdater::missingTransferEntry (int version) const
{
    const auto package = _firmwares.find (version);
    const auto machine = _statesMachines.find ({ _deviceName, _consoleMode });

    if (package == _firmwares.end() || machine == _statesMachines.end())
        return {};

    const auto versionText = MIDIPortsSelector::intVersionToString (version);

    for (const auto* transfer : firmwareTransfers (*machine->second))
    {
        const auto entryName = firmwareEntryName (*transfer, versionText);

        if (package->second.digests.count (entryName.toStdString()) == 0)
            return entryName;
    }

    return {};
}

juce::String FirmwareUpdater::getDefaultFirmware() const
{
    // A package need not hold its own version's entries (its digest list names the version): one
    // that lacks them would pass the check, stand newest, and fail every Install.
    for (auto it = _firmwares.rbegin(); it != _firmwares.rend(); ++it)
        if (missingTransferEntry (it->first).isEmpty())
            return MIDIPortsSelector::intVersionToString (it->first);

    return getLatestAvailableFirmware();
}

void FirmwareUpdater::logIncompletePackages() const
{
    for (const auto& firmware : _firmwares)
    {
        const auto missing = missingTransferEntry (firmware.first);

        if (missing.isNotEmpty())
            kpr_log ("Package '" + firmware.second.file.getFullPathName() + "'"
                     + (firmware.second.archiveIndex >= 0 ? " (entry " + juce::String (firmware.second.archiveIndex) + ")" : juce::String())
                     + " of version " + MIDIPortsSelector::intVersionToString (firmware.first)
                     + " holds no '" + missing + "': listed, but not selected unless chosen");
    }
}

FirmwareUpdater::HeldPackageFiles::File FirmwareUpdater::HeldPackageFiles::find (const CheckedPackage* package) const
{
    const auto held = std::find_if (files.begin(), files.end(), [package] (const auto& f) { return f.first == package; });
    return held != files.end() ? held->second : nullptr;
}

std::vector<FirmwareUpdater::HeldPackageFiles::File> FirmwareUpdater::HeldPackageFiles::select (const CheckedPackage* package, File file)
{
    std::vector<File> givenUp;
    const auto held = std::find_if (files.begin(), files.end(), [package] (const auto& f) { return f.first == package; });

    if (held != files.end())
    {
        // What it holds may no longer be at its path: it is kept rather than a file opened afresh.
        if (held->second != nullptr)
        {
            givenUp.push_back (std::move (file));
            file = std::move (held->second);
        }

        files.erase (held);
    }

    files.emplace_back (package, std::move (file));

    while (files.size() > maxFiles)
    {
        givenUp.push_back (std::move (files.front().second));
        files.erase (files.begin());
    }

    return givenUp;
}

FirmwareUpdater::HeldPackageFiles::File FirmwareUpdater::HeldPackageFiles::replace (const CheckedPackage* package, File file)
{
    const auto held = std::find_if (files.begin(), files.end(), [package] (const auto& f) { return f.first == package; });

    if (held != files.end())
        std::swap (held->second, file);

    return file;
}

bool FirmwareUpdater::selectFirmware (juce::String version)
{
    // _firmwares is fixed after construction; only the selection is shared with the engine thread.
    const auto found = _firmwares.find (MIDIPortsSelector::stringVersionToInt (version));

    if (found == _firmwares.end())
        return false;

    const auto* package = &found->second;
    bool held = false;
    {
        const juce::ScopedLock sl (_stateLock);
        held = _heldPackageFiles.find (package) != nullptr;
    }

    // Opened outside the lock, unless a file is held for it from an earlier selection. A file that
    // cannot be opened now leaves none held: reading the image tries the path again and says why
    // it cannot.
    std::shared_ptr<juce::InputStream> file;

    if (! held)
        file = openPackageFile (*package);

    std::vector<HeldPackageFiles::File> givenUp;
    KeptImages dropped;
    {
        const juce::ScopedLock sl (_stateLock);
        _selectedFirmware = package;
        _selectedVersion = version;
        givenUp = _heldPackageFiles.select (package, std::move (file));

        if (_keptImages.package() != package)
            std::swap (_keptImages, dropped);
    }

    // The files given up and the images dropped are released here, outside the lock (a file by
    // the engine thread, when it is reading it just now).
    return true;
}

FirmwareUpdater::Selection FirmwareUpdater::getSelection() const
{
    const juce::ScopedLock sl (_stateLock);
    return { _selectedFirmware, _selectedVersion, _heldPackageFiles.find (_selectedFirmware) };
}
