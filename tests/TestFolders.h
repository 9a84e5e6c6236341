#pragma once

// Folders that a test process makes for itself in the temporary folder, shared by every process on
// the machine: other runs of the tests, in this PID namespace or in another one (a container, a CI
// job), make and sweep their own there at the same time.
//
// A process id tells nothing about a folder's owner: a process in another PID namespace sees none
// of ours, and an id that ends is soon taken again. So a folder's name is only unique, and its
// owner holds a lock on a file inside it for its whole life; the system drops that lock when the
// process ends, however it ends. A sweep removes only a folder whose lock it can take.

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

namespace TestPlatform { class FileLock; }

namespace TestFolders
{
    /** A folder <parent>/<prefix><pid>-<random>, made and locked by this process, removed with
        the object. The pid only helps a person reading the temporary folder. */
    class OwnedFolder final
    {
    public:
        /** nullptr when it cannot be made. */
        static std::unique_ptr<OwnedFolder> make (const juce::File& parent, const std::string& prefix);

        ~OwnedFolder();

        const juce::File& folder() const  { return path; }

        /** Lets go of the lock without removing the folder, as a process that is killed does. */
        void abandon();

        static constexpr const char* lockFileName = "owner.lock";

    private:
        OwnedFolder (juce::File, std::unique_ptr<TestPlatform::FileLock>);

        juce::File path;
        std::unique_ptr<TestPlatform::FileLock> lock;
    };

    /** Removes every folder <parent>/<prefix>* whose owner has let go of its lock. A folder without
        the lock file (one being made) is left alone. */
    void sweepAbandoned (const juce::File& parent, const std::string& prefix);

    /** The prefix of the process folders in the temporary folder. */
    inline constexpr const char* processFolderPrefix = "brenlo-process-";

    /** This process's own folder in the temporary folder, made on first use, after the
        abandoned process folders of processes that are gone have been swept. Everything a test
        process keeps for itself (its virtual MIDI ports, its home folder) lies inside it. */
    const juce::File& processFolder();
}
