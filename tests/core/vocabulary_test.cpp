#include <ferrowind/Vocabulary.hpp>

#include <gtest/gtest.h>
#include <expect_throw.hpp>

using ferrowind::Vocabulary;
using Term = Vocabulary::Term;

namespace {

Term makeTerm(const std::string& id, Vocabulary::DataType type, std::uint64_t size = 0,
              const std::string& comment = "", const std::string& format = "") {
    Term term(id, type);
    term.size = size;
    term.comment = comment;
    term.format = format;
    return term;
}

}  // namespace

TEST(Vocabulary, TermIdTransform) {
    EXPECT_EQ("clickstream.uri", Vocabulary::transformTermId("urn:vocab:clickstream#uri"));
    EXPECT_EQ("a.b.c", Vocabulary::transformTermId("a#b#c"));
    EXPECT_EQ("URN.vocab:x.y", Vocabulary::transformTermId("URN#vocab:x#y"));
    EXPECT_EQ("URN:VOCAB:x.y", Vocabulary::transformTermId("URN:VOCAB:x#y"));
    EXPECT_EQ("x urn:vocab:y", Vocabulary::transformTermId("x urn:vocab:y"));
    EXPECT_EQ("", Vocabulary::transformTermId("urn:vocab:"));
}

TEST(Vocabulary, DataTypeNames) {
    const char* names[] = {"null",        "int8",   "uint8",      "int16",    "uint16", "int32",
                           "uint32",      "int64",  "uint64",     "float",    "double", "longdouble",
                           "shortstring", "string", "longstring", "datetime", "date",   "time",
                           "char",        "blob",   "zblob",      "object"};
    for (int i = 0; i < 22; ++i) {
        const auto type = static_cast<Vocabulary::DataType>(i);
        EXPECT_EQ(names[i], Vocabulary::getDataTypeAsString(type));
        EXPECT_EQ(type, Vocabulary::parseDataType(names[i]));
    }
    EXPECT_EQ(Vocabulary::TYPE_UINT16, Vocabulary::parseDataType("UInt16"));
    EXPECT_EQ(Vocabulary::TYPE_STRING, Vocabulary::parseDataType("STRING"));
    EXPECT_EQ("", Vocabulary::getDataTypeAsString(static_cast<Vocabulary::DataType>(22)));
    EXPECT_EQ("", Vocabulary::getDataTypeAsString(static_cast<Vocabulary::DataType>(-1)));
    EXPECT_THROW_MESSAGE(Vocabulary::parseDataType("VarChar"), Vocabulary::UnknownDataTypeException,
                         "Could not parse unknown data type: varchar");
    EXPECT_THROW(Vocabulary::parseDataType(" string"), Vocabulary::UnknownDataTypeException);
}

TEST(Vocabulary, AddRemoveNumberingAndCopyRenumbering) {
    Vocabulary vocab;
    EXPECT_EQ(1u, vocab.addTerm(makeTerm("a.one", Vocabulary::TYPE_UINT32)));
    EXPECT_EQ(2u, vocab.addTerm(makeTerm("a.two", Vocabulary::TYPE_STRING)));
    EXPECT_EQ(3u, vocab.addTerm(makeTerm("a.three", Vocabulary::TYPE_INT64, 0, "third", "%d")));
    vocab.removeTerm("a.two");
    EXPECT_EQ(Vocabulary::UNDEFINED_TERM_REF, vocab.findTerm("a.two"));
    EXPECT_EQ(0u, vocab.getTerm(2).ref);
    EXPECT_EQ("a.two", vocab.getTerm(2).id);
    // Numbers are never handed out twice, also after a removal.
    EXPECT_EQ(4u, vocab.addTerm(makeTerm("a.four", Vocabulary::TYPE_FLOAT)));
    EXPECT_EQ(4u, vocab.getLastTermRef());
    // A removed id may come back under a new number.
    EXPECT_EQ(5u, vocab.addTerm(makeTerm("a.two", Vocabulary::TYPE_DOUBLE)));
    vocab.removeTerm("a.two");

    const Vocabulary copy(vocab);
    EXPECT_EQ(3u, copy.getLastTermRef());
    EXPECT_EQ(1u, copy.findTerm("a.one"));
    EXPECT_EQ(2u, copy.findTerm("a.three"));
    EXPECT_EQ(3u, copy.findTerm("a.four"));
    EXPECT_EQ(0u, copy.findTerm("a.two"));
    const Term& third = copy.getTerm(2);
    EXPECT_EQ("a.three", third.id);
    EXPECT_EQ(Vocabulary::TYPE_INT64, third.type);
    EXPECT_EQ("third", third.comment);
    EXPECT_EQ("%d", third.format);

    // The copy is independent of its source.
    vocab.removeTerm("a.one");
    EXPECT_EQ(1u, copy.findTerm("a.one"));
    Vocabulary assigned;
    assigned.addTerm(makeTerm("other", Vocabulary::TYPE_INT8));
    assigned = vocab;
    EXPECT_EQ(0u, assigned.findTerm("other"));
    EXPECT_EQ(1u, assigned.findTerm("a.three"));
    EXPECT_EQ(2u, assigned.getLastTermRef());
}

