#include "bytetext.h"
#include "strtoint.h"

#include <gtest/gtest.h>

#include <optional>

using namespace sorvel::common;

namespace {

TEST(StrToInt, Conversions)
{
    struct Case
    {
        QByteArray text;
        std::optional<qint32> value; // nullopt: the conversion fails
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"42", 42},
        {"0080", 80},
        {"   42", 42},
        {"+7", 7},
        {"-7", -7},
        {"  -7", -7},
        {"-0", 0},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"00000000002147483647", INT32_MAX},
        {"$1F", 31},
        {"$1f", 31},
        {"x1f", 31},
        {"X1F", 31},
        {"0x1F", 31},
        {"0X1f", 31},
        {"-$10", -16},
        {" 0x7FFFFFFF", INT32_MAX},
        {"$80000000", INT32_MIN},
        {"$FFFFFFFF", -1},
        // Failures.
        {"", std::nullopt},
        {" ", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"$", std::nullopt},
        {"x", std::nullopt},
        {"0x", std::nullopt},
        {"42 ", std::nullopt},
        {"4 2", std::nullopt},
        {"- 4", std::nullopt},
        {"+-4", std::nullopt},
        {"\t42", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"$100000000", std::nullopt},
        {"1F", std::nullopt},
        {"0x1G", std::nullopt},
        {"$-1", std::nullopt},
        {"0x$1", std::nullopt},
        {"1e3", std::nullopt},
        {"12.0", std::nullopt},
        {"abc", std::nullopt},
        {QByteArray("1\0", 2), std::nullopt},
        {"\xef\xbc\x91", std::nullopt}, // a full-width digit one
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("'" + c.text.toStdString() + "'");
        qint32 out = 12345;
        const bool ok = TryStrToInt(c.text, out);
        ASSERT_EQ(ok, c.value.has_value());
        if (c.value) {
            EXPECT_EQ(out, *c.value);
            EXPECT_EQ(StrToInt(c.text), *c.value);
        } else {
            EXPECT_EQ(out, 12345) << "a failed conversion must leave the target alone";
            EXPECT_THROW(StrToInt(c.text), EConvertError);
        }
    }
}

TEST(StrToInt, ErrorNamesTheTextAndIntegersWriteAsDecimal)
{
    try {
        StrToInt("80a");
        FAIL() << "no error raised";
    } catch (const EConvertError &e) {
        EXPECT_NE(std::string(e.what()).find("80a"), std::string::npos) << e.what();
    }
    EXPECT_EQ(IntToStr(-2147483648LL), "-2147483648");
    EXPECT_EQ(IntToStr(8080), "8080");
}

TEST(ByteText, SearchesAndCase)
{
    EXPECT_EQ(bytetext::findSeparator("a|b|c", '|'), 1);
    EXPECT_EQ(bytetext::findSeparator("a|b|c", '|', 2), 3);
    EXPECT_EQ(bytetext::findSeparator("abc", '|'), -1);
    EXPECT_EQ(bytetext::findSeparator("abc", '|', 9), -1);
    EXPECT_EQ(bytetext::findLastOf("a/b.c/d", "./"), 5);
    EXPECT_TRUE(bytetext::equalsNoCase("Port", "pORT"));
    EXPECT_FALSE(bytetext::equalsNoCase("Port", "Port "));
    EXPECT_FALSE(bytetext::equalsNoCase("\xc3\xa4", "\xc3\x84")); // only ASCII letters fold
    EXPECT_TRUE(bytetext::startsWithNoCase("HTTP://x", "http://"));
    EXPECT_EQ(bytetext::toUpperAscii("ab\xc3\xa4z"), "AB\xc3\xa4Z");
    EXPECT_EQ(bytetext::joinLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
    EXPECT_EQ(bytetext::joinLines({}), "");
    EXPECT_EQ(bytetext::num(-12), "-12");
}

} // namespace
