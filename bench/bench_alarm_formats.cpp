// Time per alarm through the payload readings: a 2 MB multipart request with five
// pictures, a 4 KB EventNotificationAlert (multipart and plain), and a DURNO document
// (version, conversion and RESPONSE, as the dispatch runs them).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "ComInterfaceCoreBase.h"
#include "alarm/DurnoAlarm.h"
#include "alarm/HttpAlarm.h"

namespace {

// Holds the work item and a copy of its payload in one heap block, with pData pointing just past
// the item, so a single free releases both. An Item must not be copied, because each copy would
// free the same block.
class Item {
public:
    explicit Item(const std::string& payload)
    {
        // calloc leaves every field that is not set below at zero. The extra byte keeps the
        // payload zero-terminated: a payload of 10 bytes takes the item size plus 11.
        m_pBlock = static_cast<unsigned char*>(calloc(1, sizeof(AMS_ALARM_WORK_ITEM) + payload.size() + 1));
        auto* pItem = Get();
        pItem->struMsg.pData = m_pBlock + sizeof(AMS_ALARM_WORK_ITEM);
        memcpy(pItem->struMsg.pData, payload.data(), payload.size());
        // The length leaves out the terminating zero.
        pItem->struMsg.dwDataLen = (DWORD)payload.size();
        strcpy(pItem->struMsg.szClientID, "bench-device");
    }
    ~Item() { free(m_pBlock); }
    AMS_ALARM_WORK_ITEM* Get() { return reinterpret_cast<AMS_ALARM_WORK_ITEM*>(m_pBlock); }

private:
    unsigned char* m_pBlock;
};

// Builds an alert close to dwSize bytes. Targets are added while at least 64 bytes are free, each
// one 64 or 65 bytes long here, and the closing tag adds 26. For 4096 the result lies between 4058
// and 4122 bytes.
std::string Alert(size_t dwSize, int iPictures)
{
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EventNotificationAlert version=\"2.0\">\n"
        "<ipAddress>192.0.2.10</ipAddress>\n<channelID>1</channelID>\n"
        "<dateTime>2024-07-01T12:30:45+08:00</dateTime>\n<eventType>linedetection</eventType>\n";
    // These names match the Content-ID that Multipart gives its picture parts, pic0 for the first
    // one, so both must be numbered the same way.
    for (int i = 0; i < iPictures; i++) xml += "<pic>pic" + std::to_string(i) + "</pic>\n";
    int iTarget = 0;
    while (xml.size() + 64 < dwSize) {
        xml += "<target><id>" + std::to_string(iTarget++) + "</id><rect>0.125,0.250,0.500,0.750</rect></target>\n";
    }
    return xml + "</EventNotificationAlert>\n";
}

std::string Picture(size_t dwSize, unsigned uSeed)
{
    // A fixed seed gives the same bytes in each run, which keeps timings comparable between runs.
    std::mt19937 rng(uSeed);
    std::string data(dwSize, 0);
    for (char& c : data) c = (char)(rng() & 0xFF);
    return data;
}

// The given headers must each end in CRLF, since Content-Length follows them directly. That length
// counts the body alone: the CRLF after the body belongs to the next boundary line.
std::string Part(const std::string& headers, const std::string& body)
{
    return "--bench-boundary\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
           "\r\n";
}

std::string Multipart(const std::string& xml, int iPictures, size_t dwPictureSize)
{
    // The XML part comes first and the pictures follow it in the order of their numbers.
    std::string body = Part("Content-Type: application/xml\r\n", xml);
    for (int i = 0; i < iPictures; i++) {
        body += Part("Content-Type: image/jpeg\r\nContent-ID: pic" + std::to_string(i) + "\r\n",
                     Picture(dwPictureSize, 1000u + (unsigned)i));
    }
    body += "--bench-boundary--\r\n";
    // The request header is put in front last because its Content-Length needs the finished body,
    // closing boundary included.
    return "POST /alarm/upload HTTP/1.1\r\nHost: 192.0.2.1\r\nContent-Type: multipart/form-data; "
           "boundary=bench-boundary\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads the same request over and over and checks each result. bySeparate goes unchanged to
// ProcessKAVUHTTPAlarm and is all that differs between the multipart and the plain benchmark.
void ReadHttp(benchmark::State& state, const std::string& payload, BYTE bySeparate)
{
    // The payload is copied once, before timing starts, and each pass reads that same copy.
    Item item(payload);
    NETDovek::CKAVUAlarmProcess process;
    for (auto _ : state) {
        KAVU_ALARM_HEADER struHeader;
        WOBRI_ALARM_INFO struInfo;
        char szUrl[MIRP_AMS_URL_BUF_LEN];
        // Cleared in each pass because the check below relies on dwAlarmType: a value left from
        // the previous pass would hide a request that was not read. The clearing is part of the
        // measured time.
        memset(&struHeader, 0, sizeof(struHeader));
        memset(&struInfo, 0, sizeof(struInfo));
        szUrl[0] = 0;
        struHeader.pAlarmInfo = &struInfo;
        struHeader.pAlarmUrl = szUrl;
        process.ProcessKAVUHTTPAlarm(item.Get(), &struHeader, bySeparate);
        // The alarm type is the sign of success. After SkipWithError the loop has to be left by
        // hand, hence the break.
        if (struHeader.dwAlarmType != KAVU_ALARM_TYPE_WOBRI) {
            state.SkipWithError("the request was not read");
            break;
        }
        // The picture array left in the alarm info is released in each pass, otherwise memory
        // would grow with the number of iterations.
        if (struInfo.pStruPicture != nullptr) CoreBase_DelArray(struInfo.pStruPicture);
        benchmark::DoNotOptimize(struHeader);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)payload.size());
}

void BM_Multipart2MBFivePictures(benchmark::State& state)
{
    // Static, because the library may call this function several times while it looks for an
    // iteration count, and the request need not be built again. Each picture has 2097152 / 5 =
    // 419430 bytes.
    static const std::string payload = Multipart(Alert(1024, 5), 5, 2 * 1024 * 1024 / 5);
    ReadHttp(state, payload, 1);
}
BENCHMARK(BM_Multipart2MBFivePictures)->Unit(benchmark::kMicrosecond);

void BM_EventNotificationAlert4KBMultipart(benchmark::State& state)
{
    // With no pictures the request is still multipart, but holds the XML part alone.
    static const std::string payload = Multipart(Alert(4096, 0), 0, 0);
    ReadHttp(state, payload, 1);
}
BENCHMARK(BM_EventNotificationAlert4KBMultipart)->Unit(benchmark::kMicrosecond);

void BM_EventNotificationAlert4KBPlain(benchmark::State& state)
{
    static const std::string payload = Multipart(Alert(4096, 0), 0, 0);
    ReadHttp(state, payload, 0);
}
BENCHMARK(BM_EventNotificationAlert4KBPlain)->Unit(benchmark::kMicrosecond);

// Builds a fixed document with five picture addresses and sixteen subsystem numbers, 0 to 15, so
// the repeated elements take part in the measured conversion.
std::string DurnoCidReport()
{
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<DURNOMessage>\n<Version>2.5</Version>\n"
        "<Sequence>1005</Sequence>\n<CommandType>REQUEST</CommandType>\n<Command>CIDREPORT</Command>\n"
        "<Params>\n<DeviceID>dev-cid-0005</DeviceID>\n<CIDCode>1130</CIDCode>\n"
        "<CIDDescribe>burglary in zone 12</CIDDescribe>\n<CIDType>1</CIDType>\n<SubSys>2</SubSys>\n"
        "<TriggerTime>2024-07-01T12:30:45+08:00</TriggerTime>\n"
        "<UploadTime>2024-07-01T12:30:47+08:00</UploadTime>\n<CIDParam>1,2,3,4,5,6,7,zone</CIDParam>\n"
        "<UUID>0f8fad5b-d9cb-469f-a165-70867728950e</UUID>\n<Recheck>1</Recheck>\n<PictureInfoList>\n";
    for (int i = 0; i < 5; i++) {
        doc += "<PictureInfo><pictureURL>http://192.0.2.30/cid/pic" + std::to_string(i) +
               ".jpg</pictureURL></PictureInfo>\n";
    }
    doc +=
        "</PictureInfoList>\n<VideoURL>rtsp://192.0.2.30/v</VideoURL>\n<VideoType>mp4</VideoType>\n"
        "<linkageSubSystemList>";
    for (int i = 0; i < 16; i++) doc += "<linkageSubSystem>" + std::to_string(i) + "</linkageSubSystem>";
    return doc +
           "</linkageSubSystemList>\n<intercomTriggerEnabled>true</intercomTriggerEnabled>\n"
           "</Params>\n</DURNOMessage>\n";
}

void BM_DurnoDocument(benchmark::State& state)
{
    Item item(DurnoCidReport());
    NETDovek::CKAVUAlarmProcess process;
    // Static keeps the record buffer off the stack. It is cleared in full in each pass, so that
    // cost is included in the time.
    static unsigned char s_record[DURNO_RECORD_BUFFER_LEN];
    for (auto _ : state) {
        BYTE byVersion = 255;
        // This call has to come first: the version it stores is passed to both the conversion and
        // the answer below.
        process.ParseProtocolVersion((const char*)item.Get()->struMsg.pData, item.Get()->struMsg.dwDataLen, &byVersion);
        KAVU_ALARM_HEADER struHeader;
        memset(&struHeader, 0, sizeof(struHeader));
        memset(s_record, 0, sizeof(s_record));
        struHeader.pAlarmInfo = s_record;
        // The length field tells the conversion how much room the record buffer has.
        struHeader.dwAlarmInfoLen = sizeof(s_record);
        process.ProcessDovek20Alarm(item.Get(), &struHeader, byVersion);
        char szAnswer[DURNO_RESPONSE_BUF_LEN];
        DWORD dwLen = 0;
        BOOL bNeed = FALSE;
        process.BuildDovekResponse(item.Get(), byVersion, szAnswer, sizeof(szAnswer), &dwLen, &bNeed);
        // Both results are checked: the type shows that the conversion ran, and a length above
        // zero shows that an answer was written.
        if (struHeader.dwAlarmType != DURNO_ALARM_TYPE_CID || dwLen == 0) {
            state.SkipWithError("the document was not read");
            break;
        }
        benchmark::DoNotOptimize(szAnswer);
    }
}
BENCHMARK(BM_DurnoDocument)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
