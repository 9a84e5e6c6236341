#include "EmulatorOptions.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

const char* usage()
{
    return
R"(tessaril-emulator: plays a Brenlo instrument on one virtual MIDI port.

The port is a UNIX-domain socket named NAME in FOLDER (with --tcp, a file NAME
there naming a TCP port on 127.0.0.1), the wire of the updater's virtual MIDI
ports (BRENLO_VIRTUAL_MIDI=FOLDER). Connections that start with the byte 'O'
carry MIDI to the instrument; every reply goes to each connection that started
with 'I'. The emulator never touches a real MIDI device.

Usage: tessaril-emulator [options]

Port and instrument:
  --folder DIR             folder of the socket (default: $BRENLO_VIRTUAL_MIDI)
  --name NAME              port (socket) name (default: Tessaril)
  --tcp                    serve a TCP port on 127.0.0.1 (chosen by the system) instead of
                           a socket: the file NAME holds "tcp 127.0.0.1 PORT" and a line
                           feed, written under a temporary name and renamed once listening
  --device ID              0008 (Tessaril, default), 000B (Lumendrix) or 000C (Kelvo 52)
  --version V              installed firmware, a.b.c or a.b.cpd (default: 1.1.0)
  --bootloader             start in bootloader mode
  --bootloader-style S     family (default): the bootloader answers the identity request
                           with family byte 0F: F0 7E 7F 06 02 04 00 0F 00 00 00 00 00 00 F7.
                           device: as the device itself does: 000B answers with member
                           00 01; 000C answers like its firmware but ignores the
                           alternative inquiry; 0008 uses the family form anyway.
  --panel-state CODE|none  000C only: the code (0..127) of its panel-state reply
                           F0 04 0C 31 01 CODE F7, or none for no reply (default: 0)
  --reply-delay-ms MS      delay every reply by MS milliseconds (default: 0)
  --replug-ms MS           how long the bootloader and normal commands (and SIGUSR1) keep
                           the port unplugged (default: 300)
  --silent                 answer nothing (the port is there, the instrument mute)

Firmware update:
  --record FILE            every firmware byte received after an erase is written to FILE
                           (emptied at each erase)
  --firmware-size N        the update is complete after N firmware bytes
  --expect-file FILE       the update is complete after as many bytes as FILE holds; the
                           bytes received are then compared with it
  --idle-ms MS             the firmware stream has ended when no byte came for MS
                           milliseconds after the first one (default: 3000)
  --new-version V          version after a successful update (default: the installed one)
  --wrong-version V        answer V after the update instead of the new version
  --erase-reattach-ms MS   how long the erase keeps the port unplugged (default: 1000)
  --reboot-ms MS           how long the reboot after the firmware keeps it unplugged
                           (default: 2000)
  --progress-bytes N       a firmware-bytes line at least every N bytes (default: 4096)
  --stay-in-bootloader MS  after the last firmware byte, stay attached in bootloader mode
                           (answering as the bootloader) for MS milliseconds before the
                           reboot; forever: until the reboot command (default: 0)

Faults:
  --unplug-after N         unplug after N firmware bytes (the rest is not taken), then
                           reattach in bootloader mode after --erase-reattach-ms
  --unplug-once            --unplug-after cuts only the first firmware stream; the
                           streams after later erases are taken whole (a retry succeeds)
  --never-reattach         after an erase, a reboot or --unplug-after, stay unplugged
  --reattach-as NAME       after an erase, a reboot or --unplug-after, reattach under NAME
                           (the port keeps that name from then on)
  --bootloader-name NAME   the port's name in bootloader mode (a bootloader with a USB
                           name of its own); normal mode keeps --name (or --reattach-as)

  --help                   this text

