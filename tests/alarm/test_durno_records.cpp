// Converted DURNO records: one fixture document per command, its record's bytes
// checked at their offsets; the reading order; time conversion and byte order.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "MIRP_AMS_DurnoRecords.h"
#include "alarm/DurnoRecords.h"
#include "alarm_formats_test_util.h"

using fmt_test::Fixture;
using NETDovek::CAlarmConvert;

namespace {

// Holds one conversion's outputs and reads the record by byte offset, not through the record
// structs, so a shifted field shows up as a wrong value. The readers do no bounds check: the
// offset plus the width read must stay inside buf.
struct Converted {
    BOOL bResult = FALSE;
    DWORD dwType = 0;
    DWORD dwLen = 0;
    std::vector<unsigned char> buf = std::vector<unsigned char>(DURNO_RECORD_BUFFER_LEN, 0);

    DWORD U32(size_t off) const
    {
        // The bytes are copied out because an offset into a byte buffer carries no alignment or
        // type guarantee. The other numeric readers do the same.
        DWORD v;
        memcpy(&v, &buf[off], 4);
        return v;
    }
    int32_t S32(size_t off) const
    {
        int32_t v;
        memcpy(&v, &buf[off], 4);
        return v;
    }
    WORD U16(size_t off) const
    {
        WORD v;
        memcpy(&v, &buf[off], 2);
        return v;
    }
    BYTE U8(size_t off) const { return buf[off]; }
    const void* Ptr(size_t off) const
    {
        // Eight bytes go into the pointer, so this reader relies on 64-bit pointers.
        void* p;
        memcpy(&p, &buf[off], 8);
        return p;
    }
    float F32(size_t off) const
    {
        float v;
        memcpy(&v, &buf[off], 4);
        return v;
    }
    // The text of a field of width bytes (no terminator needed).
    std::string Str(size_t off, size_t width) const
    {
        const char* p = reinterpret_cast<const char*>(&buf[off]);
        return std::string(p, strnlen(p, width));
    }
    // Checks the half-open range from..to, so the next field's offset can be passed as the end.
    // Used to show that gaps, unused slots and the space behind a record stay untouched.
    bool ZeroFrom(size_t from, size_t to) const
    {
        for (size_t i = from; i < to; i++)
            if (buf[i] != 0) return false;
        return true;
    }
};

// Runs one document through ConvertAllAlarm into a zeroed buffer. A CIDREPORT record holds
// pointers into that buffer. They stay valid on return because moving a vector keeps its storage,
// but a copied Converted would still point into the source's buffer.
Converted Convert(const std::string& doc, DWORD dwBufLen = DURNO_RECORD_BUFFER_LEN)
{
    Converted c;
    c.buf.assign(dwBufLen, 0);
    CAlarmConvert convert;
    c.bResult = convert.ConvertAllAlarm(doc.data(), (DWORD)doc.size(), &c.dwType, c.buf.data(), dwBufLen, &c.dwLen);
    return c;
}

// Wraps params in a minimal message. The text is inserted unescaped, so callers can pass whole
// child elements and choose their order, which the reading rules below depend on.
std::string Document(const std::string& command, const std::string& params)
{
    return "<DURNOMessage><Version>2.5</Version><Sequence>9</Sequence><Command>" + command + "</Command><Params>" +
           params + "</Params></DURNOMessage>";
}

// ---------------------------------------------------------------------------
// one fixture per command

TEST(DurnoRecords, Alarm)
{
    Converted c = Convert(Fixture("durno/alarm.xml"));
    ASSERT_TRUE(c.bResult);
    EXPECT_EQ(c.dwType, 1u);
    EXPECT_EQ(c.dwLen, 440u);
    EXPECT_EQ(c.U32(0), 440u);
    // Fields follow each other by width: the time takes 4 to 35, the device id 36 to 291, then
    // come five 4-byte numbers and the 64-byte text at 312.
    EXPECT_EQ(c.Str(4, 32), "2024-07-01 12:30:45");
    EXPECT_EQ(c.Str(36, 256), "dev-alarm-0001");
    EXPECT_EQ(c.U32(292), 3u);
    EXPECT_EQ(c.U32(296), 1u);  // "STOP"
    EXPECT_EQ(c.U32(300), 2u);
    EXPECT_EQ(c.U32(304), 5u);
    EXPECT_EQ(c.U32(308), 1u);
    EXPECT_EQ(c.Str(312, 64), "door opened");
    EXPECT_EQ(c.U8(376), 1);
    EXPECT_EQ(c.U8(377), 8);
    EXPECT_EQ(c.U8(378), 0);
    // The range runs to the end of the buffer, not to byte 440, so this also shows that nothing is
    // written behind the record.
    EXPECT_TRUE(c.ZeroFrom(379, DURNO_RECORD_BUFFER_LEN));
}

TEST(DurnoRecords, HeatMapReport)
{
    Converted c = Convert(Fixture("durno/heatmap.xml"));
    ASSERT_TRUE(c.bResult);
    EXPECT_EQ(c.dwType, 2u);
    EXPECT_EQ(c.dwLen, 924u);
    EXPECT_EQ(c.U32(0), 924u);
    EXPECT_EQ(c.Str(4, 256), "dev-heat-0002");
    EXPECT_EQ(c.U32(260), 4u);
    EXPECT_EQ(c.Str(264, 32), "2024-07-01 08:00:00");
    EXPECT_EQ(c.Str(296, 32), "2024-07-01 09:00:00");
    EXPECT_EQ(c.U32(328), 10u);
    EXPECT_EQ(c.U32(332), 20u);
    EXPECT_EQ(c.U32(336), 30u);
    EXPECT_EQ(c.U32(340), 640u);
    EXPECT_EQ(c.U32(344), 480u);
    EXPECT_EQ(c.Str(348, 512), "AAECAwQFBgc=");
    EXPECT_EQ(c.U8(860), 0);
    // The second time (StopTime, "Z") sets the zone.
    EXPECT_EQ(c.U8(861), 0);
    EXPECT_EQ(c.U8(862), 0);
    EXPECT_TRUE(c.ZeroFrom(863, 924));
}

TEST(DurnoRecords, FaceSnapReport)
{
    Converted c = Convert(Fixture("durno/facesnap.xml"));
    ASSERT_TRUE(c.bResult);
    EXPECT_EQ(c.dwType, 3u);
    EXPECT_EQ(c.dwLen, 1456u);
    EXPECT_EQ(c.U32(0), 1456u);
    EXPECT_EQ(c.Str(4, 256), "dev-face-0003");
    EXPECT_EQ(c.U32(260), 1u);
    EXPECT_EQ(c.Str(264, 32), "2024-07-01 12:30:45");
    EXPECT_EQ(c.U32(296), 77u);
    EXPECT_EQ(c.U32(300), 88u);
    EXPECT_EQ(c.U32(304), 99u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(c.U32(308 + 4 * i), (DWORD)(1 + i));
        EXPECT_EQ(c.U32(324 + 4 * i), (DWORD)(5 + i));
    }
    EXPECT_EQ(c.U8(340), 1);
    EXPECT_EQ(c.U8(341), 2);
    // A one-byte field keeps the low eight bits of a larger number: 300 becomes 44.
    EXPECT_EQ(c.U8(342), 300 & 0xFF);
    EXPECT_EQ(c.U8(343), 4);
    EXPECT_TRUE(c.ZeroFrom(344, 356));
    EXPECT_EQ(c.U32(356), 15u);
    EXPECT_EQ(c.U32(360), 20480u);
    EXPECT_EQ(c.Str(364, 512), "http://192.0.2.20/pic/face/77.jpg");
    EXPECT_EQ(c.U32(876), 409600u);
    EXPECT_EQ(c.Str(880, 512), "http://192.0.2.20/pic/bg/77.jpg");
    EXPECT_EQ(c.U8(1392), 1);
    EXPECT_EQ(c.U8(1393), 9);
    EXPECT_EQ(c.U8(1394), 30);
}

TEST(DurnoRecords, Gps)
{
    Converted c = Convert(Fixture("durno/gps.xml"));
    ASSERT_TRUE(c.bResult);
    EXPECT_EQ(c.dwType, 4u);
    EXPECT_EQ(c.dwLen, 380u);
    EXPECT_EQ(c.U32(0), 380u);
    EXPECT_EQ(c.Str(4, 32), "2024-07-01 12:30:45");
    EXPECT_EQ(c.Str(36, 256), "dev-gps-0004");
    EXPECT_EQ(c.U8(292), 'E');
    EXPECT_EQ(c.U8(293), 'N');
    EXPECT_EQ(c.U8(294), 9);
    EXPECT_EQ(c.U8(295), 2);
    EXPECT_EQ(c.U32(296), 116397128u);
    EXPECT_EQ(c.U32(300), 39916527u);
    EXPECT_EQ(c.U32(304), 270u);
    EXPECT_EQ(c.U32(308), 60u);
    EXPECT_EQ(c.U32(312), 43u);
    EXPECT_EQ(c.U8(316), 0);
    EXPECT_EQ(c.U8(318), 0);
    EXPECT_EQ(c.U8(319), 0);
}

// The command fills a block of four parts: the record at 0, its extension at 536, six 512-byte
// picture slots at 1632 and the video texts from 4704. The reported length is 536, which covers
// the first part only.
TEST(DurnoRecords, CidReportWithItsExtensionAndLists)
{
    Converted c = Convert(Fixture("durno/cidreport.xml"));
    ASSERT_TRUE(c.bResult);
    EXPECT_EQ(c.dwType, 5u);
    EXPECT_EQ(c.dwLen, 536u);
    const unsigned char* base = c.buf.data();
    EXPECT_EQ(c.U32(0), 536u);
    EXPECT_EQ(c.Str(4, 256), "dev-cid-0005");
    EXPECT_EQ(c.U32(260), 1130u);
    EXPECT_EQ(c.U32(264), 1u);
    EXPECT_EQ(c.U32(268), 2u);
    const std::string describe = "burglary in zone 12, rear door, ground floor";
    // The description has 44 characters and this field 32, so it is cut and fills the field with
    // no zero byte. The extension keeps the full text at its offset 580.
    EXPECT_EQ(std::string((const char*)base + 272, 32), describe.substr(0, 32));
    EXPECT_EQ(c.Str(304, 32), "2024-07-01 12:30:45");
    EXPECT_EQ(c.Str(336, 32), "2024-07-01 12:30:47");
    EXPECT_EQ(c.U32(368), 1u);
    // CIDParam is split over three places: the first number at 368, the next six as signed values
    // from 372 to 392, and the remaining text at 396. Here 1, then 2 to 7, then "extra".
    for (int i = 0; i < 6; i++) EXPECT_EQ(c.S32(372 + 4 * i), 2 + i);
    EXPECT_EQ(c.Str(396, 32), "extra");
    // The second time ("-05:30") sets the zone.
    EXPECT_EQ((int8_t)c.U8(460), -5);
    EXPECT_EQ(c.U8(461), 30);
    EXPECT_EQ(c.U8(462), 1);
    // The record points at its extension and at the picture slots inside the same buffer. The
    // third pointer, to the video texts, sits in the extension at 920.
    EXPECT_EQ(c.Ptr(472), base + 536);
    EXPECT_EQ(c.Ptr(480), base + 1632);

    const size_t ext = 536;
    EXPECT_EQ(c.U8(ext + 0), 1);  // Recheck
    EXPECT_EQ(c.U8(ext + 1), 1);  // intercomTriggerEnabled "TRUE"
    EXPECT_EQ(c.U8(ext + 2), 1);  // videoInfoList present
    EXPECT_EQ(c.Str(ext + 4, 64), "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(c.Str(ext + 68, 512), "rtsp://192.0.2.30/cid/video");
    EXPECT_EQ(c.Str(ext + 580, 256), describe);
    EXPECT_EQ(c.Str(ext + 836, 16), "mp4");
    // 70 items: the first 64 are kept.
    for (int i = 0; i < 64; i++) EXPECT_EQ(c.U8(ext + 852 + i), i + 1);
    EXPECT_FLOAT_EQ(c.F32(ext + 916), 36.5f);
    EXPECT_EQ(c.Ptr(ext + 920), base + 4704);

    // Seven PictureInfo items fill five of the six slots.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(c.Str(1632 + 512 * i, 512), "http://192.0.2.30/cid/pic" + std::to_string(i + 1) + ".jpg");
    }
    // The sixth slot, bytes 4192 to 4703, stays zero although two more pictures were offered.
    EXPECT_TRUE(c.ZeroFrom(1632 + 512 * 5, 4704));
    EXPECT_EQ(c.Str(4704, 512), "rtsp://192.0.2.30/cid/clip1");
    EXPECT_EQ(c.Str(4704 + 512, 512), "rtsp://192.0.2.30/cid/clip2");
    EXPECT_TRUE(c.ZeroFrom(4704 + 1024, DURNO_RECORD_BUFFER_LEN));
}

TEST(DurnoRecords, NoticePicUrlKeepsItsTimes)
{
    Converted c = Convert(Fixture("durno/noticepicurl.xml"));
    ASSERT_TRUE(c.bResult);
    EXPECT_EQ(c.dwType, 6u);
    EXPECT_EQ(c.dwLen, 884u);
    EXPECT_EQ(c.U32(0), 884u);
    EXPECT_EQ(c.Str(4, 256), "dev-pic-0006");
    EXPECT_EQ(c.U16(260), 2);
    // 70000 does not fit in 16 bits and wraps to 70000 - 65536 = 4464.
    EXPECT_EQ(c.U16(262), (WORD)70000);  // kept in 16 bits
    EXPECT_EQ(c.U32(264), 3u);
    // Unlike the alarm's time, this text keeps its "T" and its zone suffix, so the zone stays in
    // the string.
    EXPECT_EQ(c.Str(268, 32), "2024-07-01T12:30:45+08:00");
    EXPECT_EQ(c.U32(300), 4u);
    EXPECT_EQ(c.Str(304, 32), "2024-07-01T12:30:46+08:00");
    EXPECT_EQ(c.Str(336, 512), "http://192.0.2.40/snap/0006.jpg");
    EXPECT_EQ(c.U32(848), 12u);
}

TEST(DurnoRecords, WirelessInfo)
{
    Converted c = Convert(Fixture("durno/wirelessinfo.xml"));
    ASSERT_TRUE(c.bResult);
    EXPECT_EQ(c.dwType, 12u);
    EXPECT_EQ(c.dwLen, 388u);
    // This record has no leading length word: the device id starts at offset 0 and the length is
    // known only from dwLen. The MPDCDATA record is laid out the same way.
    EXPECT_EQ(c.Str(0, 256), "dev-wifi-0007");
    EXPECT_EQ(c.U32(256), 123456u);
    EXPECT_EQ(c.U8(260), 87);
    EXPECT_TRUE(c.ZeroFrom(261, 388));
}

TEST(DurnoRecords, MpdcData)
{
    Converted c = Convert(Fixture("durno/mpdcdata.xml"));
    ASSERT_TRUE(c.bResult);
    EXPECT_EQ(c.dwType, 15u);
    EXPECT_EQ(c.dwLen, 388u);
    EXPECT_EQ(c.Str(0, 256), "dev-mpdc-0008");
    EXPECT_EQ(c.Str(256, 32), "2024-07-01T12:30:45+08:00");
    EXPECT_EQ(c.U8(288), 8);
    EXPECT_EQ(c.U8(289), 1);
    // Read as signed, because a coordinate given as an attribute of the GPS element may be
    // negative.
    EXPECT_EQ(c.S32(292), -116397128);
    EXPECT_EQ(c.S32(296), 39916527);
    EXPECT_EQ(c.S32(300), 40);
    EXPECT_EQ(c.S32(304), 90);
    EXPECT_EQ(c.U8(308), 2);
    EXPECT_EQ(c.U8(309), 3);
    EXPECT_EQ(c.U8(311), 4);
    EXPECT_EQ(c.Str(312, 32), "2024-07-01 12:00:00");
    EXPECT_EQ(c.Str(344, 32), "2024-07-01 12:30:00");
    EXPECT_EQ(c.S32(376), 17);
    EXPECT_EQ(c.S32(380), -1);
    EXPECT_EQ(c.S32(384), 16);
}

// ---------------------------------------------------------------------------
// reading rules

TEST(DurnoRecords, ElementsAreReadInTheirOrder)
{
    // Remark before RetransFlag is passed by the time it is looked for.
    Converted c =
        Convert(Document("ALARM", "<DeviceID>d</DeviceID><Remark>early</Remark><RetransFlag>1</RetransFlag>"));
    ASSERT_TRUE(c.bResult);
    // The search only moves forward. Looking for RetransFlag steps over Remark, so the flag is
    // found but the later search for Remark starts behind it and its field stays empty.
    EXPECT_EQ(c.U8(376), 1);
    EXPECT_EQ(c.Str(312, 64), "");
}

TEST(DurnoRecords, AlarmAction)
{
    // Only the exact text "START" gives 0. Lower case, an empty element and a missing element all
    // give 1, so this field does not follow the rule that a missing element leaves zero.
    struct Case {
        const char* params;
        DWORD dwAction;
    } cases[] = {
        {"<Action>START</Action>", 0}, {"<Action>start</Action>", 1}, {"<Action>STOP</Action>", 1},
        {"<Action></Action>", 1},      {"<DeviceID>d</DeviceID>", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        Converted r = Convert(Document("ALARM", c.params));
        ASSERT_TRUE(r.bResult);
        EXPECT_EQ(r.U32(296), c.dwAction);
    }
}

TEST(DurnoRecords, MissingElementsLeaveZeros)
{
    Converted c = Convert(Document("GPS", "<DeviceID>only</DeviceID><Speed></Speed>"));
    ASSERT_TRUE(c.bResult);
    // The length word is set whatever the document contains; only the fields of missing or empty
    // elements stay zero.
    EXPECT_EQ(c.U32(0), 380u);
    EXPECT_EQ(c.Str(36, 256), "only");
    EXPECT_TRUE(c.ZeroFrom(4, 36));
    EXPECT_TRUE(c.ZeroFrom(292, 380));
}

TEST(DurnoRecords, TextsAreBoundByTheirFields)
{
    // Each text is longer than its field: 300 characters for 256, 40 for 32 and 20 for 16. The
    // zero checks on the bytes right behind show that the surplus is dropped and does not spill
    // into the next field.
    const std::string longId(300, 'i');
    const std::string longTail(40, 'z');
    Converted c =
        Convert(Document("CIDREPORT", "<DeviceID>" + longId + "</DeviceID><CIDParam>9,8,7,6,5,4,3," + longTail +
                                          "</CIDParam><VideoType>" + std::string(20, 'v') + "</VideoType>"));
    ASSERT_TRUE(c.bResult);
    EXPECT_EQ(std::string((const char*)&c.buf[4], 256), longId.substr(0, 256));  // no terminator
    EXPECT_EQ(c.U32(260), 0u);
    EXPECT_EQ(c.U32(368), 9u);
    // The seventh number, 3, lands in the last of the six signed slots, 372 + 4 * 5 = 392. What
    // follows its comma is taken as text.
    EXPECT_EQ(c.S32(392), 3);
    EXPECT_EQ(std::string((const char*)&c.buf[396], 32), longTail.substr(0, 32));
    EXPECT_TRUE(c.ZeroFrom(428, 460));
    EXPECT_EQ(std::string((const char*)&c.buf[536 + 836], 16), std::string(16, 'v'));
    EXPECT_TRUE(c.ZeroFrom(536 + 852, 536 + 916));
}

TEST(DurnoRecords, NumberListsStopAtTheFirstValueThatDoesNotParse)
{
    Converted c =
        Convert(Document("HEATMAPREPORT", "<HeatMapValue>7,x,9</HeatMapValue><PixelArraySize>5</PixelArraySize>"));
    ASSERT_TRUE(c.bResult);
    // From "7,x,9" only 7 is stored. The 9 is neither reached nor moved up into the second place.
    EXPECT_EQ(c.U32(328), 7u);
    EXPECT_EQ(c.U32(332), 0u);
    EXPECT_EQ(c.U32(336), 0u);
    EXPECT_EQ(c.U32(340), 5u);
    EXPECT_EQ(c.U32(344), 0u);
}

TEST(DurnoRecords, CidListsAreLeftAtTheListElement)
{
    // An item that cannot be entered does not count; what follows a list is read.
    Converted c = Convert(Document("CIDREPORT",
                                   "<PictureInfoList><PictureInfo/><other/><PictureInfo><pictureURL>u1</pictureURL>"
                                   "</PictureInfo></PictureInfoList><VideoURL>v</VideoURL>"
                                   "<linkageSubSystemList><x>5</x><linkageSubSystem>6</linkageSubSystem>"
                                   "</linkageSubSystemList><intercomTriggerEnabled>maybe</intercomTriggerEnabled>"
                                   "<temperatureValue>warm</temperatureValue>"));
    ASSERT_TRUE(c.bResult);
    // The empty PictureInfo and the unrelated element use up no slot, so "u1" goes to the first
    // one.
    EXPECT_EQ(c.Str(1632, 512), "u1");
    EXPECT_EQ(c.Str(1632 + 512, 512), "");
    // VideoURL is a sibling of the picture list. It is found only if the reader has climbed back
    // out of the list's items.
    EXPECT_EQ(c.Str(536 + 68, 512), "v");
    EXPECT_EQ(c.U8(536 + 852), 6);
    // A word that is not a known boolean reads as 0, and below, a temperature that is not a number
    // reads as 0.0.
    EXPECT_EQ(c.U8(536 + 1), 0);
    EXPECT_EQ(c.U8(536 + 2), 0);  // no videoInfoList
    EXPECT_EQ(c.F32(536 + 916), 0.0f);
    // The pointer to the video texts is set even when the document has no video list, so a
    // non-null pointer does not mean that there are entries.
    EXPECT_EQ(c.Ptr(536 + 920), c.buf.data() + 4704);
}

TEST(DurnoRecords, CidReportNeedsRoomForTheWholeBlock)
{
    // The converter writes 7776 bytes: a buffer that holds only the record is refused.
    for (DWORD dwLen : {(DWORD)536, (DWORD)CID_REPORT_BLOCK_LEN - 1, (DWORD)CID_REPORT_BLOCK_LEN}) {
        SCOPED_TRACE(dwLen);
        // Cleared first so that the code checked below must come from this conversion and not from
        // an earlier one.
        CoreBase_SetLastError(0);
        Converted c = Convert(Fixture("durno/cidreport.xml"), dwLen);
        EXPECT_EQ(c.bResult, dwLen == CID_REPORT_BLOCK_LEN ? TRUE : FALSE);
        if (dwLen != CID_REPORT_BLOCK_LEN) {
            EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_PARAM);
            EXPECT_EQ(c.dwLen, 0u);
        }
    }
}

TEST(DurnoRecords, MpdcDataNeedsGpsThenMpData)
{
    // Both elements are required and in this order. The last case has both, but by the time GPS is
    // found MPData has been passed, so it fails like a missing one.
    struct Case {
        const char* params;
        BOOL bResult;
    } cases[] = {
        {"<GPS longitude=\"1\"/><MPData count=\"2\"/>", TRUE},
        {"<MPData count=\"2\"/>", FALSE},
        {"<GPS longitude=\"1\"/>", FALSE},
        {"<MPData count=\"2\"/><GPS longitude=\"1\"/>", FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        CoreBase_SetLastError(0);
        Converted r = Convert(Document("MPDCDATA", c.params));
        EXPECT_EQ(r.bResult, c.bResult);
        // The type is reported on failure too, so a caller must test the result and not take a set
        // type as success.
        EXPECT_EQ(r.dwType, 15u);
        if (c.bResult) {
            EXPECT_EQ(r.S32(292), 1);
            EXPECT_EQ(r.S32(384), 2);
        } else {
            EXPECT_EQ(r.dwLen, 0u);
            EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_DATA);
        }
    }
}

TEST(DurnoRecords, ConvertersCheckTheirArguments)
{
    Kavrin::CXmlBase xml;
    CAlarmConvert convert;
    const char doc[] = "<a/>";
    // One byte less than the 440 the alarm record needs. It is large enough for the GPS (380) and
    // wireless (388) records, so those calls fail on their null document and zero length, not on
    // the buffer.
    std::vector<unsigned char> small(439);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(convert.ConvertAlarm(xml, doc, sizeof(doc), small.data(), (DWORD)small.size()));
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_PARAM);
    EXPECT_FALSE(convert.ConvertGps(xml, nullptr, 4, small.data(), (DWORD)small.size()));
    EXPECT_FALSE(convert.ConvertWirelessInfo(xml, doc, 0, small.data(), (DWORD)small.size()));
    EXPECT_FALSE(convert.ConvertPicUrl(xml, doc, sizeof(doc), nullptr, 8000));
}

