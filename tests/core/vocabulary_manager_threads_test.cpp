#include <ferrowind/VocabularyManager.hpp>

#include "support/temp_tree.hpp"

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

using ferrowind::Vocabulary;
using ferrowind::VocabularyManager;
using mf_test::fwConfig;
using mf_test::TempTree;

// Consumers copy and list the global vocabulary while vocabularies come and
// go; change slots take their copy on the changing thread.
TEST(VocabularyManagerThreads, CopiesWhileVocabulariesChange) {
    TempTree tree;
    tree.write(
        "default/vocabularies/g.xml",
        fwConfig("8.1.1", "<Vocabulary id=\"g\"><Term id=\"g.a\"><Type>string</Type></Term></Vocabulary>"));
    VocabularyManager manager;
    manager.loadVocabularies(tree.path("default/vocabularies"), tree.path("local/vocabularies"));

    std::atomic<int> updates{0};
    boost::signals2::scoped_connection connection = manager.registerForUpdates([&] {
        if (manager.getVocabulary()->findTerm("g.a") != Vocabulary::UNDEFINED_TERM_REF) ++updates;
    });

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                if (manager.getVocabulary()->findTerm("g.a") == Vocabulary::UNDEFINED_TERM_REF) ++failures;
                std::ostringstream out;
                manager.writeConfigXML(out);
                manager.writeTermConfigXML(out, "g.a");
            }
        });
    }
    constexpr int ROUNDS = 20;
    for (int i = 0; i < ROUNDS; ++i) {
        const std::string id = "v" + std::to_string(i);
        manager.addVocabulary(id, "name", "comment");
        manager.removeVocabulary(id);
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(2 * ROUNDS, updates.load());
}

// The shipped files are parsed on several threads; their terms are still
// numbered file by file in directory order.
TEST(VocabularyManagerThreads, ShippedFilesParsedSideBySideKeepTheirOrder) {
    TempTree tree;
    for (int f = 0; f < 12; ++f) {
        std::string terms;
        for (int t = 0; t < 40; ++t)
            terms += "<Term id=\"f" + std::to_string(f) + ".t" + std::to_string(t) +
                     "\"><Type>string</Type></Term>";
        tree.write(
            "default/vocabularies/f" + std::to_string(f) + ".xml",
            fwConfig("8.1.1", "<Vocabulary id=\"f" + std::to_string(f) + "\">" + terms + "</Vocabulary>"));
    }
    VocabularyManager manager;
    manager.loadVocabularies(tree.path("default/vocabularies"), tree.path("local/vocabularies"));
    const VocabularyManager::VocabularyPtr v = manager.getVocabulary();
    Vocabulary::TermRef expected = 1;
    for (const auto& entry : std::filesystem::directory_iterator(tree.path("default/vocabularies"))) {
        const std::string file = entry.path().stem().string();
        for (int t = 0; t < 40; ++t)
            EXPECT_EQ(expected++, v->findTerm(file + ".t" + std::to_string(t))) << file;
    }
    EXPECT_EQ(12u * 40u, v->getLastTermRef());
}
