// Start-up with packages and definitions of the test's own: the started engine, the choosers,
// the definitions file rules, the rejected definitions, and advanced mode around a running engine.
#include "AppTestSupport.h"
#include "core/PackageFixtures.h"
#include "midi/Flavour.h"

#include <sys/stat.h>

using namespace AppTestSupport;

namespace
{
    // The line each start of the machine logs on entering its first state from 'none'; counting it
    // tells how many times the engine has started, since a restart logs it again.
    const juce::String initialEntry = "State 'Idle, no device' (from State 'none')";

    // The definitions file from the source tree, copied into test folders as a valid file and
    // edited into a console-only one further down.
    juce::File sourceDefinitions()
    {
        return juce::File (BRENLO_SOURCE_DIR).getChildFile ("resources/StateMachines.xml");
    }

    juce::String selectedVersion (FirmwareUpdater& engine)
    {
        // Read under `_stateLock`, the lock these tests take around every engine field they read
        // or set.
        const juce::ScopedLock sl (engine._stateLock);
        return engine._selectedVersion;
    }
}

class MainComponentStartup : public AppTest
{
protected:
    void SetUp() override
    {
        // The log is opened after the base set-up, so `countInLog` sees everything start-up
        // writes. On tear-down it is closed after the base tear-down and then deleted, so no test
        // counts another test's lines.
        AppTest::SetUp();
        kpr_openLog();
    }

    void TearDown() override
    {
        AppTest::TearDown();
        kpr_closeLog();
        kpr_logFile().deleteFile();
    }

    void addPackage (const juce::String& version)
    {
        // The file name follows the `tessaril-fw-` pattern that the definitions' `fileNamePattern`
        // names. Without it the package would not be one of the firmware files.
        PackageFixtures::write (packages.folder.getChildFile ("tessaril-fw-" + version + ".kpf"),
                                PackageFixtures::package (version, version.hashCode()));
    }

    juce::ComboBox& chooser (const juce::String& name) { return findWithName<juce::ComboBox> (name); }
    juce::Label& field (const juce::String& id)        { return findWithId<juce::Label> (id); }

    /** Runs messages until the log holds text count times. */
    bool waitForLog (const juce::String& text, int count)
    {
        // `runMessageLoopUntil` gives up after `busyMachineLimitMs` and returns false, so a
        // missing log line fails the ASSERT instead of hanging the test.
        return TestSupport::runMessageLoopUntil ([&] { return countInLog (text) >= count; }, busyMachineLimitMs);
    }

    juce::StringArray items (juce::ComboBox& box)
    {
        juce::StringArray rows;
        // Each row becomes "text=id", and separators become "---", so a whole menu compares with
        // one `StringArray`. An example is "Auto=-1", "---", "Tessaril A=1".
        for (juce::PopupMenu::MenuItemIterator it (*box.getRootMenu()); it.next();)
            rows.add (it.getItem().isSeparator ? juce::String ("---") : it.getItem().text + "=" + juce::String (it.getItem().itemID));
        return rows;
    }
};

TEST_F (MainComponentStartup, StartsTheEngineOnTheNewestPackage)
{
    // The versions are added out of order. The chooser lists them newest first (2.2.1=1,
    // 2.2.0p1=2, 2.1.0=3), so 2.2.0p1 sorts after 2.1.0 and before 2.2.1, and the engine takes id
    // 1.
    for (auto version : { "2.2.0p1", "2.1.0", "2.2.1" })
        addPackage (version);

    makeComponent();

    EXPECT_TRUE (alerts.empty());
    EXPECT_EQ (quitRequests, 0);

    auto* engine = component->getFirmwareUpdater();
    ASSERT_NE (engine, nullptr);
    EXPECT_TRUE (engine->isThreadRunning());
    EXPECT_EQ (selectedVersion (*engine), "2.2.1");

    EXPECT_EQ (items (chooser ("Firmware versions")), juce::StringArray ("2.2.1=1", "2.2.0p1=2", "2.1.0=3"));
    EXPECT_EQ (chooser ("Firmware versions").getSelectedId(), 1);
    EXPECT_EQ (field ("AvailableVersion").getText(), "2.2.1");
    EXPECT_EQ (field ("Installing").getText(), "Installing 0%");
    EXPECT_FALSE (findWithId<juce::TextButton> ("InstallCancel").isEnabled());
    EXPECT_EQ (component->getBounds(), juce::Rectangle<int> (0, 0, 640, 320));
    // No definitions file was given, so the log names the compiled-in definitions, and it does so
    // exactly once.
    EXPECT_EQ (countInLog ("Using inbuilt state machine definitions"), 1);

    // The compiled-in machine begins idle, with no device on the empty virtual ports.
    ASSERT_TRUE (waitForLog (initialEntry, 1));
    EXPECT_TRUE (component->isIdle());
    EXPECT_TRUE (chooser ("MIDI Inputs").isEnabled());
}