// ---------------------------------------------------------------------------
// times and byte order

TEST(DurnoTime, ConvertTimeString)
{
    // A zone suffix makes the text be rewritten with a space and padded digits; without one it is
    // left as it is and the zone is 0:00. The clock time is not shifted. Only the hour carries the
    // sign, so "-03:30" gives -3 and 30.
    struct Case {
        const char* in;
        const char* out;
        int iHour;
        int iMinute;
    } cases[] = {
        {"2024-07-01T12:30:45+08:00", "2024-07-01 12:30:45", 8, 0},
        {"2024-07-01T12:30:45Z", "2024-07-01 12:30:45", 0, 0},
        {"2024-07-01T12:30:45-05:00", "2024-07-01 12:30:45", -5, 0},
        {"2024-07-01T01:02:03-03:30", "2024-07-01 01:02:03", -3, 30},
        {"2024-7-1T1:2:3+05:45", "2024-07-01 01:02:03", 5, 45},
        {"2024-07-01T12:30:45", "2024-07-01T12:30:45", 0, 0},
        {"2024-07-01 12:30:45", "2024-07-01 12:30:45", 0, 0},
        {"+", "0000-00-00 00:00:00", 0, 0},
        {"", "", 0, 0},
    };
    CAlarmConvert convert;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char field[DURNO_TIME_LEN];
        memset(field, 0, sizeof(field));
        // The text is converted in place, so it needs a writable field of the full width. The zero
        // fill before it ends the copied text.
        memcpy(field, c.in, strlen(c.in));
        // 99 is none of the expected results, so an output left unwritten would fail the checks,
        // also for texts without a zone.
        int8_t cHour = 99;
        BYTE byMinute = 99;
        ASSERT_TRUE(convert.ConvertTimeString(field, &cHour, &byMinute));
        EXPECT_EQ(std::string(field, strnlen(field, sizeof(field))), c.out);
        EXPECT_EQ(cHour, c.iHour);
        EXPECT_EQ(byMinute, c.iMinute);
    }
    int8_t cHour = 0;
    BYTE byMinute = 0;
    EXPECT_FALSE(convert.ConvertTimeString(nullptr, &cHour, &byMinute));
}

