/*
 * Pins the JSON text of events, commands and microphone owners: encodeEvent turns an OutgoingEvent
 * into one object or refuses it, while decodeCommand and decodeMicOwner turn text into a value or
 * an empty optional. Encoded text is compared byte for byte, so key order, number form and
 * escaping are all part of the contract. nlohmann::json then reads encoded text back to show that
 * it is valid JSON and keeps its values.
 */
#include "core/messages.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillo {
namespace {

struct EncodeCase {
    const char* name;
    OutgoingEvent event;
    const char* wire;
};

// Sets the fields in another order than the expected text lists them, so the order on the wire
// cannot come from the assignments. The owners list is set but empty, and must come out as []
// where an unset one would leave no key.
OutgoingEvent customEvent() {
    OutgoingEvent event;
    event.type = "custom";
    event.owners = std::vector<MicOwner>{};
    event.durationMs = -1;
    event.sessionId = "s";
    return event;
}

TEST(EncodeEvent, WritesEachEventTypeByteForByte) {
    // An unset field leaves no key, as in now-playing without a player, but a zero, false or empty
    // list that was set is written. Peaks take a short form: 0.1f gives 0.1, not the digits of its
    // exact value, and 1.0f gives 1.
    const EncodeCase cases[] = {
        {"started", OutgoingEvent::started("abc-123"), R"({"type":"started","sessionId":"abc-123"})"},
        {"tick", OutgoingEvent::tick(1250, 0.25f, 0.1f), R"({"type":"tick","elapsedMs":1250,"micPeak":0.25,"systemPeak":0.1})"},
        {"tick integral peaks", OutgoingEvent::tick(0, 1.0f, 0.0f), R"({"type":"tick","elapsedMs":0,"micPeak":1,"systemPeak":0})"},
        {"tick tiny peak", OutgoingEvent::tick(7, 1e-7f, 0.5f), R"({"type":"tick","elapsedMs":7,"micPeak":1e-07,"systemPeak":0.5})"},
        {"stopped with zero duration", OutgoingEvent::stopped("s1", "/tmp/rec/mix.m4a", 0),
         R"({"type":"stopped","sessionId":"s1","m4aPath":"\/tmp\/rec\/mix.m4a","durationMs":0})"},
        {"paused", OutgoingEvent::paused(), R"({"type":"paused"})"},
        {"resumed", OutgoingEvent::resumed(), R"({"type":"resumed"})"},
        {"error", OutgoingEvent::error("There is no recording in progress."),
         R"({"type":"error","message":"There is no recording in progress."})"},
        {"probe", OutgoingEvent::probe("granted"), R"({"type":"probe","systemAudio":"granted"})"},
        {"mic-check puts the peak first", OutgoingEvent::micCheck("hearing", 0.75f),
         R"({"type":"mic-check","micPeak":0.75,"message":"hearing"})"},
        {"now-playing", OutgoingEvent::nowPlaying("org.mpris.spotify"),
         R"({"type":"now-playing","message":"org.mpris.spotify"})"},
        {"now-playing without a player", OutgoingEvent::nowPlaying(std::nullopt), R"({"type":"now-playing"})"},
        {"mic-status without owners", OutgoingEvent::micStatus(false, {}), R"({"type":"mic-status","micInUse":false,"owners":[]})"},
        {"mic-status with owners", OutgoingEvent::micStatus(true, {{4242, "us.zoom.xos"}, {-1, "com.google.Chrome"}}),
         R"({"type":"mic-status","micInUse":true,"owners":[{"pid":4242,"bundleId":"us.zoom.xos"},{"pid":-1,"bundleId":"com.google.Chrome"}]})"},
        {"built field by field keeps declaration order", customEvent(),
         R"({"type":"custom","sessionId":"s","durationMs":-1,"owners":[]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeEvent(c.event), std::optional<std::string>(c.wire)) << c.name;
    }
}

TEST(EncodeEvent, EscapesStringsAndKeepsUtf8) {
    // The text with an embedded NUL needs its explicit length of 4. Literals such as "a\xff"
    // "b\xc3" are split because the hex escape would swallow the b. Each byte of an encoded
    // surrogate is replaced on its own, so three bytes give three U+FFFD.
    const struct {
        const char* name;
        std::string text;
        const char* escaped;
    } cases[] = {
        {"slash", "a/b//c", R"(a\/b\/\/c)"},
        {"quote and backslash", "say \"hi\" \\o/", R"(say \"hi\" \\o\/)"},
        {"named control characters", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
        {"other control characters", std::string("\x01\x1f\0x", 4), R"(\u0001\u001f\u0000x)"},
        {"DEL is not a control character in JSON", "\x7f", "\x7f"},
        {"non-ASCII stays UTF-8", "Réunion – 会议 🎙", "Réunion – 会议 🎙"},
        {"invalid UTF-8 becomes U+FFFD", "a\xff" "b\xc3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"surrogate halves are not UTF-8", "\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const std::string expected = std::string(R"({"type":"error","message":")") + c.escaped + "\"}";
        const auto wire = encodeEvent(OutgoingEvent::error(c.text));
        ASSERT_TRUE(wire) << c.name;
        EXPECT_EQ(*wire, expected) << c.name;
        // Whatever we write, a standard reader takes back.
        EXPECT_FALSE(nlohmann::json::parse(*wire, nullptr, false).is_discarded()) << c.name;
    }
}

TEST(EncodeEvent, PeaksReadBackAsTheSameFloat) {
    // The values include the edges of float: 0.99999994f is the largest below 1, 1.4e-45f the
    // smallest subnormal, 3.4028235e38f the largest finite. The comparison is exact, so too few
    // written digits would show.
    for (const float peak : {0.1f, 0.3f, 1.0f / 3.0f, 0.99999994f, 1.17549435e-38f, 1.4e-45f, 3.4028235e38f, -0.0f}) {
        const auto wire = encodeEvent(OutgoingEvent::micCheck("hearing", peak));
        ASSERT_TRUE(wire) << peak;
        const auto json = nlohmann::json::parse(*wire, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << *wire;
        EXPECT_EQ(json["micPeak"].get<float>(), peak) << *wire;
    }
}

// JSON has no notation for NaN or infinity, so one such peak in either field makes encodeEvent
// return an empty optional instead of text.
TEST(EncodeEvent, RefusesNonFinitePeaks) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(encodeEvent(OutgoingEvent::tick(10, nan, 0.5f)));
    EXPECT_FALSE(encodeEvent(OutgoingEvent::tick(10, 0.5f, inf)));
    EXPECT_FALSE(encodeEvent(OutgoingEvent::tick(10, -inf, 0.5f)));
    EXPECT_FALSE(encodeEvent(OutgoingEvent::micCheck("silent", nan)));
}

TEST(DecodeCommand, FollowsTheProtocolRules) {
    // Just `op` is required, as a string; its value is not checked, so "" and "Start" pass. The
    // other two fields may be missing or null, but a wrong type rejects the whole command. Keys
    // are case-sensitive: `SessionId` is an unknown key, so its number is ignored. Invalid UTF-8
    // is refused here, while the encoder replaces it.
    const struct {
        const char* text;
        std::optional<IncomingCommand> expected;
    } cases[] = {
        {R"({"op":"start","sessionId":"s1","directory":"/tmp/s1"})", IncomingCommand{"start", "s1", "/tmp/s1"}},
        {R"({"directory":"\/tmp\/s1","sessionId":"s1","op":"start"})", IncomingCommand{"start", "s1", "/tmp/s1"}},
        {R"({"op":"pause"})", IncomingCommand{"pause", std::nullopt, std::nullopt}},
        {R"(  {"op":"stop"}  )", IncomingCommand{"stop", std::nullopt, std::nullopt}},
        {R"({"op":"stop","extra":[1,{"x":null}]})", IncomingCommand{"stop", std::nullopt, std::nullopt}},
        {R"({"op":"start","sessionId":null,"directory":"d"})", IncomingCommand{"start", std::nullopt, "d"}},
        {R"({"op":"finalize","directory":""})", IncomingCommand{"finalize", std::nullopt, ""}},
        {R"({"op":""})", IncomingCommand{"", std::nullopt, std::nullopt}},
        {R"({"op":"Start","SessionId":5})", IncomingCommand{"Start", std::nullopt, std::nullopt}},
        {R"({"op":"r\u00e9union"})", IncomingCommand{"r\xc3\xa9union", std::nullopt, std::nullopt}},
        {R"({"op":"start","sessionId":7,"directory":"d"})", std::nullopt},
        {R"({"op":"start","sessionId":"s","directory":true})", std::nullopt},
        {R"({"op":"start","sessionId":["s"],"directory":"d"})", std::nullopt},
        {R"({"Op":"stop"})", std::nullopt},
        {R"({"op":null})", std::nullopt},
        {R"({"op":1})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([{"op":"stop"}])", std::nullopt},
        {R"("stop")", std::nullopt},
        {R"(null)", std::nullopt},
        {R"({"op":"stop"} {"op":"stop"})", std::nullopt},
        {R"({"op":"stop")", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"\r", std::nullopt},
        {"{\"op\":\"st\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeCommand(c.text);
        // Ends the test unless both sides hold a value or both are empty, which makes the
        // dereferences below valid once the empty case is skipped.
        ASSERT_EQ(decoded.has_value(), c.expected.has_value()) << c.text;
        if (!decoded) continue;
        EXPECT_EQ(decoded->op, c.expected->op) << c.text;
        EXPECT_EQ(decoded->sessionId, c.expected->sessionId) << c.text;
        EXPECT_EQ(decoded->directory, c.expected->directory) << c.text;
    }
}

TEST(DecodeCommand, EmbeddedNulIsNotTheEndOfTheText) {
    constexpr char text[] = "{\"op\":\"stop\"}\0garbage";
    // The view covers 21 bytes: 13 of valid JSON, the NUL and 7 more; `- 1` drops the literal's
    // own terminator. Read as a C string, the text would end at the first NUL and pass as a stop
    // command.
    EXPECT_FALSE(decodeCommand(std::string_view(text, sizeof text - 1)));
}

TEST(MicOwner, RoundTripsThroughItsJson) {
    // Covers both ends of the int32 range; the lowest is written as a subtraction because
    // 2147483648 does not fit an int.
    const MicOwner owners[] = {{0, ""}, {123, "org.mozilla.firefox"}, {-2147483647 - 1, "a/b"}, {2147483647, "é"}};
    for (const auto& owner : owners) {
        const auto wire = encodeEvent(OutgoingEvent::micStatus(true, {owner}));
        ASSERT_TRUE(wire);
        const auto json = nlohmann::json::parse(*wire);
        // dump() writes the owner anew, so the decoder gets a/b here and not the escaped slash of
        // the wire.
        EXPECT_EQ(decodeMicOwner(json["owners"][0].dump()), owner) << *wire;
    }
}

TEST(MicOwner, DecodeRejectsWhatIsNotAnOwner) {
    // A pid must be a whole number within int32, however it is written: 42.0 passes, but 1.5 and
    // 2147483648, one past the maximum, do not. Both keys are required, and a null identifier is
    // refused, unlike a null field in a command.
    const struct {
        const char* text;
        std::optional<MicOwner> expected;
    } cases[] = {
        {R"({"bundleId":"x","pid":5})", MicOwner{5, "x"}},
        {R"({"pid":5,"bundleId":"x","extra":1})", MicOwner{5, "x"}},
        {R"({"pid":42.0,"bundleId":"x"})", MicOwner{42, "x"}},
        {R"({"pid":1.5,"bundleId":"x"})", std::nullopt},
        {R"({"pid":2147483648,"bundleId":"x"})", std::nullopt},
        {R"({"pid":-2147483649,"bundleId":"x"})", std::nullopt},
        {R"({"pid":18446744073709551616,"bundleId":"x"})", std::nullopt},
        {R"({"pid":"5","bundleId":"x"})", std::nullopt},
        {R"({"pid":5})", std::nullopt},
        {R"({"bundleId":"x"})", std::nullopt},
        {R"({"pid":5,"bundleId":null})", std::nullopt},
        {R"([5,"x"])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeMicOwner(c.text), c.expected) << c.text;
}

TEST(MicOwner, EqualityAndHashUseBothFields) {
    // The fourth entry repeats the first, so three remain. The pair {2, "b"} joins a pid and an
    // identifier that both occur, but not together, so comparing one field alone would fail here.
    std::unordered_set<MicOwner, MicOwnerHash> owners{{1, "a"}, {1, "b"}, {2, "a"}, {1, "a"}};
    EXPECT_EQ(owners.size(), 3u);
    EXPECT_TRUE(owners.contains(MicOwner{2, "a"}));
    EXPECT_FALSE(owners.contains(MicOwner{2, "b"}));
}

}  // namespace
}  // namespace quillo
