#pragma once

#include "midi/Flavour.h"
#include "midi/MIDIPortsSelector.h"
#include "midi/MessageThreadCall.h"
#include "midi/StoppableWait.h"
#include "midi/SysexSender.h"
#include "updater/FirmwareUpdaterCallback.h"

#include <juce_core/juce_core.h>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/** The update engine: the state machines of the update definitions, the firmware packages, and
    the thread "FirmwareUpdater" that runs the machine of one instrument.

    Its behaviour lives in one file per subject:
      updater/UpdateDefinitions.cpp   parseXml and parseXmlInstruction (the definitions reader)
      updater/FirmwarePackages.cpp    collecting, listing and selecting packages
      updater/PackageCheck.cpp        checkFirmwareFile: the digest list, the version, the digests
      updater/FirmwareUpdater.cpp     construction, destruction, the button, the machine restart
      updater/StateLoop.cpp           the thread body: entering states, polling turns, time-outs
      updater/Bridges.cpp             the five message-thread bridges
      updater/Instructions.cpp        processInstructions
      updater/CheckedImage.cpp        the image a transfer sends: read from the selected package, checked,
                                      kept from the erase check to the transfer
      updater/FirmwareTransfer.cpp    the firmware transfer and its end polling
*/
class FirmwareUpdater : public juce::Thread
{
public:
    //==============================================================================================
    /** Raised for invalid update definitions; message ends in "The app will quit.". */
    class FirmwareUpdaterException
    {
    public:
        FirmwareUpdaterException (int c, juce::String m) : code (c), message (std::move (m)) {}

        int code;
        juce::String message;
    };

    //==============================================================================================
    /** One parsed FirmwareUpdater element: the states of one instrument's machine. */
    class StatesMachine
    {
    public:
        /** One parsed State element. */
        class State
        {
        public:
            /** What a state does on entry; the executor tells the kinds apart by class. Abstract:
                only the seven kinds below are ever created. */
            class Instruction
            {
            public:
                virtual ~Instruction() = 0;
            };

            using Instructions = std::vector<std::unique_ptr<Instruction>>;
            using PollingStates = std::map<MIDIPortsSelector::Result, juce::String>;

            class TextFieldInstruction final : public Instruction
            {
            public:
                juce::String name;        // component ID of the label
                juce::String text;
                bool visible = true;
            };

            class ButtonInstruction final : public Instruction
            {
            public:
                juce::String name;        // component ID of the button
                juce::String text;
                juce::String state;       // enabled only for exactly "enabled"
                juce::String gotoState;   // may be empty
            };

            class PrintInstruction final : public Instruction
            {
            public:
                juce::String text;
                bool textIsTrue = false;
            };

            class SendSysExInstruction final : public Instruction
            {
            public:
                juce::String messageKind;       // "erase", "panel update state" or an entry pattern
                juce::String endPollingMode;
                int packetSize = 256;           // SysexSender's minPacketSize to maxPacketSize
                float waitTime = 0.5f;          // > 0, milliseconds added to each packet's pause
                PollingStates pollingStates;    // the transfer's own transitions
            };

            class WaitInstruction final : public Instruction
            {
            public:
                float time = 0.0f;              // seconds, never negative
            };

            class GotoStateInstruction final : public Instruction
            {
            public:
                juce::String state;
            };

            class CheckInstruction final : public Instruction
            {
            public:
                juce::String name;              // "versionNumber" is the only check known
                bool value = false;
                Instructions instructions;      // run when the check comes out as value says
            };

            explicit State (juce::String stateName) : name (std::move (stateName)) {}
            virtual ~State() = default;

            juce::String name;
            std::map<juce::String, juce::String> attributes;   // every attribute but name
            Instructions instructions;
            PollingStates pollingStates;

            JUCE_DECLARE_NON_COPYABLE (State)
        };

        StatesMachine() = default;
        virtual ~StatesMachine() = default;

        /** The state of this machine named name, or null. */
        State* findState (const juce::String& stateName) const
        {
            auto it = states.find (stateName);
            return it != states.end() ? it->second.get() : nullptr;
        }

