// The device key store: records, the MIRP and NET key forms as the host sets and reads
// them, bounded device IDs, and key and IV stored together.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alarm/DeviceKeyStore.h"
#include "alarm_server_test_util.h"

using namespace alarmtest;

namespace {

// Starts from an all-zero record, so whatever a caller leaves out stays zero: an ID from pDevice
// keeps its terminator, and an empty pDevice or pIV leaves that field blank for the test to fill
// itself.
MIRP_AMS_DEVICE_KEY Key(const char* pDevice, BYTE byFill, BYTE byKeyType, const char* pIV)
{
    MIRP_AMS_DEVICE_KEY struKey;
    memset(&struKey, 0, sizeof(struKey));
    strncpy(struKey.byDeviceID, pDevice, sizeof(struKey.byDeviceID) - 1);
    memset(struKey.bySessionKey, byFill, sizeof(struKey.bySessionKey));
    // The length is bounded by the field: 32 hex digits fill byIV completely and leave no
    // terminator, so byIV must be compared by length and not as a string.
    memcpy(struKey.byIV, pIV, strnlen(pIV, sizeof(struKey.byIV)));
    struKey.byKeyType = byKeyType;
    return struKey;
}

TEST(KeyStore, RecordsAreCreatedOnceAndReadBack)
{
    CCoreDeviceManager store;
    ASSERT_TRUE(store.CheckResource());
    MIRP_AMS_DEVICE_KEY struKey = Key("dev-1", 0x11, 0, "00112233445566778899aabbccddeeff");
    ASSERT_TRUE(store.SetDevAlarmSessionKey("dev-1", &struKey));
    // One changed byte tells the two writes apart: the read below matches only if the second set
    // replaced the first record's key.
    struKey.bySessionKey[0] = 0x22;
    ASSERT_TRUE(store.SetDevAlarmSessionKey("dev-1", &struKey));
    EXPECT_EQ(1u, store.GetDeviceCount());

    MIRP_AMS_DEVICE_KEY struOut;
    // Filled with a non-zero pattern, so the zeros expected below must have been written by the
    // getter.
    memset(&struOut, 0xEE, sizeof(struOut));
    ASSERT_TRUE(store.GetDevAlarmSessionKey("dev-1", &struOut));
    EXPECT_EQ(0, memcmp(struOut.bySessionKey, struKey.bySessionKey, sizeof(struKey.bySessionKey)));
    EXPECT_EQ(0, struOut.byKeyType);
    // No IV was stored yet: the record's field is zero.
    const BYTE byZero[32] = {0};
    // struKey did carry 32 IV digits, so this also shows that SetDevAlarmSessionKey stores the key
    // and leaves the IV out.
    EXPECT_EQ(0, memcmp(struOut.byIV, byZero, sizeof(byZero)));
}

TEST(KeyStore, UnknownDevicesAreRefusedAndNotCreated)
{
    CCoreDeviceManager store;
    MIRP_AMS_DEVICE_KEY struOut;
    memset(&struOut, 0, sizeof(struOut));
    // Cleared first, so the error read after the call cannot be left over from an earlier one.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(store.GetDevAlarmSessionKey("nobody", &struOut));
    EXPECT_EQ((DWORD)CORE_ERR_PARAM, CoreBase_GetLastError());
    DEV_AUTH_INFO struInfo;
    EXPECT_FALSE(store.FindDevAuthInfo("nobody", &struInfo));
    // These setters only change a record that exists, unlike SetDevAlarmSessionKey and
    // SetDevAlarmIV, which create one for a new ID.
    EXPECT_FALSE(store.SetDevShareKey("nobody", struOut.bySessionKey, 32));
    EXPECT_FALSE(store.SetDevStreamKey("nobody", struOut.bySessionKey));
    EXPECT_FALSE(store.SetDevProtocolVersion("nobody", 3));
    EXPECT_FALSE(store.DelDevSessionKey("nobody"));
    EXPECT_EQ(0u, store.GetDeviceCount());
    CoreBase_SetLastError(0);
    EXPECT_FALSE(store.SetDevAlarmSessionKey(nullptr, &struOut));
    EXPECT_EQ((DWORD)CORE_ERR_PARAM, CoreBase_GetLastError());
    EXPECT_FALSE(store.SetDevAlarmIV("dev", nullptr, 16));
    // The creating lookup makes a record.
    EXPECT_TRUE(store.FindDevAuthInfo("made", struOut.bySessionKey, &struInfo));
    // A fresh record's handle starts at -1, not at zero like a cleared field.
    EXPECT_EQ(-1, struInfo.iHandle);
    // Only "made" counts: the refused null ID and the null IV for "dev" left no record behind.
    EXPECT_EQ(1u, store.GetDeviceCount());
}

TEST(KeyStore, IvOfFortyBytesStoresThirtyThreeAndReturnsThirtyTwo)
{
    CCoreDeviceManager store;
    BYTE byIV[40];
    // Every byte is distinct and non-zero, so one copied too far shows up: index 32 holds 'a' and
    // index 33 holds 'b', which would be seen in byCompress.
    for (int i = 0; i < 40; i++) byIV[i] = (BYTE)('A' + i);
    ASSERT_TRUE(store.SetDevAlarmIV("dev-iv", byIV, sizeof(byIV)));
    DEV_AUTH_INFO struInfo;
    ASSERT_TRUE(store.FindDevAuthInfo("dev-iv", &struInfo));
    EXPECT_EQ(0, memcmp(struInfo.byAlarmIV, byIV, DEV_AUTH_ALARM_IV_LEN));
    // The byte behind the 33 stored ones is the next field, untouched.
    EXPECT_EQ(0, struInfo.byCompress);

    MIRP_AMS_DEVICE_KEY struOut;
    memset(&struOut, 0, sizeof(struOut));
    ASSERT_TRUE(store.GetDevAlarmSessionKey("dev-iv", &struOut));
    // The record holds one IV byte more than the host's field takes. The getter must stop at 32,
    // and the zero fields checked next show that nothing spilled over.
    EXPECT_EQ(0, memcmp(struOut.byIV, byIV, 32));
    EXPECT_EQ(0, struOut.byKeyType);
    EXPECT_EQ(0, struOut.byRes[0]);
}

TEST(KeyStore, DeviceIdsAreReadWithinTheirField)
{
    CCoreDeviceManager store;
    // 300 bytes without a terminator: the first 256 name the device.
    std::vector<char> id(300, 'x');
    MIRP_AMS_DEVICE_KEY struKey = Key("", 0x33, 4, "");
    // The ID argument names the record; the struct's own byDeviceID is empty here. The 44 bytes
    // beyond the first 256 are also 'x', so reading too far would give a longer name and the
    // lookup below would miss it.
    ASSERT_TRUE(store.SetDevAlarmSessionKey(id.data(), &struKey));
    const std::string str256(256, 'x');
    DEV_AUTH_INFO struInfo;
    EXPECT_TRUE(store.FindDevAuthInfo(str256.c_str(), &struInfo));
    // One character fewer is another device, so the store keeps all 256 and gives none up for a
    // terminator.
    EXPECT_FALSE(store.FindDevAuthInfo(std::string(255, 'x').c_str(), &struInfo));
    EXPECT_EQ(1u, store.GetDeviceCount());
}

TEST(KeyStore, SettersWithoutCallersInTheLibrary)
{
    CCoreDeviceManager store;
    MIRP_AMS_DEVICE_KEY struKey = Key("dev", 0x44, 7, "0123456789abcdef0123456789abcdef");
    const BYTE bySecond[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    // Without a separate 32-byte key, both halves are taken from the same first 16 bytes of byIV.
    // With bySecond, further down, they split into 1..16 and 17..32.
    ASSERT_TRUE(store.SetDevSessionKey("dev", &struKey, nullptr));
    DEV_AUTH_INFO struInfo;
    ASSERT_TRUE(store.FindDevAuthInfo("dev", &struInfo));
    EXPECT_EQ(0, memcmp(struInfo.byKeyFirstHalf, struKey.byIV, 16));
    EXPECT_EQ(0, memcmp(struInfo.byKeySecondHalf, struKey.byIV, 16));
    ASSERT_TRUE(store.SetDevSessionKey("dev", &struKey, bySecond));
    // The length of 100 exceeds both the 32-byte source and the fields. The store has to cut it to
    // the field size, 32 for the share key and 16 for the master key, or it would read past
    // bySecond.
    ASSERT_TRUE(store.SetDevShareKey("dev", bySecond, 100));
    ASSERT_TRUE(store.SetDevMasterKey("dev", bySecond, 100));
    ASSERT_TRUE(store.SetCompressCap("dev", 1, 2, 3));
    ASSERT_TRUE(store.SetDevProtocolVersion("dev", 9));
    ASSERT_TRUE(store.FindDevAuthInfo("dev", &struInfo));
    EXPECT_EQ(0, memcmp(struInfo.byKeyFirstHalf, bySecond, 16));
    EXPECT_EQ(0, memcmp(struInfo.byKeySecondHalf, bySecond + 16, 16));
    EXPECT_EQ(0, memcmp(struInfo.byShareKey, bySecond, 32));
    EXPECT_EQ(0, memcmp(struInfo.byMasterKey, bySecond, 16));
    // The last index shows that all 64 bytes of the session key were copied.
    EXPECT_EQ(0x44, struInfo.bySessionKey[63]);
    EXPECT_EQ(3, struInfo.byCompressVer);
    BYTE byVersion = 0;
    EXPECT_TRUE(store.GetDevProtocolVersion("dev", &byVersion));
    EXPECT_EQ(9, byVersion);
    // Between them these two calls zero the session key and the master key but keep the record, so
    // the device count is still 1 at the end.
    ASSERT_TRUE(store.DelDevSessionKey("dev"));
    ASSERT_TRUE(store.ResetDevRegisterState("dev"));
    ASSERT_TRUE(store.FindDevAuthInfo("dev", &struInfo));
    const BYTE byZero[64] = {0};
    EXPECT_EQ(0, memcmp(struInfo.bySessionKey, byZero, 64));
    EXPECT_EQ(0, memcmp(struInfo.byMasterKey, byZero, 16));
    EXPECT_EQ(1u, store.GetDeviceCount());
}

// A reader between the two halves of a key change must never see the new key with the
// old IV: key and IV go in together.
TEST(KeyStore, KeyAndIvChangeTogether)
{
    CCoreDeviceManager store;
    std::atomic<bool> bStop{false};
    std::atomic<int> iTorn{0};
    std::atomic<int> iReads{0};
    std::thread reader([&] {
        DEV_AUTH_INFO struInfo;
        while (!bStop.load()) {
            // Lookups fail until the writer's first set creates the record; those rounds are not
            // counted as reads.
            if (!store.FindDevAuthInfo("dev", &struInfo)) continue;
            iReads++;
            // The writer fills key and IV with the same byte, so comparing the first byte of each
            // is enough to catch a mix of two writes.
            if (struInfo.byAlarmIV[0] != struInfo.byAlarmSessionKey[0]) iTorn++;
        }
    });
    for (int i = 0; i < 20000; i++) {
        // Runs through 1..251 and wraps (i = 250 gives 251, i = 251 gives 1), so neighbouring
        // writes always differ and no value equals the zero of an unset field.
        const BYTE by = (BYTE)(i % 251 + 1);
        MIRP_AMS_DEVICE_KEY struKey = Key("dev", by, 0, "");
        memset(struKey.byIV, by, sizeof(struKey.byIV));
        ASSERT_TRUE(store.SetDevAlarmSessionKeyIV("dev", &struKey));
    }
    while (iReads.load() < 100) std::this_thread::yield();
    // Set only after 100 successful reads, so the test cannot pass because the reader never ran.
    // The join must come before the store and the counters it uses go out of scope.
    bStop = true;
    reader.join();
    EXPECT_EQ(0, iTorn.load());
}

// ---- the host's forms, through the exported functions ----------------------

class KeyStoreExports : public ServerTest {};

TEST_F(KeyStoreExports, MirpFormRoundTrip)
{
    Init();
    MIRP_AMS_DEVICE_KEY struKey = Key("mirp-dev", 0x5A, 2, "000102030405060708090a0b0c0d0e0f");
    ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&struKey));
    MIRP_AMS_DEVICE_KEY struOut;
    memset(&struOut, 0, sizeof(struOut));
    // The ID is the input of the call; key, IV and key type are filled in from the record.
    strcpy(struOut.byDeviceID, "mirp-dev");
    ASSERT_TRUE(MIRP_AMS_GetDeviceSessionKey(&struOut));
    EXPECT_EQ(0, memcmp(struOut.bySessionKey, struKey.bySessionKey, 64));
    EXPECT_EQ(0, memcmp(struOut.byIV, struKey.byIV, 32));
    EXPECT_EQ(2, struOut.byKeyType);
    EXPECT_EQ(1u, NETDovek::GetAMSGlobalCtrl()->GetAMSDeviceManager()->GetDeviceCount());