TEST(DurnoTime, TimeFieldWithoutTerminator)
{
    // 32 characters, no zero byte: read within the field only.
    char field[DURNO_TIME_LEN + 4];
    memset(field, '#', sizeof(field));
    memcpy(field, "2024-07-01T12:30:45+08:00       ", DURNO_TIME_LEN);
    CAlarmConvert convert;
    int8_t cHour = 0;
    BYTE byMinute = 0;
    ASSERT_TRUE(convert.ConvertTimeString(field, &cHour, &byMinute));
    // The comparison needs a terminated string, so the converter must write the zero byte that its
    // input lacked.
    EXPECT_STREQ(field, "2024-07-01 12:30:45");
    EXPECT_EQ(field[DURNO_TIME_LEN], '#');
    EXPECT_EQ(cHour, 8);
}

TEST(DurnoTime, ConvertTimeIntToString)
{
    // The converter takes its time in network byte order, so the host value is swapped first.
    const DWORD dwNet = htonl(1719837045u);  // 2024-07-01 12:30:45 UTC
    // The zone is only appended as a suffix; the clock time stays 12:30:45 in each case. Hour and
    // minute both 255 stand for no zone and give the plain form with a space. With bZone FALSE the
    // plain form is used and both bytes are set to 255, overwriting the 8 and 0 passed in.
    struct Case {
        BOOL bZone;
        BYTE byHour;
        BYTE byMinute;
        const char* out;
        BYTE byHourAfter;
        BYTE byMinuteAfter;
    } cases[] = {
        {TRUE, 0, 0, "2024-07-01T12:30:45Z", 0, 0},
        {TRUE, 8, 0, "2024-07-01T12:30:45+08:00", 8, 0},
        {TRUE, (BYTE)-5, 30, "2024-07-01T12:30:45-05:30", (BYTE)-5, 30},
        {TRUE, 255, 255, "2024-07-01 12:30:45", 255, 255},
        {FALSE, 8, 0, "2024-07-01 12:30:45", 255, 255},
    };
    CAlarmConvert convert;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        // The zone bytes are passed by pointer and can be changed by the call, so each case works
        // on copies.
        BYTE byHour = c.byHour;
        BYTE byMinute = c.byMinute;
        char out[DURNO_TIME_LEN];
        ASSERT_TRUE(convert.ConvertTimeIntToString(dwNet, c.bZone, &byHour, &byMinute, out, sizeof(out)));
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(byHour, c.byHourAfter);
        EXPECT_EQ(byMinute, c.byMinuteAfter);
    }
    BYTE byHour = 0;
    BYTE byMinute = 0;
    // One byte below the field width is refused although the longest text here has 25 characters:
    // the full width is required, not just room for the result.
    char small[DURNO_TIME_LEN - 1];
    EXPECT_FALSE(convert.ConvertTimeIntToString(dwNet, TRUE, &byHour, &byMinute, small, sizeof(small)));
}

TEST(DurnoTime, SwapRecordByteOrderTurnsItsWordsBothWays)
{
    DWORD words[10];
    for (DWORD i = 0; i < 10; i++) words[i] = 0x01020300u + i;
    CAlarmConvert convert;
    ASSERT_TRUE(convert.SwapRecordByteOrder(words, sizeof(words)));
    for (DWORD i = 0; i < 10; i++) {
        // Words 2, 3 and 5 to 8 change byte order and the others must stay. On a little-endian
        // machine word 2 goes from 0x01020302 to 0x02030201.
        const bool bSwapped = i == 2 || i == 3 || (i >= 5 && i <= 8);
        EXPECT_EQ(words[i], bSwapped ? ntohl(0x01020300u + i) : 0x01020300u + i) << i;
    }
    // Swapping twice restores the words, so the same call serves both directions, but running it
    // once too often on a record turns it back.
    ASSERT_TRUE(convert.SwapRecordByteOrder(words, sizeof(words)));
    for (DWORD i = 0; i < 10; i++) EXPECT_EQ(words[i], 0x01020300u + i);
    // 35 bytes is one short of the nine words, 0 to 8, that the swap reaches.
    EXPECT_FALSE(convert.SwapRecordByteOrder(words, 35));
}

}  // namespace
