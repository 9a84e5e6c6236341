#pragma once

#include "TestSupport.h"
#include "app/MainComponent.h"
#include "app/ModalHooks.h"
#include "midi/Log.h"

#include <BinaryData.h>

#include <gtest/gtest.h>
#include <functional>
#include <memory>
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

        /** Builds the component on packages (and definitionsFiles, when given). */
        MainComponent& makeComponent (juce::Array<juce::File> definitionsFiles = {})
        {
            MainComponent::Locations locations;
            locations.packageFolders.add (packages.folder.getFullPathName());
            locations.definitionsCandidates = definitionsFiles;
            component = std::make_unique<MainComponent> ("Tessaril", locations);
            return *component;
        }

        /** The component's child at index (creation order). */
        template <typename Type>
        Type& child (int index)
        {
            auto* c = dynamic_cast<Type*> (component->getChildComponent (index));
            jassert (c != nullptr);
            return *c;
        }

        juce::LookAndFeel_V2 lookAndFeel;
        TestSupport::TemporaryFolder packages;
        std::vector<Alert> alerts;
        int quitRequests = 0;
        juce::StringArray dialogTitles;
        std::function<int (juce::Component&)> answerDialog;
        std::unique_ptr<MainComponent> component;
    };

    /** ARGB of a snapshot pixel. */
    inline juce::uint32 pixel (const juce::Image& image, int x, int y)
    {
        return image.getPixelAt (x, y).getARGB();
    }
}
