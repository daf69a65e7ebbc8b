// DURNO alarm documents: the protocol version, the command table and the header the
// host receives, and the RESPONSE document the device is answered with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alarm/AlarmFormats.h"
#include "alarm/DurnoAlarm.h"
#include "alarm_formats_test_util.h"
#include "dered_test_support.h"

using fmt_test::Fixture;
using fmt_test::WorkItem;
using NETDovek::CKAVUAlarmProcess;

namespace {

// Puts the elements in the order the readers expect: Sequence before Command, Command before
// Params. The arguments go in unescaped, so params can be markup, and a caller that needs special
// characters as text must escape them itself.
std::string Document(const std::string& version, const std::string& command, const std::string& params,
                     const std::string& sequence = "42")
{
    return "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<DURNOMessage><Version>" + version + "</Version><Sequence>" +
           sequence + "</Sequence><CommandType>REQUEST</CommandType><Command>" + command + "</Command><Params>" +
           params + "</Params></DURNOMessage>";
}

// ---------------------------------------------------------------------------
// version

TEST(DurnoVersion, MajorNumberOfVersion)
{
    // The version is the number in front of the point, so "4.1" gives 4. "v2" has no leading
    // number and reads as 0 with success, while an empty or missing Version, another root or an
    // unclosed root is a failure.
    struct Case {
        std::string doc;
        BOOL bResult;
        BYTE byVersion;
    } cases[] = {
        {Document("4.1", "GPS", "<a/>"), TRUE, 4},
        {Document("2.0", "GPS", "<a/>"), TRUE, 2},
        {Document("5", "GPS", "<a/>"), TRUE, 5},
        {Document("v2", "GPS", "<a/>"), TRUE, 0},
        {Document("", "GPS", "<a/>"), FALSE, 255},
        {"<DURNOMessage><Sequence>1</Sequence></DURNOMessage>", FALSE, 255},
        {"<Other><Version>4.0</Version></Other>", FALSE, 255},
        {"<DURNOMessage><Version>4.0</Version>", FALSE, 255},
        {"", FALSE, 255},
    };
    CKAVUAlarmProcess process;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        // 255 is not the result of any successful row, so finding it again after a failure shows
        // that the output was left untouched.
        BYTE byVersion = 255;
        EXPECT_EQ(process.ParseProtocolVersion(c.doc.data(), (DWORD)c.doc.size(), &byVersion), c.bResult);
        EXPECT_EQ(byVersion, c.byVersion);
    }
    const std::string doc = Document("4.0", "GPS", "<a/>");
    // A null output and null content are both refused, the latter even with a length of 10.
    EXPECT_FALSE(process.ParseProtocolVersion(doc.data(), (DWORD)doc.size(), nullptr));
    BYTE byVersion = 255;
    EXPECT_FALSE(process.ParseProtocolVersion(nullptr, 10, &byVersion));
}

// Both calls get the same pointer into a complete document; the length alone decides whether the
// Version can be read.
TEST(DurnoVersion, OnlyTheGivenLengthIsRead)
{
    const std::string doc = Document("4.0", "GPS", "<a/>");
    BYTE byVersion = 255;
    // Cut before the Version closes: the rest of the text lies outside the content.
    EXPECT_FALSE(NETDovek::AMS_ReadDurnoVersion(0, doc.data(), (DWORD)doc.find("</Version>"), &byVersion));
    // The success with the full length shows that the failure above came from the cut and not from
    // the document.
    EXPECT_TRUE(NETDovek::AMS_ReadDurnoVersion(0, doc.data(), (DWORD)doc.size(), &byVersion));
    EXPECT_EQ(byVersion, 4);
}

// ---------------------------------------------------------------------------
// command table and header

struct HeaderReading {
    KAVU_ALARM_HEADER header;
    // The header points into this vector, so a HeaderReading has to be used where it was built: in
    // a copy, the header would still point at the first object's buffer.
    std::vector<unsigned char> buf = std::vector<unsigned char>(DURNO_RECORD_BUFFER_LEN, 0);
    HeaderReading()
    {
        // Clearing comes first because the next two lines set fields of the same structure.
        // dwAlarmInfoLen goes in as the buffer's capacity and comes back as the length of the
        // record.
        memset(&header, 0, sizeof(header));
        header.pAlarmInfo = buf.data();
        header.dwAlarmInfoLen = DURNO_RECORD_BUFFER_LEN;
    }
};

