#include "TestFolders.h"
#include "TestPlatform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace TestFolders
{

namespace
{
    namespace fs = std::filesystem;

    // JUCE's directory iteration passes over socket files, so folders are read and removed with
    // std::filesystem.
    fs::path pathOf (const juce::File& file)
    {
        return fs::u8path (file.getFullPathName().toStdString());
    }

    std::string randomSuffix()
    {
        static std::mt19937_64 generator = []
        {
            std::random_device device;
            std::seed_seq seed { device(), device(), (unsigned) TestPlatform::processId(),
                                 (unsigned) std::chrono::steady_clock::now().time_since_epoch().count() };
            return std::mt19937_64 (seed);
        }();

        char text[17];
        std::snprintf (text, sizeof (text), "%016llx", (unsigned long long) generator());
        return text;
    }
}

std::unique_ptr<OwnedFolder> OwnedFolder::make (const juce::File& parent, const std::string& prefix)
{
    const auto base = prefix + std::to_string (TestPlatform::processId()) + "-";

    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto folder = parent.getChildFile (juce::String::fromUTF8 ((base + randomSuffix()).c_str()));

        // create_directory makes the folder atomically and says whether it was this call that
        // made it, so no two makers ever share a name.
        std::error_code error;
        if (! fs::create_directory (pathOf (folder), error))
        {
            if (error)
                return {};
            continue;
        }

        // The lock file is locked under a name that sweeps do not open, then given its name: a
        // sweep never finds it between its creation and its lock.
        const auto staging = pathOf (folder) / (std::string (lockFileName) + ".new");
        auto lock = TestPlatform::createLockedFile (staging.u8string());
        fs::rename (staging, pathOf (folder) / lockFileName, error);

        if (lock == nullptr || error)
        {
            lock.reset();
            fs::remove_all (pathOf (folder), error);
            return {};
        }

        return std::unique_ptr<OwnedFolder> (new OwnedFolder (folder, std::move (lock)));
    }

    return {};
}

OwnedFolder::OwnedFolder (juce::File folder, std::unique_ptr<TestPlatform::FileLock> heldLock)
    : path (std::move (folder)), lock (std::move (heldLock))
{
}

OwnedFolder::~OwnedFolder()
{
    if (lock == nullptr)
        return;   // abandoned

    // A file that is open cannot be removed on Windows: the lock goes first. A sweep that takes it
    // in between only removes what is being removed anyway.
    lock.reset();
    std::error_code ignored;
    fs::remove_all (pathOf (path), ignored);
}

void OwnedFolder::abandon()
{
    lock.reset();
}

void sweepAbandoned (const juce::File& parent, const std::string& prefix)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator (pathOf (parent), error))
    {
        if (entry.path().filename().string().rfind (prefix, 0) != 0 || ! entry.is_directory (error))
            continue;

        // Taken only when its owner is gone, and let go before the removal, since Windows removes
        // no file that is open. No owner ever comes back to a folder it has let go of.
        if (auto lock = TestPlatform::tryLockFile ((entry.path() / OwnedFolder::lockFileName).u8string()))
        {
            lock.reset();
            std::error_code ignored;
            fs::remove_all (entry.path(), ignored);
        }
    }
}

const juce::File& processFolder()
{
    static const auto owned = []
    {
        const auto temporary = juce::File::getSpecialLocation (juce::File::tempDirectory);
        sweepAbandoned (temporary, processFolderPrefix);

        auto folder = OwnedFolder::make (temporary, processFolderPrefix);
        if (folder == nullptr)
        {
            std::fprintf (stderr, "test support: cannot make a folder of this process's own in %s\n",
                          temporary.getFullPathName().toRawUTF8());
            std::abort();
        }
        return folder;
    }();

    return owned->folder();
}

} // namespace TestFolders