Behaviour:
  Normal mode: the identity request F0 7E 7F 06 01 F7 gets the identity reply
    F0 7E 7F 06 02 04 00 DD m1 m2 r1 r2 r3 r4 F7 (DD = device id low byte):
      0008: m = 00 00, v = a*100 + b*10 + c, r1 = v & 7F, r2 = v >> 7, r3 = r4 = 00
      000B, 000C: m = 00 00, r1 = d (0 without a p part), r2 = a, r3 = b, r4 = c
    000C also answers the alternative inquiry F0 04 0C 16 01 F7 with
    F0 04 0C 16 00 00 00 00 00 00 00 00 64 00 00 F7 and the panel-state request
    F0 04 0C 31 (twelve 00) F7 as --panel-state says. An erase request is ignored.
  Bootloader mode: the identity request gets the bootloader reply (--bootloader-style).
    The erase request F0 04 DD 11 F7 empties the record file, unplugs the port and
    reattaches it after --erase-reattach-ms, still in bootloader mode, ready for firmware.
  Firmware: after an erase, the bytes of every output connection that does not carry a
    request (identity, alternative, panel-state, panel-update-state or erase) are firmware
    bytes, recorded in arrival order. When --firmware-size or --expect-file bytes have
    arrived, or the stream stops for --idle-ms, the instrument reboots (after the stay of
    --stay-in-bootloader, during which it still answers as its bootloader): it unplugs and
    after --reboot-ms reattaches in normal mode answering the new version (--wrong-version
    if given). When fewer bytes than expected came, or they differ from --expect-file, it
    reattaches in bootloader mode instead (a failed update).
  Unplug removes the socket file and closes every connection; reattach creates it again.
  With --tcp the same holds for the port file and the TCP listener (on a new port).

Commands on standard input, one per line (end of input is ignored):
  bootloader   the user holds the buttons and powers on: unplug, reattach after
               --replug-ms in bootloader mode (SIGUSR1 does the same)
  normal       power-cycle into normal mode: unplug, reattach after --replug-ms
  unplug       unplug and stay unplugged
  plug         reattach now, in the current mode
  panel CODE   set the panel-state code (or: panel none)
  reboot       end a --stay-in-bootloader stay now: the reboot after the firmware follows
  quit         stop, as SIGTERM and SIGINT do: the socket is removed

Status lines on standard output, one per event, flushed at once:
  ready                            listening, after the start
  identity-request                 an identity request arrived (also when --silent)
  alternative-request              an alternative device inquiry arrived
  panel-state-request              a panel-state request arrived
  panel-update-state-request       a panel-update-state request arrived
  erase-ignored                    an erase request arrived in normal mode
  erased                           an erase request was taken (bootloader mode)
  unplugged                        the socket is gone
  attached MODE NAME               the socket is there again; MODE is normal or bootloader
  bootloader                       the bootloader step is done (after its attached line)
  normal                           the normal power-cycle is done (after its attached line)
  firmware-start                   the first firmware byte after an erase
  firmware-bytes N                 N firmware bytes so far; always printed at the end too
  firmware-complete N              the expected number of bytes arrived
  firmware-idle N                  the stream stopped with N bytes
  firmware-match | firmware-mismatch   comparison with --expect-file
  staying                          the firmware has ended; the reboot waits (--stay-in-bootloader)
  reboot-ignored                   a reboot command without a firmware that waits for it
  rebooted VERSION                 reattached after a successful update, answering VERSION
  panel-state CODE|none            after a panel command
  stopped                          on quit, SIGTERM or SIGINT, after the socket was removed

Exit status: 0 after a clean stop, 2 for a bad command line, 1 when the socket (or port file)
cannot be made.
)";
}

bool parseVersion (const std::string& text, int& a, int& b, int& c, int& d)
{
    static const std::regex form ("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})(p([0-9]{1,3}))?$");
    std::smatch m;
    if (! std::regex_match (text, m, form))
        return false;

    a = std::stoi (m[1].str());
    b = std::stoi (m[2].str());
    c = std::stoi (m[3].str());
    d = m[5].matched ? std::stoi (m[5].str()) : 0;
    return true;
}

namespace
{
    bool toNumber (const std::string& text, long long& value)
    {
        char* end = nullptr;
        value = std::strtoll (text.c_str(), &end, 10);
        return ! text.empty() && *end == 0 && value >= 0;
    }

    bool toMs (const std::string& text, int& value)
    {
        long long v = 0;
        if (! toNumber (text, v) || v > 86400000)
            return false;
        value = (int) v;
        return true;
    }

