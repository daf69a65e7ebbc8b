// HTTP alarm requests: the plain reading, the multipart reading of captured curl
// requests and of hand-made faulty bodies, and the helpers under them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Base/GlobalCtrl/CoreAMSGlobalCtrl.h"
#include "alarm/AlarmFormats.h"
#include "alarm/HttpAlarm.h"
#include "alarm_formats_test_util.h"

using fmt_test::Fixture;
using fmt_test::WorkItem;
using NETDovek::CKAVUAlarmProcess;

namespace {

// Value of bySeparate that selects the multipart reading. The tests expect the plain reading for 0
// and also for 2.
const BYTE kMultipart = 1;
const BYTE kPlain = 0;

// The records the dispatch hands to a reading.
struct Reading {
    KAVU_ALARM_HEADER header;
    WOBRI_ALARM_INFO info;
    // Has to hold a URL of 512 bytes and a zero after it, since the length test below looks at
    // url[512].
    char url[MIRP_AMS_URL_BUF_LEN];

    Reading()
    {
        // The zeros are part of the checks: type 0 means that no alarm was recognised, and a null
        // pStruPicture tells the destructor that there is nothing to free.
        memset(&header, 0, sizeof(header));
        memset(&info, 0, sizeof(info));
        memset(url, 0, sizeof(url));
        // The header points into this same object, so a Reading must not be copied: the copy's
        // header would still refer to the original, and both destructors would free one picture
        // array.
        header.pAlarmInfo = &info;
        header.pAlarmUrl = url;
    }
    ~Reading()
    {
        // The picture array is allocated by the reading and left to the receiver to free. The
        // pictures' bytes are not freed here, because they lie inside the request. A failed
        // reading leaves the pointer null, so nothing is released twice.
        if (info.pStruPicture != nullptr) CoreBase_DelArray(info.pStruPicture);
    }
    // Goes by the stored length because picture bytes may contain zeros. The index must be below
    // byPicturesNumber and the slot must hold a picture; a slot taken by a second text has a null
    // pPictureData.
    std::string Picture(int i) const
    {
        const WOBRI_PICTURE& pic = info.pStruPicture[i];
        return std::string(reinterpret_cast<const char*>(pic.pPictureData), pic.dwPictureLen);
    }
    // Uses the length, since the text lies inside the request and is not ended by a zero of its
    // own.
    std::string AlarmText() const { return std::string(info.pAlarmData, info.dwAlarmDataLen); }
};

// Runs one reading with a fresh process object. Handle 3 is the number that shows up as "[3]" in
// an expected log line. TRUE only says that an item and a header were given; whether an alarm was
// recognised has to be read from header.dwAlarmType.
BOOL Read(WorkItem& item, Reading& reading, BYTE bySeparate)
{
    CKAVUAlarmProcess process;
    process.SetListenHandle(3);
    return process.ProcessKAVUHTTPAlarm(item.Get(), &reading.header, bySeparate);
}

struct Part {
    std::string headers;  // header lines, each ending in CR LF
    std::string body;
};

// Content-Length counts the body alone, not the CR LF that Request() puts after it. The reading
// reports both: a body of 6 bytes is announced as 6 and comes back with length 8.
Part TextPart(const std::string& type, const std::string& body)
{
    return {"Content-Disposition: form-data; name=\"alarm\"\r\nContent-Type: " + type +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
            body};
}

// Uses id as form name and as Content-ID and gives no file name, so the picture is stored under
// id. For the reading to succeed, that id must be found by the name search that starts at the
// alarm text.
Part PicturePart(const std::string& id, const std::string& body)
{
    return {"Content-Disposition: form-data; name=\"" + id + "\"\r\nContent-Type: image/jpeg\r\nContent-ID: " + id +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
            body};
}

// A request whose Content-Type names boundary param (as written) and whose parts are
// delimited by boundary.
std::string Request(const std::string& param, const std::string& boundary, const std::vector<Part>& parts,
                    bool bClose = true)
{
    // param goes in unchanged, so a caller can add quotes or a trailing parameter, or name a
    // boundary that the body does not use.
    std::string text =
        "POST /alarm/upload HTTP/1.1\r\nHost: 192.0.2.1\r\nContent-Type: multipart/form-data; boundary=" + param +
        "\r\n\r\n";
    // For boundary "b" and body "P1" this gives "--b", the header lines, an empty line, "P1" and a
    // line break. That last break is the one that ends up in the text and picture lengths.
    for (const Part& part : parts) text += "--" + boundary + "\r\n" + part.headers + "\r\n" + part.body + "\r\n";
    // Leaving out the closing delimiter gives a request that breaks off after its last part.
    if (bClose) text += "--" + boundary + "--\r\n";
    return text;
}

// Both texts mention pic1 and pic2 because the reading looks up each picture's name from the text
// onward; a picture whose name is not found fails the whole alarm.
const std::string kXml = "<Alert><eventType>vmd</eventType><pic>pic1</pic><pic>pic2</pic></Alert>";
const std::string kJson = "{\"eventType\":\"vmd\",\"pictures\":[\"pic1\",\"pic2\"]}";

// ---------------------------------------------------------------------------
// captured requests

TEST(HttpAlarmCaptured, XmlWithTwoPicturesIsSplitIntoTextAndPictures)
{
    // The records point into this item's content, so it has to outlive every use of them.
    WorkItem item(Fixture("http/multipart_xml_2pics.http"));
    const std::string xml = Fixture("http/alarm.xml");
    Reading reading;
    ASSERT_TRUE(Read(item, reading, kMultipart));

    EXPECT_EQ(reading.header.dwAlarmType, (DWORD)KAVU_ALARM_TYPE_WOBRI);
    // This is the size of the record behind pAlarmInfo, not the length of the alarm text, which is
    // in info.dwAlarmDataLen.
    EXPECT_EQ(reading.header.dwAlarmInfoLen, sizeof(WOBRI_ALARM_INFO));
    // The multipart reading leaves the fields of the plain one alone: no pointer to the whole
    // request and no URL.
    EXPECT_EQ(reading.header.pXmlBuf, nullptr);
    EXPECT_EQ(reading.header.dwUrlLen, 0u);
    EXPECT_EQ(reading.info.byDataType, WOBRI_DATA_TYPE_XML);
    // The text and the pictures carry the line break that ends their part.
    EXPECT_EQ(reading.AlarmText(), xml + "\r\n");
    // ASSERT rather than EXPECT, because the lines below index the array and would run past it if
    // the count were wrong.
    ASSERT_EQ(reading.info.byPicturesNumber, 2);
    ASSERT_NE(reading.info.pStruPicture, nullptr);
    EXPECT_STREQ(reading.info.pStruPicture[0].szPictureName, "pic1");
    EXPECT_EQ(reading.Picture(0), Fixture("http/pic1.jpg") + "\r\n");
    // Content-ID and a file name: the file name wins.
    EXPECT_STREQ(reading.info.pStruPicture[1].szPictureName, "pic2.jpg");
    EXPECT_EQ(reading.Picture(1), Fixture("http/pic2.jpg") + "\r\n");
    // Everything points into the received content.
    EXPECT_GE(reading.info.pAlarmData, item.Content());
    EXPECT_LT((const char*)reading.info.pStruPicture[1].pPictureData, item.Content() + item.Len());
}

TEST(HttpAlarmCaptured, JsonWithOnePicture)
{
    WorkItem item(Fixture("http/multipart_json_1pic.http"));
    Reading reading;
    ASSERT_TRUE(Read(item, reading, kMultipart));
    EXPECT_EQ(reading.header.dwAlarmType, (DWORD)KAVU_ALARM_TYPE_WOBRI);
    EXPECT_EQ(reading.info.byDataType, WOBRI_DATA_TYPE_JSON);
    EXPECT_EQ(reading.AlarmText(), Fixture("http/alarm.json") + "\r\n");
    ASSERT_EQ(reading.info.byPicturesNumber, 1);
    EXPECT_STREQ(reading.info.pStruPicture[0].szPictureName, "pic1");
    EXPECT_EQ(reading.Picture(0), Fixture("http/pic1.jpg") + "\r\n");
}

TEST(HttpAlarmCaptured, BodiesWithoutPartsAreTakenAfterTheBlankLine)
{
    struct Case {
        const char* file;
        const char* text;
        BYTE byDataType;
    } cases[] = {
        {"http/plain_xml.http", "http/alarm.xml", WOBRI_DATA_TYPE_XML},
        {"http/plain_json.http", "http/alarm.json", WOBRI_DATA_TYPE_JSON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        WorkItem item(Fixture(c.file));
        Reading reading;
        // Asks for the multipart reading although the request has no parts; it then takes
        // everything after the blank line as the text. No delimiter follows the text, so no extra
        // CR LF is expected at its end, unlike with parts.
        ASSERT_TRUE(Read(item, reading, kMultipart));
        EXPECT_EQ(reading.header.dwAlarmType, (DWORD)KAVU_ALARM_TYPE_WOBRI);
        EXPECT_EQ(reading.info.byDataType, c.byDataType);
        EXPECT_EQ(reading.info.byPicturesNumber, 0);
        EXPECT_EQ(reading.info.pStruPicture, nullptr);
        EXPECT_EQ(reading.AlarmText(), Fixture(c.text));
    }
}

TEST(HttpAlarmCaptured, PlainReadingGivesUrlAndWholeRequest)
{
    // The same multipart request is read with 0 and 2, and both leave it undivided: only the URL
    // is taken out.
    for (BYTE bySeparate : {(BYTE)0, (BYTE)2}) {
        WorkItem item(Fixture("http/multipart_xml_2pics.http"));
        Reading reading;
        ASSERT_TRUE(Read(item, reading, bySeparate));
        EXPECT_EQ(reading.header.dwAlarmType, (DWORD)KAVU_ALARM_TYPE_WOBRI);
        // The URL is all that stands before "HTTP/", so it includes the method and the blank after
        // the path: 19 characters here.
        EXPECT_STREQ(reading.url, "POST /alarm/upload ");
        EXPECT_EQ(reading.header.dwUrlLen, strlen("POST /alarm/upload "));
        // Same address and length as the content: the request is handed on in place, not as a
        // copy.
        EXPECT_EQ(reading.header.pXmlBuf, item.Content());
        EXPECT_EQ(reading.header.dwXmlBufLen, item.Len());
        EXPECT_EQ(reading.header.dwAlarmInfoLen, 0u);
        EXPECT_EQ(reading.info.pAlarmData, nullptr);
    }
}

// ---------------------------------------------------------------------------
// the plain reading

TEST(HttpAlarmPlain, UrlOf512IsTakenAnd513Refused)
{
    for (size_t urlLen : {(size_t)512, (size_t)513}) {
        SCOPED_TRACE(urlLen);
        // "POST /" is 6 characters and the closing blank 1, so urlLen - 7 fillers reach the wanted
        // length: 505 for 512 and 506 for 513.
        std::string url = "POST /" + std::string(urlLen - 7, 'a') + " ";
        ASSERT_EQ(url.size(), urlLen);
        WorkItem item(url + "HTTP/1.1\r\nHost: h\r\n\r\nbody");
        Reading reading;
        // With the buffer full of X, a matching URL proves that all 512 bytes were written. Byte
        // 512 is zeroed beforehand and has to be zero afterwards, so the longest URL still ends
        // properly.
        memset(reading.url, 'X', sizeof(reading.url));
        reading.url[512] = 0;
        // Cleared first so that a code found later was set by this reading and not by an earlier
        // test.
        CoreBase_SetLastError(0);
        ASSERT_TRUE(Read(item, reading, kPlain));
        if (urlLen == 512) {
            EXPECT_EQ(reading.header.dwAlarmType, (DWORD)KAVU_ALARM_TYPE_WOBRI);
            EXPECT_EQ(reading.header.dwUrlLen, 512u);
            EXPECT_EQ(std::string(reading.url, 512), url);
            EXPECT_EQ(reading.url[512], 0);
        } else {
            // A URL one byte too long is dropped, not shortened: length 0, type 0 and a data
            // error, while Read still returns TRUE.
            EXPECT_EQ(reading.header.dwAlarmType, 0u);
            EXPECT_EQ(reading.header.dwUrlLen, 0u);
            EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_DATA);
        }
    }
}

TEST(HttpAlarmPlain, RefusalsStillReachTheHost)
{
    // No "HTTP/" at all: data error, type 0.
    {
        WorkItem item("POST /x\r\n\r\nbody");
        Reading reading;
        CoreBase_SetLastError(0);
        EXPECT_TRUE(Read(item, reading, kPlain));
        EXPECT_EQ(reading.header.dwAlarmType, 0u);
        EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_DATA);
    }
    // No URL buffer: parameter error, type 0.
    {
        WorkItem item("POST /x HTTP/1.1\r\n\r\n");
        Reading reading;
        reading.header.pAlarmUrl = nullptr;
        CoreBase_SetLastError(0);
        EXPECT_TRUE(Read(item, reading, kPlain));
        EXPECT_EQ(reading.header.dwAlarmType, 0u);
        EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_PARAM);
    }
    // "HTTP/" is searched within the content only.
    {
        // The explicit length 17 (8 characters, the zero, then 8 more) keeps the bytes behind the
        // zero in the string. "HTTP/" stands after that zero and is expected not to be found.
        WorkItem item(std::string("POST /x \0HTTP/1.1", 17));
        Reading reading;
        EXPECT_TRUE(Read(item, reading, kPlain));
        EXPECT_EQ(reading.header.dwAlarmType, 0u);
    }
}