        juce::String initialState;
        std::map<juce::String, std::unique_ptr<State>> states;

        JUCE_DECLARE_NON_COPYABLE (StatesMachine)
    };

    using State = StatesMachine::State;

    //==============================================================================================
    /** Parses the definitions text (the compiled-in one) and collects the packages of
        searchFolders. Throws FirmwareUpdaterException; does not start the thread. */
    FirmwareUpdater (const juce::String& definitions, juce::String deviceName, bool consoleMode,
                     FirmwareUpdaterCallback* callback, juce::StringArray& searchFolders);

    /** The same with a StateMachines.xml file. */
    FirmwareUpdater (const juce::File& definitions, juce::String deviceName, bool consoleMode,
                     FirmwareUpdaterCallback* callback, juce::StringArray& searchFolders);

    /** Stops the thread, then releases the archive and the machines. */
    ~FirmwareUpdater() override;

    /** The thread body: enters states, runs their instructions and polls. */
    void run() override;

    /** The machine of this engine's instrument and console mode, or null when the definitions
        hold none: the thread then has nothing to run. */
    StatesMachine* findStatesMachine() const;

    /** The window's button whose component name is name was pressed (message thread). */
    void buttonPressed (juce::String name);

    /** The port choosers start the machine over at its initial state (message thread). */
    void restartMachine();

    static juce::StringArray getMidiInputDevices();
    static juce::StringArray getMidiOutputDevices();

    //==============================================================================================
    // The definitions reader (updater/UpdateDefinitions.cpp)

    /** Validates the element of this engine's instrument and builds its machine. */
    void parseXml (juce::XmlDocument& document);

    /** The text of a definitions file, read only when it is a regular file of at most
        maxDefinitionsBytes; throws FirmwareUpdaterException otherwise. */
    static juce::String readDefinitionsFile (const juce::File& file);

    /** Throws FirmwareUpdaterException, for the text exactly as JUCE's reader is to be given it,
        when it holds markup that the reader cannot read safely: elements nested deeper than maxDefinitionsDepth (it recurses once per level and
        would overflow the stack), a document type declaration, and "&" right before "<" (both give
        an entity whose text it reads again as markup, and at that text's end it reads past it). */
    static void checkDefinitionsMarkup (const juce::String& text);

    // Real definitions are a few dozen KiB nested six deep; these leave ample room.
    static constexpr juce::int64 maxDefinitionsBytes = 4 * 1024 * 1024;
    static constexpr int maxDefinitionsDepth = 256;

    /** The instructions of first and the elements after it; PollingState elements go to state. */
    State::Instructions parseXmlInstruction (const juce::XmlElement* first, StatesMachine* machine, State* state);

    //==============================================================================================
    // Firmware packages (updater/FirmwarePackages.cpp; the check in updater/PackageCheck.cpp)

    /** A package that passed the check at start-up: where it lies and the SHA-256 digest of every
        SysEx entry that was checked, by the entry name's exact bytes. Only the files of packages
        selected so far are held open (see HeldPackageFiles); the transfer sends an entry only when
        the bytes it reads still have the digest taken here. */
    struct CheckedPackage
    {
        using Digests = std::map<std::string, juce::String>;

        juce::File file;          // the package file, or the application file for an archived one
        int archiveIndex = -1;    // its entry in _packageArchive, or -1 for a file of its own
        Digests digests;          // exact entry name -> lower-case hexadecimal SHA-256
    };

    using CheckedPackages = std::map<int, CheckedPackage>;

    /** The files of the packages selected so far (for an archived package, the application file),
        each held open from its selection: a package moved, renamed or deleted after start-up still
        gives the bytes that were checked, also when another was selected in between. At most
        maxFiles are held; selecting one more gives up the file of the package selected longest
        ago, which is then opened again by its path when it is selected again. Guarded by
        _stateLock; a file given up is returned, to be closed outside the lock. Shared so that the
        engine thread can read a file while the window selects another package. */
    class HeldPackageFiles
    {
    public:
        using File = std::shared_ptr<juce::InputStream>;

