// Key XML and private-key loading of KeyStore::Key.
#include <ferrowind/keystore/KeyStore.hpp>

#include "support/KeystoreTestKeys.hpp"
#include "support/KeystoreTestSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

using ferrowind::KeyStore;

namespace {

using Key = KeyStore::Key;

std::string readerMessage(const std::string& xml) {
    try {
        Key key;
        key.from_xml(xml);
    } catch (const KeyStore::XMLReaderException& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace

TEST(KeyXml, WrittenForms) {
    const Key key{"0f1e", "web", "-----PEM-----\n", "pw"};
    EXPECT_EQ(key.to_xml(false),
              "<Key id=\"0f1e\"><Name>web</Name><PEM>-----PEM-----\n</PEM><Password>pw</Password></Key>");
    EXPECT_EQ(key.to_xml(true), "<Key id=\"0f1e\"><Name>web</Name></Key>");
    EXPECT_EQ((Key{"", "web", "", ""}.to_xml(true)), "<Key><Name>web</Name></Key>");
}

TEST(KeyXml, MarkupInValuesRoundTrips) {
    const Key cases[] = {
        {"", "a<b&c>d", "pem", "pass"},
        {"id\"&<", "\"quoted\" 'single'", "line\r\nbreaks\n", "]]>&amp;"},
        {"", " spaced ", "<PEM>inside</PEM>", "&#13;"},
    };
    for (const Key& original : cases) {
        SCOPED_TRACE(original.name);
        const std::string xml = original.to_xml(false);
        Key back;
        ASSERT_TRUE(back.from_xml(xml)) << xml;
        EXPECT_EQ(back.name, original.name);
        EXPECT_EQ(back.pem, original.pem);
        EXPECT_EQ(back.password, original.password);
        EXPECT_EQ(back.id, "") << "the id is never taken from XML";
        // The public form gives the same name and nothing else.
        Key pub;
        ASSERT_TRUE(pub.from_xml(original.to_xml(true)));
        EXPECT_EQ(pub.name, original.name);
        EXPECT_EQ(pub.pem, "");
    }
}

TEST(KeyXml, ReadsTheKeyElementWhereverTheDocumentPutsIt) {
    struct Case {
        const char* xml;
        const char* name;
        const char* password;
    };
    const Case cases[] = {
        {"<Key><Name>root</Name><Password>x</Password></Key>", "root", "x"},
        {"<FwConfig "
         "version=\"8.1.1\"><Other/><Key><Name>fw</Name></Key><Key><Name>second</Name></Key></FwConfig>",
         "fw", ""},
        {"<?xml version=\"1.0\"?>\n<DoziConfig>\n  <Key>\n    <Name>dozi</Name>\n  </Key>\n</DoziConfig>",
         "dozi", ""},
        {"<Key><Name>a<![CDATA[<b>]]>&amp;c</Name><Extra>x</Extra><Password></Password></Key>", "a<b>&c", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        Key key;
        ASSERT_TRUE(key.from_xml(c.xml));
        EXPECT_EQ(key.name, c.name);
        EXPECT_EQ(key.password, c.password);
    }

    Key key;
    EXPECT_FALSE(key.from_xml("<FwConfig><Key/></FwConfig>")) << "an empty Key element";
    EXPECT_TRUE(key.from_xml("<Key> </Key>"));
    EXPECT_EQ(key.name, "");
}

TEST(KeyXml, ReaderFailuresNeverQuoteTheText) {
    const std::string secret = "TOP-SECRET-PASSPHRASE";
    EXPECT_EQ(readerMessage(""), "NULL buffer pointer or buffer length is zero");
    EXPECT_EQ(readerMessage("<Key><Password>" + secret + "</Password>"), "Unable to parse buffer: ");
    EXPECT_EQ(readerMessage(secret), "Unable to parse buffer: ");
    EXPECT_EQ(readerMessage("<Other><Key><Name>n</Name></Key></Other>"),
              "Could not find element for specified resource: Key");
    EXPECT_EQ(readerMessage("<FwConfig><Name>n</Name></FwConfig>"),
              "Could not find element for specified resource: Key");
    // Entities would let a small document expand without bound.
    EXPECT_EQ(readerMessage("<!DOCTYPE Key [<!ENTITY a \"aaaa\">]><Key><Name>&a;</Name></Key>"),
              "Unable to parse buffer: ");
    static_assert(std::is_base_of_v<ferrowind::Exception, KeyStore::XMLReaderException>);
}

TEST(KeyPrivateKey, LoadsOnlyWithTheRightPassPhrase) {
    const auto& keys = keystore_test::TestKeys::get();
    struct Case {
        const char* what;
        std::string pem;
        std::string password;
        bool loads;
    };
    const Case cases[] = {
        {"plain PKCS#8", keys.plain, "", true},
        {"plain, needless pass phrase", keys.plain, "ignored", true},
        {"encrypted PKCS#8", keys.encrypted, keys.password, true},
        {"encrypted traditional RSA", keys.traditional, keys.password, true},
        {"wrong pass phrase", keys.encrypted, "wrong", false},
        {"missing pass phrase", keys.encrypted, "", false},
        {"wrong pass phrase, traditional", keys.traditional, "wrong", false},
        {"a certificate", keys.certificate, "", false},
        {"not PEM", "hello", "", false},
        {"empty", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EVP_PKEY* key = Key{"", "n", c.pem, c.password}.getPrivateKey();
        EXPECT_EQ(key != nullptr, c.loads);
        if (key) {
            EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
        }
        EVP_PKEY_free(key);
    }
}
