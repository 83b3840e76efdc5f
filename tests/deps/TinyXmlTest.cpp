#include <gtest/gtest.h>
#include <tinyxml.h>

// The stamped configuration block is read through exactly these calls.
TEST(TinyXml, ParsesChildElementText) {
  TiXmlDocument doc;
  doc.Parse("<?xml version=\"1.0\"?><config><link>http://host/x.exe</link><vid>7</vid></config>");
  ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
  TiXmlElement* root = doc.FirstChildElement("config");
  ASSERT_NE(root, nullptr);
  TiXmlElement* link = root->FirstChildElement("link");
  ASSERT_NE(link, nullptr);
  EXPECT_STREQ(link->GetText(), "http://host/x.exe");
  EXPECT_EQ(root->FirstChildElement("missing"), nullptr);
}

TEST(TinyXml, ReportsMalformedDocument) {
  TiXmlDocument doc;
  doc.Parse("<config><link>unclosed</config>");
  EXPECT_TRUE(doc.Error());
}