        static constexpr size_t maxFiles = 8;

        /** The file held for package, or null. */
        File find (const CheckedPackage* package) const;

        /** Makes package the one selected last and holds file for it, unless a file is held for it
            already. Returns the files given up. */
        std::vector<File> select (const CheckedPackage* package, File file);

        /** Holds file for package in place of the one it holds, if it is held at all. Returns the
            file given up, or file itself when package is not held. */
        File replace (const CheckedPackage* package, File file);

        size_t size() const   { return files.size(); }

    private:
        using Files = std::vector<std::pair<const CheckedPackage*, File>>;

        /** The index of package in files, or files.size() when it is not held. */
        size_t position (const CheckedPackage* package) const;

        Files files;   // the package selected last at the back
    };

    /** The selected package, its version text and its open file, read together under _stateLock
        so that a transfer never pairs one version's entry name with another version's package. */
    struct Selection
    {
        const CheckedPackage* package = nullptr;
        juce::String version;
        std::shared_ptr<juce::InputStream> file;   // may be null: the file could not be opened
    };

    void collectAvailableFirmwares (const juce::StringArray& searchFolders);
    static void findFirmwareStreams (const juce::File& path, CheckedPackages& firmwares);
    static int checkFirmwareFile (juce::InputStream& stream);
    /** The same, filling digests with the checked SysEx entries of a valid package; for an
        invalid one, rejection says why (for the log). */
    static int checkFirmwareFile (juce::InputStream& stream, CheckedPackage::Digests& digests, juce::String& rejection);
    /** True for a regular file, following symbolic links: a pipe or a device would block or
        never end when opened or read. */
    static bool isRegularFile (const juce::File& file);
    /** True for a regular file (or a link to one) that may be a package by its size and its end
        record; anything else (a pipe, a device, a huge or truncated file) is never opened as one.
        When it is not, rejection says why. */
    static bool isPackageFileCandidate (const juce::File& file, juce::String& rejection);
    static bool isPackageFileCandidate (const juce::File& file);
    /** The file that holds a checked package, opened afresh: the package file itself, or the
        application file for a package of the appended archive. Null when it is no longer a
        regular file that may hold the package, or cannot be opened. */
    static std::unique_ptr<juce::InputStream> openPackageFile (const CheckedPackage& package);
    /** A stream over the package's own bytes read from file (what openPackageFile gave), or null.
        For a package file of its own it reads through file, which must outlive it. */
    static std::unique_ptr<juce::InputStream> packageIn (juce::InputStream& file, const CheckedPackage& package);
    /** A fresh stream over a checked package, or null when it can no longer be read as one. */
    std::unique_ptr<juce::InputStream> openCheckedPackage (const CheckedPackage& package) const;
    juce::StringArray getAvailableFirmwares() const;
    juce::String getLatestAvailableFirmware() const;
    /** The version that is selected unless the user chooses another: the newest whose package
        holds every firmware entry that the machine's transfers need for that version; the newest
        of all when none does (its transfer then says what is missing). Empty without packages. */
    juce::String getDefaultFirmware() const;
    /** The first firmware entry that the machine's transfers need for version and its package
        lacks, or empty when it holds them all (or there is no such package or machine). */
    juce::String missingTransferEntry (int version) const;
    /** Logs each package that lacks an entry its own version's transfers need. */
    void logIncompletePackages() const;
    /** Selects the package of version and holds its file open (see HeldPackageFiles). Images kept
        for another package are dropped. */
    bool selectFirmware (juce::String version);
    /** The selection, read in one locked step. */
    Selection getSelection() const;

    /** The program's own application file, whose appended archive may hold packages. Tests point
        it elsewhere with setApplicationFileForTesting. */
    static juce::File getApplicationFile();
    static void setApplicationFileForTesting (const juce::File& file);

    //==============================================================================================
    // Message-thread bridges (updater/Bridges.cpp): each takes its argument as void* and returns null.

    static void* stateChange (void* engine);
    static void* updateDownloadPrc (void* engine);
    static void* updateTextField (void* textFieldInstruction);
    static void* updateButton (void* buttonInstruction);
    static void* print (void* printInstruction);