TEST_F (MainComponentStartup, AMislabelledNewestPackageIsListedButNotSelected)
{
    // Its digest list says 2.3.0, its firmware entry is 2.2.1's: every Install of it would fail.
    const auto content = PackageFixtures::sysEx (2000, 5);
    const juce::String entry ("tessaril-fw-2.2.1.syx");
    PackageFixtures::write (packages.folder.getChildFile ("tessaril-fw-2.3.0.kpf"),
                            PackageFixtures::zip ({ { entry, content, 6 },
                                                    { "tessaril-fw-2.3.0.sha", PackageFixtures::text (PackageFixtures::digestLine (content, entry)) } }));
    for (auto version : { "2.1.0", "2.2.1" })
        addPackage (version);

    makeComponent();

    auto* engine = component->getFirmwareUpdater();
    ASSERT_NE (engine, nullptr);
    EXPECT_EQ (selectedVersion (*engine), "2.2.1");
    // 2.3.0 still heads the list as id 1. The selection falls to id 2, 2.2.1, the newest package
    // whose archive holds the firmware entry its name calls for.
    EXPECT_EQ (items (chooser ("Firmware versions")), juce::StringArray ("2.3.0=1", "2.2.1=2", "2.1.0=3"));
    EXPECT_EQ (chooser ("Firmware versions").getSelectedId(), 2);
    EXPECT_EQ (field ("AvailableVersion").getText(), "2.2.1");
    EXPECT_EQ (countInLog ("holds no 'tessaril-fw-2.3.0.syx'"), 1);
}

TEST_F (MainComponentStartup, PortChoosersListTheDevicesAfterAuto)
{
    // B is opened before A, yet the expected rows put A first, both after Auto and a separator.
    ListeningPort b ("Tessaril B"), a ("Tessaril A");

    makeComponent();

    for (auto* index : { "MIDI Inputs", "MIDI Outputs" })
    {
        EXPECT_EQ (items (chooser (index)), juce::StringArray ("Auto=-1", "---", "Tessaril A=1", "Tessaril B=2"));
        EXPECT_EQ (chooser (index).getSelectedId(), -1);
        EXPECT_EQ (chooser (index).getText(), "Auto");
    }
}

TEST_F (MainComponentStartup, AdvancedModeRestartsTheRunningEngine)
{
    addPackage ("2.2.1");
    makeComponent();
    auto* engine = component->getFirmwareUpdater();
    // The test waits for the first start's entry, so that the count of 2 below can only come from
    // the restart that advanced mode makes.
    ASSERT_TRUE (waitForLog (initialEntry, 1));

    // The same engine object restarts each time: its thread runs again and the entry count grows
    // by one per switch. The height goes 320 to 408 and back.
    component->setAdvancedMode (true);
    EXPECT_TRUE (engine->isThreadRunning());
    EXPECT_TRUE (engine->_advancedMode);
    EXPECT_EQ (component->getHeight(), 408);
    ASSERT_TRUE (waitForLog (initialEntry, 2));

    component->setAdvancedMode (false);
    EXPECT_TRUE (engine->isThreadRunning());
    EXPECT_EQ (component->getHeight(), 320);
    ASSERT_TRUE (waitForLog (initialEntry, 3));
}

