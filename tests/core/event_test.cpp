#include <ferrowind/Event.hpp>

#include "core/support/LogCapture.hpp"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <expect_throw.hpp>
#include <random>
#include <string>
#include <vector>

using namespace ferrowind;
using boost::posix_time::ptime;

namespace {

std::string text(const Blob& blob) { return std::string(blob.get(), blob.size()); }

std::string textOf(const ParameterValue& value) { return text(boost::get<Blob>(value)); }

// The event walks its values by term, each term's in the order they came.
void expectTermOrder(std::vector<std::pair<Vocabulary::TermRef, unsigned>> added, const Event& event) {
    std::stable_sort(added.begin(), added.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<Vocabulary::TermRef, unsigned>> seen;
    for (const ParameterNode& node : event) seen.emplace_back(node.termRef, boost::get<unsigned>(node.value));
    EXPECT_EQ(added, seen);
}

class EventTest : public testing::Test {
protected:
    EventPtr make(Vocabulary::TermRef type = 1) {
        EventPtr event;
        factory.create(event, type);
        return event;
    }
    EventFactory factory;
};

}  // namespace

TEST_F(EventTest, ValuesAreOrderedByTermRefThenByArrival) {
    EventPtr event = make();
    event->insert(7, 70u);
    event->insert(3, 30u);
    event->insert(7, 71u);
    event->insert(0, 0u);  // the undefined reference is stored like any other

    std::vector<std::pair<Vocabulary::TermRef, unsigned>> seen;
    for (const ParameterNode& node : *event)
        seen.emplace_back(node.termRef, boost::get<unsigned>(node.value));
    EXPECT_EQ((std::vector<std::pair<Vocabulary::TermRef, unsigned>>{{0, 0}, {3, 30}, {7, 70}, {7, 71}}),
              seen);

    auto range = event->equal_range(7);
    ASSERT_NE(range.first, range.second);
    EXPECT_EQ(70u, boost::get<unsigned>(range.first->value));
    ++range.first;
    EXPECT_EQ(71u, boost::get<unsigned>(range.first->value));
    ++range.first;
    EXPECT_EQ(range.second, range.first);

    range = event->equal_range(5);
    EXPECT_EQ(range.first, range.second);
    EXPECT_TRUE(event->isDefined(3));
    EXPECT_FALSE(event->isDefined(4));
    EXPECT_FALSE(event->isDefined(8));
}

// Values appended at the end (term not below the last) and values filed
// between others, mixed, after clearing a term: the same order as a stable
// sort by term, and every term's values found.
TEST_F(EventTest, AppendedAndInsertedValuesKeepTheOrder) {
    EventPtr event = make();
    std::vector<std::pair<Vocabulary::TermRef, unsigned>> model;
    std::mt19937 random(5);
    unsigned n = 0;
    auto add = [&](Vocabulary::TermRef ref) {
        event->insert(ref, n);
        model.emplace_back(ref, n++);
    };
    for (int round = 0; round < 6; ++round) {
        for (Vocabulary::TermRef ref = 1; ref <= 40; ref += 1 + random() % 3) add(ref);  // ascending run
        for (int i = 0; i < 20; ++i) add(random() % 45);                                 // anywhere
        if (round == 3) {
            event->clear(7);
            model.erase(
                std::remove_if(model.begin(), model.end(), [](const auto& v) { return v.first == 7; }),
                model.end());
        }
    }
    expectTermOrder(model, *event);
    for (Vocabulary::TermRef ref = 0; ref <= 45; ++ref) {
        std::vector<unsigned> expected, found;
        for (const auto& v : model)
            if (v.first == ref) expected.push_back(v.second);
        const auto range = event->equal_range(ref);
        for (auto it = range.first; it != range.second; ++it)
            found.push_back(boost::get<unsigned>(it->value));
        EXPECT_EQ(expected, found) << "term " << ref;
    }
}

namespace {

// Checks the red-black tree under the event's values (order, links, colours,
// black height) and returns its height; the nodes are reached from the first.
int checkTree(const ParameterNodeBase* node, const ParameterNodeBase* parent, const ParameterNodeBase* header,
              int& blackHeight) {
    if (!node) {
        blackHeight = 1;
        return 0;
    }
    EXPECT_EQ(parent, node->parent);
    if (parent != header && node->color == ParameterNodeTraits::red())
        EXPECT_EQ(ParameterNodeTraits::black(), parent->color) << "red node under a red one";
    const auto term = [](const ParameterNodeBase* n) {
        return static_cast<const ParameterNode*>(n)->termRef;
    };
    if (node->left) EXPECT_LE(term(node->left), term(node));
    if (node->right) EXPECT_GE(term(node->right), term(node));
    int leftBlack = 0, rightBlack = 0;
    const int left = checkTree(node->left, node, header, leftBlack);
    const int right = checkTree(node->right, node, header, rightBlack);
    EXPECT_EQ(leftBlack, rightBlack) << "black height";
    blackHeight = leftBlack + (node->color == ParameterNodeTraits::black() ? 1 : 0);
    return 1 + std::max(left, right);
}

int checkTree(const Event& event) {
    if (event.empty()) return 0;
    const ParameterNodeBase* root = &*event.begin();
    while (root->parent->parent != root) root = root->parent;  // the header and the root point at each other
    EXPECT_EQ(ParameterNodeTraits::black(), root->color);
    int blackHeight = 0;
    return checkTree(root, root->parent, root->parent, blackHeight);
}

}  // namespace

// An append run links its values as one balanced tree: a valid red-black
// tree of the least height, in which later values, out-of-order ones and
// cleared terms work as in any other event.
TEST_F(EventTest, AppendRunsMakeBalancedTrees) {
    for (unsigned count = 0; count <= 130; ++count) {
        EventPtr event = make();
        std::vector<std::pair<Vocabulary::TermRef, unsigned>> model;
        {
            Event::AppendRun run(*event);
            for (unsigned i = 0; i < count; ++i) {
                const Vocabulary::TermRef ref = i / 3;  // some terms have several values
                event->insert(ref, i);
                model.emplace_back(ref, i);
            }
        }
        int least = 0;
        while ((1u << least) <= count) ++least;
        // A run holds 64 values; the rest go in one by one.
        const int height = checkTree(*event);
        if (count <= 64) EXPECT_EQ(least, height) << count << " values";
        std::vector<std::pair<Vocabulary::TermRef, unsigned>> seen;
        for (const ParameterNode& node : *event)
            seen.emplace_back(node.termRef, boost::get<unsigned>(node.value));
        EXPECT_EQ(model, seen) << count << " values";
        // Values filed between the others, and a cleared term, keep the tree sound.
        for (unsigned i = 0; i < 12; ++i)
            event->insert(static_cast<Vocabulary::TermRef>(i * 7 % 50), 1000 + i);
        event->clear(2);
        checkTree(*event);
    }
    // Values out of order stay in the run and are put in term order at its end.
    EventPtr event = make();
    std::vector<std::pair<Vocabulary::TermRef, unsigned>> model;
    event->beginAppend();
    for (const Vocabulary::TermRef ref : {1u, 4u, 4u, 9u, 3u, 12u, 2u, 9u}) {
        event->insert(ref, static_cast<unsigned>(model.size()));
        model.emplace_back(ref, static_cast<unsigned>(model.size()));
    }
    event->endAppend();
    checkTree(*event);
    expectTermOrder(model, *event);
    // Two events at once on one thread: the second runs no append run of its own.
    EventPtr other = make();
    event->clear();
    event->beginAppend();
    other->beginAppend();
    for (unsigned i = 0; i < 20; ++i) {
        event->insert(i, i);
        other->insert(i, 100 + i);
    }
    other->endAppend();
    event->endAppend();
    for (const EventPtr& e : {event, other}) {
        checkTree(*e);
        unsigned expected = e == event ? 0 : 100;
        for (const ParameterNode& node : *e) EXPECT_EQ(expected++, boost::get<unsigned>(node.value));
        EXPECT_EQ(e == event ? 20u : 120u, expected);
    }
    // A run left open is ended by clear(): nothing leaks (the sanitizer builds).
    event->clear();
    event->beginAppend();
    event->insert(5, 1u);
    event->clear();
    EXPECT_TRUE(event->empty());
    event->beginAppend();
    event->insert(6, Blob(factory.getAllocator(), "left in a run", 13));
}

// A run takes its values in any order: the event holds what inserting them
// one by one makes (each term's values in the order added), and isDefined and
// lookups made during the run see every value listed so far.
TEST_F(EventTest, AppendRunsSortValuesAddedInAnyOrder) {
    constexpr Vocabulary::TermRef HUGE_REF = Vocabulary::TermRef{1} << 60;
    const std::vector<std::vector<Vocabulary::TermRef>> orders = {
        {9, 3, 7, 3, 1, 9, 2, 8, 3, 5},
        {40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
         18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  40, 1,  20},
        {5, HUGE_REF, 2, HUGE_REF + 1, 5, 1},  // terms beyond the packed form
    };
    for (const auto& order : orders) {
        EventPtr listed = make();
        EventPtr single = make();
        {
            Event::AppendRun run(*listed);
            for (unsigned i = 0; i < order.size(); ++i) {
                EXPECT_EQ(single->isDefined(order[i]), listed->isDefined(order[i]));
                listed->insert(order[i], i);
                single->insert(order[i], i);
                EXPECT_TRUE(listed->isDefined(order[i]));
            }
        }
        checkTree(*listed);
        std::vector<std::pair<Vocabulary::TermRef, unsigned>> a, b;
        for (const ParameterNode& node : *listed)
            a.emplace_back(node.termRef, boost::get<unsigned>(node.value));
        for (const ParameterNode& node : *single)
            b.emplace_back(node.termRef, boost::get<unsigned>(node.value));
        EXPECT_EQ(b, a);
    }
    // A lookup in a run links what is listed; later values go in as usual.
    EventPtr event = make();
    event->beginAppend();
    event->insert(7, 1u);
    event->insert(3, 2u);
    EXPECT_EQ(2u, boost::get<unsigned>(event->equal_range(3).first->value));
    event->insert(5, 3u);
    event->insert(3, 4u);
    event->endAppend();
    checkTree(*event);
    std::vector<unsigned> values;
    for (const ParameterNode& node : *event) values.push_back(boost::get<unsigned>(node.value));
    EXPECT_EQ((std::vector<unsigned>{2, 4, 3, 1}), values);
}

TEST_F(EventTest, EachValueKindKeepsItsAlternativeIndex) {
    EventPtr event = make();
    const ptime when(boost::gregorian::date(2024, 2, 29), boost::posix_time::microseconds(1));
    event->insert(1, -1);
    event->insert(2, 4000000000u);
    event->insert(3, -5000000000L);
    event->insert(4, 18000000000000000000UL);
    event->insert(5, 1.5f);
    event->insert(6, 2.25);
    event->insert(7, 3.125L);
    event->insert(8, when);
    event->insert(9, Blob(factory.getAllocator(), "bytes", 5));
    event->insert(10, ptime(boost::posix_time::not_a_date_time));
    std::vector<int> which;
    for (const ParameterNode& node : *event) which.push_back(node.value.which());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 7}), which);
    EXPECT_EQ(-1, boost::get<int>(event->equal_range(1).first->value));
    EXPECT_EQ(-5000000000L, boost::get<long>(event->equal_range(3).first->value));
    EXPECT_EQ(18000000000000000000UL, boost::get<unsigned long>(event->equal_range(4).first->value));
    EXPECT_EQ(3.125L, boost::get<long double>(event->equal_range(7).first->value));
    EXPECT_EQ("bytes", textOf(event->equal_range(9).first->value));
    ptime out;
    EXPECT_TRUE(event->getDateTime(8, out));
    EXPECT_EQ(when, out);
    EXPECT_TRUE(event->getDateTime(10, out));
    EXPECT_TRUE(out.is_not_a_date_time());
}

