#pragma once

#if defined (_WIN32)

#include <windows.h>
#include <mmsystem.h>

/** The Windows multimedia calls that WinMMRawMidiSink makes on its one opened output (the
    midiOut... functions of the same names, on that output's handle). Tests record them. */
class WinMMOutput
{
public:
    virtual ~WinMMOutput() = default;

    virtual MMRESULT prepareHeader (MIDIHDR& header) = 0;
    virtual MMRESULT longMsg (MIDIHDR& header) = 0;
    virtual MMRESULT unprepareHeader (MIDIHDR& header) = 0;
    virtual MMRESULT reset() = 0;
    virtual MMRESULT close() = 0;
};

#endif
