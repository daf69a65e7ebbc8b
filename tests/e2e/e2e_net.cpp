// A listener of the older platform's interface (NET_DALARM_*) delivers every
// alarm in the header form; its raw 16-byte keys run with the default IV.
#include "e2e_support.h"

using namespace e2e;

namespace {

const char* kKey = "603deb1015ca71be2b73aef0857d7781";

class NetTest : public LibraryTest {};

TEST_F(NetTest, EveryFormatArrivesInTheHeaderForm)
{
    Listen(/*net=*/true);
    NET_DALARM_DEVICE_KEY k;
    std::memset(&k, 0, sizeof(k));
    std::strcpy(k.byDeviceID, "net-dev-01");
    for (int i = 0; i < 16; ++i)
        k.bySessionKey[i] = static_cast<BYTE>(std::stoi(std::string(kKey + 2 * i, 2), nullptr, 16));
    ASSERT_TRUE(NET_DALARM_SetDeviceSessionKey(&k)) << NET_DALARM_GetLastError();

    // No IV on the device either: both ends use the protocol's default.
    SimRun sim =
        RunSim("once " + PortArgs() + " --id net-dev-01 --cipher raw --key " + kKey + " --fixtures " + Fixtures());
    ASSERT_EQ(sim.rc, 0) << sim.out;
    EXPECT_EQ(Str(*sim.Publish("http_multipart.http"), "answer"), "http");
    EXPECT_EQ(Str(*sim.Publish("durno_alarm.xml"), "answer"), "durno");
    ASSERT_TRUE(m_capture.WaitForPayloads(6));
    ASSERT_TRUE(m_capture.WaitForReports(1));

    std::map<std::string, Alarm> byContent;
    for (const Alarm& a : m_capture.Alarms()) {
        EXPECT_TRUE(a.headerForm);
        EXPECT_TRUE(a.hasHeader);
        EXPECT_EQ(a.handle, m_handle);
        byContent[!a.xml.empty() ? a.xml : a.wobriData] = a;
    }
    auto of = [&](const char* fixture) { return byContent[ReadFile(Fixtures() + "/" + fixture)]; };

    Alarm http = of("http_multipart.http");
    EXPECT_EQ(http.headerType, 13u);
    EXPECT_EQ(http.url, "POST /ISAPI/Event/notification/alarm ");
    EXPECT_FALSE(http.hasWobri);

    Alarm xml = of("event_notification.xml");
    EXPECT_EQ(xml.headerType, 13u);
    ASSERT_TRUE(xml.hasWobri);
    EXPECT_EQ(xml.headerInfoLen, sizeof(WOBRI_ALARM_INFO));
    EXPECT_EQ(xml.wobriDataType, 1);  // XML event

    Alarm json = of("event.json");
    EXPECT_EQ(json.headerType, 13u);
    EXPECT_EQ(json.wobriDataType, 2);  // JSON event

    Alarm durno = of("durno_alarm.xml");
    EXPECT_EQ(durno.headerType, 1u);
    EXPECT_EQ(durno.record.size(), 440u);

    Alarm gps = of("durno_gps.xml");
    EXPECT_EQ(gps.headerType, 4u);

    // A message on another topic counts as a JSON event in this form.
    Alarm raw = of("raw.bin");
    EXPECT_EQ(raw.headerType, 13u);
    EXPECT_EQ(raw.wobriDataType, 2);

    // The closed connection: a header of type 0 whose WOBRI carries no data.
    size_t reports = 0;
    for (const Alarm& a : m_capture.Alarms())
        if (a.headerType == 0 && a.hasWobri && a.wobriData.empty() && a.wobriDataType == 0) ++reports;
    EXPECT_EQ(reports, 1u);
}

}  // namespace