TEST_F (MainComponentStartup, AdvancedChoicesSelectThePackageAndRestartOnPorts)
{
    for (auto version : { "2.1.0", "2.2.1" })
        addPackage (version);

    makeComponent();
    auto* engine = component->getFirmwareUpdater();
    ASSERT_TRUE (waitForLog (initialEntry, 1));
    // The engine that advanced mode starts anew has entered its initial state before the count is
    // taken: a report of it still on its way would be taken for a port's restart.
    component->setAdvancedMode (true);
    ASSERT_TRUE (waitForLog (initialEntry, 2));

    // A version: shown and selected, the machine goes on.
    const auto entriesBefore = countInLog ("(from State 'none')");
    // The rows are 2.2.1=1 and 2.1.0=2, so id 2 picks 2.1.0. With `sendNotificationSync`, the
    // handler has run before the label and the engine are checked.
    chooser ("Firmware versions").setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (field ("AvailableVersion").getText(), "2.1.0");
    EXPECT_EQ (selectedVersion (*engine), "2.1.0");

    // A port: the machine starts over at its initial state.
    chooser ("MIDI Inputs").setSelectedId (-1, juce::dontSendNotification);
    component->comboBoxChanged (&chooser ("MIDI Inputs"));
    ASSERT_TRUE (waitForLog ("(from State 'none')", entriesBefore + 1));

    component->comboBoxChanged (&chooser ("MIDI Outputs"));
    ASSERT_TRUE (waitForLog ("(from State 'none')", entriesBefore + 2));
    // Both port restarts keep the version picked before them.
    EXPECT_EQ (selectedVersion (*engine), "2.1.0");
}

//==================================================================================================
TEST_F (MainComponentStartup, RejectedDefinitionsLeaveTheLayoutAndQuit)
{
    addPackage ("2.2.1");
    // The bad file is cut off mid-element. The valid copy sits in a folder of its own, and bad
    // comes first in the candidate list.
    const auto bad = PackageFixtures::write (packages.folder.getChildFile ("bad/StateMachines.xml"),
                                             PackageFixtures::text ("<FirmwareUpdaters><FirmwareUpdater"));
    const auto valid = packages.folder.getChildFile ("valid/StateMachines.xml");
    ASSERT_TRUE (valid.getParentDirectory().createDirectory());
    ASSERT_TRUE (sourceDefinitions().copyFileTo (valid));

    // The first file that exists is used even when it is invalid.
    makeComponent ({ bad, valid });

    // There is exactly one alert, and one quit request, with no engine made.
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0].title, "Bad XML Document");
    EXPECT_TRUE (alerts[0].message.endsWith ("The app will quit.")) << alerts[0].message;
    EXPECT_EQ (quitRequests, 1);
    EXPECT_EQ (component->getFirmwareUpdater(), nullptr);

    // The component keeps 640 by 408, not the 320 a finished start-up gives. Installing stays at
    // 100% and the button stays enabled, reading Cancel.
    EXPECT_EQ (component->getBounds(), juce::Rectangle<int> (0, 0, 640, 408));
    EXPECT_EQ (component->findChildWithID ("InstallCancel"), nullptr);
    // Start-up ended before it gave the IDs: the widgets are found by name.
    auto& button = findWithName<juce::TextButton> ("InstallCancel");
    EXPECT_EQ (findWithName<juce::Label> ("device").getText(), "");
    EXPECT_EQ (findWithName<juce::Label> ("Installing").getText(), "Installing 100%");
    EXPECT_TRUE (button.isEnabled());
    EXPECT_EQ (button.getButtonText(), "Cancel");

    for (auto* name : { "MIDI Inputs", "MIDI Outputs", "Firmware versions" })
        EXPECT_EQ (chooser (name).getNumItems(), 0);

    // No definitions source is logged, not even the compiled-in one.
    EXPECT_EQ (countInLog ("Using "), 0);

    // Without an engine, advanced mode is only the size; the button and the choosers change
    // nothing and log nothing.
    const auto logBefore = readLog();
    component->setAdvancedMode (true);
    EXPECT_TRUE (component->isAdvancedMode());
    EXPECT_EQ (component->getBounds(), juce::Rectangle<int> (0, 0, 640, 408));

    button.triggerClick();
    for (auto* name : { "MIDI Inputs", "MIDI Outputs", "Firmware versions" })
        component->comboBoxChanged (&chooser (name));
    // `triggerClick` posts the click, so it only reaches its handler once the posted messages run.
    ASSERT_TRUE (runPostedMessages());   // the click included

    EXPECT_EQ (component->getFirmwareUpdater(), nullptr);
    EXPECT_EQ (readLog(), logBefore);
    // The quit request is not repeated.
    EXPECT_EQ (quitRequests, 1);
    EXPECT_EQ (button.getButtonText(), "Cancel");
    EXPECT_EQ (findWithName<juce::Label> ("AvailableVersion").getText(), "");

    // Leaving advanced mode still shrinks the component to 320 without an engine.
    component->setAdvancedMode (false);
    EXPECT_FALSE (component->isAdvancedMode());
    EXPECT_EQ (component->getBounds(), juce::Rectangle<int> (0, 0, 640, 320));
}

