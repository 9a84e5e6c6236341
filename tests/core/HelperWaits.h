#pragma once

// How long the tests wait for what a helper process (the emulator, a test port's thread) does
// on its own time: start, print a line, answer. Far beyond what it takes, so that a busy machine
// (two cores, sanitizers, Wine) does not pass for a fault; the waits end as soon as it happens,
// so they cost time only when the test fails anyway.

namespace HelperWaits
{
    /** A line of the emulator: its start ("ready") or what it did on a command or a message. */
    constexpr int lineMs = 30000;

    /** A reply, or the messages that a port should receive. */
    constexpr int replyMs = 20000;
}
