#pragma once

#include <juce_core/juce_core.h>

/** What the file system says about the paths where packages are looked for, in its own terms.

    JUCE is silent on exactly what the log must name: it lists a folder it may not read as an
    empty one, and takes a link that leads nowhere for a file that does not exist. */
namespace PackagePaths
{
    /** Empty for a regular file (links followed) that may be looked at; otherwise why not, for
        the log: "broken link to '<target>'" (with the system's reason in brackets when the links
        loop), "cannot be read: <the system's reason>", or "not a regular file" for a folder, a
        pipe or a device, which would block or never end when opened or read. */
    juce::String whyNotARegularFile (const juce::File& file);

    /** Empty when the entries of folder can be listed; otherwise the system's reason, such as
        "permission denied". */
    juce::String whyNotListable (const juce::File& folder);

    /** True when a and b are one file or folder however they are named: through a link, and on
        Windows in another letter case or by a short name. Paths that cannot be looked at are
        compared by name. */
    bool areSame (const juce::File& a, const juce::File& b);

    /** A system's error text as a reason in a log line: "Permission denied" and "Access is
        denied." become "permission denied" and "access is denied". */
    juce::String reasonText (const juce::String& systemText);
}