    //==============================================================================================
    // Instructions (updater/Instructions.cpp), the firmware transfer (updater/FirmwareTransfer.cpp)
    // and its checked image (updater/CheckedImage.cpp)

    void processInstructions (State::Instructions& instructions);
    void transferFirmware (State::SendSysExInstruction& instruction);

    /** The entry that instruction sends for version: its pattern with "$(version)" replaced,
        plus ".syx". */
    static juce::String firmwareEntryName (const State::SendSysExInstruction& instruction, const juce::String& version);

    /** The machine's firmware transfers: its SendSysEx instructions that are neither an erase nor a
        panel request, wherever they stand (inside a Check too). */
    static std::vector<const State::SendSysExInstruction*> firmwareTransfers (const StatesMachine& machine);

    /** Reads entryName from the selected package into image when it is one of the entries checked
        at start-up and its bytes still have the digest taken then: from the held file, else from
        the package's path (the checked package put back), which is then held instead. Otherwise
        false, with problem naming the cause. */
    bool readCheckedImage (const Selection& selection, const juce::String& entryName,
                           juce::MemoryBlock& image, juce::String& problem);

    /** The images read and checked right before an erase, which the transfers after it send: once
        the instrument is erased, nothing that happens to the package file changes the update. They
        are the images of one package, each entry once, together at most
        PackageEntryReader::maxPackageBytes. Guarded by _stateLock; images are moved in and out
        whole, and released outside the lock. */
    class KeptImages
    {
    public:
        /** Keeps image as the checked entryName of package, unless that would go beyond the bound
            or images of another package are kept. False when it was not kept. */
        bool keep (const CheckedPackage* package, const juce::String& entryName, juce::MemoryBlock&& image);

        /** True when an image of entryName is kept for package. */
        bool holds (const CheckedPackage* package, const juce::String& entryName) const;

        /** Moves the image of entryName kept for package into image and forgets it; false, with
            image untouched, when none is kept. */
        bool take (const CheckedPackage* package, const juce::String& entryName, juce::MemoryBlock& image);

        /** The package whose images are kept, or null. */
        const CheckedPackage* package() const   { return owner; }

        juce::int64 bytes() const   { return total; }

    private:
        const CheckedPackage* owner = nullptr;
        std::map<std::string, juce::MemoryBlock> images;   // by the entry name's exact bytes
        juce::int64 total = 0;
    };

    /** Before an erase: true when every firmware entry that the machine's transfers will need can
        be read as checked, and then keeps those images for the transfers (_keptImages); otherwise
        logs the cause and returns false, and nothing is erased. */
    bool canSendAfterErase();

    /** The transfer's image of entryName: the one kept at the erase check for the same package,
        taken out of _keptImages, else read and checked now (a machine that does not erase first). */
    bool takeCheckedImage (const Selection& selection, const juce::String& entryName,
                           juce::MemoryBlock& image, juce::String& problem);

    //==============================================================================================
    // The three stop limits, named together. A stop request ends every wait within one
    // StoppableWait slice, so none of them is reached in practice. The engine's is what a person
    // waits for when the window closes; inside the engine, the transfer waits for its sender (one
    // stuck in a send is logged, not killed); the sender's destructor then waits longer than the
    // transfer did, as the last chance to end that thread before its output and data are released.
    static constexpr int engineStopLimitMs = Flavour::engineStopLimitMs;   // differs per flavour
    static constexpr int transferStopLimitMs = 4000;     // the transfer's wait for its sender
    static constexpr int senderStopLimitMs = SysexSender::stopLimitMs;   // the sender's own destructor
    static_assert (transferStopLimitMs < senderStopLimitMs, "the sender's own stop outlasts the transfer's");
    static_assert (engineStopLimitMs >= 20 * StoppableWait::sliceMs, "room for every wait to notice a stop");

    //==============================================================================================
    static FirmwareUpdaterCallback* _callback;
    static MIDIPortsSelector _MIDISelector;