TEST_F (MainComponentStartup, FirstExistingDefinitionsFileIsUsed)
{
    addPackage ("2.2.1");
    const auto valid = packages.folder.getChildFile ("valid/StateMachines.xml");
    ASSERT_TRUE (valid.getParentDirectory().createDirectory());
    ASSERT_TRUE (sourceDefinitions().copyFileTo (valid));

    // The missing file is passed over because it does not exist, and the valid one is used and
    // logged with its full path.
    makeComponent ({ packages.folder.getChildFile ("missing/StateMachines.xml"), valid });

    EXPECT_TRUE (alerts.empty());
    ASSERT_NE (component->getFirmwareUpdater(), nullptr);
    EXPECT_EQ (countInLog ("Using state machine definition in " + valid.getFullPathName()), 1);
    EXPECT_EQ (countInLog ("Using inbuilt state machine definitions"), 0);
}

TEST_F (MainComponentStartup, LocationsOfThisBuild)
{
    const auto desktop = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    const auto executableFolder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
    const auto locations = MainComponent::Locations::forThisBuild();

    // `if constexpr` keeps only the branch for the `Flavour` this build was made with.
    if constexpr (Flavour::resourcesBesideExecutable)
    {
        // Packages are looked for beside the executable, then on the desktop. Definitions are only
        // looked for beside the executable.
        EXPECT_EQ (locations.packageFolders, juce::StringArray (executableFolder.getFullPathName(), desktop.getFullPathName()));
        EXPECT_EQ (locations.definitionsCandidates, juce::Array<juce::File> (executableFolder.getChildFile ("StateMachines.xml")));
    }
    else
    {
        // Outside an application bundle, the executable's folder holds what the bundle's
        // Contents/Resources would.
        EXPECT_EQ (locations.packageFolders, juce::StringArray (executableFolder.getChildFile ("dist").getFullPathName(),
                                                                desktop.getFullPathName()));
        // The desktop copy comes first, so it wins over the one beside the executable, as the
        // first existing file is used.
        EXPECT_EQ (locations.definitionsCandidates, juce::Array<juce::File> (desktop.getChildFile ("StateMachines.xml"),
                                                                             executableFolder.getChildFile ("StateMachines.xml")));
    }
}

