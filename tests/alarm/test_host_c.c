/*
 * A host written in C: compiles against the exported header alone (C99, pedantic),
 * checks the record layouts with offsetof and calls the library through its
 * unmangled names.
 */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "MIRP_AMS_API.h"

/* Shared by CHECK_EQ, which raises it, and main, which reads it after both groups have run. A
   failed check does not stop the program, so one run can report several mismatches. */
static int g_iFailures = 0;

/* Widens both sides to unsigned long long so that sizes, BOOLs and error codes share one printf
   format; each argument is evaluated once, which matters when it is a library call. A negative
   result would turn into a huge number: -1 becomes 18446744073709551615. The do/while wrapper
   makes the macro a single statement. */
#define CHECK_EQ(expected, actual)                                                                            \
    do {                                                                                                      \
        unsigned long long ullE = (unsigned long long)(expected);                                             \
        unsigned long long ullA = (unsigned long long)(actual);                                               \
        if (ullE != ullA) {                                                                                   \
            fprintf(stderr, "%s:%d: %s: expected %llu, got %llu\n", __FILE__, __LINE__, #actual, ullE, ullA); \
            g_iFailures++;                                                                                    \
        }                                                                                                     \
    } while (0)

static void CheckLayouts(void)
{
    /* The numbers hold for 8-byte pointers. dwAlarmInfoLen at 16 is followed by pXmlBuf at 24, not
       20, because the pointer is aligned to 8. */
    CHECK_EQ(72, sizeof(KAVU_ALARM_HEADER));
    CHECK_EQ(8, offsetof(KAVU_ALARM_HEADER, pAlarmInfo));
    CHECK_EQ(16, offsetof(KAVU_ALARM_HEADER, dwAlarmInfoLen));
    CHECK_EQ(24, offsetof(KAVU_ALARM_HEADER, pXmlBuf));
    CHECK_EQ(32, offsetof(KAVU_ALARM_HEADER, dwXmlBufLen));
    CHECK_EQ(48, offsetof(KAVU_ALARM_HEADER, pAlarmUrl));
    CHECK_EQ(56, offsetof(KAVU_ALARM_HEADER, dwUrlLen));

    CHECK_EQ(56, sizeof(WOBRI_ALARM_INFO));
    CHECK_EQ(8, offsetof(WOBRI_ALARM_INFO, dwAlarmDataLen));
    CHECK_EQ(12, offsetof(WOBRI_ALARM_INFO, byDataType));
    CHECK_EQ(13, offsetof(WOBRI_ALARM_INFO, byPicturesNumber));
    CHECK_EQ(16, offsetof(WOBRI_ALARM_INFO, pStruPicture));

    CHECK_EQ(272, sizeof(WOBRI_PICTURE));
    CHECK_EQ(8, offsetof(WOBRI_PICTURE, szPictureName));
    CHECK_EQ(264, offsetof(WOBRI_PICTURE, pPictureData));

    /* No gap is needed before the last pointer: 772 plus a 4-byte length gives 776, already a
       multiple of 8. */
    CHECK_EQ(912, sizeof(MIRP_AMS_ALARM_MSG));
    CHECK_EQ(4, offsetof(MIRP_AMS_ALARM_MSG, DeviceID));
    CHECK_EQ(260, offsetof(MIRP_AMS_ALARM_MSG, szTopic));
    CHECK_EQ(772, offsetof(MIRP_AMS_ALARM_MSG, dwAlarmInfoLen));
    CHECK_EQ(776, offsetof(MIRP_AMS_ALARM_MSG, pAlarmInfo));

    CHECK_EQ(128, offsetof(MIRP_AMS_LISTEN_PARAM, wPort));
    CHECK_EQ(136, offsetof(MIRP_AMS_LISTEN_PARAM, fnMsgCb));
    CHECK_EQ(144, offsetof(MIRP_AMS_LISTEN_PARAM, pUserData));
    CHECK_EQ(152, offsetof(MIRP_AMS_LISTEN_PARAM, dwTimeOut));

    /* The callback sits at 136 as in MIRP_AMS_LISTEN_PARAM, but offset 152 holds byProtocolType
       here and dwTimeOut there, so one record cannot stand in for the other. */
    CHECK_EQ(136, offsetof(NET_DALARM_LISTEN_PARAM, fnMsgCb));
    CHECK_EQ(152, offsetof(NET_DALARM_LISTEN_PARAM, byProtocolType));
    CHECK_EQ(154, offsetof(NET_DALARM_LISTEN_PARAM, byUseThreadPool));
    CHECK_EQ(156, offsetof(NET_DALARM_LISTEN_PARAM, dwTimeOutBase));
    CHECK_EQ(160, offsetof(NET_DALARM_LISTEN_PARAM, dwTimeOutCount));

    CHECK_EQ(192, sizeof(AMS_LISTEN_PARAM));
    CHECK_EQ(160, offsetof(AMS_LISTEN_PARAM, fnKAVUMsgCb));

    CHECK_EQ(480, sizeof(MIRP_AMS_DEVICE_KEY));
    CHECK_EQ(256, offsetof(MIRP_AMS_DEVICE_KEY, bySessionKey));
    CHECK_EQ(320, offsetof(MIRP_AMS_DEVICE_KEY, byIV));
    CHECK_EQ(352, offsetof(MIRP_AMS_DEVICE_KEY, byKeyType));
    CHECK_EQ(256, offsetof(NET_DALARM_DEVICE_KEY, bySessionKey));

    CHECK_EQ(256, sizeof(AMS_ABILITY_CFG));
    CHECK_EQ(128, sizeof(AMS_THREAD_CFG));
    CHECK_EQ(20, offsetof(AMS_THREAD_CFG, dwAlarmThreadCount));
    CHECK_EQ(260, sizeof(AMS_MEMPOOL_CFG));
    CHECK_EQ(136, sizeof(MIRP_AMS_LOG_INFO));
    CHECK_EQ(16, offsetof(MIRP_CMS_LOG_CALLBACK_CFG, byLogCallbackLevel));
    CHECK_EQ(20, offsetof(MIRP_CMS_LOG_CALLBACK_CFG, wMaxLogFileReserved));
    CHECK_EQ(4, offsetof(MIRP_CMS_PERFORMANCE_MONITOR_CFG, dwMonitorInterval));
    CHECK_EQ(132, sizeof(NET_DALARM_ACCESS_SECURITY_CFG));
    CHECK_EQ(4, offsetof(NET_DALARM_ACCESS_SECURITY_CFG, byAccessSecurity));
    /* LONG has to stay at 4 bytes even where the C type long has 8, as on 64-bit Linux. */
    CHECK_EQ(4, sizeof(LONG));
}

/* Gives the listen parameters a non-null callback of the right type. The listen below is expected
   to be refused, so no alarm should arrive here. */
static BOOL OnAlarm(LONG iListenHandle, MIRP_AMS_ALARM_MSG* pAlarmMsg, void* pUserData)
{
    (void)iListenHandle;
    (void)pAlarmMsg;
    (void)pUserData;
    return TRUE;
}

/* Before Init every guarded call fails with 3; configuration before Init works. */
static void CheckBeforeInit(void)
{
    MIRP_AMS_LISTEN_PARAM struListen;
    AMS_THREAD_CFG struThread;

    CHECK_EQ(0, MIRP_AMS_GetBuildVersion());
    CHECK_EQ(MIRP_AMS_ERR_NOINIT, MIRP_AMS_GetLastError());

    memset(&struListen, 0, sizeof(struListen));
    strcpy(struListen.szIP, "127.0.0.1");
    struListen.wPort = 7660;
    /* Address, port and callback are all filled in, so the refusal comes from the missing Init and
       not from an incomplete record. */
    struListen.fnMsgCb = OnAlarm;
    /* Compared with -1 inside the argument, because the macro would widen a bare -1 to unsigned. */
    CHECK_EQ(1, MIRP_AMS_StartListen(&struListen) == -1);
    /* Read through the other family's function: the code left by a MIRP_AMS call is visible there
       too. */
    CHECK_EQ(MIRP_AMS_ERR_NOINIT, NET_DALARM_GetLastError());

    memset(&struThread, 0, sizeof(struThread));
    struThread.dwDefaultThreadCount = 257;
    /* The parameter error, in place of the not-initialised one, shows that the call got as far as
       judging the value 257. */
    CHECK_EQ(FALSE, MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_THREAD, &struThread));
    CHECK_EQ(MIRP_AMS_ERR_PARAM, MIRP_AMS_GetLastError());
    /* The older family refuses type 3 without touching the code. */
    CHECK_EQ(FALSE, NET_DALARM_SetSDKInitCfg(CORE_AMS_INIT_CFG_ZLIB_PATH, "libz.so.1"));
    CHECK_EQ(MIRP_AMS_ERR_PARAM, MIRP_AMS_GetLastError());
    CHECK_EQ(TRUE, MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_ZLIB_PATH, "libz.so.1"));
    /* A successful call resets the code, replacing the parameter error left by the thread setting. */
    CHECK_EQ(MIRP_AMS_ERR_SUCCESS, MIRP_AMS_GetLastError());
}

int main(void)
{
    CheckLayouts();
    CheckBeforeInit();
    /* The exit status carries the result to whatever runs the program: 1 after any mismatch, 0
       otherwise. */
    if (g_iFailures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_iFailures);
        return 1;
    }
    printf("C host checks passed\n");
    return 0;
}