TEST_F(EventTest, FactoryReusesOnlyASoleHeldEventOfTheSameType) {
    EventPtr handle = make(5);
    Event* first = handle.get();
    handle->insert(1, 1u);
    handle->m_store_packets = 1;

    factory.create(handle, 5);  // sole holder, same type: reused and emptied
    EXPECT_EQ(first, handle.get());
    EXPECT_TRUE(handle->empty());
    EXPECT_EQ(1, handle->m_store_packets.load());
    EXPECT_EQ(1u, handle->use_count());

    handle->insert(1, 2u);
    EventPtr consumer = handle;  // kept by a consumer: a new event
    EXPECT_EQ(2u, consumer->use_count());
    factory.create(handle, 5);
    EXPECT_NE(consumer.get(), handle.get());
    EXPECT_EQ(0, handle->m_store_packets.load());
    EXPECT_TRUE(handle->empty());
    unsigned value = 0;
    EXPECT_TRUE(consumer->getUInt(1, value));
    EXPECT_EQ(2u, value);
    EXPECT_EQ(1u, consumer->use_count());

    Event* second = handle.get();
    factory.create(handle, 6);  // another type: a new event
    EXPECT_NE(second, handle.get());
    EXPECT_EQ(6u, handle->getType());

    EventPtr empty;
    factory.create(empty, 9);
    ASSERT_TRUE(empty);
    EXPECT_EQ(9u, empty->getType());
    EXPECT_EQ(&factory.getAllocator(), &empty->getAllocator());
    EXPECT_EQ(&EventFactory::EventAllocatorFactory::getInstance().getAllocator(), &factory.getAllocator());
}