// Runs one document per command through the full processing and checks both the record fields and
// the fields that describe the original text.
TEST(DurnoCommands, EachCommandGivesItsCodeAndRecord)
{
    // A zero length comes in two kinds. Known commands without a record, such as ACS, clear the
    // pointer; unknown ones, such as "alarm" in lower case, succeed with type 0 and leave it on
    // the buffer. The length, not the pointer, tells whether there is a record.
    struct Case {
        const char* command;
        DWORD dwType;
        DWORD dwLen;   // 0: no record
        bool bRecord;  // pAlarmInfo stays on the buffer
    } cases[] = {
        {"ALARM", 1, 440, true},
        {"HEATMAPREPORT", 2, 924, true},
        {"FACESNAPREPORT", 3, 1456, true},
        {"GPS", 4, 380, true},
        {"CIDREPORT", 5, 536, true},
        {"NOTICEPICURL", 6, 884, true},
        {"DeviceNetSwitchReport", 10, 0, false},
        {"ACS", 11, 0, false},
        {"WIRELESSINFO", 12, 388, true},
        {"IDCARDINFO", 11, 0, false},
        {"IDCARDFP", 11, 0, false},
        {"PASSPORTINFO", 11, 0, false},
        {"MPDCDATA", 15, 388, true},
        {"QRCODE", 20, 0, false},
        {"FACETEMP", 21, 0, false},
        {"SOMETHINGELSE", 0, 0, true},  // success without a record
        {"alarm", 0, 0, true},          // compared exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // The MPDCDATA conversion looks for a GPS element inside Params, so this command gets its
        // own parameters; empty elements are enough for a record of 388 bytes.
        const std::string params = std::string(c.command) == "MPDCDATA" ? "<GPS/><MPData/>" : "<DeviceID>d</DeviceID>";
        WorkItem item(Document("2.5", c.command, params));
        // Built anew for every row, because the call overwrites the capacity with the record
        // length and may clear the pointer.
        HeaderReading reading;
        CKAVUAlarmProcess process;
        ASSERT_TRUE(process.ProcessDovek20Alarm(item.Get(), &reading.header, 2));
        EXPECT_EQ(reading.header.dwAlarmType, c.dwType);
        EXPECT_EQ(reading.header.dwAlarmInfoLen, c.dwLen);
        EXPECT_EQ(reading.header.pAlarmInfo, c.bRecord ? (void*)reading.buf.data() : nullptr);
        // The header refers to the work item's own content, not to a copy, so the item has to live
        // as long as the header is used.
        EXPECT_EQ(reading.header.pXmlBuf, item.Content());
        EXPECT_EQ(reading.header.dwXmlBufLen, item.Len());
        EXPECT_EQ(reading.header.pAlarmUrl, nullptr);
        EXPECT_EQ(reading.header.dwUrlLen, 0u);
    }
}

TEST(DurnoCommands, DocumentsThatCannotBeConverted)
{
    // The type is both input and output. It is set as soon as the Command is recognised, so a
    // document whose Params then cannot be used fails with type 1 or 4 already stored. Without a
    // Command the caller's value stays and decides the conversion.
    struct Case {
        const char* name;
        std::string doc;
        DWORD dwTypeIn;
        DWORD dwTypeOut;
        DWORD dwError;
    } cases[] = {
        {"Params before Command",
         "<DURNOMessage><Version>2.5</Version><Params><DeviceID>d</DeviceID></Params><Command>ALARM</Command>"
         "</DURNOMessage>",
         0, 1, CORE_ERR_DATA},
        {"no Params", "<DURNOMessage><Command>GPS</Command></DURNOMessage>", 0, 4, CORE_ERR_DATA},
        {"empty Params", "<DURNOMessage><Command>GPS</Command><Params></Params></DURNOMessage>", 0, 4, CORE_ERR_DATA},
        {"no Command: the caller's code stays", "<DURNOMessage><Params><DeviceID>d</DeviceID></Params></DURNOMessage>",
         0, 0, 0},
        {"no Command, caller's code 1 converts as ALARM",
         "<DURNOMessage><Params><DeviceID>d</DeviceID></Params></DURNOMessage>", 1, 1, 0},
        {"not XML", "DURNOMessage, but no document", 0, 0, CORE_ERR_DATA},
        {"other root", "<Alarm><Command>GPS</Command><Params><a/></Params></Alarm>", 0, 0, CORE_ERR_DATA},
    };
    NETDovek::CAlarmConvert convert;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> buf(DURNO_RECORD_BUFFER_LEN);
        DWORD dwType = c.dwTypeIn;
        // Starts at 77 so that the 0 expected after a failure must have been written by the call.
        DWORD dwLen = 77;
        // Cleared for each row, so that a code left by the row before cannot satisfy the check.
        CoreBase_SetLastError(0);
        const BOOL bResult =
            convert.ConvertAllAlarm(c.doc.data(), (DWORD)c.doc.size(), &dwType, buf.data(), (DWORD)buf.size(), &dwLen);
        EXPECT_EQ(dwType, c.dwTypeOut);
        // The row that comes in with type 1 is the one expected to succeed, with the same 440
        // bytes as ALARM in the command table.
        if (c.dwTypeIn == 1) {
            EXPECT_TRUE(bResult);
            EXPECT_EQ(dwLen, 440u);
            continue;
        }
        EXPECT_FALSE(bResult);
        EXPECT_EQ(dwLen, 0u);
        // A 0 in the table means that no particular error code is expected, not that the code must
        // be 0.
        if (c.dwError != 0) {
            EXPECT_EQ(CoreBase_GetLastError(), c.dwError);
        }
    }
}