    juce::String _deviceName;
    juce::uint16 _deviceId = 0;
    bool _consoleMode = false;
    bool _advancedMode = false;                      // written and compared only by the window
    juce::String _fileNamePattern;
    bool _sha256Check = false;
    int _timeout = -1;
    juce::String _timeoutState;
    std::unique_ptr<juce::ZipFile> _packageArchive;
    CheckedPackages _firmwares;                         // fixed after construction
    const CheckedPackage* _selectedFirmware = nullptr;  // one of _firmwares
    juce::String _selectedVersion;
    HeldPackageFiles _heldPackageFiles;                 // the selected package's among them
    KeptImages _keptImages;                             // of the selected package only
    std::map<std::pair<juce::String, bool>, std::unique_ptr<StatesMachine>> _statesMachines;
    juce::int64 _stateEnterTime = 0;
    StatesMachine* _statesMachine = nullptr;
    State* _previousState = nullptr;
    State* _currentState = nullptr;
    juce::String _pendingState;
    double _downloadProgress = 0.0;
    juce::CriticalSection _stateLock;   // guards _statesMachine, the three states and the selection (_selectedFirmware,
                                        // _selectedVersion, _heldPackageFiles, _keptImages)
    juce::uint32 _restartCount = 0;     // under _stateLock: restarts so far, so none is lost

private:
    void construct (juce::XmlDocument& document, juce::String deviceName, bool consoleMode,
                    FirmwareUpdaterCallback* callback, const juce::StringArray& searchFolders);

    // The state loop's pieces (updater/StateLoop.cpp)
    State* enterCurrentState();
    bool isStillInEnteredState();
    void pollingTurn (State& state, const juce::String& mode, const State::PollingStates& transitions,
                      bool takesPendingState);
    bool poll (const juce::String& mode, MIDIPortsSelector::Result& result);
    void moveToState (const juce::String& stateName, const char* reason);
    void postToWindow (juce::MessageCallbackFunction* bridge, void* argument);

    // Pauses between turns that send nothing, so that waiting costs almost no CPU while a finish,
    // a button press or a lost port is still noticed within a few milliseconds.
    static constexpr int idleTurnPauseMs = 10;
    // An inquiry with no port at all returns at once; pacing it keeps an empty system quiet.
    static constexpr int emptyInquiryPauseMs = 100;
    // The transfer's watch turn: the sender paces the packets itself; the watch only has to notice
    // a finished sender, a button press, a stop or a lost port soon enough for a person, without
    // listing the ports hundreds of times a second.
    static constexpr int transferWatchTurnMs = 50;

    // The instructions' steps (updater/Instructions.cpp), one per kind that does more than one call
    void processInstruction (State::Instruction& instruction);
    void processSendSysEx (State::SendSysExInstruction& instruction);
    void eraseAndWait();
    void processWait (const State::WaitInstruction& wait);
    void processCheck (State::CheckInstruction& check);

    // The transfer's steps (updater/FirmwareTransfer.cpp)

    /** How a transfer ended before its last byte, if it did: the port vanished, or it stopped
        taking packets while still listed. */
    enum class ConnectionBreak { none, portLost, packetRefused };

    MIDIPortsSelector::Result sendImage (juce::MemoryBlock& image, const juce::String& entryName,
                                         const State::SendSysExInstruction& instruction, ConnectionBreak& connectionBreak);
    void reportTransferProgress (double sent, double total, const juce::String& entryName, int& lastPercent);
    bool transferInterrupted();
    void finishTransfer (State::SendSysExInstruction& instruction, State* executing,
                         MIDIPortsSelector::Result result, ConnectionBreak connectionBreak);
    void leaveUnstartedTransfer (const State::SendSysExInstruction& instruction, State& executing);

    /** The end polling of a SendSysEx: its polling mode ("none" when the mode polls nothing) and
        the transitions it takes, the instruction's own or, for "midi device inquiry 2", those of
        the state that runs it. */
    struct EndPolling
    {
        juce::String mode;
        bool polls;
        const State::PollingStates* transitions;
    };

    static EndPolling endPollingOf (const State::SendSysExInstruction& instruction, const State& executing);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareUpdater)
};