TEST_F(EventTest, SetStoresWellFormedUtf8) {
    EventPtr event = make();
    const struct {
        std::string in, stored;
    } cases[] = {
        {"plain", "plain"},
        {"abc\xE2\x82", "abc"},  // a sequence cut at the end is left out
        {"\xC3", ""},            // only a cut sequence
        {"A\xFF"
         "B",
         "A\xEF\xBF\xBD"
         "B"},  // cleansed
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {"", ""},
        // Texts of eight bytes and more: what lies past ASCII in a later word,
        // in the bytes after the last whole word, or cut at the end.
        {"01234567", "01234567"},
        {"0123456789\xC3\xA9", "0123456789\xC3\xA9"},
        {"01234567\xFF"
         "89abcdef",
         "01234567\xEF\xBF\xBD"
         "89abcdef"},
        {"0123456789abcde\xE2\x82", "0123456789abcde"},
    };
    Vocabulary::TermRef ref = 1;
    for (const auto& c : cases) {
        event->setString(ref, c.in);
        Blob blob;
        ASSERT_TRUE(event->getBlob(ref, blob));
        EXPECT_EQ(c.stored, text(blob)) << testing::PrintToString(c.in);
        EXPECT_FALSE(blob.isNull());
        EXPECT_EQ('\0', blob.get()[blob.size()]);
        ++ref;
    }
    event->setString(20, "c-string");
    event->setString(20, "with\0nul", 8);
    auto range = event->equal_range(20);
    EXPECT_EQ("c-string", textOf(range.first->value));
    EXPECT_EQ(std::string("with\0nul", 8), textOf((++range.first)->value));

    // setBlob and BlobParams are stored byte for byte, without checking.
    event->setBlob(21, "\xFF\xFE");
    event->insert(22, Blob::BlobParams(event->getAllocator(), "\xC3\0x", 3));
    EXPECT_EQ("\xFF\xFE", textOf(event->equal_range(21).first->value));
    EXPECT_EQ(std::string("\xC3\0x", 3), textOf(event->equal_range(22).first->value));
}

