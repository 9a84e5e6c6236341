#pragma once

#include "TestSupport.h"
#include "app/MainComponent.h"
#include "app/ModalHooks.h"
#include "midi/Log.h"

#include <BinaryData.h>

#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace AppTestSupport
{
    /** This process's virtual MIDI folder (empty unless a test listens in it), so that no test
        reaches the machine's real MIDI service. HOME is a folder of this process as well. */
    juce::File virtualMidiFolder();

    /** A port that is listed (its socket listens in the virtual folder) but never answers. */
    struct ListeningPort
    {
        explicit ListeningPort (const juce::String& name);
        ~ListeningPort();

        juce::File path;
        int fd = -1;
    };

    /** The program log's text, and how often text occurs in it. */
    juce::String readLog();
    int countInLog (const juce::String& text);

    struct Alert
    {
        juce::String title, message;
    };

    /** Widget tests: the program's default look, the modal hooks recorded instead of shown, and a
        main component built on a package folder of the test's own (and, by default, the
        compiled-in definitions). */
    class AppTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);

            ModalHooks::alert = [this] (const juce::String& title, const juce::String& message)
            {
                alerts.push_back ({ title, message });
            };
            ModalHooks::quit = [this] { ++quitRequests; };
            ModalHooks::dialog = [this] (const juce::String& title, juce::Component& content)
            {
                dialogTitles.add (title);
                return answerDialog != nullptr ? answerDialog (content) : 0;
            };
        }

        void TearDown() override
        {
            component.reset();
            ModalHooks::reset();
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        }

        /** Builds the component on packages (and definitionsFiles, when given) for the device. */
        MainComponent& makeComponent (juce::Array<juce::File> definitionsFiles = {},
                                      const juce::String& device = "Tessaril")
        {
            MainComponent::Locations locations;
            locations.packageFolders.add (packages.folder.getFullPathName());
            locations.definitionsCandidates = definitionsFiles;
            component = std::make_unique<MainComponent> (device, locations);
            return *component;
        }

        /** The component's child at index (creation order): for tests of the order itself. */
        template <typename Type>
        Type& child (int index)
        {
            return found<Type> (component->getChildComponent (index), "at " + juce::String (index));
        }

        /** The component's child with that component ID (start-up gives the five that the
            update definitions address). */
        template <typename Type>
        Type& findWithId (const juce::String& id)
        {
            return found<Type> (component->findChildWithID (id), "with ID " + id);
        }

        /** The first child with that component name: for widgets without an ID (the choosers, and
            every child when start-up ended before it gave the IDs). */
        template <typename Type>
        Type& findWithName (const juce::String& name)
        {
            for (auto* c : component->getChildren())
                if (c->getName() == name)
                    return found<Type> (c, "named " + name);

            return found<Type> (nullptr, "named " + name);
        }

        /** c as Type; a missing widget fails the test (as an exception in its body). */
        template <typename Type>
        static Type& found (juce::Component* c, const juce::String& what)
        {
            if (auto* typed = dynamic_cast<Type*> (c))
                return *typed;

            throw std::runtime_error (("no child " + what + " of the expected type").toStdString());
        }

        juce::LookAndFeel_V2 lookAndFeel;
        TestSupport::TemporaryFolder packages;
        std::vector<Alert> alerts;
        int quitRequests = 0;
        juce::StringArray dialogTitles;
        std::function<int (juce::Component&)> answerDialog;
        std::unique_ptr<MainComponent> component;
    };

    /** Long enough for a busy machine (two loaded cores, a sanitizer build) to get there: a wait
        for a thing the program does ends as soon as it is done, so the limit costs nothing. */
    constexpr int busyMachineLimitMs = 60000;

    /** Runs the message loop until every message posted before the call (a triggerClick's click,
        a modal callback) has been handled: the queue is first in, first out, so a message posted
        now runs after them. For checks that something did NOT happen, which a fixed while of the
        loop would make on a slow machine before the click was even handled. */
    inline bool runPostedMessages()
    {
        auto handled = std::make_shared<bool> (false);
        juce::MessageManager::callAsync ([handled] { *handled = true; });
        return TestSupport::runMessageLoopUntil ([handled] { return *handled; }, busyMachineLimitMs);
    }

    /** ARGB of a snapshot pixel. */
    inline juce::uint32 pixel (const juce::Image& image, int x, int y)
    {
        return image.getPixelAt (x, y).getARGB();
    }
}