TEST(Vocabulary, UriAndDottedFormsAreOneTerm) {
    Vocabulary vocab;
    const auto ref = vocab.addTerm(makeTerm("clickstream.uri", Vocabulary::TYPE_STRING));
    EXPECT_EQ(ref, vocab.findTerm("urn:vocab:clickstream#uri"));
    EXPECT_THROW_MESSAGE(vocab.addTerm(makeTerm("urn:vocab:clickstream#uri", Vocabulary::TYPE_STRING)),
                         Vocabulary::DuplicateTermException,
                         "Tried adding a duplicate term to the Vocabulary: urn:vocab:clickstream#uri");
    EXPECT_EQ(1u, vocab.getLastTermRef());
    const auto upper = vocab.addTerm(makeTerm("URN:VOCAB:clickstream#uri", Vocabulary::TYPE_STRING));
    EXPECT_EQ("URN:VOCAB:clickstream.uri", vocab.getTerm(upper).id);
    vocab.removeTerm("urn:vocab:clickstream#uri");
    EXPECT_EQ(0u, vocab.findTerm("clickstream.uri"));
}

TEST(Vocabulary, CharSizeDefaultAppliesOnAddOnly) {
    Vocabulary vocab;
    const auto c0 = vocab.addTerm(makeTerm("c.zero", Vocabulary::TYPE_CHAR, 0));
    const auto c5 = vocab.addTerm(makeTerm("c.five", Vocabulary::TYPE_CHAR, 5));
    const auto s0 = vocab.addTerm(makeTerm("s.zero", Vocabulary::TYPE_STRING, 0));
    EXPECT_EQ(1u, vocab.getTerm(c0).size);
    EXPECT_EQ(5u, vocab.getTerm(c5).size);
    EXPECT_EQ(0u, vocab.getTerm(s0).size);
    vocab.updateTerm(makeTerm("c.five", Vocabulary::TYPE_CHAR, 0, "new comment", "fmt"));
    EXPECT_EQ(c5, vocab.findTerm("c.five"));
    EXPECT_EQ(0u, vocab.getTerm(c5).size);
    EXPECT_EQ("new comment", vocab.getTerm(c5).comment);
    EXPECT_EQ("fmt", vocab.getTerm(c5).format);
}

TEST(Vocabulary, UpdateWithNewTypeRenumbersAndRefreshFollows) {
    Vocabulary vocab;
    vocab.addTerm(makeTerm("x.first", Vocabulary::TYPE_INT8));
    vocab.addTerm(makeTerm("x.port", Vocabulary::TYPE_UINT16, 0, "old"));
    Term held = vocab.getTerm(2);

    vocab.updateTerm(makeTerm("urn:vocab:x#port", Vocabulary::TYPE_UINT32, 0, "new"));
    EXPECT_EQ(3u, vocab.findTerm("x.port"));
    EXPECT_EQ(0u, vocab.getTerm(2).ref);
    EXPECT_EQ(Vocabulary::TYPE_UINT16, vocab.getTerm(2).type);
    EXPECT_EQ("new", vocab.getTerm(3).comment);

    vocab.refreshTerm(held);
    EXPECT_EQ(3u, held.ref);
    EXPECT_EQ(Vocabulary::TYPE_UINT32, held.type);
    EXPECT_EQ("new", held.comment);

    const Vocabulary copy(vocab);
    EXPECT_EQ(2u, copy.findTerm("x.port"));
    EXPECT_EQ(Vocabulary::TYPE_UINT32, copy.getTerm(2).type);

    vocab.removeTerm("x.port");
    EXPECT_THROW_MESSAGE(vocab.refreshTerm(held), Vocabulary::TermNoLongerDefinedException,
                         "Term was removed from Vocabulary while still in-use: x.port");
    Term never("never.defined");
    EXPECT_THROW(vocab.refreshTerm(never), Vocabulary::TermNoLongerDefinedException);
}

