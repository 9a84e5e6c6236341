#pragma once

/** Every difference between the program's two flavours, listed in one place.

    The program is built as a windows flavour and a macos flavour from the same sources; on Linux
    both are built, so that every branch is compiled and tested. BRENLO_WINDOWS_BUILD (1 or 0,
    set on each flavour's targets by cmake/Flavour.cmake) is the one macro that tells them apart.
    Code asks the named values below, with `if constexpr` where it branches; each value says
    where it is used and why the flavours differ there.

    One difference cannot be a value: the menu bar with its About box and Preferences dialog
    exists in the windows flavour only. Its code, app/windows/, is compiled for that flavour
    alone (cmake/Flavour.cmake), so what declares or reaches it stays behind
    `#if BRENLO_WINDOWS_BUILD`: app/MainWindow.h, app/MainWindow.cpp and app/MainComponent.h (and
    tests/app/MainWindowTests.cpp, tests/app/WindowsDialogTests.cpp).

    Differences between the operating systems are no flavours (both flavours build on Linux):
    they stay behind their own seams, midi/RawMidiSink.h (with midi/JuceMidiPorts.cpp),
    midi/VirtualSockets.h, app/XEventQueueWatch.h, app/RepaintPump.h,
    updater/PackagePaths.h, and the tests' tests/TestPlatform.h.
*/
#if ! defined (BRENLO_WINDOWS_BUILD)
 #error "BRENLO_WINDOWS_BUILD names the flavour: link a tessaril_core_<flavour> target (cmake/Flavour.cmake)"
#endif

namespace Flavour
{
    /** The windows flavour (else the macos flavour). */
    constexpr bool isWindows = BRENLO_WINDOWS_BUILD != 0;

    /** midi/Log.cpp: the log lies in the user's application-data folder (Windows) rather than in
        ~/Library/Logs (macOS): where each system keeps a program's logs. */
    constexpr bool logsInApplicationData = isWindows;

    /** midi/MIDIPortsSelector.cpp: no identity request is sent once the application has been
        asked to quit, so a quit that the Windows program posts while the engine still polls
        costs no further reply wait. */
    constexpr bool inquiryEndsAtQuit = isWindows;

    /** midi/MIDIPortsSelector.cpp: a chosen output that is no longer listed turns the output
        choice back to "Auto" in the Windows program, so the next polls search every output
        (the instrument's last known output first); the macOS program keeps asking for the
        chosen one. */
    constexpr bool missingOutputMeansAuto = isWindows;

    /** midi/MIDIPortsSelector.cpp: the same for the chosen input. Windows may bring a
        re-enumerated instrument back under another name ("2- <name>", or its bootloader's own),
        so the next polls listen on every input and the one that answers is chosen; the macOS
        program keeps waiting for the chosen name. */
    constexpr bool missingInputMeansAuto = isWindows;

    /** updater/PackageCheck.cpp: the path separator of the flavour's system; only it cuts
        the folder part off a digest list's name inside a package. */
    constexpr const char* pathSeparator = isWindows ? "\\" : "/";

    /** updater/FirmwarePackages.cpp: the application file is the executable itself (Windows),
        which may carry the package archive; a macOS application is its bundle, a folder, when
        the executable lies in one. */
    constexpr bool applicationIsExecutable = isWindows;

    /** app/MainComponentStartup.cpp: packages and StateMachines.xml are looked for beside the
        executable (Windows), or in the application's resources with a StateMachines.xml on the
        Desktop taking precedence (macOS). */
    constexpr bool resourcesBesideExecutable = isWindows;

    /** updater/FirmwareUpdater.h: how long destroying the engine waits for its thread to stop.
        A stop request ends every wait within one slice, so neither limit is reached in practice. */
    constexpr int engineStopLimitMs = isWindows ? 5000 : 3000;
}