TEST(DurnoCommands, ArgumentsAreChecked)
{
    NETDovek::CAlarmConvert convert;
    const std::string doc = Document("2.5", "ALARM", "<a/>");
    std::vector<unsigned char> buf(DURNO_RECORD_BUFFER_LEN);
    DWORD dwType = 0;
    DWORD dwLen = 0;
    CoreBase_SetLastError(0);
    // Zero length is refused with the parameter error; the three calls after it pass one null
    // pointer each: the type, the buffer and the length output.
    EXPECT_FALSE(convert.ConvertAllAlarm(doc.data(), 0, &dwType, buf.data(), (DWORD)buf.size(), &dwLen));
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_PARAM);
    EXPECT_FALSE(
        convert.ConvertAllAlarm(doc.data(), (DWORD)doc.size(), nullptr, buf.data(), (DWORD)buf.size(), &dwLen));
    EXPECT_FALSE(convert.ConvertAllAlarm(doc.data(), (DWORD)doc.size(), &dwType, nullptr, (DWORD)buf.size(), &dwLen));
    EXPECT_FALSE(
        convert.ConvertAllAlarm(doc.data(), (DWORD)doc.size(), &dwType, buf.data(), (DWORD)buf.size(), nullptr));

    CKAVUAlarmProcess process;
    WorkItem item(doc);
    HeaderReading reading;
    EXPECT_FALSE(process.ProcessDovek20Alarm(nullptr, &reading.header, 2));
    EXPECT_FALSE(process.ProcessDovek20Alarm(item.Get(), nullptr, 2));
    // An unconvertible document is still handed over, without a record.
    WorkItem broken("<DURNOMessage>");
    // The reader returns success although the conversion failed. HeaderReading had put pAlarmInfo
    // on the buffer, so the null below shows that it is withdrawn here, in contrast to an unknown
    // command, which keeps it.
    ASSERT_TRUE(NETDovek::AMS_ReadDurnoAlarm(0, broken.Get(), &reading.header, 255));
    EXPECT_EQ(reading.header.dwAlarmType, 0u);
    EXPECT_EQ(reading.header.pAlarmInfo, nullptr);
    EXPECT_EQ(reading.header.pXmlBuf, broken.Content());
}

// ---------------------------------------------------------------------------
// response

struct Answer {
    // Both flags start as FALSE, so a TRUE seen by a test was set by the builder.
    BOOL bResult = FALSE;
    BOOL bNeedAnswer = FALSE;
    std::string text;
};

// Builds the answer to one document. byVersion is passed separately and need not match the Version
// in the text, which lets the tests vary one without the other.
Answer Respond(const std::string& doc, BYTE byVersion)
{
    WorkItem item(doc);
    Answer answer;
    char buf[DURNO_RESPONSE_BUF_LEN];
    // Must stay 0 on failure: the text is cut by this length, and the failure tests expect it to
    // be empty.
    DWORD dwLen = 0;
    answer.bResult =
        NETDovek::AMS_BuildDurnoResponse(1, item.Get(), byVersion, buf, sizeof(buf), &dwLen, &answer.bNeedAnswer);
    // Uses the reported length and does not look for a terminator, so a wrong length shows up as
    // missing or surplus text.
    answer.text.assign(buf, dwLen);
    return answer;
}