TEST_F(EventTest, FailedSetStringLogsAndAddsNothing) {
    EventPtr event = make();
    testsupport::LogCapture log("stream.Event");
    EXPECT_TRUE(mftest::throwsMatching<Event::ExceptionWithTermRef>(
        [&] { event->setString(42, static_cast<const char*>(nullptr)); },
        [&](const Event::ExceptionWithTermRef& e) {
            EXPECT_EQ(42u, e.getTermRef());
            EXPECT_STREQ("In EventValidator, a NULL pointer was passed as the source for UTF-8 conversion",
                         e.what());
        }));
    EXPECT_TRUE(event->empty());
    EXPECT_TRUE(
        log.contains("ERROR term_ref: 42 - In EventValidator, a NULL pointer was passed as the source for "
                     "UTF-8 conversion - rethrowing"));
}

TEST_F(EventTest, FirstValueReaders) {
    EventPtr event = make();
    event->insert(1, 0x12345u);
    event->insert(1, 7u);
    event->insert(2, 5L);
    event->setString(3, std::string("ab\0cd", 5));

    unsigned int u = 99;
    unsigned short s = 99;
    EXPECT_TRUE(event->getUInt(1, u));
    EXPECT_EQ(0x12345u, u);
    EXPECT_TRUE(event->getUInt(1, s));
    EXPECT_EQ(0x2345u, s);

    u = 99;
    EXPECT_FALSE(event->getUInt(9, u));
    EXPECT_EQ(99u, u);
    EXPECT_THROW(event->getUInt(2, u), boost::bad_get);
    ptime t;
    EXPECT_THROW(event->getDateTime(1, t), boost::bad_get);
    std::string str = "unchanged";
    EXPECT_FALSE(event->getBlob(9, str));
    EXPECT_EQ("unchanged", str);
    EXPECT_THROW(event->getBlob(1, str), boost::bad_get);
    EXPECT_TRUE(event->getBlob(3, str));
    EXPECT_EQ("ab", str);

    Blob shared(factory.getAllocator(), "old", 3);
    EXPECT_TRUE(event->getBlob(3, shared));
    EXPECT_EQ(5u, shared.size());
    EXPECT_EQ(1u, shared.shareCount());  // the event's value and `shared`
}