TEST_F (MainComponentStartup, DefinitionsThatCannotRunGiveTheBadXmlAlertAndQuit)
{
    addPackage ("2.2.1");

    // Nested 100,000 deep, JUCE's recursive reader overflowed the stack; a pipe blocked the read.
    const auto deep = packages.folder.getChildFile ("deep/StateMachines.xml");
    juce::MemoryOutputStream nested;
    nested << "<FirmwareUpdaters>";
    // 100,000 `<a>` openers are written with no closers. The log line below shows the depth limit
    // rejects them, rather than the recursive reader.
    for (int i = 0; i < 100000; ++i) nested << "<a>";
    PackageFixtures::write (deep, nested.getMemoryBlock());

    const auto pipe = packages.folder.getChildFile ("pipe/StateMachines.xml");
    ASSERT_TRUE (pipe.getParentDirectory().createDirectory());
    // `mkfifo` makes a named pipe with mode 0600 and returns 0 on success. Reading it would block
    // with no writer, so it must be turned away before any read.
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);

    // Well-formed and valid, but its Tessaril machine is for the console only: the window would
    // have nothing to run.
    const auto source = sourceDefinitions().loadFileAsString();
    // The text must match the source attributes exactly. The `ASSERT_NE` below catches a text that
    // no longer matches, which would otherwise leave the file valid and the row meaningless.
    const juce::String tessaril ("deviceName=\"Tessaril\" communicationMode=\"MIDI\" MIDIDeviceID=\"0008\" "
                                 "fileNamePattern=\"tessaril-fw-\" SHA256Check=\"true\" consoleMode=");
    const auto consoleText = source.replace (tessaril + "\"false\"", tessaril + "\"true\"");
    ASSERT_NE (consoleText, source);
    const auto consoleOnly = PackageFixtures::write (packages.folder.getChildFile ("console/StateMachines.xml"),
                                                     PackageFixtures::text (consoleText));

    const struct
    {
        const char* what;
        juce::File file;          // none: the compiled-in definitions
        const char* device;
        juce::String message;     // the alert's message holds this
        const char* logLine;      // and the log says this once
    } rows[] = {
        { "nested too deeply", deep, "Tessaril", "too large or nested too deeply", "Definitions nest deeper than" },
        { "a pipe", pipe, "Tessaril", "too large or nested too deeply", "is no regular file or larger than" },
        { "no machine for the instrument in the file", consoleOnly, "Tessaril",
          "No <FirmwareUpdater> element for 'Tessaril' with consoleMode = false in " + consoleOnly.getFullPathName()
              + ".\n\nThe app will quit.",
          "No state machine for 'Tessaril' with consoleMode = false in " },
        { "no machine for the instrument in the compiled-in text", {}, "Tessarillo",
          "No <FirmwareUpdater> element for 'Tessarillo' with consoleMode = false in the inbuilt state machine definitions."
          "\n\nThe app will quit.",
          "No state machine for 'Tessarillo' with consoleMode = false in " },
    };

    for (auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        // Alerts and quit requests build up in the fixture across `makeComponent` calls, so each
        // row starts them from empty.
        alerts.clear();
        quitRequests = 0;

        // A default `File` gives an empty candidate list, and so the compiled-in definitions.
        // Those have no 'Tessarillo' machine.
        makeComponent (row.file == juce::File() ? juce::Array<juce::File>() : juce::Array<juce::File> (row.file), row.device);

        ASSERT_EQ (alerts.size(), 1u);
        EXPECT_EQ (alerts[0].title, "Bad XML Document");
        EXPECT_TRUE (alerts[0].message.contains (row.message)) << alerts[0].message;
        EXPECT_TRUE (alerts[0].message.endsWith ("The app will quit.")) << alerts[0].message;
        EXPECT_EQ (countInLog (row.logLine), 1);

        // Ended as rejected definitions end: no engine, so no thread; start-up stopped before it
        // gave the widgets their IDs; the quit request made.
        EXPECT_EQ (quitRequests, 1);
        EXPECT_EQ (component->getFirmwareUpdater(), nullptr);
        EXPECT_EQ (component->findChildWithID ("InstallCancel"), nullptr);
        EXPECT_EQ (findWithName<juce::Label> ("Installing").getText(), "Installing 100%");
    }
}
