#pragma once

/** What a poll of the instrument found: the port selector answers every poll with one, the
    panel-state reply decodes into one, and the update definitions name them in lower-case words
    ("device detected", "panel erased") to choose the next state. The values are fixed: the panel
    state is stored and compared as these numbers.

    MIDIPortsSelector derives from this, so its users name them MIDIPortsSelector::Result and
    MIDIPortsSelector::deviceDetected; a decoder that needs only the values includes this alone.
*/
struct PollResult
{
    enum Result
    {
        aborted = 0,
        noDevice,
        deviceDetected,
        bootloaderDetected,
        panelModeDetected,
        panelNoUpdate,
        panelErased,
        panelFirmwareSending,
        panelFirmwareSucceeded,
        panelUpdateFailed
    };
};