TEST(Vocabulary, MergeKeepsPresentDefinitions) {
    Vocabulary global;
    global.addTerm(makeTerm("shared.term", Vocabulary::TYPE_STRING));
    Vocabulary user;
    user.addTerm(makeTerm("user.only", Vocabulary::TYPE_INT32));
    user.addTerm(makeTerm("urn:vocab:shared#term", Vocabulary::TYPE_UINT8));
    user.addTerm(makeTerm("user.gone", Vocabulary::TYPE_INT32));
    user.removeTerm("user.gone");

    EXPECT_NO_THROW(global += user);
    EXPECT_EQ(1u, global.findTerm("shared.term"));
    EXPECT_EQ(Vocabulary::TYPE_STRING, global.getTerm(1).type);
    EXPECT_EQ(2u, global.findTerm("user.only"));
    EXPECT_EQ(0u, global.findTerm("user.gone"));
    EXPECT_EQ(2u, global.getLastTermRef());
    global += global;
    EXPECT_EQ(2u, global.getLastTermRef());
}

TEST(Vocabulary, ErrorsLeaveTheVocabularyUnchanged) {
    Vocabulary vocab;
    vocab.addTerm(makeTerm("t.one", Vocabulary::TYPE_INT32));
    EXPECT_THROW(vocab.addTerm(makeTerm("", Vocabulary::TYPE_INT32)), Vocabulary::EmptyTermIdException);
    EXPECT_THROW(vocab.addTerm(makeTerm("urn:vocab:", Vocabulary::TYPE_INT32)),
                 Vocabulary::EmptyTermIdException);
    EXPECT_STREQ("Tried adding a vocabulary term with an empty identifier",
                 Vocabulary::EmptyTermIdException().what());

    struct Case {
        const char* id;
        const char* message;
    };
    for (const Case& c : {Case{"", "Unable to find Term identifier: "},
                          Case{"t.missing", "Unable to find Term identifier: t.missing"}}) {
        try {
            vocab.removeTerm(c.id);
            ADD_FAILURE() << c.id;
        } catch (const Vocabulary::TermNotFoundException& e) {
            EXPECT_STREQ(c.message, e.what());
        }
        try {
            vocab.updateTerm(makeTerm(c.id, Vocabulary::TYPE_INT32));
            ADD_FAILURE() << c.id;
        } catch (const Vocabulary::TermNotFoundException& e) {
            EXPECT_STREQ(c.message, e.what());
        }
    }
    EXPECT_EQ(1u, vocab.getLastTermRef());
    EXPECT_EQ(1u, vocab.findTerm("t.one"));
    EXPECT_EQ(Vocabulary::TYPE_INT32, vocab.getTerm(1).type);
}

TEST(Vocabulary, GetTermBeyondTheLastIsTheUndefinedTerm) {
    Vocabulary vocab;
    EXPECT_EQ(0u, vocab.getLastTermRef());
    vocab.addTerm(makeTerm("t.one", Vocabulary::TYPE_INT32));
    for (Vocabulary::TermRef ref :
         {Vocabulary::TermRef{0}, Vocabulary::TermRef{2}, ~Vocabulary::TermRef{0}}) {
        const Term& term = vocab.getTerm(ref);
        EXPECT_EQ("", term.id);
        EXPECT_EQ(0u, term.ref);
        EXPECT_EQ(Vocabulary::TYPE_NULL, term.type);
        EXPECT_EQ(0u, term.size);
    }
}

TEST(SharedVocabulary, PartsConfiguredTogetherShareOneCopy) {
    Vocabulary source;
    const Vocabulary::TermRef ref = source.addTerm(makeTerm("a.one", Vocabulary::TYPE_UINT32));
    const Vocabulary other(source);
    std::shared_ptr<const Vocabulary> kept;
    {
        const ferrowind::SharedVocabulary outer(source);
        kept = ferrowind::shareVocabulary(source);
        ASSERT_NE(&source, kept.get());  // a copy, not the caller's object
        EXPECT_EQ("a.one", kept->getTerm(ref).id);
        {
            const ferrowind::SharedVocabulary inner(source);
            EXPECT_EQ(kept, ferrowind::shareVocabulary(source)) << "a nested scope made a copy of its own";
            const auto another = ferrowind::shareVocabulary(other);
            EXPECT_NE(kept, another) << "another vocabulary took the first one's copy";
            EXPECT_NE(another, ferrowind::shareVocabulary(other)) << "no scope is for it: each call copies";
        }
        EXPECT_EQ(kept, ferrowind::shareVocabulary(source));
    }
    // Past the scopes each call copies, and a change of the source reaches
    // neither the copy kept nor a scope made for the same address later.
    EXPECT_NE(ferrowind::shareVocabulary(source), ferrowind::shareVocabulary(source));
    source.addTerm(makeTerm("a.two", Vocabulary::TYPE_STRING));
    EXPECT_EQ(Vocabulary::UNDEFINED_TERM_REF, kept->findTerm("a.two"));
    const ferrowind::SharedVocabulary later(source);
    EXPECT_NE(Vocabulary::UNDEFINED_TERM_REF, ferrowind::shareVocabulary(source)->findTerm("a.two"));
}