TEST(HttpAlarmPlain, MissingItemOrHeaderIsTheOnlyFailure)
{
    WorkItem item("POST /x HTTP/1.1\r\n\r\n");
    Reading reading;
    CKAVUAlarmProcess process;
    EXPECT_FALSE(process.ProcessKAVUHTTPAlarm(nullptr, &reading.header, kPlain));
    EXPECT_FALSE(process.ProcessKAVUHTTPAlarm(item.Get(), nullptr, kMultipart));
    // Empty content is not a missing item: both readings return TRUE and leave the type at 0. One
    // Reading serves all the calls, so the check at the end covers them together.
    WorkItem empty("");
    EXPECT_TRUE(process.ProcessKAVUHTTPAlarm(empty.Get(), &reading.header, kPlain));
    EXPECT_TRUE(process.ProcessKAVUHTTPAlarm(empty.Get(), &reading.header, kMultipart));
    EXPECT_EQ(reading.header.dwAlarmType, 0u);
}

// ---------------------------------------------------------------------------
// the multipart reading: hand-made bodies

TEST(HttpAlarmMultipart, TextAndTwoPicturesByContentId)
{
    WorkItem item(Request("b0", "b0",
                          {TextPart("application/xml", kXml), PicturePart("pic1", "JPEG-1"),
                           PicturePart("pic2", std::string("JP\0G\r\n-2", 8))}));
    Reading reading;
    ASSERT_TRUE(Read(item, reading, kMultipart));
    ASSERT_EQ(reading.header.dwAlarmType, (DWORD)KAVU_ALARM_TYPE_WOBRI);
    EXPECT_EQ(reading.info.dwAlarmDataLen, kXml.size() + 2);
    ASSERT_EQ(reading.info.byPicturesNumber, 2);
    EXPECT_EQ(reading.info.pStruPicture[0].dwPictureLen, 6u + 2);
    // This picture contains a zero and a CR LF of its own. A length of 8 + 2 shows that the part
    // is cut at the delimiter, not at the first line break or zero.
    EXPECT_EQ(reading.info.pStruPicture[1].dwPictureLen, 8u + 2);
    EXPECT_STREQ(reading.info.pStruPicture[1].szPictureName, "pic2");
    EXPECT_EQ(reading.Picture(1), std::string("JP\0G\r\n-2\r\n", 10));
}