TEST_F(EventTest, ClearRemovesOneTermOrAll) {
    EventPtr event = make();
    for (unsigned ref : {4u, 2u, 4u, 9u, 4u}) event->insert(ref, ref);
    event->clear(4);
    std::vector<Vocabulary::TermRef> left;
    for (const ParameterNode& node : *event) left.push_back(node.termRef);
    EXPECT_EQ((std::vector<Vocabulary::TermRef>{2, 9}), left);
    event->clear(5);  // nothing to remove
    event->clear();
    EXPECT_TRUE(event->empty());
    EXPECT_EQ(event->begin(), event->end());
}

TEST_F(EventTest, StoredValuesAreVisitedOnceEachWithoutTheRemovedOnes) {
    // Over several node blocks, with values removed and a run still pending.
    EventPtr event = make();
    std::vector<std::pair<Vocabulary::TermRef, unsigned>> added;
    for (unsigned i = 0; i < 40; ++i) {
        const Vocabulary::TermRef ref = (i * 7) % 11;
        event->insert(ref, i);
        if (ref != 3) added.emplace_back(ref, i);
    }
    event->clear(3);
    EventPtr pending = make();
    {
        const Event::AppendRun run(*pending);
        for (unsigned i = 0; i < 5; ++i) pending->insert(9 - i, i);
        std::vector<unsigned> seen;
        pending->forEachStored(
            [&](const ParameterNode& node) { seen.push_back(boost::get<unsigned>(node.value)); });
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ((std::vector<unsigned>{0, 1, 2, 3, 4}), seen);
    }
    std::vector<std::pair<Vocabulary::TermRef, unsigned>> seen;
    event->forEachStored([&](const ParameterNode& node) {
        seen.emplace_back(node.termRef, boost::get<unsigned>(node.value));
    });
    std::sort(seen.begin(), seen.end());
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, seen);
    event->clear();
    bool any = false;
    event->forEachStored([&](const ParameterNode&) { any = true; });
    EXPECT_FALSE(any);
}

TEST_F(EventTest, AddingAnEventSharesItsBlobs) {
    EventPtr a = make(1);
    EventPtr b = make(2);
    a->setString(3, "shared text");
    a->insert(1, 1u);
    b->insert(3, 30u);
    *b += *a;
    EXPECT_EQ(2u, b->getType());
    std::vector<Vocabulary::TermRef> refs;
    for (const ParameterNode& node : *b) refs.push_back(node.termRef);
    EXPECT_EQ((std::vector<Vocabulary::TermRef>{1, 3, 3}), refs);

    auto range = b->equal_range(3);
    ++range.first;
    const Blob& copy = boost::get<Blob>(range.first->value);
    const Blob& original = boost::get<Blob>(a->equal_range(3).first->value);
    EXPECT_EQ(original.get(), copy.get());

    a.reset();
    EXPECT_FALSE(a);
    EXPECT_EQ("shared text", text(copy));

    *b += *b;
    std::size_t count = 0;
    for (auto it = b->begin(); it != b->end(); ++it) ++count;
    EXPECT_EQ(6u, count);
}

