#pragma once

#include "midi/MIDIPortsSelector.h"
#include "midi/MessageThreadCall.h"
#include "updater/FirmwareUpdaterCallback.h"

#include <juce_core/juce_core.h>
#include <map>
#include <memory>
#include <utility>
#include <vector>

/** The update engine: the state machines of the update definitions, the firmware packages, and
    the thread "FirmwareUpdater" that runs the machine of one instrument.

    Its behaviour lives in one file per subject:
      updater/UpdateDefinitions.cpp   parseXml and parseXmlInstruction (the definitions reader)
      updater/FirmwarePackages.cpp    collecting, checking, listing and selecting packages
      updater/FirmwareUpdater.cpp     construction, destruction, the button, the machine restart
      updater/StateLoop.cpp           the thread body: entering states, polling turns, time-outs
      updater/Bridges.cpp             the five message-thread bridges
      updater/Instructions.cpp        processInstructions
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
                int packetSize = 256;           // 32 to 256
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

    /** Stops the thread, then releases the package streams, the archive and the machines. */
    ~FirmwareUpdater() override;

    /** The thread body: enters states, runs their instructions and polls. */
    void run() override;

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

    /** The instructions of first and the elements after it; PollingState elements go to state. */
    State::Instructions parseXmlInstruction (const juce::XmlElement* first, StatesMachine* machine, State* state);

    //==============================================================================================
    // Firmware packages (updater/FirmwarePackages.cpp)

    using FirmwareStreams = std::map<int, std::unique_ptr<juce::InputStream>>;

    void collectAvailableFirmwares (const juce::StringArray& searchFolders);
    static void findFirmwareStreams (const juce::File& path, FirmwareStreams& firmwares);
    static int checkFirmwareFile (juce::InputStream& stream);
    juce::StringArray getAvailableFirmwares() const;
    juce::String getLatestAvailableFirmware() const;
    bool selectFirmware (juce::String version);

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
    // Instructions (updater/Instructions.cpp) and the firmware transfer (updater/FirmwareTransfer.cpp)

    void processInstructions (State::Instructions& instructions);
    void transferFirmware (State::SendSysExInstruction& instruction);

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
    FirmwareStreams _firmwares;                       // every stream is released before _packageArchive
    juce::InputStream* _selectedFirmware = nullptr;  // one of _firmwares
    juce::String _selectedVersion;
    std::map<std::pair<juce::String, bool>, std::unique_ptr<StatesMachine>> _statesMachines;
    juce::int64 _stateEnterTime = 0;
    StatesMachine* _statesMachine = nullptr;
    State* _previousState = nullptr;
    State* _currentState = nullptr;
    juce::String _pendingState;
    double _downloadProgress = 0.0;
    juce::CriticalSection _stateLock;   // guards _statesMachine, the three states and the selection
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

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareUpdater)
};