    memset(&struOut, 0, sizeof(struOut));
    strcpy(struOut.byDeviceID, "other-dev");
    // A failed read through the export must not create a record either: the count stays at 1.
    EXPECT_FALSE(MIRP_AMS_GetDeviceSessionKey(&struOut));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    EXPECT_EQ(1u, NETDovek::GetAMSGlobalCtrl()->GetAMSDeviceManager()->GetDeviceCount());
}

TEST_F(KeyStoreExports, NetFormStoresRawKeyWithKeyTypeFour)
{
    Init();
    NET_DALARM_DEVICE_KEY struNet;
    memset(&struNet, 0, sizeof(struNet));
    strcpy(struNet.byDeviceID, "net-dev");
    for (int i = 0; i < 16; i++) struNet.bySessionKey[i] = (BYTE)(0xA0 + i);
    ASSERT_TRUE(NET_DALARM_SetDeviceSessionKey(&struNet));

    MIRP_AMS_DEVICE_KEY struOut;
    // The pattern proves that the getter writes the zeros expected below. The ID field is cleared
    // again afterwards so that the copied name is the whole ID.
    memset(&struOut, 0xCC, sizeof(struOut));
    memset(struOut.byDeviceID, 0, sizeof(struOut.byDeviceID));
    strcpy(struOut.byDeviceID, "net-dev");
    ASSERT_TRUE(MIRP_AMS_GetDeviceSessionKey(&struOut));
    EXPECT_EQ(4, struOut.byKeyType);
    EXPECT_EQ(0, memcmp(struOut.bySessionKey, struNet.bySessionKey, 16));
    const BYTE byZero[48] = {0};
    // The NET form has a 16-byte key and the record 64, so the remaining 48 bytes must read as
    // zero, as must the IV, which this form does not supply.
    EXPECT_EQ(0, memcmp(struOut.bySessionKey + 16, byZero, 48));
    EXPECT_EQ(0, memcmp(struOut.byIV, byZero, 32));

    NET_DALARM_DEVICE_KEY struNetOut;
    memset(&struNetOut, 0, sizeof(struNetOut));
    strcpy(struNetOut.byDeviceID, "net-dev");
    // The same record read back in the form it was set in; both forms share one store.
    ASSERT_TRUE(NET_DALARM_GetDeviceSessionKey(&struNetOut));
    EXPECT_EQ(0, memcmp(struNetOut.bySessionKey, struNet.bySessionKey, 16));
}

TEST_F(KeyStoreExports, DeviceIdFillingTheWholeField)
{
    Init();
    MIRP_AMS_DEVICE_KEY struKey = Key("", 0x61, 4, "");
    // With no zero byte in the field, both set and get have to stop at its size; a plain string
    // read would run on into the key that was set.
    memset(struKey.byDeviceID, 'z', sizeof(struKey.byDeviceID));  // no terminator
    ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&struKey));
    MIRP_AMS_DEVICE_KEY struOut;
    memset(&struOut, 0, sizeof(struOut));
    memset(struOut.byDeviceID, 'z', sizeof(struOut.byDeviceID));
    ASSERT_TRUE(MIRP_AMS_GetDeviceSessionKey(&struOut));
    // struOut was zero apart from its ID, so 0x61 can only come from the stored record.
    EXPECT_EQ(0x61, struOut.bySessionKey[0]);
}

}  // namespace