// Holds the answer down to its whitespace: the prolog ends in CR LF, the other lines in LF, with
// four spaces of indentation. The Sequence 1004 is copied, and the request's Command returns as
// WhichCommand.
TEST(DurnoResponse, ExactTextOfAVersion4Answer)
{
    const Answer a = Respond(Document("4.0", "ALARM", "<a/>", "1004"), 4);
    ASSERT_TRUE(a.bResult);
    EXPECT_TRUE(a.bNeedAnswer);
    EXPECT_EQ(a.text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
              "<DURNOMessage>\n"
              "    <Version>4.0</Version>\n"
              "    <Sequence>1004</Sequence>\n"
              "    <CommandType>RESPONSE</CommandType>\n"
              "    <Method>ALARM</Method>\n"
              "    <WhichCommand>ALARM</WhichCommand>\n"
              "    <Status>200</Status>\n"
              "    <Description>OK</Description>\n"
              "</DURNOMessage>\n");
}

TEST(DurnoResponse, PrologVersionAndMethodFollowTheMajorVersion)
{
    // Versions 2 and 3 share the GB2312 prolog, and the others listed get UTF-8. Version 4 alone
    // writes 4.0 and a Method; 5 and 255 fall back to 2.5 without one.
    struct Case {
        BYTE byVersion;
        const char* prolog;
        const char* version;
        bool bMethod;
    } cases[] = {
        {2, DURNO_PROLOG_GB2312, "<Version>2.5</Version>", false},
        {3, DURNO_PROLOG_GB2312, "<Version>2.5</Version>", false},
        {4, DURNO_PROLOG_UTF8, "<Version>4.0</Version>", true},
        {5, DURNO_PROLOG_UTF8, "<Version>2.5</Version>", false},
        {255, DURNO_PROLOG_UTF8, "<Version>2.5</Version>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.byVersion);
        // The document's own Version is "x", so the version in the answer can come only from the
        // byVersion argument.
        const Answer a = Respond(Document("x", "HEATMAPREPORT", "<a/>"), c.byVersion);
        ASSERT_TRUE(a.bResult);
        // Searching backwards from position 0 can match at the start of the text and nowhere else,
        // so this is a test for the prefix.
        EXPECT_EQ(a.text.rfind(c.prolog, 0), 0u);
        EXPECT_NE(a.text.find(c.version), std::string::npos);
        // The Method is the fixed word ALARM even though the request's command is HEATMAPREPORT;
        // compare WhichCommand on the next line.
        EXPECT_EQ(a.text.find("<Method>ALARM</Method>") != std::string::npos, c.bMethod);
        EXPECT_NE(a.text.find("<WhichCommand>HEATMAPREPORT</WhichCommand>"), std::string::npos);
        EXPECT_EQ(a.text.find("<Params>"), std::string::npos);
    }
}

TEST(DurnoResponse, PositionReportsEchoRetransFlagOrAskForNoAnswer)
{
    // NeedsResponse 0 suppresses the answer for both position commands. They differ when it is
    // absent: MPDCDATA still echoes RetransFlag, GPS does not and needs NeedsResponse 1 for it. A
    // RetransFlag missing from MPDCDATA is echoed as an empty element.
    struct Case {
        const char* name;
        const char* command;
        const char* params;
        bool bAnswer;
        const char* params_out;  // nullptr: no Params in the answer
    } cases[] = {
        {"GPS without NeedsResponse", "GPS", "<RetransFlag>1</RetransFlag>", true, nullptr},
        {"GPS with NeedsResponse 1", "GPS", "<RetransFlag>1</RetransFlag><NeedsResponse>1</NeedsResponse>", true,
         "<Params>\n        <RetransFlag>1</RetransFlag>\n    </Params>"},
        {"GPS with NeedsResponse 0", "GPS", "<RetransFlag>1</RetransFlag><NeedsResponse>0</NeedsResponse>", false,
         nullptr},
        {"MPDCDATA without NeedsResponse", "MPDCDATA", "<RetransFlag>0</RetransFlag>", true,
         "<Params>\n        <RetransFlag>0</RetransFlag>\n    </Params>"},
        {"MPDCDATA without RetransFlag", "MPDCDATA", "<GPS/>", true, "<RetransFlag></RetransFlag>"},
        {"MPDCDATA with NeedsResponse 0", "MPDCDATA", "<NeedsResponse>0</NeedsResponse>", false, nullptr},
        {"other commands ignore NeedsResponse", "ALARM", "<RetransFlag>1</RetransFlag><NeedsResponse>0</NeedsResponse>",
         true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = Respond(Document("2.5", c.command, c.params), 2);
        ASSERT_TRUE(a.bResult);
        EXPECT_EQ(a.bNeedAnswer, c.bAnswer ? TRUE : FALSE);
        // Building counts as a success even when no answer is wanted, so callers have to look at
        // bNeedAnswer as well. The text is not compared in that case.
        if (!c.bAnswer) continue;
        if (c.params_out == nullptr) {
            EXPECT_EQ(a.text.find("<Params>"), std::string::npos) << a.text;
        } else {
            EXPECT_NE(a.text.find(c.params_out), std::string::npos) << a.text;
        }
    }
    // No Params at all: answered without.
    const Answer a = Respond("<DURNOMessage><Sequence>1</Sequence><Command>MPDCDATA</Command></DURNOMessage>", 2);
    // The missing Params element is no error for the response, although the conversion refuses
    // such a document.
    ASSERT_TRUE(a.bResult);
    EXPECT_TRUE(a.bNeedAnswer);
    EXPECT_EQ(a.text.find("<Params>"), std::string::npos);
}

TEST(DurnoResponse, RequestsThatCannotBeAnswered)
{
    // Texts of 32 characters that grow when escaped push the answer past 512 bytes.
    std::string escapedSequence;
    // Each entity is read as one character and written back in full: 32 times 5 gives 160 for the
    // Sequence and 32 times 6 gives 192 for the Command. The rest of a version 4 answer takes 285,
    // so the total is 637. Unescaped it would be 349 and fit.
    std::string escapedCommand;
    for (int i = 0; i < 32; i++) {
        escapedSequence += "&amp;";
        escapedCommand += "&quot;";
    }
    // The builder needs both Sequence and Command, and in that order: a Sequence that follows the
    // Command counts as missing.
    struct Case {
        const char* name;
        std::string doc;
        DWORD dwError;
    } cases[] = {
        {"answer longer than 512 bytes", Document("4.0", escapedCommand, "<a/>", escapedSequence),
         CORE_ERR_BUFFER_SMALL},
        {"no Sequence", "<DURNOMessage><Command>GPS</Command></DURNOMessage>", CORE_ERR_DATA},
        {"Sequence after Command", "<DURNOMessage><Command>GPS</Command><Sequence>1</Sequence></DURNOMessage>",
         CORE_ERR_DATA},
        {"no Command", "<DURNOMessage><Sequence>1</Sequence></DURNOMessage>", CORE_ERR_DATA},
        {"not XML", "DURNOMessage", CORE_ERR_DATA},
        {"other root", "<Other><Sequence>1</Sequence><Command>GPS</Command></Other>", CORE_ERR_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per row, since several rows expect the same code and an old one would hide a
        // failure that sets none.
        CoreBase_SetLastError(0);
        const Answer a = Respond(c.doc, 4);
        EXPECT_FALSE(a.bResult);
        EXPECT_TRUE(a.text.empty());
        EXPECT_EQ(CoreBase_GetLastError(), c.dwError);
    }
}

TEST(DurnoResponse, AnswerFitsTheCallersBuffer)
{
    WorkItem item(Document("2.5", "ALARM", "<a/>"));
    char buf[DURNO_RESPONSE_BUF_LEN];
    DWORD dwLen = 0;
    BOOL bNeed = FALSE;
    CKAVUAlarmProcess process;
    // This first call succeeds with the full buffer and supplies the exact length that the next
    // call undercuts.
    ASSERT_TRUE(process.BuildDovekResponse(item.Get(), 2, buf, sizeof(buf), &dwLen, &bNeed));
    CoreBase_SetLastError(0);
    // One byte less than the text must be refused. dwLen - 1 is worked out before the call, so
    // using dwLen as the output as well does not disturb the capacity.
    EXPECT_FALSE(process.BuildDovekResponse(item.Get(), 2, buf, dwLen - 1, &dwLen, &bNeed));
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_BUFFER_SMALL);
    EXPECT_FALSE(process.BuildDovekResponse(nullptr, 2, buf, sizeof(buf), &dwLen, &bNeed));
    EXPECT_FALSE(process.BuildDovekResponse(item.Get(), 2, nullptr, sizeof(buf), &dwLen, &bNeed));
}

TEST(DurnoResponse, AnswerIsWellFormedForAnotherParser)
{
    // Python's XML parser reads the UTF-8 answer (prolog included) of each fixture.
    const char* fixtures[] = {"durno/gps.xml", "durno/mpdcdata.xml", "durno/cidreport.xml"};
    // The fixtures share one file name in this directory; each pass overwrites the answer of the
    // one before.
    const std::string dir = dtest::TempDir("durno_answer");
    for (const char* f : fixtures) {
        SCOPED_TRACE(f);
        const Answer a = Respond(Fixture(f), 4);
        ASSERT_TRUE(a.bResult);
        const std::string path = dir + "/answer.xml";
        // Binary mode keeps the mix of CR LF and LF as the builder wrote it.
        FILE* pFile = fopen(path.c_str(), "wb");
        ASSERT_NE(pFile, nullptr);
        fwrite(a.text.data(), 1, a.text.size(), pFile);
        // Closing flushes the text to disk, which has to happen before the other process opens the
        // file.
        fclose(pFile);
        std::string out;
        // The script prints root name, Version, Sequence, WhichCommand and Status separated by
        // spaces. A parse error or a missing element raises an exception in Python, so the exit
        // code is not 0.
        const int rc = dtest::RunCommand(dtest::Python3() +
                                             " -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1])"
                                             ".getroot(); print(r.tag, r.find('Version').text, r.find('Sequence').text,"
                                             " r.find('WhichCommand').text, r.find('Status').text)\" " +
                                             path,
                                         &out);
        EXPECT_EQ(rc, 0) << out;
        // A prefix check, so a Sequence such as 1004 satisfies it too. The 4.0 comes from the
        // version passed to Respond, not from the fixture.
        EXPECT_EQ(out.rfind("DURNOMessage 4.0 100", 0), 0u) << out;
        // Looked for anywhere in the line, because the WhichCommand printed before the status
        // differs between the fixtures.
        EXPECT_NE(out.find(" 200"), std::string::npos) << out;
    }
}

// ---------------------------------------------------------------------------
// log lines

class DurnoLog : public fmt_test::CoreLogTest {};

TEST_F(DurnoLog, ConversionAndResponseLines)
{
    // Set before the first conversion, since the lines expected below belong to the alarm tag.
    CoreBase_AddLogTag(LOG_TAG_ALARM);
    NETDovek::CAlarmConvert convert;
    std::vector<unsigned char> buf(DURNO_RECORD_BUFFER_LEN);
    // Carried from one conversion to the next without a reset. That does no harm here, as each
    // document names its own Command, which replaces the value.
    DWORD dwType = 0;
    DWORD dwLen = 0;
    std::string doc = Document("2.5", "NEWTHING", "<a/>");
    convert.ConvertAllAlarm(doc.data(), (DWORD)doc.size(), &dwType, buf.data(), (DWORD)buf.size(), &dwLen);
    EXPECT_TRUE(m_sink.Logged("CAlarmConvert::ConvertAllAlarm, Unknown Alarm Type, szAlarmArray[NEWTHING]"));
    doc = Document("2.5", "QRCODE", "<a/>");
    convert.ConvertAllAlarm(doc.data(), (DWORD)doc.size(), &dwType, buf.data(), (DWORD)buf.size(), &dwLen);
    EXPECT_TRUE(m_sink.Logged("CAlarmConvert::ConvertAllAlarm, Other AlarmType[20]"));
    // The parameters hold MPData but no GPS element, which is the case the conversion reports.
    doc = Document("2.5", "MPDCDATA", "<MPData/>");
    convert.ConvertAllAlarm(doc.data(), (DWORD)doc.size(), &dwType, buf.data(), (DWORD)buf.size(), &dwLen);
    EXPECT_TRUE(m_sink.Logged("CAlarmConvert::ConvertMPDCData, No GPS"));

    // The answer is thrown away; the call is made for the line logged when NeedsResponse is 0.
    Respond(Document("2.5", "GPS", "<NeedsResponse>0</NeedsResponse>"), 2);
    EXPECT_TRUE(m_sink.Logged("No NeedsResponse"));
    // Without a Sequence the builder gives up and logs whose message it was. The [1] is the first
    // argument Respond passes, and the 7 belongs to the work item, since the document itself has
    // no Sequence.
    Respond("<DURNOMessage><Command>GPS</Command></DURNOMessage>", 2);
    EXPECT_TRUE(
        m_sink.Logged("[1]CKAVUAlarmProcess::BuildDovekResponse, Sequence NODE_STRING_TO_ARRAY Failed, "
                      "DeviceID[dev-0001], dwSequence[7], Addr[192.0.2.7:50000]"));
}

}  // namespace
