#include <ferrowind/YajlParser.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ferrowind;

TEST(YajlParserTest, TextThatIsNotJsonThrows) {
    for (const std::string text : {"", "{", "{\"a\":}", "[1,]", "nul"}) {
        try {
            YajlParser parser(text);
            ADD_FAILURE() << text;
        } catch (const YajlParser::JSONParseException& e) {
            EXPECT_STREQ("JSON parsing error", e.what());
        }
    }
    YajlParser parser("{\"a\":[1,2]}");
    EXPECT_TRUE(YAJL_IS_OBJECT(parser.get()));
}

TEST(YajlParserTest, ReadersFollowPathsAndTypes) {
    const YajlParser parser(R"({
        "s": "text", "e": "", "n": 12, "neg": -9223372036854775807,
        "big": 9223372036854775808, "frac": 1.5, "exp": 1e3, "t": true, "f": false, "null": null,
        "inner": {"s": "deep", "n": 3},
        "arr": ["a", "", "b"], "mixed": ["a", 1]
    })");
    const yajl_val root = parser.get();
    auto path = [](std::initializer_list<const char*> keys) {
        std::vector<const char*> p(keys);
        p.push_back(nullptr);
        return p;
    };

    std::string out = "old";
    YajlParser::getString(out, root, path({"s"}).data());
    EXPECT_EQ("text", out);
    YajlParser::getString(out, root, path({"inner", "s"}).data());
    EXPECT_EQ("deep", out);
    for (const char* key : {"e", "n", "missing", "t"}) {
        out = "old";
        YajlParser::getString(out, root, path({key}).data());
        EXPECT_EQ("", out) << key;
    }
    out = "old";
    YajlParser::getString(out, nullptr, path({"s"}).data());
    EXPECT_EQ("", out);

    EXPECT_EQ(12, YajlParser::getInt(root, path({"n"}).data()));
    EXPECT_EQ(3, YajlParser::getInt(root, path({"inner", "n"}).data()));
    EXPECT_EQ(-INT64_MAX, YajlParser::getInt(root, path({"neg"}).data()));
    for (const char* key : {"big", "frac", "exp", "s", "missing", "t"}) {
        EXPECT_THROW(YajlParser::getInt(root, path({key}).data()), YajlParser::JSONParseException) << key;
    }

    EXPECT_TRUE(YajlParser::getBool(root, path({"t"}).data()));
    EXPECT_FALSE(YajlParser::getBool(root, path({"f"}).data()));
    for (const char* key : {"null", "n", "s", "missing"}) {
        EXPECT_THROW(YajlParser::getBool(root, path({key}).data()), YajlParser::JSONParseException) << key;
    }

    std::vector<std::string> list{"kept"};
    YajlParser::getStringArray(list, root, path({"arr"}).data());
    EXPECT_EQ((std::vector<std::string>{"kept", "a", "b"}), list);
    YajlParser::getStringArray(list, root, path({"missing"}).data());
    YajlParser::getStringArray(list, root, path({"s"}).data());
    EXPECT_EQ(3u, list.size());
    EXPECT_THROW(YajlParser::getStringArray(list, root, path({"mixed"}).data()),
                 YajlParser::JSONParseException);
    EXPECT_EQ(3u, list.size());
}
