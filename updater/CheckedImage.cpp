// The firmware image that a transfer sends: read from the selected package's held file and sent
// only while it has the digest taken at start-up; read once before an erase and kept for the
// transfer after it.
#include "updater/FirmwareUpdater.h"
#include "midi/Log.h"
#include "updater/PackageEntryReader.h"

#include <juce_cryptography/juce_cryptography.h>
#include <functional>

namespace
{
    juce::String describe (const FirmwareUpdater::CheckedPackage& package)
    {
        if (package.archiveIndex >= 0)
            return "package " + juce::String (package.archiveIndex) + " appended to " + package.file.getFullPathName();

        return "package " + package.file.getFullPathName();
    }

    /** Reads the entry name of package from file into image and compares it with digest. */
    bool readEntryAsChecked (juce::InputStream& file, const FirmwareUpdater::CheckedPackage& package,
                             const std::string& name, const juce::String& digest,
                             juce::MemoryBlock& image, juce::String& problem)
    {
        const auto entryName = juce::String::fromUTF8 (name.data(), (int) name.size());
        const auto packageBytes = FirmwareUpdater::packageIn (file, package);

        if (packageBytes == nullptr)
            return problem = "the " + describe (package) + " can no longer be read", false;

        juce::ZipFile zip (*packageBytes);

        for (int i = 0; i < zip.getNumEntries(); ++i)
        {
            // Names are compared by their exact bytes.
            if (std::string (zip.getEntry (i)->filename.toRawUTF8()) != name)
                continue;

            if (! PackageEntryReader::readEntry (zip, i, PackageEntryReader::maxSysExBytes, image))
                return problem = "'" + entryName + "' in the " + describe (package) + " can no longer be read", false;

            if (juce::SHA256 (image).toHexString() != digest)
            {
                image.reset();
                return problem = "'" + entryName + "' in the " + describe (package) + " has changed since start-up", false;
            }

            return true;
        }

        return problem = "the " + describe (package) + " no longer holds '" + entryName + "' (changed since start-up)", false;
    }
}

juce::String FirmwareUpdater::firmwareEntryName (const State::SendSysExInstruction& instruction, const juce::String& version)
{
    return instruction.messageKind.replace ("$(version)", version) + ".syx";
}

std::vector<const FirmwareUpdater::State::SendSysExInstruction*> FirmwareUpdater::firmwareTransfers (const StatesMachine& machine)
{
    std::vector<const State::SendSysExInstruction*> transfers;

    std::function<void (const State::Instructions&)> collect = [&] (const State::Instructions& instructions)
    {
        for (const auto& instruction : instructions)
        {
            if (auto* send = dynamic_cast<const State::SendSysExInstruction*> (instruction.get()))
            {
                if (send->messageKind != "erase" && send->messageKind != "panel update state")
                    transfers.push_back (send);
            }
            else if (auto* check = dynamic_cast<const State::CheckInstruction*> (instruction.get()))
            {
                collect (check->instructions);
            }
        }
    };

    for (const auto& state : machine.states)
        collect (state.second->instructions);

    return transfers;
}

bool FirmwareUpdater::readCheckedImage (const Selection& selection, const juce::String& entryName,
                                        juce::MemoryBlock& image, juce::String& problem)
{
    image.reset();

    if (selection.package == nullptr)
        return problem = "no firmware package is selected", false;

    const auto& package = *selection.package;

    // Names are compared by their exact bytes, among the entries checked at start-up only.
    const std::string name (entryName.toRawUTF8());
    const auto digest = package.digests.find (name);

    if (digest == package.digests.end())
        return problem = "the " + describe (package) + " holds no checked entry named '" + entryName + "'", false;

    if (selection.file != nullptr && readEntryAsChecked (*selection.file, package, name, digest->second, image, problem))
        return true;

    // The held file no longer gives the checked bytes (rewritten in place) or none could be held:
    // the file now at the package's path may be the checked package put back.
    juce::String problemAtPath;
    std::shared_ptr<juce::InputStream> atPath = openPackageFile (package);

    if (atPath == nullptr)
        problemAtPath = "the " + describe (package) + " can no longer be read (deleted or replaced since start-up)";
    else if (readEntryAsChecked (*atPath, package, name, digest->second, image, problemAtPath))
    {
        {
            const juce::ScopedLock sl (_stateLock);
            atPath = _heldPackageFiles.replace (selection.package, std::move (atPath));
        }

        return true;
    }

    // The file at the path, read afresh, says best what the package is now; when there is none,
    // the held file's problem (if one is held) says what became of the checked one.
    if (atPath != nullptr || selection.file == nullptr)
        problem = problemAtPath;

    return false;
}

bool FirmwareUpdater::canSendAfterErase()
{
    // The images kept for an earlier erase whose transfer never ran go first (released outside
    // the lock): whatever this check finds, no transfer sends what an earlier check read.
    StatesMachine* machine = nullptr;
    KeptImages earlier;
    {
        const juce::ScopedLock sl (_stateLock);
        machine = _statesMachine;
        std::swap (_keptImages, earlier);
    }

    earlier = {};

    if (machine == nullptr)
        return true;

    const auto selection = getSelection();
    KeptImages checked;

    for (const auto* transfer : firmwareTransfers (*machine))
    {
        const auto entryName = firmwareEntryName (*transfer, selection.version);

        if (checked.holds (selection.package, entryName))
            continue;

        juce::MemoryBlock image;
        juce::String problem;

        if (! readCheckedImage (selection, entryName, image, problem))
        {
            kpr_log ("Erase not sent, firmware '" + entryName + "' could not be sent after it: " + problem);
            return false;
        }

        // One package's checked entries never inflate beyond the bound together, so each is kept;
        // one that was not would be read and checked again by its transfer.
        checked.keep (selection.package, entryName, std::move (image));
    }

    // A selection changed meanwhile keeps none: its transfer reads its own package.
    {
        const juce::ScopedLock sl (_stateLock);

        if (_selectedFirmware == selection.package)
            std::swap (_keptImages, checked);
    }

    return true;
}

bool FirmwareUpdater::takeCheckedImage (const Selection& selection, const juce::String& entryName,
                                        juce::MemoryBlock& image, juce::String& problem)
{
    image.reset();
    {
        // Taken out, so that it is released with the transfer: a new update checks again.
        const juce::ScopedLock sl (_stateLock);

        if (_keptImages.take (selection.package, entryName, image))
            return true;
    }

    return readCheckedImage (selection, entryName, image, problem);
}

//==================================================================================================
bool FirmwareUpdater::KeptImages::keep (const CheckedPackage* package, const juce::String& entryName, juce::MemoryBlock&& image)
{
    const auto size = (juce::int64) image.getSize();

    if (package == nullptr || (owner != nullptr && owner != package) || holds (package, entryName)
         || total + size > PackageEntryReader::maxPackageBytes)
        return false;

    owner = package;
    images[entryName.toStdString()] = std::move (image);
    total += size;
    return true;
}

bool FirmwareUpdater::KeptImages::holds (const CheckedPackage* package, const juce::String& entryName) const
{
    return package != nullptr && package == owner && images.count (entryName.toStdString()) != 0;
}

bool FirmwareUpdater::KeptImages::take (const CheckedPackage* package, const juce::String& entryName, juce::MemoryBlock& image)
{
    if (! holds (package, entryName))
        return false;

    const auto found = images.find (entryName.toStdString());
    total -= (juce::int64) found->second.getSize();
    image.swapWith (found->second);
    images.erase (found);

    if (images.empty())
        owner = nullptr;

    return true;
}
