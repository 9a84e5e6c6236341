#include "AppTestSupport.h"
#include "TestFolders.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    // Before main(): JUCE sets up X for a GUI program (thread support, and error handlers that
    // report instead of ending the process) only in a standalone application. The widget tests
    // open real windows on a bare X server, which lacks atoms that a window manager would define,
    // so they count as one. The factory is never called: the test's own main runs, not JUCE's.
    const bool standalone = []
    {
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
        return true;
    }();

    // Before main(), so before the port layer makes its once-per-process choice: an empty virtual
    // MIDI folder and a home folder of this process (its log file, its Desktop), since ctest runs
    // test processes side by side.
    const juce::File processFolder = []
    {
        const auto& folder = TestFolders::processFolder();
        folder.getChildFile ("midi").createDirectory();
        folder.getChildFile ("home").createDirectory();
        ::setenv ("BRENLO_VIRTUAL_MIDI", folder.getChildFile ("midi").getFullPathName().toRawUTF8(), 1);
        ::setenv ("HOME", folder.getChildFile ("home").getFullPathName().toRawUTF8(), 1);
        return folder;
    }();
}

namespace AppTestSupport
{
    juce::File virtualMidiFolder()
    {
        return processFolder.getChildFile ("midi");
    }

    ListeningPort::ListeningPort (const juce::String& name)
        : path (virtualMidiFolder().getChildFile (name))
    {
        fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path.getFullPathName().copyToUTF8 (address.sun_path, sizeof (address.sun_path));

        if (fd < 0 || ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || ::listen (fd, 4) != 0)
            ADD_FAILURE() << "cannot listen on " << path.getFullPathName();
    }

    ListeningPort::~ListeningPort()
    {
        if (fd >= 0)
            ::close (fd);

        path.deleteFile();
    }

    juce::String readLog()
    {
        return kpr_logFile().loadFileAsString();
    }

    int countInLog (const juce::String& text)
    {
        const auto log = readLog();
        int count = 0;

        for (int at = log.indexOf (text); at >= 0; at = log.indexOf (at + 1, text))
            ++count;

        return count;
    }
}
