// Line-break normalisation of the text buffer: every line end becomes one CR.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "norv_trell_xfer.h"

namespace {

// The straightforward conversion: examine byte i of the current text; a LF
// becomes CR, a CR followed by LF loses the LF (the rest moves down).
// Quadratic, so only the reference for small texts.
std::string reference_convert(std::string t) {
    size_t n = t.size();
    for (size_t i = 0; i < n; i++) {
        if (t[i] == '\n') {
            t[i] = '\r';
        } else if (t[i] == '\r' && i + 1 < n && t[i + 1] == '\n') {
            t.erase(i + 1, 1);
            n--;
        }
    }
    return t;
}

// Runs the conversion on a real host handle holding text; returns the text
// the handle holds afterwards.
std::string convert(const std::string& text) {
    norv_trell_xfer x{};
    x.dlbuffer = trell_handle_new((long)text.size());
    EXPECT_NE(x.dlbuffer, nullptr);
    if (!text.empty())
        memcpy(*x.dlbuffer, text.data(), text.size());
    trell_handle_lock(x.dlbuffer, 1);
    norv_trell_xfer_convert_breaks(&x);
    trell_handle_lock(x.dlbuffer, 0);
    std::string out(*x.dlbuffer ? *x.dlbuffer : "", (size_t)trell_handle_size_get(x.dlbuffer));
    trell_handle_free(x.dlbuffer);
    return out;
}

std::string show(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r')
            out += "<CR>";
        else if (c == '\n')
            out += "<LF>";
        else if (c < 0x20 || c > 0x7e)
            out += "<" + std::to_string(c) + ">";
        else
            out += (char)c;
    }
    return out;
}

struct BreakCase {
    std::string in;
    std::string out;
};

TEST(ConvertBreaks, Table) {
    using namespace std::string_literals;
    const BreakCase cases[] = {
        {"a\nb\n", "a\rb\r"},                 // LF ends, length kept
        {"a\r\nb\r\n", "a\rb\r"},             // pairs merged, 6 -> 4
        {"\r\n\n", "\r\r"},                   // one pair, then a lone LF
        {"\n\r\n", "\r\r"},                   // a LF then a pair
        {"\n\n", "\r\r"},                     // two empty lines stay two
        {"\r\r\n", "\r\r"},                   // lone CR, then a pair still merged
        {"a\rb\nc", "a\rb\rc"},               // mixed ends, also after a lone CR
        {"ab\r", "ab\r"},                     // final lone CR kept
        {"\n", "\r"},                         // one LF
        {"\r\n", "\r"},                       // one pair, length 1
        {"\r", "\r"},                         // one CR
        {"plain text", "plain text"},         // no LF: untouched
        {"\n\r", "\r\r"},                     // LF before CR is not a pair
        {"a\0b\r\n\xff\x80\n"s, "a\0b\r\xff\x80\r"s},  // 0 and bytes above 127 pass through
        {"\r\n\r\n\r\n", "\r\r\r"},
        {"", ""},
    };
    for (const BreakCase& c : cases) {
        EXPECT_EQ(show(convert(c.in)), show(c.out)) << "input " << show(c.in);
        EXPECT_EQ(show(reference_convert(c.in)), show(c.out)) << "reference, input " << show(c.in);
    }
}

TEST(ConvertBreaks, MatchesReferenceOnRandomTexts) {
    std::mt19937 rng(20240601);
    const char alphabet[] = {'a', '\r', '\n', '\0', (char)0xc3};
    for (int round = 0; round < 3000; round++) {
        std::string text(rng() % 40, 'a');
        for (char& c : text)
            c = alphabet[rng() % sizeof alphabet];
        ASSERT_EQ(show(convert(text)), show(reference_convert(text))) << "input " << show(text);
    }
}

TEST(ConvertBreaks, NullRecordOrBufferIsIgnored) {
    norv_trell_xfer_convert_breaks(nullptr);
    norv_trell_xfer x{};
    norv_trell_xfer_convert_breaks(&x);
    EXPECT_EQ(x.dlbuffer, nullptr);
}

}  // namespace