TEST(EventExceptions, Texts) {
    Vocabulary::Term term("http.status", Vocabulary::TYPE_UINT32);
    EXPECT_STREQ("Term type mismatch for term 'http.status': retreived type=int64",
                 Event::TermTypeMismatchException(term, ParameterValue(5L)).what());
    const char* names[] = {"int32",  "uint32",      "int64", "uint64", "float",
                           "double", "long double", "ptime", "string"};
    for (int i = 0; i < 9; ++i) EXPECT_STREQ(names[i], Event::valueTypeName(i));
    EXPECT_STREQ("Unknown", Event::valueTypeName(9));
    EXPECT_STREQ("Term type is not serializable", Event::TermTypeNotSerializableException().what());
}

TEST(Blob, CreateShareAndRelease) {
    DummyEventAllocator allocator;
    Blob blob = Blob::create(allocator, 4);
    ASSERT_FALSE(blob.isNull());
    EXPECT_EQ(4u, blob.size());
    EXPECT_EQ(4u, blob.capacity());
    EXPECT_EQ('\0', blob.get()[4]);
    EXPECT_EQ(&allocator, blob.getAllocator());
    std::memcpy(blob.mutableData(), "abcd", 4);
    blob.resize(2);
    EXPECT_EQ("ab", text(blob));
    EXPECT_EQ('\0', blob.get()[2]);

    Blob copy(blob);
    Blob assigned;
    assigned = copy;
    EXPECT_EQ(2u, blob.shareCount());
    copy.release();
    EXPECT_TRUE(copy.isNull());
    EXPECT_EQ(1u, blob.shareCount());
    const Blob& self = assigned;
    assigned = self;  // self-assignment keeps the share
    EXPECT_EQ(1u, blob.shareCount());
    Blob moved(std::move(assigned));
    EXPECT_TRUE(assigned.isNull());
    EXPECT_EQ(1u, blob.shareCount());
    moved = Blob();
    EXPECT_EQ(0u, blob.shareCount());

    const Blob none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(0u, none.size());
    EXPECT_STREQ("", none.get());
}

TEST(Blob, HexDigestAndOrder) {
    DummyEventAllocator allocator;
    const Blob abc(allocator, "abc", 3);
    EXPECT_EQ("616263", abc.toHexString());
    EXPECT_EQ("00ff7f", Blob::toHexString("\x00\xff\x7f", 3));
    EXPECT_EQ("", Blob::toHexString(nullptr, 3));
    EXPECT_EQ("", Blob::toHexString("abc", 0));
    EXPECT_EQ("", Blob().toHexString());

    const std::string sha_abc =
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
        "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
    const Blob digest = abc.toSHA512HashHexBlob("");
    EXPECT_EQ(sha_abc, text(digest));
    EXPECT_EQ(&allocator, digest.getAllocator());
    const Blob ab(allocator, "ab", 2);
    EXPECT_EQ(sha_abc, text(ab.toSHA512HashHexBlob("c")));  // the suffix follows the bytes
    EXPECT_TRUE(Blob().toSHA512HashHexBlob("salt").isNull());

    const struct {
        std::string a, b;
        bool less;
    } order[] = {
        {"abc", "abcd", true}, {"abcd", "abc", false}, {"abc", "abc", false},
        {"", "a", true},       {"\x7f", "\x80", true}, {"b", "abc", false},
    };
    for (const auto& c : order) {
        EXPECT_EQ(c.less, Blob(allocator, c.a.data(), c.a.size()) < Blob(allocator, c.b.data(), c.b.size()))
            << c.a << " < " << c.b;
    }
    EXPECT_TRUE(Blob() < abc);
    EXPECT_FALSE(abc < Blob());
    EXPECT_TRUE(Blob() == Blob(allocator, "", 0));
}
