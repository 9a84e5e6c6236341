// Collecting, listing and selecting firmware packages: the archive appended to the executable,
// the search folders, and the log of each package not taken.
#include "updater/FirmwareUpdater.h"
#include "midi/Log.h"
#include "updater/PackageEntryReader.h"
#include "updater/PackagePaths.h"
#include "midi/Flavour.h"

#include <algorithm>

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
        of in (plus the record's own 22). */
    bool hasEndRecordNearEnd (juce::FileInputStream& in, juce::int64 searchedBytes)
    {
        constexpr juce::int64 recordBytes = 22;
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

    bool hasEndRecordNearEnd (const juce::File& file, juce::int64 searchedBytes)
    {
        juce::FileInputStream in (file);
        return in.openedOk() && hasEndRecordNearEnd (in, searchedBytes);
    }

    // The packaging step puts the appended archive's end record in the executable's last bytes.
    constexpr juce::int64 appendedEndRecordSearch = 1024;
    // A package file may end in a comment of up to 65,535 bytes after its end record.
    constexpr juce::int64 packageEndRecordSearch = 65535;

}

bool FirmwareUpdater::isRegularFile (const juce::File& file)
{
    return PackagePaths::whyNotARegularFile (file).isEmpty();
}

bool FirmwareUpdater::isPackageFileCandidate (const juce::File& file, juce::String& rejection)
{
    // JUCE reads a whole file that has no end record near its end: the size is bounded first,
    // then the record looked for, before JUCE sees the file.
    rejection = PackagePaths::whyNotARegularFile (file);

    if (rejection.isNotEmpty())
        return false;

    if (file.getSize() > PackageEntryReader::maxPackageBytes)
    {
        rejection = "larger than " + juce::String (PackageEntryReader::maxPackageBytes) + " bytes";
        return false;
    }

    juce::FileInputStream in (file);

    if (! in.openedOk())
        rejection = "cannot be read: " + PackagePaths::reasonText (in.getStatus().getErrorMessage());
    else if (! hasEndRecordNearEnd (in, packageEndRecordSearch))
        rejection = "no ZIP end record at its end (not a ZIP archive, or truncated)";

    return rejection.isEmpty();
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

    bool areSamePackage (const FirmwareUpdater::CheckedPackage& a, const FirmwareUpdater::CheckedPackage& b)
    {
        return a.archiveIndex < 0 && b.archiveIndex < 0 && PackagePaths::areSame (a.file, b.file);
    }

    /** Stores checked under version; a package of the same version found earlier gives way. */
    void keep (FirmwareUpdater::CheckedPackages& firmwares, int version, FirmwareUpdater::CheckedPackage checked,
               const juce::String& description)
    {
        const auto earlier = firmwares.find (version);

        // The same file found again (named by itself and in its folder, or through a link) is not
        // passed over for itself.
        if (earlier != firmwares.end() && ! areSamePackage (earlier->second, checked))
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

    // A folder named twice (the program started from the Desktop, which is then its own folder
    // too) is searched once, where it first stands: a second search would find each package again.
    juce::Array<juce::File> searched;

    for (const auto& folder : searchFolders)
    {
        const juce::File path (folder);

        if (std::any_of (searched.begin(), searched.end(), [&] (const juce::File& s) { return PackagePaths::areSame (s, path); }))
            continue;

        searched.add (path);
        findFirmwareStreams (path, _firmwares);
    }
}

void FirmwareUpdater::findFirmwareStreams (const juce::File& path, CheckedPackages& firmwares)
{
    if (! path.isDirectory())
    {
        // A search folder that does not exist holds nothing to report; a link to nothing does.
        if (! path.exists() && ! path.isSymbolicLink())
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

    // JUCE lists a folder that may not be read as an empty one.
    const auto unlisted = PackagePaths::whyNotListable (path);

    if (unlisted.isNotEmpty())
    {
        kpr_log ("Folder '" + path.getFullPathName() + "' not searched: cannot be read: " + unlisted);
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

size_t FirmwareUpdater::HeldPackageFiles::position (const CheckedPackage* package) const
{
    return (size_t) std::distance (files.begin(), std::find_if (files.begin(), files.end(),
                                                                [package] (const auto& f) { return f.first == package; }));
}

FirmwareUpdater::HeldPackageFiles::File FirmwareUpdater::HeldPackageFiles::find (const CheckedPackage* package) const
{
    const auto held = position (package);
    return held < files.size() ? files[held].second : nullptr;
}

std::vector<FirmwareUpdater::HeldPackageFiles::File> FirmwareUpdater::HeldPackageFiles::select (const CheckedPackage* package, File file)
{
    std::vector<File> givenUp;
    const auto held = position (package);

    if (held < files.size())
    {
        // What it holds may no longer be at its path: it is kept rather than a file opened afresh.
        if (files[held].second != nullptr)
        {
            givenUp.push_back (std::move (file));
            file = std::move (files[held].second);
        }

        files.erase (files.begin() + (std::ptrdiff_t) held);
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
    const auto held = position (package);

    if (held < files.size())
        std::swap (files[held].second, file);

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
