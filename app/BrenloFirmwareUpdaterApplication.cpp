#include "app/BrenloFirmwareUpdaterApplication.h"
#include "app/MainComponent.h"
#include "app/MainWindow.h"
#include "midi/Log.h"

#if JUCE_LINUX || JUCE_BSD
 #include <cerrno>
 #include <csignal>
 #include <fcntl.h>
 #include <unistd.h>
#endif

namespace
{
   #if JUCE_LINUX || JUCE_BSD
    /** SIGTERM (sent at a desktop logout) and SIGHUP (the terminal that started the program was
        closed) end the program as the close button does, so that the log still ends in
        "shutdown"; the framework handles SIGINT in the same way by itself. A SIGHUP that the
        starter chose to ignore (nohup) stays ignored. The
        handler only writes a byte to a pipe that the message loop watches. The pipe stays open
        for the rest of the process, so a late signal never writes into a reused descriptor. */
    namespace TerminationSignal
    {
        int pipeEnds[2] { -1, -1 };

        extern "C" void onSignal (int)
        {
            const int savedErrno = errno;
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write (pipeEnds[1], &byte, 1);
            errno = savedErrno;
        }

        void install (std::function<void()> quit)
        {
            if (pipeEnds[0] < 0)
            {
                if (::pipe (pipeEnds) != 0)
                    return;

                for (int end : pipeEnds)
                    ::fcntl (end, F_SETFL, ::fcntl (end, F_GETFL) | O_NONBLOCK);
            }

            juce::LinuxEventLoop::registerFdCallback (pipeEnds[0], [quit] (int fd)
            {
                char bytes[16];
                while (::read (fd, bytes, sizeof (bytes)) > 0) {}
                quit();
            });

            struct sigaction action {};
            action.sa_handler = onSignal;
            sigemptyset (&action.sa_mask);
            ::sigaction (SIGTERM, &action, nullptr);

            struct sigaction hangUp {};
            if (::sigaction (SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
                ::sigaction (SIGHUP, &action, nullptr);
        }

        void remove()
        {
            if (pipeEnds[0] >= 0)
                juce::LinuxEventLoop::unregisterFdCallback (pipeEnds[0]);
        }
    }
   #endif
}

BrenloFirmwareUpdaterApplication::BrenloFirmwareUpdaterApplication() = default;

BrenloFirmwareUpdaterApplication::~BrenloFirmwareUpdaterApplication()
{
   #if JUCE_LINUX || JUCE_BSD
    TerminationSignal::remove();
   #endif

    mainWindow.reset();

   #if JUCE_LINUX || JUCE_BSD
    xEventQueueWatch.reset();
   #endif

    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    lookAndFeel.reset();
}

const juce::String BrenloFirmwareUpdaterApplication::getApplicationName()    { return applicationName; }
const juce::String BrenloFirmwareUpdaterApplication::getApplicationVersion() { return applicationVersion; }
bool BrenloFirmwareUpdaterApplication::moreThanOneInstanceAllowed()          { return false; }

void BrenloFirmwareUpdaterApplication::initialise (const juce::String&)
{
    kpr_openLog();

   #if JUCE_LINUX || JUCE_BSD
    TerminationSignal::install ([this] { systemRequestedQuit(); });
   #endif

    // Widgets without a look of their own draw in the classic look, grey and black.
    lookAndFeel = std::make_unique<juce::LookAndFeel_V2>();
    juce::LookAndFeel::setDefaultLookAndFeel (lookAndFeel.get());

   #if JUCE_LINUX || JUCE_BSD
    // Before the window: a start-up alert is shown while the window is being built.
    xEventQueueWatch = std::make_unique<XEventQueueWatch>();
   #endif

    mainWindow = std::make_unique<MainWindow> (getApplicationName(), deviceName);

    // A start failure (bad definitions, no package) quits from inside the window's construction.
    startFailed = juce::MessageManager::getInstance()->hasStopMessageBeenSent();
}

void BrenloFirmwareUpdaterApplication::shutdown()
{
    // This framework calls shutdown even when initialise ended in a quit request; a failed start
    // is no shutdown, and the destructor deletes the window.
    if (startFailed)
        return;

    // A transfer under way is stopped first, so that the line saying how far it got is in the log.
    if (auto* content = mainWindow != nullptr ? dynamic_cast<MainComponent*> (mainWindow->getContentComponent()) : nullptr)
        content->stopEngine();

    // Written and closed in one step, before the window goes: nothing that the engine and the
    // window log while they are being deleted may land after "shutdown".
    kpr_closeLog ("shutdown");

    auto window = std::move (mainWindow);
    window.reset();
}

void BrenloFirmwareUpdaterApplication::anotherInstanceStarted (const juce::String&)
{
}

void BrenloFirmwareUpdaterApplication::systemRequestedQuit()
{
    juce::JUCEApplicationBase::quit();
}