TEST(HttpAlarmMultipart, ContentTypeIsMatchedWithoutCase)
{
    struct Case {
        const char* type;
        const std::string* text;
        BYTE byDataType;
    } cases[] = {
        {"APPLICATION/XML; charset=UTF-8", &kXml, WOBRI_DATA_TYPE_XML},
        {"Application/Json;charset=utf-8", &kJson, WOBRI_DATA_TYPE_JSON},
    };
    // For a part, neither the case of the type nor a parameter after the semicolon matters. The
    // request's own Content-Type, used when there are no parts, is compared exactly, as a later
    // test shows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        WorkItem item(Request("b1", "b1", {TextPart(c.type, *c.text), PicturePart("pic1", "P1")}));
        Reading reading;
        ASSERT_TRUE(Read(item, reading, kMultipart));
        EXPECT_EQ(reading.header.dwAlarmType, (DWORD)KAVU_ALARM_TYPE_WOBRI);
        EXPECT_EQ(reading.info.byDataType, c.byDataType);
        EXPECT_EQ(reading.info.byPicturesNumber, 1);
    }
}

TEST(HttpAlarmMultipart, BoundaryForms)
{
    // 71 characters is the longest boundary accepted. At 72 the reading does not fail but treats
    // the request as one without parts.
    const std::string b71(71, 'q');
    const std::string b72(72, 'q');
    struct Case {
        std::string param;
        std::string boundary;
        bool bParts;  // read as parts (else as a body without parts)
    } cases[] = {
        {b71, b71, true},
        {"\"quoted-b\"", "quoted-b", true},
        {"\"quoted-b\"; charset=x", "quoted-b", true},
        {b72, b72, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        // The header gets the boundary as written and the body the bare one, so the quoted forms
        // match only if the reading strips the quotes and ignores what follows them.
        WorkItem item(Request(c.param, c.boundary, {TextPart("application/xml", kXml), PicturePart("pic1", "P1")}));
        Reading reading;
        ASSERT_TRUE(Read(item, reading, kMultipart));
        EXPECT_EQ(reading.header.dwAlarmType, (DWORD)KAVU_ALARM_TYPE_WOBRI);
        if (c.bParts) {
            EXPECT_EQ(reading.info.byPicturesNumber, 1);
            EXPECT_EQ(reading.AlarmText(), kXml + "\r\n");
        } else {
            // The whole body after the request's blank line.
            EXPECT_EQ(reading.info.byPicturesNumber, 0);
            // The text now starts with the first delimiter line, hence the dash. Such a body is
            // neither XML nor JSON but is still passed on, so text taken without parts is not
            // parsed; it counts as XML because the request does not say application/json.
            EXPECT_EQ(reading.info.pAlarmData[0], '-');
            EXPECT_EQ(reading.info.byDataType, WOBRI_DATA_TYPE_XML);
        }
    }
}

TEST(HttpAlarmMultipart, BodyWithoutPartsTakesItsTypeFromTheRequest)
{
    struct Case {
        const char* headers;
        BYTE byDataType;
    } cases[] = {
        {"Host: h\r\nContent-Type: application/json\r\n", WOBRI_DATA_TYPE_JSON},  // the last header line
        {"Content-Type: application/json; charset=UTF-8\r\nHost: h\r\n", WOBRI_DATA_TYPE_JSON},
        {"Content-Type: Application/Json\r\n", WOBRI_DATA_TYPE_XML},  // compared exactly
        {"Content-Type: application/xml\r\n", WOBRI_DATA_TYPE_XML},
        {"Host: h\r\n", WOBRI_DATA_TYPE_XML},  // no Content-Type at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        // The body is the JSON text in every case, even where XML is the expected type: the type
        // comes from the header alone, with XML as the default.
        WorkItem item(std::string("POST /a HTTP/1.1\r\n") + c.headers + "\r\n" + kJson);
        Reading reading;
        ASSERT_TRUE(Read(item, reading, kMultipart));
        EXPECT_EQ(reading.header.dwAlarmType, (DWORD)KAVU_ALARM_TYPE_WOBRI);
        EXPECT_EQ(reading.info.byDataType, c.byDataType);
        EXPECT_EQ(reading.AlarmText(), kJson);
    }
    // Without a blank line there is no body.
    WorkItem item("POST /a HTTP/1.1\r\nContent-Type: application/json\r\n");
    Reading reading;
    // This request ends after one CR LF, so the empty line that would start a body never comes.
    CoreBase_SetLastError(0);
    ASSERT_TRUE(Read(item, reading, kMultipart));
    EXPECT_EQ(reading.header.dwAlarmType, 0u);
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_DATA);
}