    bool validVersion (const std::string& text)
    {
        int a, b, c, d;
        return parseVersion (text, a, b, c, d) && a < 128 && b < 128 && c < 128 && d < 128;
    }
}

bool parseOptions (int argc, char** argv, EmulatorOptions& o, bool& help, std::string& error)
{
    help = false;

    if (const char* folder = std::getenv ("BRENLO_VIRTUAL_MIDI"))
        o.folder = folder;

    for (int i = 1; i < argc; ++i)
    {
        const std::string option (argv[i]);

        if (option == "--help" || option == "-h") { help = true; return true; }
        if (option == "--bootloader")     { o.startInBootloader = true; continue; }
        if (option == "--never-reattach") { o.neverReattach = true; continue; }
        if (option == "--unplug-once")    { o.unplugOnce = true; continue; }
        if (option == "--silent")         { o.silent = true; continue; }
        if (option == "--tcp")            { o.tcp = true; continue; }

        if (i + 1 >= argc)
        {
            error = "unknown option or missing value: " + option;
            return false;
        }

        const std::string value (argv[++i]);
        bool ok = true;
        long long number = 0;

        if (option == "--folder")                 o.folder = value;
        else if (option == "--name")              { o.name = value; ok = ! value.empty() && value.find ('/') == std::string::npos; }
        else if (option == "--device")
        {
            if (value == "0008" || value == "8")        o.deviceId = 0x0008;
            else if (value == "000B" || value == "000b" || value == "B" || value == "b") o.deviceId = 0x000B;
            else if (value == "000C" || value == "000c" || value == "C" || value == "c") o.deviceId = 0x000C;
            else ok = false;
        }
        else if (option == "--version")           { o.version = value; ok = validVersion (value); }
        else if (option == "--bootloader-style")
        {
            ok = value == "family" || value == "device";
            o.bootloaderFamilyReply = value == "family";
        }
        else if (option == "--new-version")       { o.newVersion = value; ok = validVersion (value); }
        else if (option == "--wrong-version")     { o.wrongVersion = value; ok = validVersion (value); }
        else if (option == "--record")            o.recordFile = value;
        else if (option == "--firmware-size")     { ok = toNumber (value, number); o.firmwareSize = number; }
        else if (option == "--expect-file")
        {
            o.expectFile = value;
            std::ifstream file (value, std::ios::binary | std::ios::ate);
            ok = file.good();
            if (! ok)
                error = "cannot read " + value;
        }
        else if (option == "--idle-ms")           ok = toMs (value, o.idleMs) && o.idleMs > 0;
        else if (option == "--erase-reattach-ms") ok = toMs (value, o.eraseReattachMs);
        else if (option == "--reboot-ms")         ok = toMs (value, o.rebootMs);
        else if (option == "--stay-in-bootloader")
        {
            if (value == "forever")
                o.stayMs = -1;
            else
                ok = toMs (value, o.stayMs);
        }
        else if (option == "--replug-ms")         ok = toMs (value, o.replugMs);
        else if (option == "--reply-delay-ms")    ok = toMs (value, o.replyDelayMs);
        else if (option == "--unplug-after")      { ok = toNumber (value, number); o.unplugAfter = number; }
        else if (option == "--reattach-as")       { o.reattachAs = value; ok = ! value.empty() && value.find ('/') == std::string::npos; }
        else if (option == "--bootloader-name")   { o.bootloaderName = value; ok = ! value.empty() && value.find ('/') == std::string::npos; }
        else if (option == "--progress-bytes")    { ok = toNumber (value, number) && number > 0; o.progressBytes = number; }
        else if (option == "--panel-state")
        {
            if (value == "none")
                o.panelState = -1;
            else
            {
                ok = toNumber (value, number) && number < 128;
                o.panelState = (int) number;
            }
        }
        else
        {
            error = "unknown option: " + option;
            return false;
        }

        if (! ok)
        {
            if (error.empty())
                error = "bad value for " + option + ": " + value;
            return false;
        }
    }

    if (o.folder.empty())
    {
        error = "no folder: give --folder or set BRENLO_VIRTUAL_MIDI";
        return false;
    }

    if (o.newVersion.empty())
        o.newVersion = o.version;

    return true;
}
