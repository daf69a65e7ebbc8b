// Parse cost of the alarm documents devices send: a 4 KB EventNotificationAlert
// through the XML wrapper and a JSON event through the JSON wrapper, each with
// the nesting pre-scan that guards it shown on its own.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "JsonParser.h"
#include "XmlBasePrivate.h"
#include "kavrin/XmlBase.h"

using namespace Kavrin;

namespace {

// Builds sample alarm texts in memory and times the two parser wrappers on them, on well-formed
// input and on input they must refuse. Each benchmark makes its text before the timed loop, so
// building it costs nothing in the result. The XML side is split: one run covers the whole Parse,
// two others time only the scans over the same text, so their shares can be compared. The refusal
// runs check the answer as well as the time and report an error when a document is accepted or
// refused against its bound.
std::string EventNotificationAlert()
{
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<EventNotificationAlert version=\"2.0\" xmlns=\"urn:alarm:event\">\n"
        "  <ipAddress>192.168.1.64</ipAddress>\n  <portNo>80</portNo>\n  <protocol>HTTP</protocol>\n"
        "  <macAddress>44:19:b6:6d:24:85</macAddress>\n  <channelID>1</channelID>\n"
        "  <dateTime>2024-06-11T10:20:30+08:00</dateTime>\n  <activePostCount>1</activePostCount>\n"
        "  <eventType>linedetection</eventType>\n  <eventState>active</eventState>\n"
        "  <eventDescription>Line crossing alarm</eventDescription>\n"
        "  <DetectionRegionList>\n";
    int i = 0;
    // The size is tested before an entry of about 390 bytes is added, so the text ends a little
    // above 3900 bytes and below 4400 once the closing tags are on.
    while (xml.size() < 3900) {
        xml += "    <DetectionRegionEntry>\n      <regionID>" + std::to_string(++i) +
               "</regionID>\n      <sensitivityLevel>50</sensitivityLevel>\n      <RegionCoordinatesList>\n"
               "        <RegionCoordinates><positionX>120</positionX><positionY>340</positionY></RegionCoordinates>\n"
               "        <RegionCoordinates><positionX>560</positionX><positionY>80</positionY></RegionCoordinates>\n"
               "      </RegionCoordinatesList>\n    </DetectionRegionEntry>\n";
    }
    xml += "  </DetectionRegionList>\n</EventNotificationAlert>\n";
    return xml;
}

std::string JsonEvent()
{
    // Three object levels deep (root, AccessControllerEvent, FaceRect), with strings, integers and
    // fractions, so a parse meets each of these value kinds.
    return "{\"ipAddress\":\"192.168.1.64\",\"portNo\":80,\"protocol\":\"HTTP\",\"macAddress\":\"44:19:b6:6d:24:85\","
           "\"channelID\":1,\"dateTime\":\"2024-06-11T10:20:30+08:00\",\"activePostCount\":1,"
           "\"eventType\":\"AccessControllerEvent\",\"eventState\":\"active\",\"eventDescription\":\"Access event\","
           "\"AccessControllerEvent\":{\"deviceName\":\"door-1\",\"majorEventType\":5,\"subEventType\":75,"
           "\"cardNo\":\"1234567890\",\"cardType\":1,\"name\":\"visitor\",\"employeeNoString\":\"42\","
           "\"serialNo\":10086,\"userType\":\"normal\",\"currentVerifyMode\":\"cardOrFace\","
           "\"picturesNumber\":1,\"FaceRect\":{\"height\":0.25,\"width\":0.18,\"x\":0.41,\"y\":0.3},"
           "\"mask\":\"no\",\"helmet\":\"unknown\"}}";
}

void BM_XmlParseEventNotificationAlert(benchmark::State& state)
{
    const std::string text = EventNotificationAlert();
    // One wrapper serves all iterations, so whatever Parse does with the document of the previous
    // round is part of the measured time.
    CXmlBase xml;
    for (auto _ : state) {
        const char* end = xml.Parse(text.c_str());
        benchmark::DoNotOptimize(end);
        // A null answer means the text was not accepted; the run is then reported as an error
        // instead of a timing.
        if (end == nullptr) state.SkipWithError("parse failed");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["bytes"] = (double)text.size();
}
BENCHMARK(BM_XmlParseEventNotificationAlert)->Unit(benchmark::kMicrosecond);

void BM_XmlNestingScanOnly(benchmark::State& state)
{
    const std::string text = EventNotificationAlert();
    std::vector<char> buf(text.begin(), text.end());
    // The characters copied from the string bring no terminating zero; the zero bytes appended
    // here end the text. This copy is made once, outside the timed loop.
    buf.resize(text.size() + XML_TEXT_PADDING, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Xml_NestingDepth(buf.data(), XML_ENCODING_DETECT, XML_MAX_NESTING_DEPTH));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_XmlNestingScanOnly)->Unit(benchmark::kMicrosecond);

void BM_XmlElementStartCountOnly(benchmark::State& state)
{
    const std::string text = EventNotificationAlert();
    for (auto _ : state) {
        // Works on the C string directly, without the padded copy. A document cannot be nested
        // deeper than it has start tags, so a count within the depth bound already settles the
        // question.
        benchmark::DoNotOptimize(Xml_ElementStarts(text.c_str(), XML_MAX_NESTING_DEPTH));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_XmlElementStartCountOnly)->Unit(benchmark::kMicrosecond);

// More start tags than the bound: the full nesting scan runs before the parse.
void BM_XmlParseWideDocument(benchmark::State& state)
{
    // An item takes 23 bytes, so the loop adds 713 of them: 1427 start tags with the root, yet
    // only three levels deep.
    std::string text = "<r>";
    while (text.size() < 16384) text += "<item><id>7</id></item>";
    text += "</r>";
    CXmlBase xml;
    for (auto _ : state) {
        benchmark::DoNotOptimize(xml.Parse(text.c_str()));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["bytes"] = (double)text.size();
}
BENCHMARK(BM_XmlParseWideDocument)->Unit(benchmark::kMicrosecond);

// A hostile document 100000 levels deep is refused by the scan, never parsed.
void BM_XmlRefuseDeepDocument(benchmark::State& state)
{
    std::string text;
    // 300000 bytes of start tags with no end tag, so every tag opens one more level.
    for (int i = 0; i < 100000; ++i) text += "<e>";
    CXmlBase xml;
    for (auto _ : state) {
        // Null is the wanted answer here, the reverse of the parse benchmarks above.
        if (xml.Parse(text.c_str()) != nullptr) state.SkipWithError("deep document accepted");
    }
    state.counters["bytes"] = (double)text.size();
}
BENCHMARK(BM_XmlRefuseDeepDocument)->Unit(benchmark::kMicrosecond);

// One element with N attributes: up to the bound (1024) it is parsed, at a cost that
// grows with the square of N; past it (60000) the scan refuses it before the parse.
void BM_XmlElementWithAttributes(benchmark::State& state)
{
    const int64_t n = state.range(0);
    std::string text = "<a";
    // The names k0, k1, ... differ because XML forbids the same attribute twice in one element; a
    // repeated name would make the text invalid for a reason other than the count.
    for (int64_t i = 0; i < n; ++i) text += " k" + std::to_string(i) + "='v'";
    text += "/>";
    CXmlBase xml;
    // The bound itself is still accepted: 64 and 1024 must parse, 60000 must not.
    const bool bAccept = n <= XML_MAX_ATTRIBUTES_PER_ELEMENT;
    for (auto _ : state) {
        // Fails in both directions, when a document within the bound is refused and when one
        // beyond it is accepted. For 60000 a null gives false on both sides, so no error is
        // raised.
        if ((xml.Parse(text.c_str()) != nullptr) != bAccept) state.SkipWithError("unexpected answer");
    }
    state.counters["bytes"] = (double)text.size();
}
BENCHMARK(BM_XmlElementWithAttributes)->Arg(64)->Arg(1024)->Arg(60000)->Unit(benchmark::kMicrosecond);

// N elements of 1024 attributes each: up to the bound on a document's attributes (16
// such elements) parsed, beyond it (3000 elements, 26.8 MB) refused by the scan, at a
// cost linear in the size.
void BM_XmlElementsOf1024Attributes(benchmark::State& state)
{
    const int64_t n = state.range(0);
    std::string element = "<a";
    // Names are unique inside one element only; every copy of the element repeats the same set,
    // which XML allows. Each element sits exactly at the bound per element, so only the bound per
    // document decides.
    for (int i = 0; i < XML_MAX_ATTRIBUTES_PER_ELEMENT; ++i) element += " k" + std::to_string(i) + "='v'";
    element += "/>";
    std::string text = "<r>";
    for (int64_t i = 0; i < n; ++i) text += element;
    text += "</r>";
    CXmlBase xml;
    // With 1024 attributes each, 16 elements make 16384 and are accepted, while 3000 make 3072000
    // and are refused.
    const bool bAccept = n * XML_MAX_ATTRIBUTES_PER_ELEMENT <= XML_MAX_ATTRIBUTES_PER_DOCUMENT;
    for (auto _ : state) {
        if ((xml.Parse(text.c_str()) != nullptr) != bAccept) state.SkipWithError("unexpected answer");
    }
    state.counters["bytes"] = (double)text.size();
}
BENCHMARK(BM_XmlElementsOf1024Attributes)->Arg(16)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_XmlReadFields(benchmark::State& state)
{
    const std::string text = EventNotificationAlert();
    for (auto _ : state) {
        // The wrapper is made anew in each round because IntoElem moves its position. The time
        // therefore includes a full parse; compare it with BM_XmlParseEventNotificationAlert to
        // see what the field reads add.
        CXmlBase xml;
        xml.Parse(text.c_str());
        // The three fields read below are children of the root element, so the position has to go
        // down into it first.
        xml.IntoElem();
        DWORD port = 0, channel = 0;
        char type[32] = {0};
        ConvertSingleNodeData(&port, xml, "portNo", NODE_STRING_TO_INT, 4);
        ConvertSingleNodeData(&channel, xml, "channelID", NODE_STRING_TO_INT, 4);
        // Passing 31 for the 32-byte array keeps its last byte at the zero it was initialised
        // with, so the text stays terminated.
        ConvertSingleNodeData(type, xml, "eventType", NODE_STRING_TO_ARRAY, sizeof(type) - 1);
        // Adding up a part of each result keeps all three conversions from being optimised away.
        benchmark::DoNotOptimize(port + channel + type[0]);
    }
}
BENCHMARK(BM_XmlReadFields)->Unit(benchmark::kMicrosecond);

void BM_JsonParseEvent(benchmark::State& state)
{
    const std::string text = JsonEvent();
    CJsonParser json;
    for (auto _ : state) {
        // Takes pointer and length and answers nonzero on success, unlike the XML wrapper, which
        // returns a pointer.
        const int32_t ok = json.Parse(text.data(), (DWORD)text.size());
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("parse failed");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["bytes"] = (double)text.size();
}
BENCHMARK(BM_JsonParseEvent)->Unit(benchmark::kMicrosecond);

void BM_JsonRefuseDeepDocument(benchmark::State& state)
{
    // Each bracket opens an array and none is closed, so the text is 100000 levels deep at one
    // byte a level.
    const std::string text(100000, '[');
    CJsonParser json;
    for (auto _ : state) {
        if (json.Parse(text.data(), (DWORD)text.size()) != 0) state.SkipWithError("deep document accepted");
    }
    state.counters["bytes"] = (double)text.size();
}
BENCHMARK(BM_JsonRefuseDeepDocument)->Unit(benchmark::kMicrosecond);

// The alarm service builds a parser per alarm to check the JSON part.
void BM_JsonConstructParseDestroy(benchmark::State& state)
{
    const std::string text = JsonEvent();
    for (auto _ : state) {
        // Declared inside the loop so that construction and destruction are timed too; the
        // difference to BM_JsonParseEvent is their cost.
        CJsonParser json;
        benchmark::DoNotOptimize(json.Parse(text.data(), (DWORD)text.size()));
    }
}
BENCHMARK(BM_JsonConstructParseDestroy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
