#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <memory>
#include <string>

#include "ferrowind/XmlNodes.hpp"

namespace xml = ferrowind::xml;

TEST(XmlNodes, LookupTextAndOptions) {
    const std::string text =
        "<Root><!--Port--><Deep><Port>9</Port></Deep><Port>8<b>0</b></Port><Port>second</Port>"
        "<Empty/><Blank></Blank></Root>";
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET),
        xmlFreeDoc);
    ASSERT_TRUE(doc);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    ASSERT_TRUE(xml::isElement(root, "Root"));
    EXPECT_FALSE(xml::isElement(root->children, "Port")) << "a comment is not an element";
    EXPECT_FALSE(xml::isElement(nullptr, "Root"));

    // Direct children only, the first of its name, with all its text.
    const xmlNode* port = xml::findChild(root, "Port");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(xml::textOf(port), "80");
    EXPECT_EQ(xml::findElement(port->next, "Port"), port->next);
    EXPECT_EQ(xml::findChild(root, "Nothing"), nullptr);
    EXPECT_EQ(xml::findChild(static_cast<const xmlNode*>(nullptr), "Port"), nullptr);
    EXPECT_EQ(xml::textOf(nullptr), "");

    std::string value = "stale";
    EXPECT_TRUE(xml::childOption(root, "Port", value));
    EXPECT_EQ(value, "80");
    for (const char* name : {"Empty", "Blank", "Nothing"}) {
        SCOPED_TRACE(name);
        value = "stale";
        EXPECT_FALSE(xml::childOption(root, name, value));
        EXPECT_EQ(value, "");
    }
}
