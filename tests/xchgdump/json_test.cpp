// The JSON writer of xchgdump: structure, numbers and string escapes.
#include <gtest/gtest.h>

#include "json.h"

using xchgdump::json_quote;
using xchgdump::JsonWriter;

namespace {

// Each byte that cannot be part of valid UTF-8 becomes its own U+FFFD (ef bf bd), so the two-byte
// overlong form gives two of them. Valid bytes around it stay, as the z in the last case shows.
TEST(JsonQuote, EscapesWhatJsonNeedsAndKeepsValidUtf8) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The string with a zero byte is built with an explicit length, since the literal would
    // otherwise end at that byte.
    const Case cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xff", "\"\xef\xbf\xbd\""},                      // never valid in UTF-8
        {"\xc3", "\"\xef\xbf\xbd\""},                      // a sequence cut short
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},      // overlong form of '/'
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a UTF-16 surrogate
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // past U+10FFFF
        {"a\xe2\x82z", "\"a\xef\xbf\xbd\xef\xbf\xbdz\""},  // a continuation byte missing
    };
    for (const Case &c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, PutsCommasBetweenElementsAndMembersOnly) {
    JsonWriter j;
    j.begin_object();
    j.key("a").value(1);
    // The number is -(2^53 - 1), the edge of the integers that readers using doubles keep exact.
    j.key("b").begin_array().value("x").value(int64_t{-9007199254740991}).null().value(true).value(false).end_array();
    j.key("c").begin_object().end_object();
    j.key("d").begin_array().end_array();
    // Commas are tracked for each level: the array after the closed object needs one, its own
    // first element would not.
    j.key("e").begin_array().begin_object().key("k").value(0).end_object().begin_array().end_array().end_array();
    j.end_object();
    EXPECT_EQ(j.text(), R"({"a":1,"b":["x",-9007199254740991,null,true,false],"c":{},"d":[],"e":[{"k":0},[]]})");
    EXPECT_TRUE(j.complete());
}

TEST(JsonWriter, KeysAreEscapedLikeStrings) {
    JsonWriter j;
    j.begin_object().key("a\"\n").value("v").end_object();
    EXPECT_EQ(j.text(), "{\"a\\\"\\n\":\"v\"}");
}

TEST(JsonWriter, IsIncompleteWhileAContainerIsOpen) {
    JsonWriter j;
    // A writer with no value yet is not complete either.
    EXPECT_FALSE(j.complete());
    j.begin_array().value(1);
    EXPECT_FALSE(j.complete());
    j.end_array();
    EXPECT_TRUE(j.complete());
}

}  // namespace
