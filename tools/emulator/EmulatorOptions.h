#pragma once

#include <functional>
#include <string>

/** Everything the command line sets; see usage(). */
struct EmulatorOptions
{
    std::string folder;                 // --folder, default $BRENLO_VIRTUAL_MIDI
    std::string name = "Tessaril";      // --name
    bool tcp = false;                   // --tcp: a loopback TCP port and its port file
    unsigned deviceId = 0x0008;         // --device 0008 | 000B | 000C
    std::string version = "1.1.0";      // --version: installed firmware
    bool startInBootloader = false;     // --bootloader
    bool bootloaderFamilyReply = true;  // --bootloader-style family | device
    std::string newVersion;             // --new-version (default: the installed version)
    std::string wrongVersion;           // --wrong-version
    std::string recordFile;             // --record
    long long firmwareSize = -1;        // --firmware-size
    std::string expectFile;             // --expect-file
    int idleMs = 3000;                  // --idle-ms
    int eraseReattachMs = 1000;         // --erase-reattach-ms
    int rebootMs = 2000;                // --reboot-ms
    int stayMs = 0;                     // --stay-in-bootloader MS | forever (-1)
    int replugMs = 300;                 // --replug-ms
    int replyDelayMs = 0;               // --reply-delay-ms
    long long unplugAfter = -1;         // --unplug-after
    bool unplugOnce = false;            // --unplug-once
    bool neverReattach = false;         // --never-reattach
    std::string reattachAs;             // --reattach-as
    std::string bootloaderName;         // --bootloader-name
    bool silent = false;                // --silent
    int panelState = 0;                 // --panel-state CODE | none (-1)
    long long progressBytes = 4096;     // --progress-bytes

    /** Where the status lines go; standard output when empty (the in-process emulator sets it). */
    std::function<void (const std::string&)> statusSink;
};

/** The --help text; its options come from the table that parseOptions reads. */
const char* usage();

/** Parses the command line; false with a message in error on a bad option. help is set by --help. */
bool parseOptions (int argc, char** argv, EmulatorOptions& options, bool& help, std::string& error);

/** "a.b.c" or "a.b.cpd" into its parts; false when it is not that form. */
bool parseVersion (const std::string& text, int& a, int& b, int& c, int& d);
