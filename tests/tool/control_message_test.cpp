// SPDX-License-Identifier: MIT
// A control message is read once; the value it gives the result and the
// plug-in is what jsoncpp's strict reader makes of the same text, type for
// type, for every kind of member a message may carry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tools/control/device_control.h"

namespace {

Json::Value jsoncpp_reading(const std::string& text)
{
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
    return v;
}

// Equal values of equal types all the way down (== takes 1 for 1.0).
void expect_same(const Json::Value& a, const Json::Value& b, const std::string& where)
{
    ASSERT_EQ(a.type(), b.type()) << where;
    if (a.isObject() || a.isArray()) {
        ASSERT_EQ(a.getMemberNames(), b.getMemberNames()) << where;
        ASSERT_EQ(a.size(), b.size()) << where;
        if (a.isArray())
            for (Json::ArrayIndex i = 0; i < a.size(); ++i)
                expect_same(a[i], b[i], where + "[" + std::to_string(i) + "]");
        else
            for (const std::string& n : a.getMemberNames())
                expect_same(a[n], b[n], where + "." + n);
        return;
    }
    EXPECT_EQ(a, b) << where;
}

TEST(ControlMessage, readOnceGivesWhatJsoncppReads)
{
    // Only an accepted message's object goes on (a refused one is given as
    // its text): texts with escapes, NUL and UTF-8, integers at the edges.
    const char* const accepted[] = {
        R"({"power":"on","id":"a"})",
        R"({"set_param":245,"id":"x\u00e9\ud83d\ude00\n\"\\/"})",
        R"({ "id" : "\u0000nul" , "set_time" : "now" })",
        R"({"set_param":300,"id":"caf\u00c3"})",
        R"({"set_param":-32768,"id":"min"})",
        R"({"set_param":32767,"id":"max"})",
        R"({"set_param":-0,"id":"zero"})",
        "{\"power\":\"off\",\"id\":\"\xc3\xa9t\xc3\xa9\"}",
    };
    for (const char* text : accepted) {
        const auto m = tool::parse_control_message(text);
        expect_same(m.request, jsoncpp_reading(text), text);
        expect_same(m.id, jsoncpp_reading(text)["id"], text);
    }
}

}  // namespace
