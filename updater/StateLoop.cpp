/*
 * Runs the firmware update as a state machine on its own thread: run picks the machine for this
 * device name and console mode and starts at its initial state, then repeats entering the current
 * state, running its instructions and polling the instrument. Any transition (a poll result, a
 * time-out or a pending state) only changes _currentState under _stateLock through moveToState.
 * The polling loop notices the change when _currentState no longer equals _previousState, and the
 * next turn enters the new state. The window is told of each entry and of progress through
 * postToWindow.
 */
#include "updater/FirmwareUpdater.h"
#include "midi/Log.h"
#include "midi/StoppableWait.h"

FirmwareUpdater::StatesMachine* FirmwareUpdater::findStatesMachine() const
{
    auto machine = _statesMachines.find ({ _deviceName, _consoleMode });
    return machine != _statesMachines.end() ? machine->second.get() : nullptr;
}

void FirmwareUpdater::run()
{
    {
        const juce::ScopedLock sl (_stateLock);
        // Clearing _previousState makes the initial state count as not yet entered, so the first
        // turn enters it.
        _statesMachine = findStatesMachine();
        _previousState = nullptr;
        _currentState = _statesMachine != nullptr ? _statesMachine->findState (_statesMachine->initialState) : nullptr;
    }

    if (_statesMachine == nullptr)
    {
        kpr_log ("No state machine for '" + _deviceName + "' with consoleMode = "
                 + (_consoleMode ? "true" : "false") + " : nothing to run.");
        return;
    }

    if (threadShouldExit())
        return;

    do
    {
        // Null when nothing new is to be entered, or when a restart came while entering; the pause
        // keeps this loop from spinning.
        auto* state = enterCurrentState();
        if (state == nullptr)
        {
            StoppableWait::sleep (idleTurnPauseMs);
            continue;
        }

        processInstructions (state->instructions);

        // An instruction may already have moved to another state; that state is entered next,
        // without polling this one.
        if (! isStillInEnteredState())
            continue;

        auto mode = state->attributes["pollingMode"].toLowerCase();

        if (mode == "scan all ports")
        {
            MIDIPortsSelector::setInputAuto();
            MIDIPortsSelector::setOutputAuto();
            kpr_log ("Scan all ports");
            // After the ports are set to automatic, the state polls as "midi device inquiry"
            // would.
            mode = "midi device inquiry";
        }

        while (isStillInEnteredState() && ! threadShouldExit())
            pollingTurn (*state, mode, state->pollingStates, true);
    }
    while (! threadShouldExit());
}

FirmwareUpdater::State* FirmwareUpdater::enterCurrentState()
{
    State* entering = nullptr;
    juce::uint32 restarts = 0;
    {
        const juce::ScopedLock sl (_stateLock);
        // Equal pointers mean the current state was already entered and announced.
        if (_currentState == _previousState)
            return nullptr;

        entering = _currentState;
        restarts = _restartCount;
    }

    postToWindow (stateChange, this);
    _stateEnterTime = juce::Time::currentTimeMillis();

    {
        const juce::ScopedLock sl (_stateLock);

        // A restart while the window was being told: its state is entered (and reported) next,
        // instead of being taken for the one just reported.
        if (_restartCount != restarts)
            return nullptr;

        // Only from here is the state counted as entered, which ends the "nothing new" case above.
        _previousState = entering;
    }

    _downloadProgress = 0.0;
    postToWindow (updateDownloadPrc, this);
    return entering;
}

bool FirmwareUpdater::isStillInEnteredState()
{
    const juce::ScopedLock sl (_stateLock);
    return _currentState == _previousState;
}

void FirmwareUpdater::pollingTurn (State& state, const juce::String& mode,
                                   const State::PollingStates& transitions, bool takesPendingState)
{
    if (takesPendingState)
    {
        juce::String pending;
        {
            const juce::ScopedLock sl (_stateLock);
            // The swap takes the pending name and clears it in one locked step, so each pending
            // state is used once.
            std::swap (pending, _pendingState);
        }

        if (pending.isNotEmpty())
        {
            moveToState (pending, "pending state");
            return;
        }
    }

    if (threadShouldExit())
        return;

    auto result = MIDIPortsSelector::aborted;
    // An unknown mode returns false and skips the time-out check, so such a state leaves only
    // through a pending state.
    if (! poll (mode, result))
        return;

    const auto now = juce::Time::currentTimeMillis();

    // Any answer from the instrument starts the time-out again.
    if (result > MIDIPortsSelector::noDevice)
        _stateEnterTime = now;

    // With _timeout 10 and the last answer at time T, the move happens on the first turn at or
    // after T + 10000 ms.
    if (now >= _stateEnterTime + (juce::int64) _timeout * 1000)
    {
        auto own = state.attributes.find ("timeoutState");
        // The state's own timeoutState attribute takes precedence over the machine-wide
        // _timeoutState.
        moveToState (own != state.attributes.end() ? own->second : _timeoutState, "timeoutState");

        // A time-out whose state is missing stays put; count the next one from here.
        _stateEnterTime = now;
        return;
    }

    auto transition = transitions.find (result);
    if (transition != transitions.end())
        moveToState (transition->second, "PollingState");
}

bool FirmwareUpdater::poll (const juce::String& mode, MIDIPortsSelector::Result& result)
{
    const auto started = juce::Time::getMillisecondCounter();

    if (mode == "midi device inquiry" || mode == "midi device inquiry 2")
    {
        // The "2" suffix selects the second inquiry variant by passing true.
        result = MIDIPortsSelector::processMIDIDeviceInquiry (_deviceId, mode.endsWith ("2"));

        // An inquiry answered in under idleTurnPauseMs gets an extra pause, so quick answers
        // cannot make the polling loop spin; the unsigned subtraction stays right when the
        // millisecond counter wraps.
        if (juce::Time::getMillisecondCounter() - started < (juce::uint32) idleTurnPauseMs)
            StoppableWait::sleep (emptyInquiryPauseMs);

        return true;
    }

    if (mode == "panel state")
    {
        result = (MIDIPortsSelector::Result) MIDIPortsSelector::getPanelState();
        return true;
    }

    if (mode == "midi ports")
    {
        result = MIDIPortsSelector::checkMIDIPorts();
        StoppableWait::sleep (idleTurnPauseMs);
        return true;
    }

    StoppableWait::sleep (idleTurnPauseMs);
    return false;
}

void FirmwareUpdater::moveToState (const juce::String& stateName, const char* reason)
{
    {
        const juce::ScopedLock sl (_stateLock);
        if (auto* target = _statesMachine != nullptr ? _statesMachine->findState (stateName) : nullptr)
        {
            // Only the pointer changes here; entering, announcing and running instructions happen
            // on the state loop's next turn.
            _currentState = target;
            return;
        }
    }

    // The definitions reader does not check these names; a missing state is never entered.
    kpr_log (juce::String (reason) + " '" + stateName + "' does not exist : staying in the current state.");
}

void FirmwareUpdater::postToWindow (juce::MessageCallbackFunction* bridge, void* argument)
{
    MessageThreadCall::call (bridge, argument);
}