TEST(HttpAlarmMultipart, FaultyBodiesReachTheHostUnread)
{
    Part wrongLength = PicturePart("pic1", "P1");
    // "Length: 2" is 9 characters long, and the 2 is the size of "P1". Announcing 3 makes the
    // length disagree with the bytes up to the next delimiter.
    wrongLength.headers.replace(wrongLength.headers.find("Length: 2"), 9, "Length: 3");
    Part negativeLength = {"Content-Type: image/jpeg\r\nContent-ID: pic1\r\nContent-Length: -2\r\n", ""};
    Part noType = {"Content-ID: pic1\r\nContent-Length: 2\r\n", "P1"};
    Part noLength = {"Content-Type: image/jpeg\r\nContent-ID: pic1\r\n", "P1"};
    // Request() writes headers, a line break and the body: with no headers the part
    // starts with that line break and has no blank line.
    Part noBlank = {"", "Content-Type: image/jpeg\r\nContent-ID: pic1\r\nContent-Length: 2"};
    // TextPart() computes a correct Content-Length for this and the JSON below, so the length
    // check passes and only the parsing can fail.
    Part badXml = TextPart("application/xml", "<Alert><open></Alert>");
    Part badJson = TextPart("application/json", "{\"a\":");
    const Part xml = TextPart("application/xml", kXml);

    // In the cases built from xml and a faulty part, a good text comes first, so they show that
    // one bad part rejects the whole alarm. In the last case the boundary is usable but never
    // occurs in the body; that is a failure, not a return to reading the body whole as with an
    // overlong boundary.
    struct Case {
        const char* name;
        std::string request;
        DWORD dwError;  // 0: not checked
    } cases[] = {
        {"wrong Content-Length", Request("b", "b", {xml, wrongLength}), CORE_ERR_DATA},
        {"body shorter than its line break", Request("b", "b", {xml, negativeLength}), CORE_ERR_DATA},
        {"no Content-Type", Request("b", "b", {xml, noType}), CORE_ERR_DATA},
        {"no Content-Length", Request("b", "b", {xml, noLength}), CORE_ERR_DATA},
        {"no blank line", Request("b", "b", {xml, noBlank}), CORE_ERR_DATA},
        {"no closing delimiter", Request("b", "b", {xml, PicturePart("pic1", "P1")}, false), 0},
        {"picture first", Request("b", "b", {PicturePart("pic1", "P1"), xml}), 0},
        {"XML that does not parse", Request("b", "b", {badXml}), 0},
        {"JSON that does not parse", Request("b", "b", {badJson}), 0},
        {"boundary without delimiter lines", Request("b", "c", {xml}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkItem item(c.request);
        Reading reading;
        CoreBase_SetLastError(0);
        // Even a faulty body gives TRUE. The host sees the fault as type 0 and length 0, so it
        // must look at the type before it uses the info record.
        ASSERT_TRUE(Read(item, reading, kMultipart));
        EXPECT_EQ(reading.header.dwAlarmType, 0u);
        EXPECT_EQ(reading.header.dwAlarmInfoLen, 0u);
        if (c.dwError != 0) {
            EXPECT_EQ(CoreBase_GetLastError(), c.dwError);
        }
    }
}

TEST(HttpAlarmMultipart, PictureNameMustAppearFromTheText)
{
    // The name stands only in the picture's own header, behind a zero byte of an
    // earlier picture: the search, which stops at the first zero, does not see it.
    Part late = {"Content-Type: image/jpeg\r\nContent-ID: late-name\r\nContent-Length: 2\r\n", "P2"};
    WorkItem item(
        Request("b", "b", {TextPart("application/xml", kXml), PicturePart("pic1", std::string("\0\0", 2)), late}));
    Reading reading;
    ASSERT_TRUE(Read(item, reading, kMultipart));
    // One name that is not found drops the whole alarm, including the text and the first picture,
    // which were in order.
    EXPECT_EQ(reading.header.dwAlarmType, 0u);
}

TEST(HttpAlarmMultipart, PartWithoutContentIdKeepsThePreviousName)
{
    // A file name without a Content-ID is not used. It replaces the Content-ID only where both are
    // given, as in the captured request with pic2.jpg.
    Part fileOnly = {
        "Content-Disposition: form-data; name=\"p\"; filename=\"file.jpg\"\r\nContent-Type: image/jpeg\r\n"
        "Content-Length: 2\r\n",
        "P2"};
    WorkItem item(Request("b", "b", {TextPart("application/xml", kXml), PicturePart("pic1", "P1"), fileOnly}));
    Reading reading;
    ASSERT_TRUE(Read(item, reading, kMultipart));
    ASSERT_EQ(reading.info.byPicturesNumber, 2);
    // The name is carried over from the part before, so two pictures can share one name and only
    // their order tells them apart.
    EXPECT_STREQ(reading.info.pStruPicture[1].szPictureName, "pic1");
    EXPECT_EQ(reading.Picture(1), "P2\r\n");
}

TEST(HttpAlarmMultipart, HeadersAreNotTakenFromTheBody)
{
    // A picture whose bytes look like part headers keeps the headers it really has.
    const std::string body = "xx\r\nContent-ID: evil\r\nContent-Length: 9\r\n";
    // PicturePart() announces the true length, 41 bytes. Had the lines in the body been used, the
    // name would be "evil" and the length 9 would not match, so the alarm would be refused.
    WorkItem item(Request("b", "b", {TextPart("application/xml", kXml), PicturePart("pic1", body)}));
    Reading reading;
    ASSERT_TRUE(Read(item, reading, kMultipart));
    ASSERT_EQ(reading.header.dwAlarmType, (DWORD)KAVU_ALARM_TYPE_WOBRI);
    EXPECT_STREQ(reading.info.pStruPicture[0].szPictureName, "pic1");
    EXPECT_EQ(reading.Picture(0), body + "\r\n");
}

TEST(HttpAlarmMultipart, PictureCountIsBoundByItsByte)
{
    // 256 delimiter lines (text and 255 pictures) fill the byte; one more is refused,
    // never stored past the array.
    for (int iPictures : {255, 256}) {
        SCOPED_TRACE(iPictures);
        std::vector<Part> parts = {TextPart("application/xml", kXml)};
        // All pictures share the name pic1, which the text mentions, so the name lookup succeeds
        // and only the count can cause a refusal.
        for (int i = 0; i < iPictures; i++) parts.push_back(PicturePart("pic1", "P" + std::to_string(i)));
        WorkItem item(Request("b", "b", parts));
        Reading reading;
        CoreBase_SetLastError(0);
        ASSERT_TRUE(Read(item, reading, kMultipart));
        if (iPictures == 255) {
            ASSERT_EQ(reading.header.dwAlarmType, (DWORD)KAVU_ALARM_TYPE_WOBRI);
            // The text does not count as a picture: 256 parts give 255, the highest value a byte
            // can hold.
            EXPECT_EQ(reading.info.byPicturesNumber, 255);
            EXPECT_EQ(reading.Picture(254), "P254\r\n");
        } else {
            EXPECT_EQ(reading.header.dwAlarmType, 0u);
            // A refused request leaves no array behind, so the destructor has nothing to free.
            EXPECT_EQ(reading.info.pStruPicture, nullptr);
            EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_DATA);
        }
    }
}

TEST(HttpAlarmMultipart, SecondTextKeepsThePicturesAlreadyStored)
{
    // Mentions pic2 because the last text becomes the alarm text, and the picture after it is
    // looked up from there.
    const std::string second = "<Second>pic2</Second>";
    WorkItem item(Request("b", "b",
                          {TextPart("application/xml", kXml), PicturePart("pic1", "P1"),
                           TextPart("application/xml", second), PicturePart("pic2", "P2")}));
    Reading reading;
    ASSERT_TRUE(Read(item, reading, kMultipart));
    ASSERT_EQ(reading.header.dwAlarmType, (DWORD)KAVU_ALARM_TYPE_WOBRI);
    EXPECT_EQ(reading.AlarmText(), second + "\r\n");
    // The count is the number of parts less one, 4 - 1 = 3, and so includes the second text.
    // Pictures fill the array from the front, which leaves the last slot empty; a host has to
    // check pPictureData before using a slot.
    ASSERT_EQ(reading.info.byPicturesNumber, 3);
    EXPECT_EQ(reading.Picture(0), "P1\r\n");
    EXPECT_EQ(reading.Picture(1), "P2\r\n");
    EXPECT_EQ(reading.info.pStruPicture[2].pPictureData, nullptr);  // the slot of the second text
}

TEST(HttpAlarmMultipart, FailureAfterAPictureFreesTheArray)
{
    // Runs under LeakSanitizer in the sanitizer build: the array taken for the first
    // picture must not outlive the failed reading.
    WorkItem item(Request(
        "b", "b",
        {TextPart("application/xml", kXml), PicturePart("pic1", "P1"), TextPart("application/json", "{broken")}));
    Reading reading;
    ASSERT_TRUE(Read(item, reading, kMultipart));
    EXPECT_EQ(reading.header.dwAlarmType, 0u);
    // The failing JSON part comes after a picture was stored. The pointer has to be null as well
    // as the array freed, or the destructor of Reading would free it again.
    EXPECT_EQ(reading.info.pStruPicture, nullptr);
}

// ---------------------------------------------------------------------------
// helpers

TEST(HttpAlarmHelpers, GetMiddleString)
{
    struct Case {
        const char* text;
        // Limits the search to the first bytes of the text. In "a=1\r\nb=22" a length of 8 ends
        // after the first 2, so the value is "2". In "a=1\r\nb=2\r\n" a length of 6 ends after the
        // b, so "b=" is not found.
        DWORD dwLen;  // 0: the whole text
        const char* begin;
        const char* end;
        // Room for the value and its closing zero: with 8, the 7 characters "1234567" fit and
        // "12345678" is refused rather than shortened.
        DWORD dwSize;
        BOOL bResult;
        const char* value;
    } cases[] = {
        {"a=1\r\nb=2\r\n", 0, "b=", "\r\n", 8, TRUE, "2"},      {"a=1\r\nb=2\r\n", 0, nullptr, "\r\n", 8, TRUE, "a=1"},
        {"a=1\r\nb=22", 0, "b=", nullptr, 8, TRUE, "22"},       {"a=1\r\nb=22", 8, "b=", nullptr, 8, TRUE, "2"},
        {"a=1\r\nb=2\r\n", 0, "c=", "\r\n", 8, FALSE, ""},      {"a=1\r\nb=2", 0, "b=", "\r\n", 8, FALSE, ""},
        {"a=1234567\r\n", 0, "a=", "\r\n", 8, TRUE, "1234567"}, {"a=12345678\r\n", 0, "a=", "\r\n", 8, FALSE, ""},
        {"a=1\r\nb=2\r\n", 6, "b=", "\r\n", 8, FALSE, ""},      {"a=1\r\nb=2\r\n", 0, nullptr, nullptr, 8, FALSE, ""},
    };
    // A null begin marker means from the start of the text and a null end marker up to its end,
    // but both null is refused. An end marker that is given but not found is a failure too.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + "|" + (c.begin ? c.begin : "-"));
        char out[16];
        // Zeroed for each case, so the empty string expected after a failure shows that no partial
        // value was left in the buffer.
        memset(out, 0, sizeof(out));
        const DWORD dwLen = c.dwLen != 0 ? c.dwLen : (DWORD)strlen(c.text);
        EXPECT_EQ(NETDovek::GetMiddleString(c.text, dwLen, c.begin, c.end, out, c.dwSize), c.bResult);
        EXPECT_STREQ(out, c.value);
    }
}

TEST(HttpAlarmHelpers, ParseSingleMimeNeedsARecord)
{
    const std::string part = "Content-Type: a/b\r\nContent-Length: 1\r\n\r\nx\r\n";
    CoreBase_SetLastError(0);
    // The part itself is valid and is parsed successfully further down, so this failure is due to
    // the missing record alone.
    EXPECT_FALSE(NETDovek::ParseSingleMime(part.data(), (DWORD)part.size(), nullptr));
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_PARAM);

    NETDovek::KAVU_MIME_PART mime;
    // Starts the record empty. The part has no Content-ID, so szName is expected to be still empty
    // after the call.
    memset(&mime, 0, sizeof(mime));
    ASSERT_TRUE(NETDovek::ParseSingleMime(part.data(), (DWORD)part.size(), &mime));
    EXPECT_STREQ(mime.szContentType, "a/b");
    // The body length is 3 although Content-Length says 1: the line break that ends the part is
    // counted in.
    EXPECT_EQ(std::string(mime.pBody, mime.dwBodyLen), "x\r\n");
    EXPECT_STREQ(mime.szName, "");
}

// ---------------------------------------------------------------------------
// log lines and the configured reading

class HttpAlarmLog : public fmt_test::CoreLogTest {};

TEST_F(HttpAlarmLog, FailuresNameTheirCause)
{
    // Each case pairs a faulty request with one line it must log. The first and the last use the
    // same unclosed request, to check both the cause and the failure reported above it. With the
    // picture first, the logged byPicturesNumber is 0.
    struct Case {
        std::string request;
        const char* line;
    } cases[] = {
        {Request("b", "b", {TextPart("application/xml", kXml), PicturePart("pic1", "P1")}, false),
         "[3]CKAVUAlarmProcess::ParseWOBRIDataAlarm, Recv Error Data"},
        {Request("b", "b", {PicturePart("pic1", "P1"), TextPart("application/xml", kXml)}),
         "CKAVUAlarmProcess::ParseWOBRIPicture, Invalid byPicturesNumber[0]"},
        {Request("b", "b", {TextPart("application/xml", "<a>")}), "ParseWOBRIXML, Parse Failed"},
        {Request("b", "b",
                 {TextPart("application/xml", kXml),
                  PicturePart("pic1", std::string("\0", 1)),
                  {"Content-Type: image/jpeg\r\nContent-ID: late-name\r\nContent-Length: 2\r\n", "P2"}}),
         "ParseWOBRIPicture, QMT_Strstr Failed, szName[late-name]"},
        {Request("b", "b", {TextPart("application/xml", kXml), PicturePart("pic1", "P1")}, false),
         "ParseWOBRIDataAlarm Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        WorkItem item(c.request);
        Reading reading;
        ASSERT_TRUE(Read(item, reading, kMultipart));
        EXPECT_TRUE(m_sink.Logged(c.line));
        // Whatever the cause, the failure is also reported with the configured reading and the
        // device, so this line is expected in every case.
        EXPECT_TRUE(m_sink.Logged("AlarmPictureSeparate=1, ProcessWOBRIDataAlarm Failed, DeviceID[dev-0001]"));
    }
}

TEST_F(HttpAlarmLog, DispatchEntryFollowsTheConfiguredReading)
{
    NETDovek::CMIRPAMSGlobalCtrl* pCtrl = NETDovek::GetAMSGlobalCtrl();
    // The setting belongs to the global control object that other tests use too, so it is saved
    // here and put back at the end.
    const BYTE bySaved = pCtrl->GetAlarmPictureSeparate();
    for (BYTE bySeparate : {(BYTE)0, (BYTE)1}) {
        ASSERT_TRUE(pCtrl->SetAlarmPictureSeparate(bySeparate));
        WorkItem item(Fixture("http/multipart_json_1pic.http"));
        Reading reading;
        // Unlike Read(), this entry takes no bySeparate argument. It follows the setting made just
        // above, so that setting has to come before the call.
        ASSERT_TRUE(NETDovek::AMS_ReadHttpAlarm(5, item.Get(), &reading.header));
        EXPECT_EQ(reading.header.dwAlarmType, (DWORD)KAVU_ALARM_TYPE_WOBRI);
        // Each reading leaves the other's fields null: pictures without pXmlBuf for 1, the whole
        // request without pAlarmData for 0.
        if (bySeparate == 1) {
            EXPECT_EQ(reading.info.byPicturesNumber, 1);
            EXPECT_EQ(reading.header.pXmlBuf, nullptr);
        } else {
            EXPECT_EQ(reading.header.pXmlBuf, item.Content());
            EXPECT_EQ(reading.info.pAlarmData, nullptr);
        }
    }
    pCtrl->SetAlarmPictureSeparate(bySaved);
}

}  // namespace
